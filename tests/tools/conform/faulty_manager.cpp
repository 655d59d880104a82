// A small radio manager of the test tree, with a class id of its own, that implements the
// platform's radio-management interfaces with one fault chosen at each creation, so that each
// check of `nfcradio conform` can be seen to fail for its reason.
//
// Configuration, read at every creation: HKCU\Software\QelConformFixture\<set>, where <set> is
// the environment variable QEL_CONFORM_FIXTURE (default "default"); its value "Fault" names the
// fault (none when absent), each subkey is a radio with "Name" (REG_SZ), "State" and
// "Previous" (REG_DWORD), and "Sets", the count of SetRadioState calls on it. The states live
// there, so they survive the DLL's unload.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/tools/conform/faulty_manager.h"

namespace {

using qel::com_ptr;

// Whatever has to keep the DLL loaded adds to this one count: objects through module_lock,
// references on the factory, and LockServer. DllCanUnloadNow reads it.
std::atomic<long> g_locks{0};
// Goes up by one for each core, so each manager in the process has its own number. The ids_change
// fault puts it into ids, and a hanging SetRadioState watches it to notice that a newer manager
// exists.
std::atomic<long> g_serial{0};
HMODULE g_module = nullptr;

// One count of the module's lock for each live object and running thread.
struct module_lock {
  module_lock() { ++g_locks; }
  ~module_lock() { --g_locks; }
  module_lock(const module_lock&) = delete;
  module_lock& operator=(const module_lock&) = delete;
};

// The instances alive now: a call that wakes up after the kit let its object go can tell.
SRWLOCK g_live_lock = SRWLOCK_INIT;
// Bare addresses, compared and never dereferenced, so a call can ask about an instance that is
// already destroyed. Guarded by g_live_lock, because instances come and go on several threads.
std::set<const void*> g_live;

void set_live(const void* object, bool live) {
  AcquireSRWLockExclusive(&g_live_lock);
  if (live) g_live.insert(object);
  else g_live.erase(object);
  ReleaseSRWLockExclusive(&g_live_lock);
}
bool is_live(const void* object) {
  AcquireSRWLockShared(&g_live_lock);
  const bool live = g_live.count(object) != 0;
  ReleaseSRWLockShared(&g_live_lock);
  return live;
}

// What a fault that crashes does: a write through a null pointer (an access violation).
[[noreturn]] void crash() {
  *static_cast<volatile int*>(nullptr) = 1;
  // A [[noreturn]] function must not come back, so the thread parks here should the write above
  // ever be passed over.
  for (;;) Sleep(INFINITE);
}

// The fault names of the configuration, read anew: for code that runs outside a manager.
bool configured(const wchar_t* name);

std::wstring config_path() {
  wchar_t set[128] = L"default";
  const DWORD n = GetEnvironmentVariableW(L"QEL_CONFORM_FIXTURE", set, 128);
  // The call gives 0 for a missing or empty variable, and the size it needs when the buffer is too
  // small. In both cases the buffer cannot be relied on, so the default is copied in again. A set
  // name can have up to 127 characters.
  if (n == 0 || n >= 128) wcscpy_s(set, L"default");
  return std::wstring(L"Software\\QelConformFixture\\") + set;
}

// The fallback also covers a value of another type, since the flag admits REG_DWORD alone. Callers
// pass 0 for "State", so a radio without that value reads as on.
DWORD read_dword(const std::wstring& key, const wchar_t* name, DWORD fallback) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}
void write_dword(const std::wstring& key, const wchar_t* name, DWORD value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_DWORD, &value, sizeof value);
}
std::wstring read_text(const std::wstring& key, const wchar_t* name) {
  wchar_t text[256] = {};
  DWORD size = sizeof text;
  // A text that does not fit into 256 characters with its terminator fails here and reads as
  // empty, just like a missing one. For "Fault" that means no fault at all.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return text;
}

bool configured(const wchar_t* name) {
  // The commas at both ends make the search match whole names: "identity_tear_off" becomes
  // ",identity_tear_off,", in which ",identity," is not found. Spaces are not trimmed, so a blank
  // after a comma hides the name that follows it.
  const std::wstring faults = L"," + read_text(config_path(), L"Fault") + L",";
  return faults.find(L"," + std::wstring(name) + L",") != std::wstring::npos;
}

