// Shared pieces of the event suites: a leak-checked fixture around the shipped DLL, store
// changes that a rescan sees whole, sinks, collections and bounded waits. (The test main of the
// support library takes the trace lines that no trace_capture records, for the whole process.)
#pragma once
#include <windows.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/support/leak_check.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"
#include "tests/support/win_error.h"

namespace qeltest::events {

using namespace std::chrono_literals;
using qel::com_ptr;

// Every wait for something that must happen.
inline constexpr auto kWait = 10s;
inline constexpr DWORD kWaitMs = static_cast<DWORD>(std::chrono::milliseconds(kWait).count());
// How long a test gives something that must not happen before it looks.
inline constexpr auto kQuiet = 300ms;

// The instance key path of a radio subkey, as the DLL forms it.
inline std::wstring path_of(std::wstring_view id) {
  return std::wstring(kStoreRoot) + L"\\" + std::wstring(id);
}

// Store changes shaped so that the manager's rescan never meets a half-written radio.
// A subkey is created before its values, and a rescan that reads it in between skips it
// until the next subkey change. So a new radio is filled in under a staging name of 128
// characters, which ends every enumeration and sorts after any radio name here, then renamed
// (a rename wakes no watcher under Wine), and one short-lived subkey without "Name" wakes the
// rescan that sees the finished radio. (Several radios published in a row may reach the sinks
// from different passes: a pass woken by one staging key can meet some renames and not others.)
class store_changes {
 public:
  explicit store_changes(radio_store& store) : m_store(store) {}

  // Adds one radio, whole.
  void publish(std::wstring_view id, const radio_values& values = {}) {
    const std::wstring staging = staging_name(L'a');
    stage(staging, values);
    rename(staging, id);
    nudge();
  }
  // Renames a subkey in place; with nudge, one rescan sees the old name gone and the new there.
  void rename(std::wstring_view from, std::wstring_view to) {
    const qel::unique_hkey root = m_store.open(L"");
    check_status(RegRenameKey(root.get(), std::wstring(from).c_str(), std::wstring(to).c_str()),
                 "RegRenameKey");
  }
  // A subkey that comes and goes: wakes the store watcher, adds and removes nothing itself.
  // Its name sorts after every radio's, so neither its creation nor its deletion moves a radio
  // under a pass that is enumerating (a pass could then miss one, or see one twice).
  void nudge() {
    m_store.create_key(L"~nudge");
    m_store.delete_key(L"~nudge");
  }

 private:
  static std::wstring staging_name(wchar_t n) { return std::wstring(127, L'~') + n; }
  void stage(const std::wstring& staging, const radio_values& values) {
    m_store.delete_key(staging);
    m_store.add_radio(staging, values);
  }
  radio_store& m_store;
};

// The test's own thread library (winpthreads) creates one event for the process the first time
// several of its threads run at once, and keeps it: brought about before any baseline, by the
// support library's warm-up (which must be the first to make it, or it looks for it in vain).
inline void warm_up_thread_library() { qeltest::warm_up_thread_library(); }

// The store exists before the leak baseline is taken: the first redirection of HKLM opens a key
// that stays open for the process.
struct private_store_holder {
  private_store_holder() { warm_up_thread_library(); }
  radio_store m_store{store_kind::private_store};
};

// A private store, the built DLL loaded, and at the end no object, handle or sink left.
class events_test : private private_store_holder, public leak_checked_test {
 protected:
  radio_store& store() noexcept { return m_store; }
  store_changes& changes() noexcept { return m_changes; }
  com_ptr<IMediaRadioManager> manager() const { return dll().create_manager(); }

