/*
 * Turns failed status codes, last-error values and HRESULTs into win32_error, all through
 * throw_error, and converts UTF-16 text to UTF-8.
 */
#include "tests/support/win_error.h"

#include <cstdio>

namespace qeltest {

win32_error::win32_error(const std::string& what, long code) : std::runtime_error(what), m_code(code) {}

void throw_error(std::string_view what, long code) {
  char number[32];
  // Code 5 gives ": 5 (0x00000005)"; HRESULT 0x80070005 gives the negative decimal -2147024891
  // with the familiar hex beside it.
  std::snprintf(number, sizeof number, ": %ld (0x%08lX)", code, static_cast<unsigned long>(code));
  throw win32_error(std::string(what) + number, code);
}

void check_status(LSTATUS status, std::string_view what) {
  if (status != ERROR_SUCCESS) throw_error(what, status);
}

void check_last_error(bool ok, std::string_view what) {
  if (!ok) throw_error(what, static_cast<long>(GetLastError()));
}

void check_hresult(HRESULT hr, std::string_view what) {
  if (FAILED(hr)) throw_error(what, hr);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call only measures. The length is passed explicitly, so no terminator is counted or
  // written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace qeltest