// What a manager and everything it made share: the configuration, the sinks, the event thread.
class core {
 public:
  // single_threaded: made from a single-threaded apartment.
  explicit core(bool single_threaded)
      : m_key(config_path()),
        m_fault(L"," + read_text(m_key, L"Fault") + L","),
        m_serial(++g_serial) {
    InitializeCriticalSection(&m_switch_lock);
    HKEY root = nullptr;
    // The list of radios is taken once, here: a subkey added later shows up only in the next
    // manager. If the key cannot be opened the list stays empty, which looks the same as the
    // no_radios fault.
    if (!fault(L"no_radios") && !(single_threaded && fault(L"sta_no_radios")) &&
        RegOpenKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, KEY_READ, &root) == ERROR_SUCCESS) {
      wchar_t name[128];
      for (DWORD i = 0;; ++i) {
        // Set anew in each round, because the call replaces it with the length of the name it
        // found; left alone, a short name would shrink the buffer offered for the next one.
        DWORD length = 128;
        if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
        m_radios.emplace_back(name, length);
      }
      RegCloseKey(root);
    }
  }
  // Runs when the last holder lets go: the manager, an instance, a collection or the event thread.
  // On the event thread itself closing the handle is still fine, as that does not end the thread.
  ~core() {
    DeleteCriticalSection(&m_switch_lock);
    if (m_wake) CloseHandle(m_wake);
    if (m_thread) CloseHandle(m_thread);
  }
  core(const core&) = delete;
  core& operator=(const core&) = delete;

  // "Fault" may name several, separated by commas.
  bool fault(const wchar_t* name) const {
    return m_fault.find(L"," + std::wstring(name) + L",") != std::wstring::npos;
  }
  const std::vector<std::wstring>& radios() const { return m_radios; }
  std::wstring radio_key(const std::wstring& radio) const { return m_key + L"\\" + radio; }
  long serial() const { return m_serial; }
  bool stopped() const { return m_stop.load(); }
  bool on_event_thread() const { return GetCurrentThreadId() == m_thread_id; }

  static void start(const std::shared_ptr<core>& self) {
    self->m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The thread gets a shared_ptr of its own on the heap, so the core outlives the manager for as
    // long as the thread runs. thread_proc deletes it; if no thread was created, it is deleted
    // here.
    auto* share = new std::shared_ptr<core>(self);
    self->m_thread = CreateThread(nullptr, 0, thread_proc, share, 0, nullptr);
    if (!self->m_thread) delete share;
    else self->m_thread_id = GetThreadId(self->m_thread);
  }

  // The manager's end: the thread stops; a release on the thread itself must not wait for it.
  void stop() {
    // The flag goes up before the event. The other way round, the thread could wake, still see the
    // flag down and wait again with nothing left to wake it.
    m_stop = true;
    if (m_wake) SetEvent(m_wake);
    if (!m_thread) return;
    // A sink may release the manager from inside its event, which brings the destructor onto the
    // event thread. Waiting there would be the thread waiting for its own end, and that is exactly
    // what the fault does.
    if (GetCurrentThreadId() != m_thread_id || fault(L"hang_release_in_event")) {
      WaitForSingleObject(m_thread, INFINITE);
    }
  }

  // Queues a radio change for the sinks.
  void fire(const std::wstring& radio, DWORD state) {
    if (fault(L"no_events") || m_stop) return;
    AcquireSRWLockExclusive(&m_lock);
    m_queue.emplace_back(radio, state);
    if (fault(L"event_twice")) m_queue.emplace_back(radio, state);
    ReleaseSRWLockExclusive(&m_lock);
    // The event resets itself, so several changes made before the thread wakes can merge into one
    // signal. That is why run empties the whole queue at each wake and does not take one entry per
    // signal.
    SetEvent(m_wake);
  }

  HRESULT advise(IUnknown* unknown, DWORD* cookie) {
    // Cleared before the checks, so a failed call leaves 0 in the caller's variable.
    if (cookie) *cookie = 0;
    if (!unknown || !cookie) return E_POINTER;
    com_ptr<IUnknown> kept;
    // This fault stores whatever it was given. The event thread asks for the sink interface again
    // before each call, so such an object is accepted here but gets no events.
    if (fault(L"advise_non_sink")) {
      kept = com_ptr<IUnknown>::copy(unknown);
    } else {
      const HRESULT hr =
          unknown->QueryInterface(__uuidof(IMediaRadioManagerNotifySink), kept.put_void());
      // A sink without the interface is reported with the connection-point error for that case;
      // other failures go back as they came.
      if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
      if (FAILED(hr)) return hr;
    }
    // An example of the two ways to count: sinks hold cookies 1 and 2, and 1 is unadvised.
    // m_next_cookie then gives 3, but the size is 1, so the faulty count gives 2, which the
    // remaining sink still has.
    AcquireSRWLockExclusive(&m_lock);
    // The faulty count: after an Unadvise it can hand out a cookie another sink still holds.
    *cookie = fault(L"cookie_reuse") ? static_cast<DWORD>(m_sinks.size()) + 1 : m_next_cookie++;
    m_sinks.emplace_back(*cookie, std::move(kept));
    ReleaseSRWLockExclusive(&m_lock);
    return S_OK;
  }
  HRESULT unadvise(DWORD cookie) {
    // Declared outside the locked stretch so that the sink's Release runs after the lock is free.
    // A sink may call back into the manager from its destructor, and an SRW lock cannot be taken
    // twice by one thread.
    com_ptr<IUnknown> gone;
    AcquireSRWLockExclusive(&m_lock);
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
      if (it->first == cookie && !fault(L"unadvise_ignored")) {
        gone = std::move(it->second);
        m_sinks.erase(it);
        break;
      }
      // Reached for the right cookie only under unadvise_ignored: the sink stays in the list, and
      // the copy in gone merely makes the call answer S_OK.
      if (it->first == cookie) gone = it->second;
    }
    ReleaseSRWLockExclusive(&m_lock);
    return gone || fault(L"unadvise_unknown_ok") ? S_OK : CONNECT_E_NOCONNECTION;
  }
  // Gives out a copy with references of its own, so the event thread calls the sinks without
  // holding m_lock. A sink can therefore call Advise or Unadvise from within its event without a
  // deadlock.
  std::vector<std::pair<DWORD, com_ptr<IUnknown>>> sinks() {
    AcquireSRWLockShared(&m_lock);
    auto copy = m_sinks;
    ReleaseSRWLockShared(&m_lock);
    return copy;
  }
  // At the manager's end the sinks are let go, unless the fault keeps them.
  void drop_sinks() {
    AcquireSRWLockExclusive(&m_lock);
    // Moved out under the lock and released after it, for the same reason as in unadvise.
    auto gone = std::move(m_sinks);
    m_sinks.clear();
    ReleaseSRWLockExclusive(&m_lock);
    if (fault(L"sink_kept")) {
      for (auto& s : gone) s.second.detach();
    }
  }

  // Used only by the hang_release_during_switch fault. The manager's destructor holds it while it
  // waits for m_sets_in_flight to reach zero, and SetRadioState needs it before it can count
  // itself out, so neither gets on.
  CRITICAL_SECTION m_switch_lock;
  std::atomic<int> m_sets_in_flight{0};
  // Calls of GetRadioInstances running now. Two faults depend on it: threads_busy refuses a second
  // one, and set_hangs_under_load hangs only while one is running.
  std::atomic<int> m_lists_in_flight{0};

 private:
  static DWORD WINAPI thread_proc(void* parameter) {
    HMODULE self = nullptr;
    // Asking by address, without the flag that leaves the count unchanged, adds a reference to
    // this DLL. The code thus stays mapped while the thread runs, even if COM unloads the DLL in
    // the meantime.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&thread_proc), &self);
    {
      // The inner block matters: FreeLibraryAndExitThread does not return, so a destructor left
      // for the end of the function would not run and the core would leak.
      std::unique_ptr<std::shared_ptr<core>> mine(static_cast<std::shared_ptr<core>*>(parameter));
      (*mine)->run();
    }
    FreeLibraryAndExitThread(self, 0);
  }

  void run() {
    while (!m_stop) {
      WaitForSingleObject(m_wake, INFINITE);
      // Events come a little after the change, as from a watcher, so that the kit must wait.
      Sleep(30);
      for (;;) {
        AcquireSRWLockExclusive(&m_lock);
        // A stop ends the loop with entries still queued; those events are dropped.
        if (m_queue.empty() || m_stop) {
          ReleaseSRWLockExclusive(&m_lock);
          break;
        }
        // Copied out before the pop, which destroys the entry. The lock is then released before
        // the sinks are called, so fire can queue more in the meantime.
        auto [radio, state] = m_queue.front();
        m_queue.pop_front();
        ReleaseSRWLockExclusive(&m_lock);
        std::wstring id = L"Fixture\\" + radio;
        if (fault(L"wrong_event_id")) id = L"Fixture\\wrong\\" + radio;
        // GetInstanceSignature adds the same suffix to the radio at index 1. In a set of two
        // radios that is also the last one, so the event names the id the radio reports.
        if (fault(L"ids_change") && radio == m_radios.back())
          id += L"#" + std::to_wstring(m_serial);
        // One string serves all sinks of this event. It is an input parameter, so a sink that
        // wants to keep it must copy it, and it is freed after the loop.
        BSTR text = SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
        for (auto& [cookie, unknown] : sinks()) {
          // Nothing on this thread catches the exception, so it takes the process down, as the
          // abort below does. Both need a connected sink and a queued event to happen.
          if (fault(L"throw_event_thread")) throw std::runtime_error("a sink it cannot call");
          if (fault(L"abort_event_thread")) std::abort();
          com_ptr<IMediaRadioManagerNotifySink> target;
          if (SUCCEEDED(unknown->QueryInterface(__uuidof(IMediaRadioManagerNotifySink),
                                                target.put_void()))) {
            target->OnInstanceRadioChange(text, static_cast<DEVICE_RADIO_STATE>(state));
          }
          if (fault(L"first_sink_only")) break;
        }
        SysFreeString(text);
      }
    }
  }

  // Must stay declared before m_fault: members are initialised in the order of declaration, and
  // m_fault is read from the key named here.
  std::wstring m_key;
  // Read once for each manager, so a changed "Fault" value takes effect with the next one created.
  std::wstring m_fault;
  long m_serial;
  std::vector<std::wstring> m_radios;
  // Guards the sinks, the next cookie and the queue. It is not held while a sink is called.
  SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<std::pair<DWORD, com_ptr<IUnknown>>> m_sinks;
  // Starts at 1, which sets the first cookie apart from the 0 that advise writes on failure.
  DWORD m_next_cookie = 1;
  std::deque<std::pair<std::wstring, DWORD>> m_queue;
  std::atomic<bool> m_stop{false};
  HANDLE m_wake = nullptr;
  HANDLE m_thread = nullptr;
  DWORD m_thread_id = 0;
};

