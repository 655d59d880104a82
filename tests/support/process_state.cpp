#include "tests/support/process_state.h"

#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string_view>

#include "tests/support/fault_injector.h"
#include "tests/support/iat_hook.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"
#include "tests/support/trace_capture.h"
#include "tests/support/trace_session.h"
#include "tests/support/win_error.h"

namespace qeltest {
namespace {

static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0x100 &&
                  sizeof(SYSTEM_THREAD_INFORMATION) == 0x50,
              "a process's entry is followed by its threads' entries");
constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

std::wstring lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// "c:\windows\", lower case.
const std::wstring& windows_folder() {
  static const std::wstring folder = [] {
    wchar_t path[MAX_PATH] = {};
    const UINT length = GetSystemWindowsDirectoryW(path, MAX_PATH);
    return lower(std::wstring_view(path, length)) + L"\\";
  }();
  return folder;
}

bool in_windows_folder(const std::wstring& path) {
  return lower(path).rfind(windows_folder(), 0) == 0;
}

std::wstring module_path(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring file_name(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

void add_modules(std::vector<std::string>& lines) {
  std::vector<HMODULE> modules(256);
  for (;;) {
    DWORD needed = 0;
    const DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(), size, &needed)) {
      lines.push_back("modules: EnumProcessModules failed " + std::to_string(GetLastError()));
      return;
    }
    if (needed <= size) {
      modules.resize(needed / sizeof(HMODULE));
      break;
    }
    modules.resize(needed / sizeof(HMODULE) + 16);
  }
  for (HMODULE module : modules) {
    const std::wstring path = module_path(module);
    if (!path.empty() && !in_windows_folder(path)) lines.push_back("module " + narrow(path));
  }
}

// Whose code a thread started in: "" for the platform's own threads (thread pool, COM, RPC).
std::string starter_of(DWORD thread_id) {
  const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id);
  if (thread == nullptr) return {};  // gone meanwhile
  void* start = nullptr;
  const NTSTATUS status = NtQueryInformationThread(
      thread, static_cast<THREADINFOCLASS>(kThreadQuerySetWin32StartAddress), &start, sizeof start,
      nullptr);
  CloseHandle(thread);
  if (status != 0) return "an unknown start (" + std::to_string(status) + ")";
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(start), &module)) {
    return "code outside any module";
  }
  const std::wstring path = module_path(module);
  // std::thread and _beginthreadex start their threads in the C runtime's DLL.
  if (lower(file_name(path)) == L"msvcrt.dll") return "the C runtime (std::thread)";
  if (in_windows_folder(path)) return {};
  return narrow(file_name(path));
}

// Threads and child processes, from one list of the system's processes.
void add_threads_and_children(std::vector<std::string>& lines) {
  static std::vector<BYTE> buffer(1 << 16);
  // A thread's start does not change: looked up once per thread.
  static std::map<DWORD, std::string> starters;
  ULONG needed = 0;
  NTSTATUS status = 0;
  while ((status = NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size()), &needed)) ==
         kInfoLengthMismatch) {
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
  }
  if (status != 0) {
    lines.push_back("threads: NtQuerySystemInformation failed " + std::to_string(status));
    return;
  }
  const auto self = static_cast<ULONG_PTR>(GetCurrentProcessId());
  std::map<DWORD, std::string> seen;
  for (size_t offset = 0;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[offset]);
    const auto pid = reinterpret_cast<ULONG_PTR>(process->UniqueProcessId);
    const std::wstring image(process->ImageName.Buffer ? process->ImageName.Buffer : L"",
                             process->ImageName.Length / sizeof(wchar_t));
    if (pid == self) {
      const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
      for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
        const auto tid =
            static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(threads[i].ClientId.UniqueThread));
        auto known = starters.find(tid);
        seen[tid] = known != starters.end() ? known->second : starter_of(tid);
      }
    } else if (reinterpret_cast<ULONG_PTR>(process->InheritedFromUniqueProcessId) == self) {
      const std::wstring name = lower(image);
      if (name != L"conhost.exe" && name != L"explorer.exe") {
        lines.push_back("child process " + std::to_string(pid) + " " + narrow(image));
      }
    }
    if (process->NextEntryOffset == 0) break;
    offset += process->NextEntryOffset;
  }
  starters = seen;
  for (const auto& [tid, starter] : seen) {
    if (!starter.empty())
      lines.push_back("thread " + std::to_string(tid) + " started in " + starter);
  }
}

// The calling thread's own settings that a case may change.
void add_thread_settings(std::vector<std::string>& lines) {
  lines.push_back("locale of the main thread " + std::to_string(GetThreadLocale()));
  lines.push_back("priority of the main thread " +
                  std::to_string(GetThreadPriority(GetCurrentThread())));
}

void add_apartment(std::vector<std::string>& lines) {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (FAILED(hr)) {
    lines.push_back("COM apartment of the main thread: none");
  } else {
    lines.push_back("COM apartment of the main thread: type " + std::to_string(type) +
                    ", qualifier " + std::to_string(qualifier));
  }
}

void add_environment(std::vector<std::string>& lines) {
  wchar_t directory[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, directory);
  lines.push_back("current directory " + narrow(directory));
  lines.push_back("error mode " + std::to_string(GetErrorMode()));
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return;
  for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
    lines.push_back("environment " + narrow(p));
  }
  FreeEnvironmentStringsW(block);
}

// Every key and value below HKLM\path, or that it is absent.
void add_key(std::vector<std::string>& lines, const std::string& what, const std::wstring& path) {
  const auto dump = registry_lines(HKEY_LOCAL_MACHINE, path);
  if (dump.size() == 1 && dump.front() == path + L" <missing>") {
    lines.push_back(what + " absent");  // as when the process has no private registry
    return;
  }
  for (const auto& line : dump) {
    lines.push_back(what + (line.find(L'|') == std::wstring::npos ? " key " : " value ") +
                    narrow(line));
  }
}

void add_private_registry(std::vector<std::string>& lines) {
  if (!hklm_redirected()) {
    // As a new private store will have them.
    lines.push_back("private radio store absent");
    lines.push_back("private class key absent");
    return;
  }
  add_key(lines, "private radio store", kStoreRoot);
  wchar_t clsid[64] = {};
  StringFromGUID2(kManagerClsid, clsid, 64);
  add_key(lines, "private class key", std::wstring(L"Software\\Classes\\CLSID\\") + clsid);
}

void add_support_objects(std::vector<std::string>& lines) {
  lines.push_back("live recording_sink objects " + std::to_string(recording_sink::live()));
  lines.push_back("live not_a_sink objects " + std::to_string(not_a_sink::live()));
  if (trace_capture::active()) lines.push_back("a trace_capture");
  if (trace_session::active()) lines.push_back("a trace_session");
  if (fault_injector::active()) lines.push_back("a fault_injector");
  lines.push_back("import slots patched by iat_hook objects " + std::to_string(iat_hook::live()));
}

}  // namespace

std::vector<std::string> process_state() {
  std::vector<std::string> lines;
  add_modules(lines);
  add_threads_and_children(lines);
  add_apartment(lines);
  add_thread_settings(lines);
  add_environment(lines);
  add_private_registry(lines);
  add_support_objects(lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> state_changes(const std::vector<std::string>& before,
                                       const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::vector<std::string> out;
  for (const auto& line : gone) out.push_back("- " + line);
  for (const auto& line : added) out.push_back("+ " + line);
  return out;
}

}  // namespace qeltest
