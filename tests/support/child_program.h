// Another program run by a test (Wine's reg.exe, regsvr32.exe): what changes made from outside
// the test's own process look like.
#pragma once
#include <windows.h>

#include <chrono>
#include <string>

namespace qeltest {

// Runs program with arguments (the command line is the quoted program, a space and arguments),
// its standard handles on NUL, and waits for it at most timeout. Returns its exit code. Throws
// win32_error when it cannot be started (a start that Wine fails is tried again a few
// times) or when it has not ended in time (it is then terminated).
DWORD run_program(const std::wstring& program, const std::wstring& arguments,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The full path of a program in the system directory, e.g. L"reg.exe".
std::wstring system_program(const wchar_t* name);

}  // namespace qeltest
