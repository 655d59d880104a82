// Fault injection at a module's platform boundary: a fixed set of platform calls of one loaded
// module is routed through counting wrappers (import address table patches) that can fail
// chosen calls the way the platform really fails them, or hand them to a test's replacement.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <setupapi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qeltest {

// The platform calls the injector knows, and how each fails:
//  registry calls return the error (RegOpenKeyExW also nulls its out key);
//  CreateEventW, CreateThread, CreateThreadpoolWork, CreateThreadpool: NULL;
//  TrySubmitThreadpoolCallback, SetThreadpoolThreadMinimum,
//  InitializeCriticalSectionAndSpinCount,
//  DeviceIoControl, SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetailW: FALSE;
//  CreateFileW, SetupDiGetClassDevsW: INVALID_HANDLE_VALUE; WaitForSingleObject: WAIT_FAILED;
//  GetModuleFileNameW: 0 — each with SetLastError(error);
//  GetOverlappedResult: runs the real call first (a pending operation stays pending and is
//  passed through as it is), then reports FALSE with the error for a completed one;
//  CoWaitForMultipleHandles, LoadTypeLib (nulls its out pointer), UnRegisterTypeLib: the
//  HRESULT; SysAllocString, SysAllocStringLen: NULL; malloc, calloc, realloc: NULL with errno
//  ENOMEM (realloc keeps the old block).
enum class call : unsigned {
  RegOpenKeyExW,
  RegEnumKeyExW,
  RegQueryValueExW,
  RegSetValueExW,
  RegNotifyChangeKeyValue,
  CreateEventW,
  CreateThread,
  TrySubmitThreadpoolCallback,
  InitializeCriticalSectionAndSpinCount,
  CreateFileW,
  DeviceIoControl,
  GetOverlappedResult,
  WaitForSingleObject,
  GetModuleFileNameW,
  SetupDiGetClassDevsW,
  SetupDiEnumDeviceInterfaces,
  SetupDiGetDeviceInterfaceDetailW,
  CoWaitForMultipleHandles,
  SysAllocString,
  SysAllocStringLen,
  LoadTypeLib,
  UnRegisterTypeLib,
  malloc,
  calloc,
  realloc,
  RegQueryInfoKeyW,
  CreateThreadpoolWork,
  CreateThreadpool,
  SetThreadpoolThreadMinimum,
};
inline constexpr size_t kCallCount = static_cast<size_t>(call::SetThreadpoolThreadMinimum) + 1;

// The function's name, e.g. "CreateEventW".
const char* call_name(call c) noexcept;
// The error fail_nth_overall gives the call: ERROR_ACCESS_DENIED for opening and writing
// registry keys, ERROR_NOT_ENOUGH_MEMORY for other registry calls and for kernel objects,
// thread pool and SetupAPI, ERROR_FILE_NOT_FOUND for CreateFileW, ERROR_IO_DEVICE for device
// I/O, ERROR_INVALID_HANDLE for waits, E_OUTOFMEMORY for COM, TYPE_E_REGISTRYACCESS for
// UnRegisterTypeLib (ignored by the allocation calls).
long default_error(call c) noexcept;

// The platform function type of each call.
template <call C> struct call_type;
#define QEL_CALL_TYPE(name) \
  template <> struct call_type<call::name> { using fn = decltype(&::name); };
