// The system-wide radio switch through the manager, in a private store: no device, so each
// instance's switch writes the store and its driver request gives S_FALSE, and the walk goes on.
#include <windows.h>
#include <setupapi.h>

#include <optional>

#include "tests/support/fault_injector.h"
#include "tests/support/trace_capture.h"

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

class EventsSystemSwitch : public events_test {
 protected:
  DWORD state_of(const wchar_t* id) { return store().read_dword(id, L"RadioState").value_or(99); }
};

// The limit is traced as a signed number. With no instance the work item ends at once, so the
// longest limits return as quickly as the shortest.
TEST_F(EventsSystemSwitch, EmptyListGivesOkAndTracesInOrder) {
  struct limit_case {
    UINT32 seconds;
    const char* line;
  };
  const limit_case cases[] = {
      {5, "uTimeoutSec 5"},
      {0x7FFFFFFF, "uTimeoutSec 2147483647"},
      {0xFFFFFFFF, "uTimeoutSec -1"},
  };
  auto mgr = manager();
  for (const limit_case& c : cases) {
    trace_capture traces;
    EXPECT_EQ(S_OK, mgr->OnSystemRadioStateChange(SRS_RADIO_DISABLED, c.seconds)) << c.line;
    EXPECT_EQ((std::vector<std::string>{"OnSystemRadioStateChange (IN)", c.line,
                                        "_SetSysRadioState (IN)", "_SetSysRadioState (OUT)",
                                        "OnSystemRadioStateChange (OUT)"}),
              traces.texts());
  }
}

// List order is the order of addition; the walk stops at the first failure, undoing nothing.
TEST_F(EventsSystemSwitch, WalkGoesInListOrderAndStopsAtTheFirstFailure) {
  store().add_radio(L"B", {.radio_state = 1, .previous_radio_state = 0});
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  changes().publish(L"A", {.radio_state = 1});
  ASSERT_TRUE(wait_for_event(sink, add_of(L"A")));
  store().delete_value(L"A", L"PreviousRadioState");
  changes().publish(L"C", {.radio_state = 1, .previous_radio_state = 0});
  ASSERT_TRUE(wait_for_event(sink, add_of(L"C")));
  ASSERT_EQ(paths({L"B", L"A", L"C"}), listed(mgr.get()));

  trace_capture traces;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            mgr->OnSystemRadioStateChange(SRS_RADIO_ENABLED, 10));
  EXPECT_EQ(0u, state_of(L"B"));
  EXPECT_EQ(0u, state_of(L"A")) << "switched on all the same";
  EXPECT_EQ(1u, state_of(L"C")) << "told after the failure";
  EXPECT_EQ(2u, traces.count("OnSysRadioChange (IN)"));
}

TEST_F(EventsSystemSwitch, StateOutOfRangeFailsAtTheFirstInstance) {
  struct case_ {
    bool radios;
    HRESULT expected;
  };
  for (const case_ c : {case_{false, S_OK}, case_{true, E_INVALIDARG}}) {
    if (c.radios) {
      store().add_radio(L"A", {.radio_state = 0, .previous_radio_state = 1});
      store().add_radio(L"B", {.radio_state = 1, .previous_radio_state = 0});
    }
    auto mgr = manager();
    trace_capture traces;
    EXPECT_EQ(c.expected, mgr->OnSystemRadioStateChange(static_cast<SYSTEM_RADIO_STATE>(2), 5))
        << "with radios: " << c.radios;
    EXPECT_EQ(c.radios ? 1u : 0u, traces.count("OnSysRadioChange (IN)"));
    if (c.radios) {
      EXPECT_EQ(0u, state_of(L"A"));
      EXPECT_EQ(1u, store().read_dword(L"A", L"PreviousRadioState"));
      EXPECT_EQ(1u, state_of(L"B"));
      EXPECT_EQ(0u, store().read_dword(L"B", L"PreviousRadioState"));
    }
  }
}

// Holds the store watcher inside a new instance's device discovery, which runs under the
// instance-list lock, so a walk cannot start until the test lets it.
HANDLE g_discovery_entered = nullptr;
HANDLE g_discovery_open = nullptr;
decltype(&::SetupDiGetClassDevsW) g_discovery = nullptr;

HDEVINFO WINAPI held_discovery(const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags) {
  SetEvent(g_discovery_entered);
  WaitForSingleObject(g_discovery_open, 10000);
  return g_discovery(guid, enumerator, parent, flags);
}

// A walk that outlasts the limit: the caller gets RPC_S_CALLPENDING, may let go of the manager
// at once, and the walk still reaches every instance; the record keeps the manager alive.
TEST_F(EventsSystemSwitch, LimitZeroGivesCallPendingAndTheWalkStillRuns) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());
  fault_injector faults(dll().module());
  ASSERT_TRUE(faults.hooked(call::SetupDiGetClassDevsW));
  g_discovery_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_discovery_open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_discovery = faults.original<call::SetupDiGetClassDevsW>();
  faults.replace<call::SetupDiGetClassDevsW>(held_discovery);

  changes().publish(L"C");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_discovery_entered, 10000));
  EXPECT_EQ(RPC_S_CALLPENDING, mgr->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 0));
  mgr.reset();
  EXPECT_EQ(0u, state_of(L"A"));
  SetEvent(g_discovery_open);

  EXPECT_TRUE(eventually([&] {
    return state_of(L"A") == 1 && state_of(L"B") == 1 && state_of(L"C") == 1;
  }));
  // The work item's release of the record destroys the manager, which releases the sink.
  EXPECT_TRUE(eventually([&] { return references(sink.get()) == 1; }));
  // C's addition reached the sink only if the pass fired it before the work item let go of the
  // manager: no event reaches a sink once the manager's teardown has begun.
  EXPECT_GE(1u, sink->count(sink_event_kind::add));
  faults.unreplace(call::SetupDiGetClassDevsW);
  CloseHandle(g_discovery_entered);
  CloseHandle(g_discovery_open);
}

