// Errors of the tests' own platform calls, reported as exceptions: GoogleTest turns an
// exception that leaves a test body into a failure of that test, with the text.
#pragma once
#include <windows.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace qeltest {

// A platform call of the test's own setup failed; code is its Windows error or HRESULT.
class win32_error : public std::runtime_error {
 public:
  win32_error(const std::string& what, long code);
  long code() const noexcept { return m_code; }

 private:
  long m_code;
};

// Throws win32_error("<what>: <code>").
[[noreturn]] void throw_error(std::string_view what, long code);
// Throws unless status is ERROR_SUCCESS.
void check_status(LSTATUS status, std::string_view what);
// Throws with GetLastError() unless ok.
void check_last_error(bool ok, std::string_view what);
// Throws unless SUCCEEDED(hr).
void check_hresult(HRESULT hr, std::string_view what);

// UTF-16 to UTF-8, for messages.
std::string narrow(std::wstring_view text);

}  // namespace qeltest
