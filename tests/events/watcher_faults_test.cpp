// Platform failures inside the watchers, injected at the shipped DLL's imports: they end a
// watcher or drop one event, and the manager lives on.
#include "tests/support/fault_injector.h"
#include "tests/support/trace_capture.h"

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

class EventsWatcherFaults : public events_test {};

TEST_F(EventsWatcherFaults, FailedArmingEndsThatWatcherAndTheManagerLivesOn) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  store().add_radio(L"Z");
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  trace_capture traces;
  fault_injector faults(dll().module());
  faults.fail_all(call::RegNotifyChangeKeyValue, ERROR_NOT_ENOUGH_MEMORY);

  // Each wake-up whose re-arming fails still makes its report or runs its rescan, then ends.
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(wait_for_event(sink, change_of(L"A", 1)));
  ASSERT_TRUE(traces.wait_for_text("s_ThreadInstanceChange (OUT)", kWait));
  store().delete_key(L"Z");
  ASSERT_TRUE(wait_for_event(sink, remove_of(L"Z")));
  // B's watcher was armed before the failures began.
  store().set_dword(L"B", L"RadioState", 2);
  ASSERT_TRUE(wait_for_event(sink, change_of(L"B", 2)));
  ASSERT_TRUE(traces.wait_for_text("s_ThreadInstanceChange (OUT)", kWait, 2));
  EXPECT_LE(3u, faults.failures(call::RegNotifyChangeKeyValue));
  faults.disarm();

  faults.reset_counts();
  changes().publish(L"N");
  store().set_dword(L"A", L"RadioState", 0);
  Sleep(std::chrono::milliseconds(kQuiet).count());
  EXPECT_EQ(0u, faults.count(call::RegEnumKeyExW)) << "the store watcher still runs";
  EXPECT_EQ((std::vector<std::wstring>{change_of(L"A", 1), remove_of(L"Z"), change_of(L"B", 2)}),
            described(sink));

  // The list stays as it was, and its instances still work.
  EXPECT_EQ(paths({L"A", L"B"}), listed(mgr.get()));
  const auto held = instances_of(collection_of(mgr.get()).get());
  DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
  EXPECT_EQ(S_OK, held[0]->GetRadioState(&state));
  EXPECT_EQ(DRS_RADIO_ON, state);
  EXPECT_EQ(S_FALSE, held[0]->SetRadioState(DRS_SW_RADIO_OFF, 5));
  EXPECT_EQ(1u, store().read_dword(L"A", L"RadioState"));
}

TEST_F(EventsWatcherFaults, FailedBstrForARemovalRemovesTheEntryWithoutAnEvent) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);  // its own BSTRs would come from the DLL too
  advise(mgr.get(), sink.get());
  fault_injector faults(dll().module());
  faults.fail(call::SysAllocStringLen, 1, 0);

  store().delete_key(L"B");
  ASSERT_TRUE(eventually([&] { return faults.failures(call::SysAllocStringLen) == 1; }));
  // The failure came in the removal step; an add from a later pass shows that pass has ended.
  changes().publish(L"C");
  ASSERT_TRUE(sink->wait_for_count(sink_event_kind::add, 1, kWait));
  EXPECT_EQ(0u, sink->count(sink_event_kind::remove));
  EXPECT_EQ(paths({L"A", L"C"}), listed(mgr.get()));
}

}  // namespace
}  // namespace qeltest::events
