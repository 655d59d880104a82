// A host may free the library as soon as its last release returns: a host that loaded it
// itself, or the COM runtime once the apartment that loaded it is left. Work the DLL still has
// under way then (a teardown handed to the pool, a timed call's work item, a watcher thread)
// keeps the DLL loaded from the moment it was queued until its last instruction. The tests hold
// the work back at the platform call that queues it, so the host's FreeLibrary comes first
// however the threads run; a second hold, at the work's end once every watcher thread is gone,
// shows that the work's own hold lasts until it has returned.
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/events/events_fixture.h"
#include "tests/support/fault_injector.h"
#include "tests/support/handle_count.h"
#include "tests/support/iat_hook.h"
#include "tests/support/srw_mutex.h"

namespace qeltest::events {
namespace {

bool dll_loaded() { return GetModuleHandleW(built_dll_path()) != nullptr; }

// The DLL's code is gone under work that still runs it: nothing can go on safely.
void fail_now(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
}

// The DLL's hand-offs of teardowns, held back: SubmitThreadpoolWork is recorded, not made,
// until queue() makes it. Until then no teardown has started, whatever the host does.
class held_teardowns {
 public:
  explicit held_teardowns(HMODULE module)
      : m_hook(std::in_place, module, "kernel32.dll", "SubmitThreadpoolWork",
               reinterpret_cast<void*>(&submit)) {
    std::lock_guard<srw_mutex> guard(s_lock);
    s_held.clear();
  }
  ~held_teardowns() { queue(); }
  held_teardowns(const held_teardowns&) = delete;
  held_teardowns& operator=(const held_teardowns&) = delete;

  size_t count() const {
    std::lock_guard<srw_mutex> guard(s_lock);
    return s_held.size();
  }
  // Puts the import table back, with the hook's own reference on the DLL.
  void unhook() { m_hook.reset(); }
  // Submits what was held, for real.
  void queue() {
    std::vector<PTP_WORK> held;
    {
      std::lock_guard<srw_mutex> guard(s_lock);
      held.swap(s_held);
    }
    for (PTP_WORK work : held) SubmitThreadpoolWork(work);
  }

