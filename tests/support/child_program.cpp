#include "child_program.h"

#include "common/unique_resource.h"
#include "win_error.h"

namespace qeltest {

DWORD run_program(const std::wstring& program, const std::wstring& arguments,
                  std::chrono::milliseconds timeout) {
  std::wstring command = L"\"" + program + L"\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  qel::unique_file nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
  check_last_error(static_cast<bool>(nul), "open NUL");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
  PROCESS_INFORMATION process{};
  // A new Wine process that dies at its start gives ERROR_INTERNAL_ERROR: with address space
  // randomisation, as outside the harness, about once in ten thousand starts (see
  // tests/wine/run-in-prefix.sh). Starting the other program is not what the tests are about.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt != 0) Sleep(200);
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    start_error = GetLastError();
  }
  if (!started) throw_error("start " + narrow(program), static_cast<long>(start_error));
  CloseHandle(process.hThread);
  qel::unique_handle child(process.hProcess);
  const DWORD waited = WaitForSingleObject(child.get(), static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 1);
    WaitForSingleObject(child.get(), 10000);
    throw_error(narrow(program) + " did not end in time", WAIT_TIMEOUT);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  return code;
}

std::wstring system_program(const wchar_t* name) {
  wchar_t directory[MAX_PATH];
  check_last_error(GetSystemDirectoryW(directory, MAX_PATH) != 0, "GetSystemDirectoryW");
  return std::wstring(directory) + L"\\" + name;
}

}  // namespace qeltest