// A reference count and a module lock, for the objects below.
template <typename Derived>
class counted {
 public:
  ULONG add() { return ++m_refs; }
  ULONG drop() {
    // Kept in a local variable because the object may be gone by the time the count is returned.
    const ULONG left = --m_refs;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  // A new object already carries its creator's reference. The creator must hand it on, as the
  // manager does with attach, or release it, as CreateInstance does.
  std::atomic<ULONG> m_refs{1};
  module_lock m_lock;
};

// A radio's IUnknown made anew for each QueryInterface (a tear-off), on a page of its own that
// its last Release gives back to the system: a call through it after that faults.
class tear_off final : public IUnknown {
 public:
  static tear_off* make(IRadioInstance* owner) {
    void* page = VirtualAlloc(nullptr, sizeof(tear_off), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return page ? new (page) tear_off(owner) : nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = this;
      AddRef();
      return S_OK;
    }
    // Anything but IUnknown goes to the real radio, so the interface pointers agree and only the
    // identity differs: each query for IUnknown on the radio yields a new tear_off, where COM
    // requires the same pointer every time.
    return m_owner->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) {
      // Placement new needs the destructor called by hand. It must run before the page goes, as it
      // releases the owner and the module's lock.
      this->~tear_off();
      VirtualFree(this, 0, MEM_RELEASE);
    }
    return left;
  }

