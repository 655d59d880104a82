// The store watcher's pass, held at its platform calls so that a release or a store change lands
// exactly where the test wants it inside the pass: once the last release is in, nothing more is
// made or looked at; and a pass during which the store changed removes a radio whose key is gone
// but keeps one the change merely hid from it.
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/events/events_fixture.h"
#include "tests/support/fault_injector.h"
#include "tests/support/iat_hook.h"

namespace qeltest::events {
namespace {

// Where a pass is held: the pass numbered `pass` (counted from the arming, a pass beginning at
// its index 0) waits before it asks for the subkey at `index` until the test opens the gate.
struct hold {
  int pass = 0;
  DWORD index = 0;
  gate* at = nullptr;
};

// Holds the store watcher's passes at chosen subkey indices.
struct held_enumeration {
  static inline call_fn<call::RegEnumKeyExW> original = nullptr;
  static inline DWORD test_thread = 0;
  static inline std::atomic<int> passes{0};
  static inline hold holds[2];

  static void arm(fault_injector& faults, std::initializer_list<hold> wanted) {
    original = faults.original<call::RegEnumKeyExW>();
    test_thread = GetCurrentThreadId();
    passes = 0;
    size_t i = 0;
    for (const hold& h : wanted) holds[i++] = h;
    faults.replace<call::RegEnumKeyExW>(enumerate);
  }
  static LSTATUS WINAPI enumerate(HKEY key, DWORD index, LPWSTR name, LPDWORD length,
                                  LPDWORD reserved, LPWSTR class_name, LPDWORD class_length,
                                  PFILETIME written) {
    if (GetCurrentThreadId() != test_thread) {
      const int pass = index == 0 ? ++passes : passes.load();
      for (hold& h : holds) {
        if (h.at != nullptr && h.pass == pass && h.index == index)
          std::exchange(h.at, nullptr)->hold();
      }
    }
    return original(key, index, name, length, reserved, class_name, class_length, written);
  }
};

class EventsPassMeetsTheStop : public events_test {};

// The last release lands after the pass has looked for a new subkey in the list and before it
// adds it (the pass is held right after it leaves the list lock): the add refuses, so no key
// is opened, no device looked for and no watcher started after the stop.
struct held_before_the_add {
  static inline call_fn<call::RegEnumKeyExW> enumerate_original = nullptr;
  static inline call_fn<call::WaitForSingleObject> wait_original = nullptr;
  static inline void(WINAPI* leave_original)(LPCRITICAL_SECTION) = nullptr;
  static inline fault_injector* faults = nullptr;
  static inline std::atomic<DWORD> watcher{0};  // the pass that met N, until it is held
  static inline std::atomic<DWORD> held_thread{0};
  static inline gate* at_add = nullptr;

