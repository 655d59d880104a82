#include "tests/support/fault_injector.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "tests/support/iat_hook.h"

namespace qeltest {
namespace {

// The enum value indexes kCalls, kWrappers and the arrays of the shared state alike, so a new call
// must take the same position in the enum and in kCalls.
constexpr size_t index_of(call c) { return static_cast<size_t>(c); }

// Each list ends with a null pointer, which stops the constructor's search; the names are tried in
// order and the first import found wins.
const char* const kAdvapi[] = {"advapi32.dll", nullptr};
const char* const kKernel[] = {"kernel32.dll", nullptr};
const char* const kSetupapi[] = {"setupapi.dll", nullptr};
const char* const kOle[] = {"ole32.dll", nullptr};
const char* const kOleaut[] = {"oleaut32.dll", nullptr};
// mingw links msvcrt.dll; the universal runtime's names are here for other toolchains.
const char* const kCrt[] = {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll", nullptr};

// default_error is in the call's own terms: a Win32 code, or an HRESULT for calls that return one.
// It is 0 for the string and heap functions, which fail with a null pointer and ignore it.
struct call_info {
  const char* name;
  const char* const* dlls;
  long default_error;
};

// In the order of enum call.
const call_info kCalls[kCallCount] = {
    {"RegOpenKeyExW", kAdvapi, ERROR_ACCESS_DENIED},
    {"RegEnumKeyExW", kAdvapi, ERROR_NOT_ENOUGH_MEMORY},
    {"RegQueryValueExW", kAdvapi, ERROR_NOT_ENOUGH_MEMORY},
    {"RegSetValueExW", kAdvapi, ERROR_ACCESS_DENIED},
    {"RegNotifyChangeKeyValue", kAdvapi, ERROR_NOT_ENOUGH_MEMORY},
    {"CreateEventW", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"CreateThread", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"TrySubmitThreadpoolCallback", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"InitializeCriticalSectionAndSpinCount", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"CreateFileW", kKernel, ERROR_FILE_NOT_FOUND},
    {"DeviceIoControl", kKernel, ERROR_IO_DEVICE},
    {"GetOverlappedResult", kKernel, ERROR_IO_DEVICE},
    {"WaitForSingleObject", kKernel, ERROR_INVALID_HANDLE},
    {"GetModuleFileNameW", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"SetupDiGetClassDevsW", kSetupapi, ERROR_NOT_ENOUGH_MEMORY},
    {"SetupDiEnumDeviceInterfaces", kSetupapi, ERROR_NOT_ENOUGH_MEMORY},
    {"SetupDiGetDeviceInterfaceDetailW", kSetupapi, ERROR_NOT_ENOUGH_MEMORY},
    {"CoWaitForMultipleHandles", kOle, E_OUTOFMEMORY},
    {"SysAllocString", kOleaut, 0},
    {"SysAllocStringLen", kOleaut, 0},
    {"LoadTypeLib", kOleaut, E_OUTOFMEMORY},
    {"UnRegisterTypeLib", kOleaut, TYPE_E_REGISTRYACCESS},
    {"malloc", kCrt, 0},
    {"calloc", kCrt, 0},
    {"realloc", kCrt, 0},
    {"RegQueryInfoKeyW", kAdvapi, ERROR_NOT_ENOUGH_MEMORY},
    {"CreateThreadpoolWork", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"CreateThreadpool", kKernel, ERROR_NOT_ENOUGH_MEMORY},
    {"SetThreadpoolThreadMinimum", kKernel, ERROR_NOT_ENOUGH_MEMORY},
};

// Calls first to last, both included and counted from 1, fail. fail(c, 3, e) sets both to 3, so
// two calls pass, the third fails and later ones pass again.
struct rule {
  bool armed = false;
  unsigned first = 0;
  unsigned last = 0;
  unsigned seen = 0;  // calls since arming
  long error = 0;
};

// The one injector's state. Static, not owned by the injector: a wrapper still running on
// another thread when the injector goes away finds it intact.
struct shared_state {
  SRWLOCK lock = SRWLOCK_INIT;
  bool active = false;
  // The import slot's content before patching, or null for a call the module does not import.
  void* original[kCallCount] = {};
  void* replacement[kCallCount] = {};
  rule rules[kCallCount];
  unsigned counts[kCallCount] = {};
  unsigned failures[kCallCount] = {};
  unsigned total = 0;
  bool overall_armed = false;
  unsigned overall_k = 0;
  unsigned overall_seen = 0;
  // Which calls advance overall_seen; the others neither count towards overall_k nor fail through
  // it.
  bool overall_among[kCallCount] = {};
  std::optional<call> overall_failed;
  bool recording = false;
  std::vector<recorded_call> log;
};
shared_state g;

// An SRW lock cannot be taken again by the thread that holds it, so code under this guard must not
// call a method that locks. check_hooked reads just the injector's own table and needs no lock.
class exclusive_guard {
 public:
  exclusive_guard() noexcept { AcquireSRWLockExclusive(&g.lock); }
  ~exclusive_guard() { ReleaseSRWLockExclusive(&g.lock); }
};

struct decision {
  bool fail = false;
  long error = 0;
  void* target = nullptr;  // the function to run when not failing
};

// Settles the outcome under the lock but leaves running the target to the caller, once the lock is
// free. Otherwise a blocking WaitForSingleObject would stall every other wrapper, and a target
// that came back through a wrapper would deadlock.
decision decide(call c) noexcept {
  const size_t i = index_of(c);
  exclusive_guard guard;
  ++g.counts[i];
  ++g.total;
  if (g.recording) {
    // The function is noexcept, so a bad_alloc escaping from push_back would end the process.
    try {
      g.log.push_back({c, GetCurrentThreadId()});
    } catch (...) {
      // The log misses a call when the test process itself is out of memory.
    }
  }
  // A replaced call is counted and logged but returns before the rules, so it never fails and does
  // not advance seen or overall_seen.
  if (g.replacement[i] != nullptr) return {false, 0, g.replacement[i]};
  decision d{false, 0, g.original[i]};
  rule& r = g.rules[i];
  if (r.armed) {
    const unsigned n = ++r.seen;
    if (n >= r.first && n <= r.last) d = {true, r.error, nullptr};
  }
  if (g.overall_armed && g.overall_among[i]) {
    // Equality makes this fail a single call. With k = 3 and the calls malloc, CreateEventW,
    // malloc, all in the set, the second malloc fails and is kept as overall_failed.
    if (++g.overall_seen == g.overall_k) {
      // If the call's own rule fails it as well, that rule's error stands.
      if (!d.fail) d = {true, kCalls[i].default_error, nullptr};
      g.overall_failed = c;
    }
  }
  if (d.fail) ++g.failures[i];
  return d;
}

// Gives the platform's failure of call C with error.
template <call C, typename R, typename... A>
R fail_call(long error, A... args) {
  // The tuple of references lets a branch reach an out parameter by position. if constexpr drops
  // the other branches, which would not compile for shorter parameter lists.
  auto arg = std::tie(args...);
  if constexpr (C == call::RegOpenKeyExW) {
    if (PHKEY out = std::get<4>(arg)) *out = nullptr;
    return static_cast<R>(error);
  } else if constexpr (C == call::RegEnumKeyExW || C == call::RegQueryValueExW ||
                       C == call::RegSetValueExW || C == call::RegNotifyChangeKeyValue ||
                       C == call::RegQueryInfoKeyW ||
                       C == call::CoWaitForMultipleHandles || C == call::UnRegisterTypeLib) {
    return static_cast<R>(error);
  } else if constexpr (C == call::LoadTypeLib) {
    if (ITypeLib** out = std::get<1>(arg)) *out = nullptr;
    return static_cast<R>(error);
  } else if constexpr (C == call::CreateFileW || C == call::SetupDiGetClassDevsW) {
    SetLastError(static_cast<DWORD>(error));
    return static_cast<R>(INVALID_HANDLE_VALUE);
  } else if constexpr (C == call::WaitForSingleObject) {
    SetLastError(static_cast<DWORD>(error));
    return WAIT_FAILED;
  } else if constexpr (C == call::GetOverlappedResult) {
    // Only a completed operation can fail: a pending one would still write its buffers later.
    const auto real = reinterpret_cast<R (*)(A...)>(g.original[index_of(C)]);
    // The real function runs first. While the operation is pending, the caller gets that genuine
    // answer in place of the injected error, though decide has already counted a failure.
    if (!real(args...) && GetLastError() == ERROR_IO_INCOMPLETE) return FALSE;
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  } else if constexpr (C == call::SysAllocString || C == call::SysAllocStringLen) {
    return nullptr;
  } else if constexpr (C == call::malloc || C == call::calloc || C == call::realloc) {
    errno = ENOMEM;
    return nullptr;
  } else {
    // NULL, FALSE or 0 with the last error.
    SetLastError(static_cast<DWORD>(error));
    return R{};
  }
}

template <call C, typename R, typename... A>
R hooked_call(A... args) {
  // Locking and logging may change the last error, so the target is given the value the module had
  // left. A caller that reads GetLastError after a call that does not set it sees the same as
  // without the hook.
  const DWORD saved_error = GetLastError();
  const decision d = decide(C);
  if (d.fail) return fail_call<C, R, A...>(d.error, args...);
  SetLastError(saved_error);
  return reinterpret_cast<R (*)(A...)>(d.target)(args...);
}

// The specialisations take the return and parameter types from the function pointer type. noexcept
// is part of that type since C++17, so it needs a specialisation of its own.
template <call C, typename Fn>
struct wrapper;
template <call C, typename R, typename... A>
struct wrapper<C, R (*)(A...)> {
  static R invoke(A... args) { return hooked_call<C, R, A...>(args...); }
};
template <call C, typename R, typename... A>
struct wrapper<C, R (*)(A...) noexcept> {
  static R invoke(A... args) noexcept { return hooked_call<C, R, A...>(args...); }
};

template <call C>
void* wrapper_of() {
  using fn = call_fn<C>;
  // This assignment makes the compiler check that the wrapper has exactly the type call_fn gives
  // for the call, before the cast erases it.
  fn w = &wrapper<C, fn>::invoke;
  return reinterpret_cast<void*>(w);
}

// The table holds functions that return the wrapper's address, not the address itself, because
// reinterpret_cast is not allowed in a constant expression.
template <size_t... I>
constexpr auto make_wrappers(std::index_sequence<I...>) {
  return std::array<void* (*)(), sizeof...(I)>{&wrapper_of<static_cast<call>(I)>...};
}
const auto kWrappers = make_wrappers(std::make_index_sequence<kCallCount>{});

}  // namespace

const char* call_name(call c) noexcept { return kCalls[index_of(c)].name; }

long default_error(call c) noexcept { return kCalls[index_of(c)].default_error; }

struct fault_injector::hooks {
  std::vector<std::unique_ptr<iat_hook>> patches;
  bool hooked[kCallCount] = {};
};

// The state is claimed and cleared under the lock, but the imports are patched outside it, since
// wrappers already in place take the same lock.
fault_injector::fault_injector(HMODULE module) : m_hooks(std::make_unique<hooks>()) {
  {
    exclusive_guard guard;
    // Thrown before anything is changed, so the active injector keeps its rules and counts.
    if (g.active) throw std::logic_error("only one fault_injector at a time");
    g.active = true;
    for (size_t i = 0; i < kCallCount; ++i) {
      g.original[i] = nullptr;
      g.replacement[i] = nullptr;
      g.rules[i] = rule{};
      g.counts[i] = 0;
      g.failures[i] = 0;
      g.overall_among[i] = false;
    }
    g.total = 0;
    g.overall_armed = false;
    g.overall_failed.reset();
    g.recording = false;
    g.log.clear();
  }
  try {
    for (size_t i = 0; i < kCallCount; ++i) {
      for (const char* const* dll = kCalls[i].dlls; *dll != nullptr; ++dll) {
        void** slot = find_import_slot(module, *dll, kCalls[i].name);
        if (slot == nullptr) continue;
        // The original is in place before any wrapper can run.
        g.original[i] = *slot;
        m_hooks->patches.push_back(std::make_unique<iat_hook>(module, slot, kWrappers[i]()));
        m_hooks->hooked[i] = true;
        break;
      }
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the patches are undone here. They
    // go before active is cleared; a new injector could otherwise save a wrapper as its original.
    m_hooks->patches.clear();
    exclusive_guard guard;
    g.active = false;
    throw;
  }
}

fault_injector::~fault_injector() {
  // Restores the import table first; wrappers already running finish with the originals.
  m_hooks->patches.clear();
  exclusive_guard guard;
  // Clearing the rules keeps a late wrapper from failing. The originals stay set, because such a
  // wrapper may still need its target.
  for (auto& r : g.rules) r = rule{};
  g.overall_armed = false;
  g.recording = false;
  g.active = false;
}

bool fault_injector::active() noexcept {
  exclusive_guard guard;
  return g.active;
}

bool fault_injector::hooked(call c) const noexcept { return m_hooks->hooked[index_of(c)]; }

std::vector<std::string> fault_injector::unhooked() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < kCallCount; ++i) {
    if (!m_hooks->hooked[i]) names.emplace_back(kCalls[i].name);
  }
  return names;
}

// Without this check, a rule for a call that is not imported would never fire, and a test could
// pass without testing the failure.
void fault_injector::check_hooked(call c) const {
  if (!hooked(c)) {
    throw std::logic_error(std::string("the module does not import ") + call_name(c) +
                           ", so it cannot be failed or replaced");
  }
}

// The new rule replaces any earlier one for the call and starts with seen at 0, so nth counts from
// this moment: 1 is the next call.
void fault_injector::fail(call c, unsigned nth, long error) {
  check_hooked(c);
  exclusive_guard guard;
  g.rules[index_of(c)] = rule{true, nth, nth, 0, error};
}

void fault_injector::fail_from(call c, unsigned nth, long error) {
  check_hooked(c);
  exclusive_guard guard;
  // The largest unsigned value as last leaves the range without an upper end.
  g.rules[index_of(c)] = rule{true, nth, ~0u, 0, error};
}

void fault_injector::fail_all(call c, long error) { fail_from(c, 1, error); }

void fault_injector::fail_nth_overall(unsigned k) {
  std::vector<call> all;
  for (size_t i = 0; i < kCallCount; ++i) {
    if (m_hooks->hooked[i]) all.push_back(static_cast<call>(i));
  }
  fail_nth_overall(k, all);
}

// Every call is checked before anything changes, so a throw leaves the earlier arming as it was. A
// new set replaces the old one, and the count starts again.
void fault_injector::fail_nth_overall(unsigned k, const std::vector<call>& among) {
  for (call c : among) check_hooked(c);
  exclusive_guard guard;
  for (auto& in : g.overall_among) in = false;
  for (call c : among) g.overall_among[index_of(c)] = true;
  g.overall_armed = true;
  g.overall_k = k;
  g.overall_seen = 0;
  g.overall_failed.reset();
}

// Replacements, counts and overall_failed are kept, so a test can disarm first and then ask what
// failed.
void fault_injector::disarm() {
  exclusive_guard guard;
  for (auto& r : g.rules) r = rule{};
  g.overall_armed = false;
}

// hooked_call casts the pointer to the call's own function type, so it must have that signature. A
// null pointer has the same effect as unreplace.
void fault_injector::replace_raw(call c, void* replacement) {
  check_hooked(c);
  exclusive_guard guard;
  g.replacement[index_of(c)] = replacement;
}

void fault_injector::unreplace(call c) {
  exclusive_guard guard;
  g.replacement[index_of(c)] = nullptr;
}

// Lets a replacement pass a call on to the real function without going through the wrapper again.
void* fault_injector::original_raw(call c) const {
  check_hooked(c);
  return g.original[index_of(c)];
}

unsigned fault_injector::count(call c) const noexcept {
  exclusive_guard guard;
  return g.counts[index_of(c)];
}

unsigned fault_injector::calls() const noexcept {
  exclusive_guard guard;
  return g.total;
}

unsigned fault_injector::failures(call c) const noexcept {
  exclusive_guard guard;
  return g.failures[index_of(c)];
}

// Empty when fewer than k calls of the set have run since arming, which can tell a loop over k =
// 1, 2, 3 that it has covered them all.
std::optional<call> fault_injector::failed_overall() const {
  exclusive_guard guard;
  return g.overall_failed;
}

// The progress of armed rules is kept: after one of the two calls that fail(c, 2, e) waits for,
// the next one still fails.
void fault_injector::reset_counts() {
  exclusive_guard guard;
  for (size_t i = 0; i < kCallCount; ++i) {
    g.counts[i] = 0;
    g.failures[i] = 0;
  }
  g.total = 0;
  g.log.clear();
}

void fault_injector::record(bool on) {
  exclusive_guard guard;
  g.recording = on;
}

std::vector<recorded_call> fault_injector::log() const {
  exclusive_guard guard;
  return g.log;
}

std::vector<recorded_call> fault_injector::log_of(const std::vector<call>& among) const {
  exclusive_guard guard;
  // An empty list means no filter, so the whole log is returned.
  if (among.empty()) return g.log;
  std::vector<recorded_call> out;
  for (const auto& entry : g.log) {
    for (call c : among) {
      if (entry.which == c) {
        out.push_back(entry);
        // Stops at the first match, so a call named twice in the list does not put its entry in
        // the result twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace qeltest