 private:
  explicit tear_off(IRadioInstance* owner) : m_owner(com_ptr<IRadioInstance>::copy(owner)) {}
  ~tear_off() = default;
  com_ptr<IRadioInstance> m_owner;
  std::atomic<ULONG> m_refs{1};
  module_lock m_lock;
};

// One radio as the kit sees it. It caches nothing: name, state and counter are read from the
// registry at each call, so instances of different managers agree on them. It holds the core by
// shared_ptr and so works on after its manager has ended.
class instance final : public IRadioInstance, public counted<instance> {
 public:
  instance(std::shared_ptr<core> c, std::wstring radio, size_t index)
      : m_core(std::move(c)), m_radio(std::move(radio)), m_index(index) {
    set_live(this, true);
  }
  ~instance() { set_live(this, false); }
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown && m_core->fault(L"identity_tear_off")) {
      *out = tear_off::make(this);
      return *out ? S_OK : E_OUTOFMEMORY;
    }
    if (iid == IID_IUnknown || iid == __uuidof(IRadioInstance)) {
      *out = static_cast<IRadioInstance*>(this);
      add();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add(); }
  ULONG STDMETHODCALLTYPE Release() override { return drop(); }

  HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* signature) override {
    if (!signature) return E_INVALIDARG;
    *signature = m_core->fault(L"wrong_signature") ? GUID_NULL : CLSID_QelFaultyRadioManager;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* id) override {
    if (!id) return E_INVALIDARG;
    // Radio2 gives S_OK and an empty id: nothing can tell it from another radio.
    if (m_core->fault(L"empty_id") && m_index == 1) {
      *id = SysAllocStringLen(nullptr, 0);
      return *id ? S_OK : E_OUTOFMEMORY;
    }
    std::wstring text = L"Fixture\\" + m_radio;
    if (m_core->fault(L"ids_change") && m_index == 1) {
      // With serial 3 the id is "Fixture\Radio2#3", and the next manager reports "#4" for the same
      // radio.
      text += L"#" + std::to_wstring(m_core->serial());
    }
    *id = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID, BSTR* name) override {
    if (!name) return E_INVALIDARG;
    if (m_core->fault(L"no_name")) return E_NOTIMPL;
    if (m_core->fault(L"crash_main")) crash();
    if (m_core->fault(L"null_name")) {
      *name = nullptr;
      return S_OK;
    }
    *name = SysAllocString(m_core->fault(L"empty_name") ? L"" : read_text(key(), L"Name").c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* state) override {
    if (!state) return E_INVALIDARG;
    *state = static_cast<DEVICE_RADIO_STATE>(read_dword(key(), L"State", 0));
    if (m_core->fault(L"bad_state") && m_index == 1) *state = static_cast<DEVICE_RADIO_STATE>(9);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE state, UINT32) override {
    // Counted, so that a test can tell which radios the kit switched.
    write_dword(key(), L"Sets", read_dword(key(), L"Sets", 0) + 1);
    if (state != DRS_RADIO_ON && state != DRS_SW_RADIO_OFF) {
      return m_core->fault(L"set_any_state") ? S_OK : E_INVALIDARG;
    }
    const DWORD was = read_dword(key(), L"State", 0);
    // Crashes only if the call would change something: State 1 asked to go on compares 1 with 0
    // and crashes, while State 0 asked for the same goes through.
    if (m_core->fault(L"crash_worker") && (was & 1u) != static_cast<DWORD>(state)) crash();
    if (m_core->fault(L"set_hangs_under_load") && m_core->m_lists_in_flight > 0) {
      // Longer than the kit waits for a thread, going on with its own object all the while: the
      // kit must still hold it once it gives up on the call. It returns once the kit has gone on
      // to a manager of its next check; the kit must not give back what the call held then.
      const long serial = g_serial.load();
      // At least 15 s (1500 times 10 ms), cut short as soon as another manager raises g_serial.
      // The stored state is not touched.
      for (int i = 0; i < 1500 && g_serial.load() == serial; ++i) {
        Sleep(10);
        // The instance was released while its own call was still running, which the kit must not
        // do; the crash makes that visible.
        if (!is_live(this)) crash();
      }
      return E_FAIL;
    }
    // Slower than a limit of 1 s, when it switches a radio on.
    if (m_core->fault(L"slow_set") && state == DRS_RADIO_ON &&
        (read_dword(key(), L"State", 0) & 1u)) {
      Sleep(1100);
    }
    const bool long_switch = m_core->fault(L"hang_release_during_switch");
    if (long_switch) {
      // A switch that needs the manager's lock before it stores the state, which a faulty end
      // holds while it waits for the switch.
      ++m_core->m_sets_in_flight;
      // Counted in first, then a pause, so that a release on another thread has time to reach the
      // destructor and take the lock ahead of this call.
      Sleep(150);
      EnterCriticalSection(&m_core->m_switch_lock);
      LeaveCriticalSection(&m_core->m_switch_lock);
    }
    // Read again because the waits above may have let another thread change the state.
    const DWORD now = read_dword(key(), L"State", 0);
    if ((now & 1u) == static_cast<DWORD>(state)) {
      if (m_core->fault(L"event_on_no_change")) m_core->fire(m_radio, now);
    } else {
      // Bit 0 is off by software and bit 1 off by hardware; a switch may change only the first.
      // State 3 asked to go on gives 0 | 2 = 2, still off by hardware.
      const DWORD next = static_cast<DWORD>(state) | (now & 2u);
      write_dword(key(), L"State", next);
      m_core->fire(m_radio, next);
      switch_others(state);
    }
    if (long_switch) --m_core->m_sets_in_flight;
    return S_OK;
  }
  BOOL STDMETHODCALLTYPE IsMultiComm() override { return FALSE; }
  BOOL STDMETHODCALLTYPE IsAssociatingDevice() override { return FALSE; }

  std::wstring key() const { return m_core->radio_key(m_radio); }
  const std::wstring& radio_name() const { return m_radio; }

 private:
  // The faults that switch the other radios too, silently: every switch, or a switch on.
  void switch_others(DEVICE_RADIO_STATE state) {
    if (!m_core->fault(L"set_switches_all") &&
        !(m_core->fault(L"set_switches_on_others") && state == DRS_RADIO_ON)) {
      return;
    }
    for (const auto& other : m_core->radios()) {
      if (other == m_radio) continue;
      const std::wstring other_key = m_core->radio_key(other);
      const DWORD now = read_dword(other_key, L"State", 0);
      // Written straight to the registry, with no event and no count in "Sets". Radios with bit 2
      // (value 4) set are passed over, as in OnSystemRadioStateChange, and the hardware bit is
      // kept.
      if (!(now & 4u)) write_dword(other_key, L"State", static_cast<DWORD>(state) | (now & 2u));
    }
  }

  std::shared_ptr<core> m_core;
  std::wstring m_radio;
  size_t m_index;
};

