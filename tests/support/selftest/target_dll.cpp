// A small DLL for the support library's own tests: each export makes a few of the platform
// calls that the system's DLL makes, so the tests can watch and fail them through its imports.
#include <windows.h>
#include <oleauto.h>
#include <objbase.h>
#include <setupapi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include "qel_product.h"

namespace {

constexpr GUID kProximityInterface = QEL_DEVICE_INTERFACE_INIT;

DWORD WINAPI trace_thread(void* text) {
  OutputDebugStringA(static_cast<const char*>(text));
  return 0;
}

struct work {
  const char* text;
  HANDLE done;
};

void CALLBACK trace_work(PTP_CALLBACK_INSTANCE, void* context) {
  auto* w = static_cast<work*>(context);
  // One hooked call on a pool thread.
  // volatile: an optimiser may drop a malloc whose memory is never used.
  void* volatile block = std::malloc(16);
  std::free(block);
  OutputDebugStringA(w->text);
  SetEvent(w->done);
}

}  // namespace

extern "C" {

__declspec(dllexport) void target_trace(const char* text) { OutputDebugStringA(text); }

// Writes text from a new thread and waits for it; the Windows error or 0.
__declspec(dllexport) DWORD target_trace_on_thread(const char* text) {
  HANDLE thread = CreateThread(nullptr, 0, trace_thread, const_cast<char*>(text), 0, nullptr);
  if (thread == nullptr) return GetLastError();
  const DWORD wait = WaitForSingleObject(thread, 10000);
  const DWORD error = wait == WAIT_FAILED ? GetLastError() : 0;
  CloseHandle(thread);
  return wait == WAIT_OBJECT_0 ? 0 : (error ? error : WAIT_TIMEOUT);
}

// Writes text from a thread-pool work item and waits for it; the Windows error or 0.
__declspec(dllexport) DWORD target_trace_on_pool(const char* text) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return GetLastError();
  work* w = new (std::nothrow) work{text, done};
  if (w == nullptr) {
    CloseHandle(done);
    return ERROR_OUTOFMEMORY;
  }
  DWORD result = 0;
  if (!TrySubmitThreadpoolCallback(trace_work, w, nullptr)) {
    result = GetLastError();
  } else if (WaitForSingleObject(done, 10000) != WAIT_OBJECT_0) {
    result = WAIT_TIMEOUT;
  }
  delete w;
  CloseHandle(done);
  return result;
}

// RegQueryValueExW of a REG_DWORD; the LSTATUS.
__declspec(dllexport) LSTATUS target_read_dword(const wchar_t* path, const wchar_t* name, DWORD* value) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  DWORD size = sizeof *value;
  DWORD type = 0;
  status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return status;
}

// CreateEventW, closed again: 0 or the Windows error.
__declspec(dllexport) DWORD target_make_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return GetLastError();
  CloseHandle(event);
  return 0;
}

// malloc(size), freed again: whether it succeeded.
__declspec(dllexport) BOOL target_malloc(size_t size) {
  void* p = std::malloc(size);
  std::free(p);
  return p != nullptr;
}

// new (std::nothrow) of size bytes, freed again: whether it succeeded.
__declspec(dllexport) BOOL target_new(size_t size) {
  char* p = new (std::nothrow) char[size];
  delete[] p;
  return p != nullptr;
}

// The number of present proximity interfaces, or -1 with *error set.
__declspec(dllexport) int target_count_interfaces(DWORD* error) {
  HDEVINFO set = SetupDiGetClassDevsW(&kProximityInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return -1;
  }
  int count = 0;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &kProximityInterface, static_cast<DWORD>(count), &data)) {
    ++count;
  }
  *error = GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

