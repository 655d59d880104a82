#include "tests/support/trace_session.h"

#include <winternl.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>

#include "tests/support/iat_hook.h"

namespace qeltest {
namespace {

// The loader's DLL notifications (ntdll, Windows Vista on; not in the SDK headers). Under Wine
// and on Windows a "loaded" notification comes after the import table is bound and before the
// DLL's entry point runs: the one moment a test can stand in for calls made at attach.
struct dll_notification {
  ULONG flags;
  const UNICODE_STRING* full_name;
  const UNICODE_STRING* base_name;
  void* base;
  ULONG size;
};
constexpr ULONG kDllLoaded = 1;
constexpr ULONG kDllUnloaded = 2;
using notification_fn = void(CALLBACK*)(ULONG reason, const dll_notification* data, void* context);
using register_fn = NTSTATUS(NTAPI*)(ULONG flags, notification_fn callback, void* context,
                                     void** cookie);
using unregister_fn = NTSTATUS(NTAPI*)(void* cookie);

template <typename Fn>
Fn ntdll_function(const char* name) {
  auto* fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
  if (fn == nullptr) throw std::runtime_error(std::string("ntdll lacks ") + name);
  return fn;
}

// Handles count up from here and are not reused within a session, so an unregistered one stays
// recognizable as dead.
constexpr REGHANDLE kFirstHandle = 0x5E55'0000'0000'0001;

// Everything the session records, for the stand-ins, which get no context of their own.
struct records {
  bool active = false;
  std::wstring dll_name;
  HMODULE module = nullptr;                       // the patched load, while it is loaded
  std::vector<std::pair<void**, void*>> patched;  // slot, the platform's function
  unsigned patched_loads = 0;
  std::vector<std::string> missing;

  bool listening = false;
  UCHAR level = 0;
  ULONG register_error = 0;
  REGHANDLE next_handle = kFirstHandle;
  std::vector<REGHANDLE> live;

  std::vector<provider_registration> registrations;
  std::vector<REGHANDLE> unregistrations;
  std::vector<provider_event> events;
  unsigned enabled_queries = 0;
};
// The lock and condition variable sit outside records, so the constructor can reset the records
// while it holds the lock.
struct state : records {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};
state g;

class guard {
 public:
  guard() noexcept { AcquireSRWLockExclusive(&g.lock); }
  ~guard() { ReleaseSRWLockExclusive(&g.lock); }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;
};

// The caller must hold g.lock; taking it here would deadlock, since an SRW lock is not recursive.
bool is_live(REGHANDLE handle) {
  return std::find(g.live.begin(), g.live.end(), handle) != g.live.end();
}

// Logs refused registrations too, with their answer. The first accepted one gets kFirstHandle, the
// next kFirstHandle + 1; a refused one adds nothing to g.live.
ULONG WINAPI stand_in_register(LPCGUID provider, PENABLECALLBACK callback, PVOID,
                               PREGHANDLE handle) {
  guard lock;
  provider_registration r;
  r.provider = provider ? *provider : GUID{};
  r.with_callback = callback != nullptr;
  r.answer = g.register_error;
  r.thread = GetCurrentThreadId();
  if (r.answer == ERROR_SUCCESS) {
    r.handle = g.next_handle++;
    g.live.push_back(r.handle);
  }
  if (handle) *handle = r.handle;
  g.registrations.push_back(r);
  return r.answer;
}

BOOLEAN WINAPI stand_in_enabled(REGHANDLE handle, UCHAR level, ULONGLONG) {
  guard lock;
  ++g.enabled_queries;
  // Level 0 lets all levels through. After listen(4), a query on a live handle at level 4 is true
  // and one at level 5 false. The keyword plays no part.
  return g.listening && is_live(handle) && (g.level == 0 || level <= g.level);
}

ULONG WINAPI stand_in_write_string(REGHANDLE handle, UCHAR level, ULONGLONG keyword, PCWSTR text) {
  {
    // Events are stored whether or not the session is listening and even for a dead handle, with
    // is_live noting which it was. The inner block frees the lock before the waiters wake.
    guard lock;
    g.events.push_back(
        {handle, level, keyword, text ? text : L"<null>", GetCurrentThreadId(), is_live(handle)});
  }
  WakeAllConditionVariable(&g.changed);
  return ERROR_SUCCESS;
}

ULONG WINAPI stand_in_unregister(REGHANDLE handle) {
  guard lock;
  // Logged before the check, so a second unregister of the same handle also shows up, answered
  // with ERROR_INVALID_HANDLE.
  g.unregistrations.push_back(handle);
  const auto it = std::find(g.live.begin(), g.live.end(), handle);
  if (it == g.live.end()) return ERROR_INVALID_HANDLE;
  g.live.erase(it);
  return ERROR_SUCCESS;
}

struct stand_in {
  const char* name;
  void* function;
};
// The DLL calls these through its import table with the platform's prototypes, so signatures and
// calling convention must match them exactly.
const stand_in kStandIns[] = {
    {"EventRegister", reinterpret_cast<void*>(&stand_in_register)},
    {"EventProviderEnabled", reinterpret_cast<void*>(&stand_in_enabled)},
    {"EventWriteString", reinterpret_cast<void*>(&stand_in_write_string)},
    {"EventUnregister", reinterpret_cast<void*>(&stand_in_unregister)},
};

bool same_name(const UNICODE_STRING* name, const std::wstring& expected) {
  // Length counts bytes, so a five-letter name has 10. Comparing the lengths first keeps a name
  // from matching a longer one that begins with it; the buffer need not be terminated.
  return name != nullptr && name->Length / sizeof(wchar_t) == expected.size() &&
         _wcsnicmp(name->Buffer, expected.c_str(), expected.size()) == 0;
}

// Runs under the loader lock, on the loading thread.
void CALLBACK on_dll_notification(ULONG reason, const dll_notification* data, void*) {
  guard lock;
  if (!g.active || !same_name(data->base_name, g.dll_name)) return;
  auto* module = static_cast<HMODULE>(data->base);
  if (reason == kDllUnloaded) {
    if (module == g.module) {  // the image is gone with its import table
      // Without this the destructor would write to slots in unmapped memory.
      g.module = nullptr;
      g.patched.clear();
    }
    return;
  }
  if (reason != kDllLoaded) return;
  g.module = module;
  g.patched.clear();
  for (const stand_in& s : kStandIns) {
    void** slot = find_import_slot(module, "advapi32.dll", s.name);
    if (slot == nullptr) {
      // Recorded, not thrown: the caller is the loader, and an exception must not pass through it.
      // The remaining imports are still patched.
      g.missing.emplace_back(s.name);
      continue;
    }
    try {
      g.patched.emplace_back(slot, exchange_import_slot(slot, s.function));
    } catch (const std::exception&) {
      g.missing.emplace_back(std::string(s.name) + " (not writable)");
    }
  }
  ++g.patched_loads;
}

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), units);
  return out;
}