// A snapshot: it has its own references to the radios, so count and order stay fixed and the
// radios remain usable after the manager is released. The collection_live fault breaks this by
// emptying it once the core is stopped.
class collection final : public IRadioInstanceCollection, public counted<collection> {
 public:
  collection(std::shared_ptr<core> c, std::vector<com_ptr<IRadioInstance>> items)
      : m_core(std::move(c)), m_items(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(IRadioInstanceCollection)) {
      *out = static_cast<IRadioInstanceCollection*>(this);
      add();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add(); }
  ULONG STDMETHODCALLTYPE Release() override { return drop(); }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
    if (!count) return m_core->fault(L"collection_null_out") ? S_OK : E_INVALIDARG;
    *count = static_cast<UINT32>(m_items.size()) + (m_core->fault(L"count_too_high") ? 1 : 0);
    if (m_core->fault(L"collection_live") && m_core->stopped()) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IRadioInstance** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (m_core->fault(L"collection_live") && m_core->stopped()) return E_FAIL;
    if (index >= m_items.size()) {
      // The off-by-one: the index at the count answers, with the last radio.
      const bool at_count = m_core->fault(L"at_count") && index == m_items.size();
      // With two radios, at_count answers index 2 with radio 1, and past_end answers index 5 with
      // radio 0. An empty list fails in any case, which also keeps index - 1 from wrapping.
      if ((!m_core->fault(L"past_end") && !at_count) || m_items.empty()) return E_FAIL;
      index = at_count ? index - 1 : 0;
    }
    *out = m_items[index].get();
    (*out)->AddRef();
    return S_OK;
  }

 private:
  std::shared_ptr<core> m_core;
  std::vector<com_ptr<IRadioInstance>> m_items;
};