QEL_CALL_TYPE(RegOpenKeyExW)
QEL_CALL_TYPE(RegEnumKeyExW)
QEL_CALL_TYPE(RegQueryValueExW)
QEL_CALL_TYPE(RegSetValueExW)
QEL_CALL_TYPE(RegNotifyChangeKeyValue)
QEL_CALL_TYPE(CreateEventW)
QEL_CALL_TYPE(CreateThread)
QEL_CALL_TYPE(TrySubmitThreadpoolCallback)
QEL_CALL_TYPE(InitializeCriticalSectionAndSpinCount)
QEL_CALL_TYPE(CreateFileW)
QEL_CALL_TYPE(DeviceIoControl)
QEL_CALL_TYPE(GetOverlappedResult)
QEL_CALL_TYPE(WaitForSingleObject)
QEL_CALL_TYPE(GetModuleFileNameW)
QEL_CALL_TYPE(SetupDiGetClassDevsW)
QEL_CALL_TYPE(SetupDiEnumDeviceInterfaces)
QEL_CALL_TYPE(SetupDiGetDeviceInterfaceDetailW)
QEL_CALL_TYPE(CoWaitForMultipleHandles)
QEL_CALL_TYPE(SysAllocString)
QEL_CALL_TYPE(SysAllocStringLen)
QEL_CALL_TYPE(LoadTypeLib)
QEL_CALL_TYPE(UnRegisterTypeLib)
QEL_CALL_TYPE(RegQueryInfoKeyW)
QEL_CALL_TYPE(CreateThreadpoolWork)
QEL_CALL_TYPE(CreateThreadpool)
QEL_CALL_TYPE(SetThreadpoolThreadMinimum)
#undef QEL_CALL_TYPE
// Spelt out: the C runtime's declarations carry attributes that a template argument drops.
template <> struct call_type<call::malloc> { using fn = void* (*)(size_t); };
template <> struct call_type<call::calloc> { using fn = void* (*)(size_t, size_t); };
template <> struct call_type<call::realloc> { using fn = void* (*)(void*, size_t); };
template <call C>
using call_fn = typename call_type<C>::fn;

// One hooked call as the recording saw it.
struct recorded_call {
  call which;
  DWORD thread;
};

// Hooks every known call that module imports, for the object's lifetime; the import table is
// restored on destruction (also when a test fails). One injector at a time per process (a
// second throws std::logic_error). Every method is thread-safe: the module calls the wrappers
// from its own threads and from thread-pool threads.
//
// Counting: count(c) and calls() count from construction or reset_counts(). Arming: "nth"
// counts the calls of c from the arming call on, 1-based; "overall" counts every hooked call
// (or those of a given subset) from the arming on.
class fault_injector {
 public:
  explicit fault_injector(HMODULE module);
  ~fault_injector();
  fault_injector(const fault_injector&) = delete;
  fault_injector& operator=(const fault_injector&) = delete;
  // Whether an injector exists in the process now.
  static bool active() noexcept;

  // Whether the module imports c (else c is never seen, and arming it throws).
  bool hooked(call c) const noexcept;
  // The names of the known calls that the module does not import.
  std::vector<std::string> unhooked() const;

  // Fails the nth call of c from now (only that one) with error.
  void fail(call c, unsigned nth, long error);
  // Fails the nth call of c from now and every later one. Not for malloc in a module with a
  // static libstdc++: its nothrow new throws and catches bad_alloc inside, and that throw
  // allocates (about 10 times on a thread's first failure, twice later) and aborts or faults
  // when those fail too. A single failed call (fail, fail_nth_overall) is safe: the throw's
  // own allocations come after it.
  void fail_from(call c, unsigned nth, long error);
  // Fails every call of c from now on.
  void fail_all(call c, long error);
  // Fails the kth hooked call from now, whichever it is, with default_error() of that call.
  void fail_nth_overall(unsigned k);
  // The same, counting only the calls in among.
  void fail_nth_overall(unsigned k, const std::vector<call>& among);
  // Removes every failure rule (replacements stay).
  void disarm();

  // Sends every call of C to replacement: counted and logged as usual, but no failure rule
  // applies to it and fail_nth_overall does not count it.
  template <call C>
  void replace(call_fn<C> replacement) {
    replace_raw(C, reinterpret_cast<void*>(replacement));
  }
  void unreplace(call c);
  // The platform's own function, for replacements that pass some calls on.
  template <call C>
  call_fn<C> original() const {
    return reinterpret_cast<call_fn<C>>(original_raw(C));
  }

  // Calls of c, and of all hooked calls, since construction or reset_counts().
  unsigned count(call c) const noexcept;
  unsigned calls() const noexcept;
  // Calls of c that a rule failed, since construction or reset_counts().
  unsigned failures(call c) const noexcept;
  // Which call fail_nth_overall failed, once it has.
  std::optional<call> failed_overall() const;
  void reset_counts();

  // While on, every hooked call is logged in order (name and thread), across threads.
  void record(bool on);
  std::vector<recorded_call> log() const;
  // The logged calls that are in among (all when empty).
  std::vector<recorded_call> log_of(const std::vector<call>& among) const;

 private:
  void check_hooked(call c) const;
  void replace_raw(call c, void* replacement);
  void* original_raw(call c) const;
  struct hooks;
  std::unique_ptr<hooks> m_hooks;
};

}  // namespace qeltest