// Overlapping calls each have their own work item; the walks never interleave.
TEST_F(EventsSystemSwitch, TwoCallsInQuickSuccessionRunOneAfterTheOther) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto mgr = manager();
  trace_capture traces;
  const HRESULT first = mgr->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 0);
  EXPECT_TRUE(first == RPC_S_CALLPENDING || first == S_OK) << std::hex << first;
  EXPECT_EQ(S_OK, mgr->OnSystemRadioStateChange(SRS_RADIO_ENABLED, 10));
  ASSERT_TRUE(traces.wait_for_text("_SetSysRadioState (OUT)", kWait, 2));

  // "(IN)" is written before the lock is taken; the walks themselves never interleave.
  const auto walks = traces.matching(
      {"_SetSysRadioState (OUT)", "SRS_RADIO_DISABLED\n", "SRS_RADIO_ENABLED\n"});
  ASSERT_EQ(6u, walks.size());
  const std::string one = walks[0];
  const std::string other = one == "SRS_RADIO_DISABLED\n" ? "SRS_RADIO_ENABLED\n"
                                                          : "SRS_RADIO_DISABLED\n";
  EXPECT_EQ((std::vector<std::string>{one, one, "_SetSysRadioState (OUT)", other, other,
                                      "_SetSysRadioState (OUT)"}),
            walks);
  // Whichever ran last decides the end state.
  const DWORD expected = other == "SRS_RADIO_ENABLED\n" ? 0u : 1u;
  EXPECT_EQ(expected, state_of(L"A"));
  EXPECT_EQ(expected, state_of(L"B"));
}

TEST_F(EventsSystemSwitch, EachRadioSwitchedIsReportedWithItsFinalState) {
  store().add_radio(L"A", {.radio_state = 0});
  store().add_radio(L"B", {.radio_state = 2});
  store().add_radio(L"C", {.radio_state = 4});
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  EXPECT_EQ(S_OK, mgr->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 10));
  const auto last_report_is = [](const std::vector<sink_event>& events, const std::wstring& path,
                                 DWORD state) {
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
      if (e->kind == sink_event_kind::radio_change && e->id == path) return e->state == state;
    }
    return false;
  };
  EXPECT_TRUE(sink->wait_for(
      [&](const std::vector<sink_event>& events) {
        return last_report_is(events, path_of(L"A"), 1) && last_report_is(events, path_of(L"B"), 3);
      },
      kWait))
      << testing::PrintToString(described(sink));
  EXPECT_EQ(1u, state_of(L"A"));
  EXPECT_EQ(3u, state_of(L"B"));
  // Uncontrolled: nothing written, nothing reported.
  Sleep(std::chrono::milliseconds(kQuiet).count());
  for (const auto& e : described(sink)) EXPECT_EQ(std::wstring::npos, e.find(path_of(L"C")));
}

// Runs the call on a thread of its own: with an allocation failed, the DLL's C++ runtime throws
// and catches inside its nothrow new, and its thread library keeps handles for the calling
// thread until that thread ends.
HRESULT switch_on_own_thread(IMediaRadioManager* manager) {
  HRESULT hr = E_FAIL;
  run_bounded("OnSystemRadioStateChange",
              [&] { hr = manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 5); });
  return hr;
}

// The first exception inside the DLL also makes its thread library create two semaphores that
// it keeps while loaded, so the baseline is taken after one failed allocation.
class EventsSystemSwitchFaults : private private_store_holder, public ::testing::Test {
 protected:
  EventsSystemSwitchFaults() {
    store().add_radio(L"A");
    {
      auto mgr = m_dll.create_manager();
      fault_injector faults(m_dll.module());
      faults.fail(call::malloc, 1, 0);
      switch_on_own_thread(mgr.get());
    }
    m_check.emplace(&m_dll);
  }
  ~EventsSystemSwitchFaults() override { EXPECT_TRUE(m_check->verify()); }
  radio_store& store() noexcept { return m_store; }
  loaded_dll m_dll;
  std::optional<leak_check> m_check;
};

TEST_F(EventsSystemSwitchFaults, FailuresBeforeTheWorkItemGiveTheirResultsAndLeakNothing) {
  struct case_ {
    call which;
    HRESULT expected;
  };
  for (const case_ c : {case_{call::malloc, E_OUTOFMEMORY},
                        case_{call::CreateEventW, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
                        case_{call::TrySubmitThreadpoolCallback,
                              HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)}}) {
    auto mgr = m_dll.create_manager();
    fault_injector faults(m_dll.module());
    trace_capture traces;
    faults.fail(c.which, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(c.expected, switch_on_own_thread(mgr.get())) << call_name(c.which);
    EXPECT_EQ(1u, faults.failures(c.which)) << call_name(c.which);
    EXPECT_EQ(1u, traces.count("OnSystemRadioStateChange (OUT)")) << call_name(c.which);
    EXPECT_EQ(0u, traces.count("_SetSysRadioState (IN)")) << call_name(c.which);
    EXPECT_EQ(0u, store().read_dword(L"A", L"RadioState"));
    // The record's reference is gone: the test's is the last one.
    EXPECT_EQ(1u, references(mgr.get())) << call_name(c.which);
  }
}

}  // namespace
}  // namespace qeltest::events