// An enumerator over a fixed list of counted pointers or connections.
template <typename Interface, typename Item>
class enumerator final : public Interface, public counted<enumerator<Interface, Item>> {
 public:
  explicit enumerator(std::vector<Item> items) : m_items(std::move(items)) {
    // The items hold plain pointers, so the enumerator takes one reference on each and gives it
    // back in its destructor.
    for (auto& i : m_items) unknown_of(i)->AddRef();
  }
  ~enumerator() {
    for (auto& i : m_items) unknown_of(i)->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      this->add();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->add(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->drop(); }
  HRESULT STDMETHODCALLTYPE Next(ULONG wanted, Item* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // The caller may leave out fetched only if it asks for no more than one item; otherwise it
    // could not tell how many came.
    if (!out || (wanted > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < wanted && m_position < m_items.size(); ++n, ++m_position) {
      out[n] = m_items[m_position];
      // Each item handed out carries a reference that the caller must release.
      unknown_of(out[n])->AddRef();
    }
    if (fetched) *fetched = n;
    // Fewer than wanted is no error: with one item left, Next(2) delivers it, sets fetched to 1
    // and returns S_FALSE.
    return n == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const size_t left = m_items.size() - m_position;
    m_position += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) override {
    if (!out) return E_POINTER;
    // Goes through the constructor, so the copy takes its own references and can outlive this one.
    // The position is copied separately, as a clone goes on from the same place.
    auto* copy = new enumerator(m_items);
    copy->m_position = m_position;
    *out = copy;
    return S_OK;
  }

 private:
  static IUnknown* unknown_of(IConnectionPoint* p) { return p; }
  static IUnknown* unknown_of(const CONNECTDATA& d) { return d.pUnk; }
  std::vector<Item> m_items;
  size_t m_position = 0;
};

class manager;

// The container and the connection point: interfaces of the manager with its count.
class container_part final : public IConnectionPointContainer {
 public:
  // The owner is a plain pointer because the part is a member of the manager. AddRef and Release
  // go to the manager's count; a counted pointer back would keep the manager alive for ever.
  explicit container_part(manager* owner) : m_owner(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** out) override;

 private:
  manager* m_owner;
};

class point_part final : public IConnectionPoint {
 public:
  explicit point_part(manager* owner) : m_owner(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // Answers IUnknown with itself and does not offer the manager's interfaces: a connection point
    // is an object with its own identity, even though it shares the manager's count.
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = __uuidof(IMediaRadioManagerNotifySink);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

 private:
  manager* m_owner;
};

class manager final : public IMediaRadioManager, public counted<manager> {
 public:
  explicit manager(bool single_threaded)
      : m_core(std::make_shared<core>(single_threaded)), m_container(this), m_point(this) {
    if (m_core->fault(L"state_lost")) {
      // Done before the radios are handed out, so each radio already reads as on when the kit
      // first asks.
      for (const auto& r : m_core->radios()) write_dword(m_core->radio_key(r), L"State", 0);
    }
    for (size_t i = 0; i < m_core->radios().size(); ++i) {
      m_instances.push_back(
          com_ptr<IRadioInstance>::attach(new instance(m_core, m_core->radios()[i], i)));
    }
    // Last, when the radios are ready. It cannot be done in core's constructor, because the thread
    // needs the shared_ptr that exists only afterwards.
    core::start(m_core);
  }
  ~manager() {
    // Left out on the event thread, so that this fault shows itself only for a release from
    // another thread; hang_release_in_event covers the other case.
    if (m_core->fault(L"hang_release_during_switch") && !m_core->on_event_thread()) {
      EnterCriticalSection(&m_core->m_switch_lock);
      while (m_core->m_sets_in_flight > 0) Sleep(5);
      LeaveCriticalSection(&m_core->m_switch_lock);
    }
    // First stop, then drop: once the thread has ended, no sink is being called while it is
    // released. On the event thread stop returns at once, and the copy made by sinks() keeps the
    // sinks of the current event alive.
    m_core->stop();
    m_core->drop_sinks();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return m_core->fault(L"null_out_accepted") ? S_OK : E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(IMediaRadioManager)) {
      *out = static_cast<IMediaRadioManager*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = &m_container;
    } else {
      // The fault leaves the caller's old pointer in place; COM requires null together with
      // E_NOINTERFACE.
      if (!m_core->fault(L"unknown_iid_not_null")) *out = nullptr;
      return E_NOINTERFACE;
    }
    add();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add(); }
  ULONG STDMETHODCALLTYPE Release() override { return drop(); }

  HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    struct in_flight {
      std::atomic<int>& count;
      ~in_flight() { --count; }
    } guard{m_core->m_lists_in_flight};
    // Code that was never meant to be entered twice at once.
    if (++m_core->m_lists_in_flight > 1 && m_core->fault(L"threads_busy")) {
      return HRESULT_FROM_WIN32(ERROR_BUSY);
    }
    // Stretches the call so that threads calling at the same time really overlap.
    if (m_core->fault(L"threads_busy")) Sleep(1);
    // A reference nobody releases: the first radio, and with it the module's lock, stays for good.
    if (m_core->fault(L"leak_instance") && !m_instances.empty()) m_instances[0]->AddRef();
    *out = new collection(m_core, m_instances);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE state, UINT32) override {
    if (state != SRS_RADIO_ENABLED && state != SRS_RADIO_DISABLED) return E_INVALIDARG;
    for (size_t i = 0; i < m_core->radios().size(); ++i) {
      const std::wstring& radio = m_core->radios()[i];
      const std::wstring key = m_core->radio_key(radio);
      const DWORD now = read_dword(key, L"State", 0);
      if (now & 4u) continue;
      DWORD next = now;
      if (state == SRS_RADIO_DISABLED) {
        if (i == 0 && m_core->fault(L"sys_off_partial")) continue;
        // Stored also for a radio that is already off. State 0 stores 0, goes to 1 and returns to
        // 0 when the system is enabled; State 1 stores 1 and stays off.
        write_dword(key, L"Previous", now);
        next = now | 1u;
      } else if ((now & 1u) && !m_core->fault(L"sys_no_restore")) {
        next = (read_dword(key, L"Previous", 0) == 1 ? 1u : 0u) | (now & 2u);
      }
      // No change, so nothing is written and no event is sent.
      if (next == now) continue;
      write_dword(key, L"State", next);
      if (!m_core->fault(L"sys_no_events")) m_core->fire(radio, next);
    }
    return S_OK;
  }

  core& shared() { return *m_core; }
  IConnectionPoint* point() { return &m_point; }
  IConnectionPointContainer* container() { return &m_container; }

 private:
  std::shared_ptr<core> m_core;
  std::vector<com_ptr<IRadioInstance>> m_instances;
  container_part m_container;
  point_part m_point;
};

HRESULT container_part::QueryInterface(REFIID iid, void** out) {
  // COM identifies an object by its IUnknown, so a query through the container must end at the
  // manager's. The fault answers with the container's own pointer, and the two then look like
  // different objects.
  if (out && iid == IID_IUnknown && m_owner->shared().fault(L"identity")) {
    *out = this;
    AddRef();
    return S_OK;
  }
  return m_owner->QueryInterface(iid, out);
}
ULONG container_part::AddRef() { return m_owner->AddRef(); }
ULONG container_part::Release() { return m_owner->Release(); }
HRESULT container_part::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = new enumerator<IEnumConnectionPoints, IConnectionPoint*>({m_owner->point()});
  return S_OK;
}
HRESULT container_part::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // There is one connection point, for the radio sink; the fault returns it for any interface
  // asked for.
  if (iid != __uuidof(IMediaRadioManagerNotifySink) && !m_owner->shared().fault(L"find_cp_any")) {
    return CONNECT_E_NOCONNECTION;
  }
  *out = m_owner->point();
  (*out)->AddRef();
  return S_OK;
}