// CoWaitForMultipleHandles on a set event; the HRESULT.
__declspec(dllexport) HRESULT target_co_wait() {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (event == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  DWORD index = 0;
  const HRESULT hr = CoWaitForMultipleHandles(0, 1000, 1, &event, &index);
  CloseHandle(event);
  return hr;
}

// Makes one platform call, chosen by its position in qeltest::call, with arguments that let it
// succeed. result: the return value (pointers and handles: 0 null, -1 INVALID_HANDLE_VALUE,
// 1 other); error: GetLastError() right after; err_no: errno right after.
__declspec(dllexport) void target_exercise(int which, long long* result, DWORD* error, int* err_no) {
  auto handle_result = [](HANDLE h) -> long long {
    return h == nullptr ? 0 : h == INVALID_HANDLE_VALUE ? -1 : 1;
  };
  SetLastError(0);
  errno = 0;
  HKEY key = nullptr;
  wchar_t text[MAX_PATH];
  switch (which) {
    case 0: {  // RegOpenKeyExW
      key = reinterpret_cast<HKEY>(1);
      *result = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key);
      if (*result == ERROR_SUCCESS) RegCloseKey(key);
      else if (key != nullptr) *result = 0x7fffffff;  // the out key must be null on failure
      break;
    }
    case 1: {  // RegEnumKeyExW
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key);
      DWORD length = MAX_PATH;
      *result = RegEnumKeyExW(key, 0, text, &length, nullptr, nullptr, nullptr, nullptr);
      RegCloseKey(key);
      break;
    }
    case 2: {  // RegQueryValueExW
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QelNfcRMSelftest", 0, KEY_READ, &key);
      DWORD value = 0, size = sizeof value;
      *result = RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
      RegCloseKey(key);
      break;
    }
    case 3: {  // RegSetValueExW
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QelNfcRMSelftest", 0, KEY_ALL_ACCESS, &key);
      DWORD value = 1;
      *result = RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
      RegCloseKey(key);
      break;
    }
    case 4: {  // RegNotifyChangeKeyValue
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QelNfcRMSelftest", 0, KEY_NOTIFY, &key);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      *result = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
      RegCloseKey(key);
      CloseHandle(event);
      break;
    }
    case 5: {  // CreateEventW
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      *error = GetLastError();
      *result = handle_result(event);
      if (event) CloseHandle(event);
      return;
    }
    case 6: {  // CreateThread
      HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
      *error = GetLastError();
      *result = handle_result(thread);
      if (thread) {
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
      }
      return;
    }
    case 7: {  // TrySubmitThreadpoolCallback
      HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      const BOOL queued = TrySubmitThreadpoolCallback(
          [](PTP_CALLBACK_INSTANCE, void* event) { SetEvent(event); }, done, nullptr);
      *error = GetLastError();
      *result = queued;
      if (queued) WaitForSingleObject(done, 10000);
      CloseHandle(done);
      return;
    }
    case 8: {  // InitializeCriticalSectionAndSpinCount
      CRITICAL_SECTION cs;
      *result = InitializeCriticalSectionAndSpinCount(&cs, 0);
      *error = GetLastError();
      if (*result) DeleteCriticalSection(&cs);
      return;
    }
    case 9: {  // CreateFileW
      HANDLE file = CreateFileW(L"C:\\windows\\system32\\kernel32.dll", GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      *error = GetLastError();
      *result = handle_result(file);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      return;
    }
    case 10: {  // DeviceIoControl
      HANDLE read_end = nullptr, write_end = nullptr;
      CreatePipe(&read_end, &write_end, nullptr, 0);
      // FSCTL_PIPE_PEEK, answered by every named pipe (anonymous pipes are named pipes).
      constexpr DWORD kPipePeek = 0x0011400C;
      ULONG peek[8] = {};
      DWORD bytes = 0;
      *result = DeviceIoControl(read_end, kPipePeek, nullptr, 0, peek, sizeof peek, &bytes, nullptr);
      *error = GetLastError();
      CloseHandle(read_end);
      CloseHandle(write_end);
      return;
    }
    case 11: {  // GetOverlappedResult, of an operation that has completed
      OVERLAPPED overlapped{};
      DWORD bytes = 0;
      *result = GetOverlappedResult(INVALID_HANDLE_VALUE, &overlapped, &bytes, FALSE);
      break;
    }
    case 12: {  // WaitForSingleObject
      HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      *result = WaitForSingleObject(event, 1000);
      *error = GetLastError();
      CloseHandle(event);
      return;
    }
    case 13:  // GetModuleFileNameW
      *result = GetModuleFileNameW(nullptr, text, MAX_PATH);
      break;
    case 14: {  // SetupDiGetClassDevsW
      HDEVINFO set = SetupDiGetClassDevsW(&kProximityInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
      *error = GetLastError();
      *result = handle_result(set);
      if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
      return;
    }
    case 15:    // SetupDiEnumDeviceInterfaces
    case 16: {  // SetupDiGetDeviceInterfaceDetailW
      HDEVINFO set = SetupDiGetClassDevsW(&kProximityInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      DWORD needed = 0;
      *result = which == 15 ? SetupDiEnumDeviceInterfaces(set, nullptr, &kProximityInterface, 0, &data)
                            : SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
      *error = GetLastError();
      SetupDiDestroyDeviceInfoList(set);
      return;
    }
    case 17: {  // CoWaitForMultipleHandles
      HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      DWORD index = 0;
      *result = CoWaitForMultipleHandles(0, 1000, 1, &event, &index);
      CloseHandle(event);
      break;
    }
    case 18: {  // SysAllocString
      BSTR b = SysAllocString(L"x");
      *result = b != nullptr;
      SysFreeString(b);
      break;
    }
    case 19: {  // SysAllocStringLen
      BSTR b = SysAllocStringLen(L"xy", 2);
      *result = b != nullptr;
      SysFreeString(b);
      break;
    }
    case 20: {  // LoadTypeLib
      ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
      *result = LoadTypeLib(L"stdole2.tlb", &library);
      if (SUCCEEDED(*result)) library->Release();
      else if (library != nullptr) *result = 0x7fffffff;  // the out pointer must be null
      break;
    }
    case 21: {  // UnRegisterTypeLib of a library nobody registered
      const GUID nobody = {0x1D0F1D0F, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 3}};
      *result = UnRegisterTypeLib(nobody, 1, 0, 0, SYS_WIN64);
      break;
    }
    case 22: {  // malloc
      void* p = std::malloc(32);
      *err_no = errno;
      *result = p != nullptr;
      std::free(p);
      return;
    }
    case 23: {  // calloc
      void* p = std::calloc(4, 8);
      *err_no = errno;
      *result = p != nullptr;
      std::free(p);
      return;
    }
    case 24: {  // realloc, of a live block
      void* p = std::malloc(8);
      void* q = std::realloc(p, 64);
      *err_no = errno;
      *result = q != nullptr;
      std::free(q ? q : p);
      return;
    }
    case 25: {  // RegQueryInfoKeyW
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key);
      DWORD subkeys = 0;
      *result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
      RegCloseKey(key);
      break;
    }
    case 26: {  // CreateThreadpoolWork
      PTP_WORK work = CreateThreadpoolWork(
          [](PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {}, nullptr, nullptr);
      *error = GetLastError();
      *result = work != nullptr;
      if (work) CloseThreadpoolWork(work);
      return;
    }
    case 27: {  // CreateThreadpool
      PTP_POOL pool = CreateThreadpool(nullptr);
      *error = GetLastError();
      *result = pool != nullptr;
      if (pool) CloseThreadpool(pool);
      return;
    }
    case 28: {  // SetThreadpoolThreadMinimum
      PTP_POOL pool = CreateThreadpool(nullptr);
      *result = pool != nullptr && SetThreadpoolThreadMinimum(pool, 1);
      *error = GetLastError();
      if (pool) CloseThreadpool(pool);
      return;
    }
    default:
      *result = 0x7ffffffe;
      break;
  }
  *error = GetLastError();
  *err_no = errno;
}

// GetOverlappedResult without waiting, of an operation still pending; the last error.
__declspec(dllexport) BOOL target_pending_overlapped_result(DWORD* error) {
  OVERLAPPED overlapped{};
  overlapped.Internal = 0x103;  // STATUS_PENDING
  DWORD bytes = 0;
  const BOOL ok = GetOverlappedResult(INVALID_HANDLE_VALUE, &overlapped, &bytes, FALSE);
  *error = GetLastError();
  return ok;
}

}  // extern "C"