trace_session::trace_session(const wchar_t* dll_name) {
  {
    guard lock;
    if (g.active) throw std::logic_error("one trace_session at a time");
    if (GetModuleHandleW(dll_name) != nullptr) {
      throw std::logic_error("the trace_session must exist before the DLL loads");
    }
    static_cast<records&>(g) = records{};
    g.active = true;
    g.dll_name = dll_name;
  }
  // Registered once the records are ready, because a notification may arrive at once on another
  // thread.
  const NTSTATUS status = ntdll_function<register_fn>("LdrRegisterDllNotification")(
      0, on_dll_notification, nullptr, &m_cookie);
  if (status != 0) {
    guard lock;
    g.active = false;
    throw std::runtime_error("LdrRegisterDllNotification failed: " + std::to_string(status));
  }
}

trace_session::~trace_session() {
  // First, and outside the lock, which the callback also takes: afterwards no load can change
  // g.patched while the slots are restored.
  ntdll_function<unregister_fn>("LdrUnregisterDllNotification")(m_cookie);
  guard lock;
  for (const auto& [slot, original] : g.patched) {
    try {
      exchange_import_slot(slot, original);
    } catch (const std::exception&) {  // nothing better to do in a destructor
    }
  }
  g.patched.clear();
  g.active = false;
}

bool trace_session::active() noexcept {
  guard lock;
  return g.active;
}

void trace_session::listen(UCHAR level) {
  guard lock;
  g.listening = true;
  g.level = level;
}

void trace_session::stop_listening() {
  guard lock;
  g.listening = false;
}

void trace_session::fail_register(ULONG error) {
  guard lock;
  g.register_error = error;
}

unsigned trace_session::patched_loads() const {
  guard lock;
  return g.patched_loads;
}

// Entries add up over loads: an import missing in two loads is listed twice.
std::vector<std::string> trace_session::missing_imports() const {
  guard lock;
  return g.missing;
}

std::vector<provider_registration> trace_session::registrations() const {
  guard lock;
  return g.registrations;
}

std::vector<REGHANDLE> trace_session::unregistrations() const {
  guard lock;
  return g.unregistrations;
}

std::vector<provider_event> trace_session::events() const {
  guard lock;
  return g.events;
}

std::vector<std::wstring> trace_session::texts() const {
  guard lock;
  std::vector<std::wstring> out;
  for (const auto& e : g.events) out.push_back(e.text);
  return out;
}

std::vector<std::wstring> trace_session::texts_of_thread(DWORD thread) const {
  guard lock;
  std::vector<std::wstring> out;
  for (const auto& e : g.events) {
    if (e.thread == thread) out.push_back(e.text);
  }
  return out;
}

unsigned trace_session::enabled_queries() const {
  guard lock;
  return g.enabled_queries;
}

void trace_session::clear_events() {
  guard lock;
  // Registrations and unregistrations stay, as do live handles.
  g.events.clear();
  g.enabled_queries = 0;
}

bool trace_session::wait_for_text(std::wstring_view text, std::chrono::milliseconds timeout,
                                  size_t times) const {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  guard lock;
  for (;;) {
    const auto n = static_cast<size_t>(
        std::count_if(g.events.begin(), g.events.end(), [&](const provider_event& e) {
          return e.text == text;
        }));
    if (n >= times) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    SleepConditionVariableSRW(&g.changed, &g.lock, static_cast<DWORD>(deadline - now), 0);
  }
}

}  // namespace qeltest