 private:
  static VOID WINAPI submit(PTP_WORK work) {
    std::lock_guard<srw_mutex> guard(s_lock);
    s_held.push_back(work);
  }
  static inline srw_mutex s_lock;
  static inline std::vector<PTP_WORK> s_held;
  std::optional<iat_hook> m_hook;
};

// A timed call's work item, held back: the fault injector's TrySubmitThreadpoolCallback answers
// TRUE and records the callback, which queue() submits for real.
struct held_work_item {
  static inline PTP_SIMPLE_CALLBACK callback = nullptr;
  static inline void* context = nullptr;
  static inline PTP_CALLBACK_ENVIRON environment = nullptr;
  static BOOL WINAPI try_submit(PTP_SIMPLE_CALLBACK cb, PVOID ctx, PTP_CALLBACK_ENVIRON env) {
    callback = cb;
    context = ctx;
    environment = env;
    return TRUE;
  }
  static void queue() {
    if (PTP_SIMPLE_CALLBACK cb = std::exchange(callback, nullptr)) {
      check_last_error(TrySubmitThreadpoolCallback(cb, context, environment) != FALSE,
                       "TrySubmitThreadpoolCallback");
    }
  }
};

// Holds the thread that waits for the nth thread to end, once that thread has ended, until the
// test lets it go on (the teardown's waits for the watchers; the test's own thread excepted).
struct held_join {
  static inline call_fn<call::WaitForSingleObject> original = nullptr;
  static inline DWORD test_thread = 0;
  static inline std::atomic<int> left{0};
  static inline gate* held = nullptr;
  static void arm(fault_injector& faults, gate& at, int joins) {
    original = faults.original<call::WaitForSingleObject>();
    test_thread = GetCurrentThreadId();
    held = &at;
    left = joins;
    faults.replace<call::WaitForSingleObject>(wait);
  }
  static DWORD WINAPI wait(HANDLE handle, DWORD milliseconds) {
    const DWORD result = original(handle, milliseconds);
    if (milliseconds == INFINITE && GetThreadId(handle) != 0 &&
        GetCurrentThreadId() != test_thread && left > 0 && --left == 0) {
      held->hold();
    }
    return result;
  }
};

// Holds the first release of sink on another thread than the test's until the test lets it go
// on: the manager's teardown lets go of the sinks last, after every watcher of the manager and
// of its instances has ended.
void hold_its_release_by_the_teardown(recording_sink& sink, gate& at) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  sink.set_release_hook([&at, once, test_thread = GetCurrentThreadId()] {
    if (GetCurrentThreadId() != test_thread && !once->exchange(true)) at.hold();
  });
}

// The work, held at its end (at_end entered) with nothing of its own left to do but return,
// still has the DLL once the test's hooks are gone; it unloads when the work has returned.
void expect_loaded_until_it_returns(gate& at_end, std::optional<fault_injector>& faults,
                                    const std::string& work) {
  die_unless(at_end.wait_entered(), ("the end of " + work).c_str());
  faults.reset();
  if (!dll_loaded()) fail_now(("the DLL was unloaded before " + work + " returned").c_str());
  at_end.open();
  EXPECT_TRUE(eventually([] {
    return !dll_loaded();
  })) << work
      << " kept the DLL loaded";
}

// The events inside which a sink drops the manager's last reference, and what brings each.
enum class trigger { add, remove, radio_change };

sink_event_kind kind_of(trigger t) {
  return t == trigger::add      ? sink_event_kind::add
         : t == trigger::remove ? sink_event_kind::remove
                                : sink_event_kind::radio_change;
}

const char* name_of(trigger t) {
  return t == trigger::add      ? "OnInstanceAdd"
         : t == trigger::remove ? "OnInstanceRemove"
                                : "OnInstanceRadioChange";
}

// A store of the radios A and B, and the change that brings each event once.
class host_store {
 public:
  host_store() {
    warm_up_thread_library();
    m_store.add_radio(L"A");
    m_store.add_radio(L"B");
  }
  radio_store& store() noexcept { return m_store; }
  void provoke(trigger t) {
    switch (t) {
      case trigger::add: m_changes.publish(L"N"); break;
      case trigger::remove: m_store.delete_key(L"B"); break;
      case trigger::radio_change:
        m_store.set_dword(L"A", L"RadioState", *m_store.read_dword(L"A", L"RadioState") ^ 1);
        break;
    }
  }
  // With no DLL loaded: A and B again, and no N.
  void restore() {
    m_store.delete_key(L"N");
    m_store.delete_key(L"B");
    m_store.add_radio(L"B");
  }

 private:
  radio_store m_store{store_kind::private_store};
  store_changes m_changes{m_store};
};

// A manager of a host that loaded the DLL itself, with a sink that lets go of the manager's
// last reference inside the first event of a kind, and a later one that only listens.
struct manager_with_releaser {
  com_ptr<recording_sink> releaser = recording_sink::make();
  com_ptr<recording_sink> listener = recording_sink::make();
  std::optional<last_reference<IMediaRadioManager>> last;

  manager_with_releaser(const loaded_dll& host, trigger t) {
    auto manager = host.create_manager();
    releaser->set_read_signatures(false);
    listener->set_read_signatures(false);
    advise(manager.get(), releaser.get());
    advise(manager.get(), listener.get());
    last.emplace(std::move(manager));
    releaser->set_callback([this, kind = kind_of(t)](const sink_event& e) {
      if (e.kind == kind) last->let_go();
    });
  }
  // Brings the event; returns once the release inside it has returned.
  void release_inside(host_store& store, trigger t) {
    store.provoke(t);
    last->wait_released("the manager's release inside the event");
    // The instance an OnInstanceAdd handed over is the host's: let go too.
    releaser->clear();
    listener->clear();
  }
};

class EventsHostFree : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dll_loaded()) << "the DLL is loaded before the test"; }
  host_store m_store;
};