 private:
  store_changes m_changes{m_store};
};

// Advises sink on manager's connection point; the cookie.
inline DWORD advise(IUnknown* manager, recording_sink* sink) {
  DWORD cookie = 0;
  check_hresult(sink_connection_point(manager)->Advise(sink->sink(), &cookie), "Advise");
  return cookie;
}

// Counts the references on an object that someone else holds.
inline ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

inline std::vector<com_ptr<IRadioInstance>> instances_of(IRadioInstanceCollection* collection) {
  std::vector<com_ptr<IRadioInstance>> out;
  UINT32 count = 0;
  check_hresult(collection->GetCount(&count), "GetCount");
  for (UINT32 i = 0; i < count; ++i) {
    com_ptr<IRadioInstance> instance;
    check_hresult(collection->GetAt(i, instance.put()), "GetAt");
    out.push_back(instance);
  }
  return out;
}

inline std::vector<std::wstring> signatures_of(IRadioInstanceCollection* collection) {
  std::vector<std::wstring> out;
  for (const auto& instance : instances_of(collection)) out.push_back(signature_of(instance.get()));
  return out;
}

inline com_ptr<IRadioInstanceCollection> collection_of(IMediaRadioManager* manager) {
  com_ptr<IRadioInstanceCollection> collection;
  check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
  return collection;
}

// The instance key paths of a new collection, in its order.
inline std::vector<std::wstring> listed(IMediaRadioManager* manager) {
  return signatures_of(collection_of(manager).get());
}

inline std::vector<std::wstring> paths(std::initializer_list<std::wstring_view> ids) {
  std::vector<std::wstring> out;
  for (auto id : ids) out.push_back(path_of(id));
  return out;
}

// The events a sink received, as "add <path>", "remove <path>", "change <path> <state>".
inline std::vector<std::wstring> described(const std::vector<sink_event>& events) {
  std::vector<std::wstring> out;
  for (const auto& e : events) {
    switch (e.kind) {
      case sink_event_kind::add: out.push_back(L"add " + e.id); break;
      case sink_event_kind::remove: out.push_back(L"remove " + e.id); break;
      case sink_event_kind::radio_change:
        out.push_back(L"change " + e.id + L" " + std::to_wstring(e.state));
        break;
    }
  }
  return out;
}
inline std::vector<std::wstring> described(const com_ptr<recording_sink>& sink) {
  return described(sink->events());
}

// Waits until sink has received an event with this description.
inline bool wait_for_event(const com_ptr<recording_sink>& sink, const std::wstring& description,
                           std::chrono::milliseconds timeout = kWait) {
  return sink->wait_for(
      [&](const std::vector<sink_event>& events) {
        for (const auto& d : described(events)) {
          if (d == description) return true;
        }
        return false;
      },
      timeout);
}

inline std::wstring add_of(std::wstring_view id) { return L"add " + path_of(id); }
inline std::wstring remove_of(std::wstring_view id) { return L"remove " + path_of(id); }
inline std::wstring change_of(std::wstring_view id, DWORD state) {
  return L"change " + path_of(id) + L" " + std::to_wstring(state);
}

// Polls done until it holds, up to timeout.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A manual-reset event that a sink callback waits on, bounded, so a test can hold one of the
// DLL's threads inside an event while it changes the store.
class gate {
 public:
  gate()
      : m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_open(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    check_last_error(m_entered && m_open, "CreateEventW");
  }
  ~gate() {
    SetEvent(m_open);
    CloseHandle(m_entered);
    CloseHandle(m_open);
  }
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  // On the held thread.
  void hold() {
    SetEvent(m_entered);
    WaitForSingleObject(m_open, kWaitMs);
  }
  bool wait_entered() const { return WaitForSingleObject(m_entered, kWaitMs) == WAIT_OBJECT_0; }
  void open() { SetEvent(m_open); }

 private:
  HANDLE m_entered;
  HANDLE m_open;
};

// A wait for one of the DLL's own threads that does not end in time is a deadlock: nothing can
// be cleaned up under it, so the process ends as a failure.
inline void die_unless(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "FAILED: %s did not happen within %lld ms (deadlock)\n", what,
               static_cast<long long>(std::chrono::milliseconds(kWait).count()));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
}

// Holds the last reference to an object until let_go() drops it, on whichever thread calls it
// first (a sink inside an event, say); the test then waits until that release has returned.
template <typename T>
class last_reference {
 public:
  explicit last_reference(com_ptr<T> object)
      : m_object(object.detach()), m_released(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    check_last_error(m_released != nullptr, "CreateEventW");
  }
  ~last_reference() {
    if (T* object = m_object.exchange(nullptr)) object->Release();
    CloseHandle(m_released);
  }
  last_reference(const last_reference&) = delete;
  last_reference& operator=(const last_reference&) = delete;

  // Releases the reference, once; the thread that does it is recorded.
  void let_go() {
    if (T* object = m_object.exchange(nullptr)) {
      m_thread = GetCurrentThreadId();
      object->Release();
      SetEvent(m_released);
    }
  }
  // Waits until let_go's release has returned; a release that hangs ends the process.
  void wait_released(const char* what) const {
    die_unless(WaitForSingleObject(m_released,
                                   static_cast<DWORD>(std::chrono::milliseconds(kWait).count())) ==
                   WAIT_OBJECT_0,
               what);
  }
  DWORD released_on() const noexcept { return m_thread; }

 private:
  std::atomic<T*> m_object;
  HANDLE m_released;
  std::atomic<DWORD> m_thread{0};
};

// Runs work on a thread of its own and waits for it, at most timeout. A thread stuck past that
// is a deadlock: nothing can be cleaned up under it, so the process ends as a failure.
inline void run_bounded(const char* what, const std::function<void()>& work,
                        std::chrono::milliseconds timeout = 30s) {
  struct context {
    const std::function<void()>* work;
  } ctx{&work};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        (*static_cast<context*>(p)->work)();
        return 0;
      },
      &ctx, 0, nullptr);
  check_last_error(thread != nullptr, "CreateThread");
  const DWORD waited = WaitForSingleObject(thread, static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld ms (deadlock)\n", what,
                 static_cast<long long>(timeout.count()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  CloseHandle(thread);
}

}  // namespace qeltest::events
