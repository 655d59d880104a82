// Each instance's watcher reports its stored state through the manager; instances that outlive
// their manager report to nobody.
#include <atomic>
#include <thread>

#include "tests/support/trace_capture.h"

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

// Checks how a write to a radio's key in the store travels to a client: the instance's own watcher
// wakes, reads the stored state and hands it to the manager, which fires a change event at the
// advised sinks. The tests write to the private store and then compare the sink's events, the
// DLL's trace lines, or both. Radios are added before the manager is created, so the exact event
// lists hold changes and no additions. The last two tests release the manager while instances or
// their watchers are still in use, and expect the sink to hear nothing more.
class EventsInstanceWatcher : public events_test {
 protected:
  // Call it after the radios are in the store. The cookie is dropped, so the sink stays advised
  // until the manager goes.
  void start() {
    m_manager = manager();
    m_sink = recording_sink::make();
    advise(m_manager.get(), m_sink.get());
  }
  com_ptr<IMediaRadioManager> m_manager;
  com_ptr<recording_sink> m_sink;
};

TEST_F(EventsInstanceWatcher, RadioStateWriteIsReportedWithPathAndMappedState) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  start();
  struct write {
    const wchar_t* id;
    DWORD stored;
    DWORD reported;
  };
  // States 1, 2, 3 and 6 come back as stored, while 5 and 9 are both reported as 4.
  const write writes[] = {{L"A", 1, 1}, {L"B", 3, 3}, {L"A", 5, 4}, {L"A", 6, 6},
                          {L"A", 9, 4}, {L"B", 2, 2}};
  std::vector<std::wstring> expected;
  for (const write& w : writes) {
    store().set_dword(w.id, L"RadioState", w.stored);
    expected.push_back(change_of(w.id, w.reported));
    const size_t n = expected.size();
    // Waits by count, not by description: A gives "change 4" for 5 and again for 9, so the earlier
    // event would satisfy a wait for the later one. Waiting before the next write also keeps two
    // writes to one key from merging into a single report.
    ASSERT_TRUE(m_sink->wait_for([n](const auto& events) { return events.size() >= n; }, kWait))
        << "stored " << w.stored;
  }
  EXPECT_EQ(expected, described(m_sink));
}

TEST_F(EventsInstanceWatcher, DeletedRadioStateGivesNoReportAndTheWatcherGoesOn) {
  store().add_radio(L"A");
  start();
  trace_capture traces;
  store().delete_value(L"A", L"RadioState");
  // The pass for the deletion must end before the next write, or one pass could cover both and the
  // missing value would never be read.
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", kWait));
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(wait_for_event(m_sink, change_of(L"A", 1)));
  EXPECT_EQ(std::vector<std::wstring>{change_of(L"A", 1)}, described(m_sink));
}

TEST_F(EventsInstanceWatcher, SubkeyBelowTheInstanceKeyIsNotReported) {
  store().add_radio(L"A");
  start();
  trace_capture traces;
  store().create_key(L"A\\Child");
  store().set_dword(L"A\\Child", L"RadioState", 3);
  Sleep(std::chrono::milliseconds(kQuiet).count());
  EXPECT_EQ(0u, traces.count("_OnInstanceUpdate (IN)"));
  // A write to the key itself proves the watcher is alive, so the zero count above is not just a
  // dead watcher.
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(wait_for_event(m_sink, change_of(L"A", 1)));
  EXPECT_EQ(std::vector<std::wstring>{change_of(L"A", 1)}, described(m_sink));
}

// A change during a report is armed for before the state is read: the last report is final.
TEST_F(EventsInstanceWatcher, BurstOfWritesEndsWithAReportOfTheFinalState) {
  store().add_radio(L"A");
  start();
  // Slow reports, so that writes pile up behind each one.
  m_sink->set_callback([](const sink_event&) { Sleep(5); });
  // The loop writes only 0 and 1, so a report of 3 can come only from the write after it.
  for (DWORD i = 0; i < 40; ++i) store().set_dword(L"A", L"RadioState", i % 2);
  store().set_dword(L"A", L"RadioState", 3);
  ASSERT_TRUE(wait_for_event(m_sink, change_of(L"A", 3)));
  // Leaves time for a stale report to arrive behind the final one, where the check of the last
  // event would catch it.
  Sleep(std::chrono::milliseconds(kQuiet).count());
  const auto events = described(m_sink);
  EXPECT_EQ(change_of(L"A", 3), events.back());
}