// A hand-off the DLL makes inside an event: the manager's teardown, or an instance's own.
enum class handoff { manager_in_add, manager_in_remove, manager_in_radio_change, instance };

class EventsHostFreesAtOnce : public EventsHostFree, public testing::WithParamInterface<handoff> {};

TEST_P(EventsHostFreesAtOnce, AfterATeardownHandedOffInsideAnEvent) {
  const handoff c = GetParam();
  std::optional<loaded_dll> host(std::in_place);
  const HMODULE module = host->module();
  held_teardowns teardowns(module);
  gate at_end;
  com_ptr<recording_sink> listener;
  if (c == handoff::instance) {
    // Z is dropped from the list (a subkey name of 128 characters ends every pass) while its
    // key and its watcher stay; a collection holds its last reference, which goes inside its
    // own change event, on its own watcher thread.
    m_store.store().add_radio(L"Z");
    auto manager = host->create_manager();
    auto sink = recording_sink::make();
    advise(manager.get(), sink.get());
    last_reference<IRadioInstanceCollection> kept(collection_of(manager.get()));
    m_store.store().create_key(std::wstring(128, L'M'));
    ASSERT_TRUE(wait_for_event(sink, remove_of(L"Z")));
    std::atomic<DWORD> z_watcher{0};
    sink->set_callback([&](const sink_event& e) {
      if (e.kind != sink_event_kind::radio_change || e.id != path_of(L"Z")) return;
      z_watcher = e.thread;
      kept.let_go();
    });
    m_store.store().set_dword(L"Z", L"RadioState", 1);
    kept.wait_released("the instance's release inside its own change event");
    // Z's watcher ends on its own once its report is over; the manager's release then finds no
    // report under way and tears the manager down on this thread.
    HANDLE watcher = OpenThread(SYNCHRONIZE, FALSE, z_watcher);
    if (watcher != nullptr) {
      die_unless(WaitForSingleObject(watcher, kWaitMs) == WAIT_OBJECT_0, "the end of Z's watcher");
      CloseHandle(watcher);
    }
    sink->clear();
    manager.reset();  // the host's last release
  } else {
    const trigger t = c == handoff::manager_in_add      ? trigger::add
                      : c == handoff::manager_in_remove ? trigger::remove
                                                        : trigger::radio_change;
    manager_with_releaser m(*host, t);
    listener = m.listener;
    m.release_inside(m_store, t);
  }
  ASSERT_EQ(1u, teardowns.count()) << "no teardown was handed off";

  // The host frees the library at once; the teardown has not even started.
  host.reset();
  teardowns.unhook();
  if (!dll_loaded()) fail_now("the DLL was unloaded while a handed-off teardown was queued");

  // The teardown runs and is held at its end, when every watcher has ended: its own hold is
  // what is left (for the instance, at its wait for its watcher, which has ended already).
  std::optional<fault_injector> faults;
  if (c == handoff::instance) {
    faults.emplace(module);
    held_join::arm(*faults, at_end, 1);  // the instance's own watcher
  } else {
    hold_its_release_by_the_teardown(*listener.get(), at_end);
  }
  teardowns.queue();
  expect_loaded_until_it_returns(at_end, faults, "the handed-off teardown");
}

INSTANTIATE_TEST_SUITE_P(Events, EventsHostFreesAtOnce,
                         testing::Values(handoff::manager_in_add, handoff::manager_in_remove,
                                         handoff::manager_in_radio_change, handoff::instance),
                         [](const testing::TestParamInfo<handoff>& info) {
                           switch (info.param) {
                             case handoff::manager_in_add: return "ManagerInOnInstanceAdd";
                             case handoff::manager_in_remove: return "ManagerInOnInstanceRemove";
                             case handoff::manager_in_radio_change:
                               return "ManagerInOnInstanceRadioChange";
                             case handoff::instance: return "InstanceInItsOwnRadioChange";
                           }
                           return "Unknown";
                         });