ULONG point_part::AddRef() { return m_owner->AddRef(); }
ULONG point_part::Release() { return m_owner->Release(); }
HRESULT point_part::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = m_owner->container();
  (*out)->AddRef();
  return S_OK;
}
HRESULT point_part::Advise(IUnknown* sink, DWORD* cookie) {
  return m_owner->shared().advise(sink, cookie);
}
HRESULT point_part::Unadvise(DWORD cookie) { return m_owner->shared().unadvise(cookie); }
HRESULT point_part::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  std::vector<CONNECTDATA> items;
  if (!m_owner->shared().fault(L"enum_connections_empty")) {
    for (auto& [cookie, unknown] : m_owner->shared().sinks()) {
      items.push_back({unknown.get(), cookie});
    }
  }
  *out = new enumerator<IEnumConnections, CONNECTDATA>(std::move(items));
  return S_OK;
}

bool apartment_is(APTTYPE wanted) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // False also when the call fails, as on a thread where COM is not initialised.
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == wanted;
}

class factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object and is not deleted, so it needs no count of its own: a
  // reference to it counts directly as a lock on the module.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_locks); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_locks); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::wstring faults = L"," + read_text(config_path(), L"Fault") + L",";
    const auto fault = [&](const wchar_t* name) {
      return faults.find(L"," + std::wstring(name) + L",") != std::wstring::npos;
    };
    // With the fault the outer object is accepted but not used; the caller gets an ordinary
    // manager that does not delegate to it.
    if (outer && !fault(L"aggregation")) return CLASS_E_NOAGGREGATION;
    if (fault(L"mta_refused") && apartment_is(APTTYPE_MTA)) return E_NOINTERFACE;
    // The first single-threaded apartment of a process reports itself as the main one, so both
    // types have to be asked for.
    if (fault(L"sta_refused") && (apartment_is(APTTYPE_STA) || apartment_is(APTTYPE_MAINSTA))) {
      return E_NOINTERFACE;
    }
    auto* made = new manager(apartment_is(APTTYPE_STA) || apartment_is(APTTYPE_MAINSTA));
    const HRESULT hr = made->QueryInterface(iid, out);
    // Gives up the creator's reference. After a successful query the caller holds the only one;
    // after a failed query this destroys the manager, which also ends its thread.
    made->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) ++g_locks;
    else --g_locks;
    return S_OK;
  }
};

factory g_factory;

}  // namespace

extern "C" const CLSID CLSID_QelFaultyRadioManager = kQelFaultyRadioManagerClsid;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // The fault is read from the registry here because no manager need exist when COM asks.
  return g_locks == 0 || configured(L"unload_while_alive") ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_QelFaultyRadioManager) return CLASS_E_CLASSNOTAVAILABLE;
  // The query adds a reference and so a lock: the DLL reports itself busy until the class object
  // is released.
  return g_factory.QueryInterface(iid, out);
}