TEST_F(EventsInstanceWatcher, ReportWithNoSinksStillTracesInOrder) {
  store().add_radio(L"A");
  auto mgr = manager();
  trace_capture traces;
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", kWait));
  // The manager's state-change call returns before the firing starts, and both lie inside the
  // watcher's update. The filter drops other trace lines.
  EXPECT_EQ((std::vector<std::string>{"_OnInstanceUpdate (IN)", "OnInstanceRadioChange (IN)",
                                      "OnInstanceRadioChange (OUT)",
                                      "_FireEventOnInstanceRadioChange (IN)",
                                      "_FireEventOnInstanceRadioChange (OUT)",
                                      "_OnInstanceUpdate (OUT)"}),
            traces.matching({"_OnInstanceUpdate (IN)", "OnInstanceRadioChange (IN)",
                             "OnInstanceRadioChange (OUT)", "_FireEventOnInstanceRadioChange (IN)",
                             "_FireEventOnInstanceRadioChange (OUT)", "_OnInstanceUpdate (OUT)"}));
}

// The manager detaches its instances at teardown: one that a client still holds keeps working
// and reports to nobody.
TEST_F(EventsInstanceWatcher, InstanceThatOutlivesItsManagerReportsToNobody) {
  store().add_radio(L"A", {.name = L"Kept"});
  store().add_radio(L"B");
  auto sink = recording_sink::make();
  com_ptr<IRadioInstance> kept;
  {
    auto mgr = manager();
    advise(mgr.get(), sink.get());
    kept = instances_of(collection_of(mgr.get()).get())[0];
  }
  // One reference is the test's own.
  EXPECT_EQ(1u, references(sink.get())) << "the manager's teardown keeps a sink";

  trace_capture traces;
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", kWait));
  EXPECT_EQ(0u, traces.count("OnInstanceRadioChange (IN)"));
  EXPECT_EQ(0u, sink->size());

  EXPECT_EQ(path_of(L"A"), signature_of(kept.get()));
  EXPECT_EQ(L"Kept", friendly_name_of(kept.get()));
  DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
  EXPECT_EQ(S_OK, kept->GetRadioState(&state));
  EXPECT_EQ(DRS_SW_RADIO_OFF, state);
  // No device in a private store: written, not sent.
  EXPECT_EQ(S_FALSE, kept->SetRadioState(DRS_RADIO_ON, 5));
  EXPECT_EQ(0u, store().read_dword(L"A", L"RadioState"));
  // The second update comes from SetRadioState's own write to the store; the first came from the
  // write of 1.
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", kWait, 2));
  EXPECT_EQ(0u, sink->size());
}

// Teardown while the instances' watchers are reporting: the detach waits for a report under
// way and lets none start after it.
TEST_F(EventsInstanceWatcher, ReleasingTheManagerWhileItsInstancesReport) {
  const wchar_t* ids[] = {L"A", L"B", L"C"};
  for (auto id : ids) store().add_radio(id);
  for (int round = 0; round < 8; ++round) {
    auto sink = recording_sink::make();
    sink->set_callback([](const sink_event&) { Sleep(2); });
    auto mgr = manager();
    advise(mgr.get(), sink.get());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (DWORD n = 0; !stop; ++n) {
        for (auto id : ids) store().set_dword(id, L"RadioState", n % 4);
      }
    });
    // Kept in a variable and checked after the join: an ASSERT here would return with the writer
    // still joinable, which terminates the process.
    const bool reported = sink->wait_for_count(sink_event_kind::radio_change, 3, kWait);
    run_bounded("the manager's release", [&] { mgr.reset(); });
    // Writes go on after the teardown, to instances that are gone or detached.
    Sleep(20);
    stop = true;
    writer.join();
    EXPECT_TRUE(reported) << "round " << round;
    EXPECT_TRUE(eventually([&] { return references(sink.get()) == 1; })) << "round " << round;
    // Taken once the writer has stopped and the sink's other references are gone, so any growth is
    // a late event.
    const size_t after_release = sink->size();
    Sleep(20);
    EXPECT_EQ(after_release, sink->size()) << "an event after the teardown, round " << round;
  }
}

}  // namespace
}  // namespace qeltest::events