// The DLL's threads as it starts them: each thread's handle is kept (a copy) so that the test
// can wait for the thread to end.
struct started_threads {
  static inline call_fn<call::CreateThread> original = nullptr;
  static inline srw_mutex lock;
  static inline std::vector<HANDLE> handles;
  static HANDLE WINAPI create(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                              LPDWORD id) {
    HANDLE thread = original(attributes, stack, start, parameter, flags, id);
    HANDLE copy = nullptr;
    if (thread != nullptr && DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(),
                                             &copy, SYNCHRONIZE, FALSE, 0)) {
      std::lock_guard<srw_mutex> guard(lock);
      handles.push_back(copy);
    }
    return thread;
  }
  // Waits until every thread started so far has ended.
  static bool all_ended() {
    std::vector<HANDLE> started;
    {
      std::lock_guard<srw_mutex> guard(lock);
      started.swap(handles);
    }
    bool ended = !started.empty();
    for (HANDLE thread : started) {
      ended = WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0 && ended;
      CloseHandle(thread);
    }
    return ended;
  }
};

// A timed call that ran out of time leaves its work item queued; the host lets go of the object
// it called and frees the library. The watchers' notifications cannot be armed, so every
// watcher thread has ended by then: the work item's own hold is all that keeps the DLL.
enum class timed_call { radio_switch, system_switch };

class EventsHostFreesAfterATimedOutCall : public EventsHostFree,
                                          public testing::WithParamInterface<timed_call> {};

TEST_P(EventsHostFreesAfterATimedOutCall, TheWorkItemKeepsTheDllUntilItHasReturned) {
  const timed_call c = GetParam();
  std::optional<loaded_dll> host(std::in_place);
  const HMODULE module = host->module();
  {
    fault_injector faults(module);
    started_threads::original = faults.original<call::CreateThread>();
    faults.replace<call::CreateThread>(started_threads::create);
    faults.fail_all(call::RegNotifyChangeKeyValue, ERROR_NOT_ENOUGH_MEMORY);
    faults.replace<call::TrySubmitThreadpoolCallback>(held_work_item::try_submit);
    auto manager = host->create_manager();
    ASSERT_TRUE(started_threads::all_ended()) << "the watchers did not end";
    if (c == timed_call::radio_switch) {
      auto instance = instances_of(collection_of(manager.get()).get()).at(0);
      EXPECT_EQ(RPC_S_CALLPENDING, instance->SetRadioState(DRS_SW_RADIO_OFF, 0));
    } else {
      EXPECT_EQ(RPC_S_CALLPENDING, manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 0));
    }
    ASSERT_NE(nullptr, held_work_item::callback) << "no work item was queued";
  }  // the host's last release; the work item's record holds the object
  host.reset();
  if (!dll_loaded()) fail_now("the DLL was unloaded while a timed call's work item was queued");

  // The work item runs and is held in its object's teardown, at its last wait for a watcher.
  gate at_end;
  std::optional<fault_injector> faults(std::in_place, module);
  // The instance's watcher; for the manager, its store watcher and then A's.
  held_join::arm(*faults, at_end, c == timed_call::radio_switch ? 1 : 2);
  held_work_item::queue();
  expect_loaded_until_it_returns(at_end, faults, "the work item");
}

INSTANTIATE_TEST_SUITE_P(Events, EventsHostFreesAfterATimedOutCall,
                         testing::Values(timed_call::radio_switch, timed_call::system_switch),
                         [](const testing::TestParamInfo<timed_call>& info) {
                           return info.param == timed_call::radio_switch
                                      ? "SetRadioState"
                                      : "OnSystemRadioStateChange";
                         });

