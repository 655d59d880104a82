// A radio key deleted and created again under the same name (a reinstall, a script re-seeding
// the store): the manager drops the instance that holds the deleted key and makes one from the
// new key. Shared by the suites that change the store from this process and from another one.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>

#include "tests/events/events_fixture.h"
#include "tests/support/fault_injector.h"

namespace qeltest::events {

enum class recreate_moment {
  between_passes,  // the store watcher woke for the deletion and has not begun its pass
  during_a_pass,   // a pass is inside an event, before it meets the radio
};

// Holds the store watcher right after its wait for the root key's notification has returned.
struct held_store_wait {
  static inline call_fn<call::WaitForSingleObject> original = nullptr;
  static inline std::atomic<DWORD> watcher{0};
  static inline std::atomic<bool> armed{false};
  static inline HANDLE entered = nullptr;
  static inline HANDLE open = nullptr;

  static DWORD WINAPI wait(HANDLE handle, DWORD milliseconds) {
    const DWORD result = original(handle, milliseconds);
    if (milliseconds == INFINITE && GetCurrentThreadId() == watcher && armed.exchange(false)) {
      SetEvent(entered);
      original(open, kWaitMs);
    }
    return result;
  }
};

// Radio X is deleted (erase) and made again with the name "Reborn" (create) at the given moment.
// The sinks hear X removed, then X added; the new instance answers from the new key, switches,
// and its watcher reports.
inline void expect_recreated_key_followed(radio_store& store, const loaded_dll& dll,
                                          recreate_moment moment,
                                          const std::function<void()>& erase,
                                          const std::function<void()>& create) {
  store.add_radio(L"A");
  store.add_radio(L"X");
  store_changes changes(store);
  auto mgr = dll.create_manager();
  auto sink = recording_sink::make();
  gate held;
  // H sorts between A and X: the pass that adds it has not met X yet.
  sink->set_callback([&](const sink_event& e) {
    if (moment == recreate_moment::during_a_pass && e.kind == sink_event_kind::add &&
        e.id == path_of(L"H")) {
      held.hold();
    }
  });
  advise(mgr.get(), sink.get());

  if (moment == recreate_moment::during_a_pass) {
    changes.publish(L"H");
    ASSERT_TRUE(held.wait_entered()) << "no OnInstanceAdd of H";
    erase();
    create();
    held.open();
  } else {
    // Hooked before the watcher's next wait begins, so the wake-up comes through the hook.
    fault_injector faults(dll.module());
    held_store_wait::original = faults.original<call::WaitForSingleObject>();
    held_store_wait::entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    held_store_wait::open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    faults.replace<call::WaitForSingleObject>(held_store_wait::wait);
    changes.publish(L"H");
    ASSERT_TRUE(wait_for_event(sink, add_of(L"H")));
    for (const auto& e : sink->events()) {
      if (e.kind == sink_event_kind::add) held_store_wait::watcher = e.thread;  // the rescan's
    }
    held_store_wait::armed = true;
    erase();
    const bool woke =
        WaitForSingleObject(held_store_wait::entered,
                            static_cast<DWORD>(std::chrono::milliseconds(kWait).count())) ==
        WAIT_OBJECT_0;
    if (woke) create();
    SetEvent(held_store_wait::open);
    faults.unreplace(call::WaitForSingleObject);
    held_store_wait::armed = false;
    CloseHandle(held_store_wait::entered);
    CloseHandle(held_store_wait::open);
    ASSERT_TRUE(woke) << "the store watcher did not wake for the deletion";
  }

  ASSERT_TRUE(wait_for_event(sink, add_of(L"X")));
  // X's own events only: its old watcher may report the values emptied before the deletion.
  std::vector<std::wstring> x_events;
  com_ptr<IRadioInstance> reborn;
  for (const auto& e : sink->events()) {
    if (e.kind == sink_event_kind::add && e.id == path_of(L"X")) reborn = e.instance;
    if (e.kind != sink_event_kind::radio_change && e.id == path_of(L"X")) {
      x_events.push_back(described({e}).front());
    }
  }
  EXPECT_EQ((std::vector<std::wstring>{remove_of(L"X"), add_of(L"X")}), x_events);
  EXPECT_EQ(paths({L"A", L"H", L"X"}), listed(mgr.get()));

  ASSERT_TRUE(reborn);
  EXPECT_EQ(L"Reborn", friendly_name_of(reborn.get()));
  DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
  EXPECT_EQ(S_OK, reborn->GetRadioState(&state));
  EXPECT_EQ(DRS_RADIO_ON, state);
  const HRESULT switched = reborn->SetRadioState(DRS_SW_RADIO_OFF, 10);
  EXPECT_TRUE(switched == S_OK || switched == S_FALSE) << std::hex << switched;
  EXPECT_EQ(1u, store.read_dword(L"X", L"RadioState"));
  EXPECT_TRUE(wait_for_event(sink, change_of(L"X", 1)));
}

}  // namespace qeltest::events