  static LSTATUS WINAPI enumerate(HKEY key, DWORD index, LPWSTR name, LPDWORD length,
                                  LPDWORD reserved, LPWSTR class_name, LPDWORD class_length,
                                  PFILETIME written) {
    const LSTATUS status =
        enumerate_original(key, index, name, length, reserved, class_name, class_length, written);
    if (status == ERROR_SUCCESS && *length == 1 && name[0] == L'N' && held_thread == 0) {
      watcher = GetCurrentThreadId();
    }
    return status;
  }
  // The pass's first lock release after it met N is that of its look into the list.
  static void WINAPI leave(LPCRITICAL_SECTION section) {
    leave_original(section);
    DWORD me = GetCurrentThreadId();
    if (watcher.compare_exchange_strong(me, 0)) {
      held_thread = me;
      at_add->hold();
    }
  }
  // The release has set the stop and waits for the held watcher to end: the stop is in.
  static DWORD WINAPI wait(HANDLE handle, DWORD milliseconds) {
    if (milliseconds == INFINITE && held_thread != 0 && GetThreadId(handle) == held_thread) {
      faults->reset_counts();
      at_add->open();
    }
    return wait_original(handle, milliseconds);
  }
};

TEST_F(EventsPassMeetsTheStop, BetweenItsLookIntoTheListAndItsAdd) {
  store().add_radio(L"A");
  auto mgr = manager();
  gate at_add;
  {
    fault_injector faults(dll().module());
    held_before_the_add::faults = &faults;
    held_before_the_add::at_add = &at_add;
    held_before_the_add::enumerate_original = faults.original<call::RegEnumKeyExW>();
    held_before_the_add::wait_original = faults.original<call::WaitForSingleObject>();
    faults.replace<call::RegEnumKeyExW>(held_before_the_add::enumerate);
    faults.replace<call::WaitForSingleObject>(held_before_the_add::wait);
    iat_hook leave(dll().module(), "kernel32.dll", "LeaveCriticalSection",
                   reinterpret_cast<void*>(&held_before_the_add::leave));
    held_before_the_add::leave_original = leave.original_as<void(WINAPI*)(LPCRITICAL_SECTION)>();

    changes().publish(L"N");
    ASSERT_TRUE(at_add.wait_entered()) << "no pass met N";
    // The last release, on a thread of its own: it waits for the held watcher to end.
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    check_last_error(released != nullptr, "CreateEventW");
    std::thread releasing([&] {
      mgr.reset();
      SetEvent(released);
    });
    const bool done = WaitForSingleObject(released, kWaitMs) == WAIT_OBJECT_0;
    die_unless(done, "the last release while the pass was held before its add");
    releasing.join();
    CloseHandle(released);
    EXPECT_EQ(0u, faults.count(call::RegOpenKeyExW)) << "N's key was opened after the stop";
    EXPECT_EQ(0u, faults.count(call::SetupDiGetClassDevsW)) << "a device was looked for";
    EXPECT_EQ(0u, faults.count(call::CreateThread)) << "a watcher was started";
  }
}

// Once the last release is in, a pass looks at no further subkey: not only after a sink call,
// but before each subkey it meets. X, deleted and made again, is announced gone, and the sink
// drops the manager's last reference inside that event; the new radio Y after it is not
// opened, and the listed Z after it is not asked about.
TEST_F(EventsPassMeetsTheStop, NoSubkeyIsLookedAtAfterTheLastReleaseInsideAnEvent) {
  store().add_radio(L"A");
  store().add_radio(L"X");
  store().add_radio(L"Z");
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());
  gate at_start;
  fault_injector faults(dll().module());
  last_reference<IMediaRadioManager> last(std::move(mgr));
  sink->set_callback([&](const sink_event& e) {
    if (e.kind == sink_event_kind::remove && e.id == path_of(L"X")) {
      faults.reset_counts();
      last.let_go();
    }
  });
  held_enumeration::arm(faults, {{1, 0, &at_start}});
  store().create_key(L"~wake");  // sorts after every radio
  ASSERT_TRUE(at_start.wait_entered()) << "no pass began";
  store().delete_key(L"X");
  store().add_radio(L"X", {.name = L"Reborn"});
  store().add_radio(L"Y");
  at_start.open();
  last.wait_released("the manager's release inside OnInstanceRemove");
  EXPECT_TRUE(eventually([&] {
    return references(sink.get()) == 1;
  })) << "the teardown did not release the sink";
  EXPECT_EQ(0u, faults.count(call::RegOpenKeyExW)) << "a key was opened after the release";
  EXPECT_EQ(0u, faults.count(call::RegQueryInfoKeyW)) << "a listed radio's key was looked at";
  EXPECT_EQ(0u, faults.count(call::SetupDiGetClassDevsW)) << "a device was looked for";
  EXPECT_EQ(0u, faults.count(call::CreateThread)) << "a watcher was started";
  EXPECT_EQ(std::vector<std::wstring>{remove_of(L"X")}, described(sink));
  faults.unreplace(call::RegEnumKeyExW);
}

class EventsPassDuringAStoreChange : public events_test {};

// A pass is held after it has met A and B; another program then deletes A (behind the pass:
// every later subkey moves up one place, so C is hidden from this pass) and D (ahead of it).
// The store changed during the pass, so it removes only what is really gone, D, and keeps C;
// the pass that the change brings removes A.
TEST_F(EventsPassDuringAStoreChange, RemovesADeletedRadioAndKeepsOneItHid) {
  for (const wchar_t* id : {L"A", L"B", L"C", L"D", L"E"}) store().add_radio(id);
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());
  gate at_c, next_pass;
  fault_injector faults(dll().module());
  held_enumeration::arm(faults, {{1, 2, &at_c}, {2, 0, &next_pass}});
  store().create_key(L"~wake");
  ASSERT_TRUE(at_c.wait_entered()) << "no pass came to its third subkey";
  store().delete_key(L"A");
  store().delete_key(L"D");
  at_c.open();
  ASSERT_TRUE(next_pass.wait_entered()) << "the change brought no further pass";
  // Everything the held pass fired has arrived.
  EXPECT_EQ(std::vector<std::wstring>{remove_of(L"D")}, described(sink))
      << "the pass during which the store changed";
  next_pass.open();
  EXPECT_TRUE(wait_for_event(sink, remove_of(L"A")));
  EXPECT_EQ((std::vector<std::wstring>{remove_of(L"D"), remove_of(L"A")}), described(sink));
  EXPECT_EQ(paths({L"B", L"C", L"E"}), listed(mgr.get()));
  faults.unreplace(call::RegEnumKeyExW);
}

}  // namespace
}  // namespace qeltest::events