// What the process holds, to compare after load and unload cycles.
struct process_state {
  ULONG threads = process_thread_count();
  std::vector<handle_entry> handles = process_handles();
  long sinks = recording_sink::live();
};

// Nothing of the DLL is left once it has unloaded: no thread (its teardowns' pool is closed at
// unload, with the pool's own thread), no handle and no sink. Polled: pool threads end on
// their own after the pool is closed.
::testing::AssertionResult back_to(const process_state& baseline) {
  process_state now;
  const bool back = eventually([&] {
    now = process_state{};
    return now.threads <= baseline.threads && now.handles.size() <= baseline.handles.size() &&
           now.sinks <= baseline.sinks;
  });
  if (back) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "left behind: " << static_cast<long>(now.threads) - static_cast<long>(baseline.threads)
         << " threads, handles " << describe_new_handles(baseline.handles, now.handles) << ", "
         << now.sinks - baseline.sinks << " sinks";
}

// One load, the manager's teardown handed off inside an event round after round (each done
// before the next manager is made), and the library freed as soon as the last release has
// returned, with the last hand-off still queued: every hand-off gave its hold back, and once
// the DLL has unloaded no thread, handle or sink of the loop is left.
TEST_F(EventsHostFree, HandOffsInALoopLeaveNoThreadHandleOrObjectBehind) {
  constexpr trigger kTriggers[] = {trigger::add, trigger::remove, trigger::radio_change};
  const auto loop = [&](int rounds) {
    std::optional<loaded_dll> host(std::in_place);
    std::optional<held_teardowns> teardowns;
    for (int i = 0; i < rounds; ++i) {
      const trigger t = kTriggers[i % 3];
      if (i + 1 == rounds) teardowns.emplace(host->module());
      manager_with_releaser m(*host, t);
      m.release_inside(m_store, t);
      if (teardowns) break;
      die_unless(eventually([&] {
                   return references(m.releaser.get()) == 1;
                 }),
                 "the handed-off teardown of a round");
      m_store.restore();
    }
    ASSERT_EQ(1u, teardowns->count()) << "the last round handed nothing off";
    host.reset();
    teardowns->unhook();
    if (!dll_loaded()) fail_now("the DLL was unloaded while a handed-off teardown was queued");
    teardowns->queue();
    die_unless(eventually([] {
                 return !dll_loaded();
               }),
               "the DLL's unload after the loop");
    m_store.restore();
  };
  ASSERT_NO_FATAL_FAILURE(loop(3));  // what the runtimes make once and keep
  const process_state baseline;
  ASSERT_NO_FATAL_FAILURE(loop(30));
  EXPECT_TRUE(back_to(baseline));
}

// Load, a teardown handed off and held back, the library freed while it is queued, and the
// unload once it has run: three times, and each cycle leaves nothing behind.
TEST_F(EventsHostFree, ThreeLoadHandOffFreeCycles) {
  const auto cycle = [&](int n) {
    const std::string what = "cycle " + std::to_string(n);
    std::optional<loaded_dll> host(std::in_place);
    held_teardowns teardowns(host->module());
    {
      manager_with_releaser m(*host, trigger::radio_change);
      m.release_inside(m_store, trigger::radio_change);
    }
    ASSERT_EQ(1u, teardowns.count()) << what << ": no teardown was handed off";
    host.reset();
    teardowns.unhook();
    if (!dll_loaded()) fail_now("the DLL was unloaded while a handed-off teardown was queued");
    teardowns.queue();
    EXPECT_TRUE(eventually([] {
      return !dll_loaded();
    })) << what
        << ": the DLL stayed loaded";
  };
  ASSERT_NO_FATAL_FAILURE(cycle(0));  // what the runtimes make once and keep
  const process_state baseline;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(cycle(n));
    EXPECT_TRUE(back_to(baseline)) << "after cycle " << n;
  }
}

}  // namespace
}  // namespace qeltest::events
