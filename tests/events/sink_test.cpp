// Sinks on the real manager: what only a manager with live watchers shows (the sink array's own
// rules are covered by the connection point's unit tests).
#include <atomic>
#include <mutex>

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

class EventsSinks : public events_test {};

TEST_F(EventsSinks, AdviseGivesCookiesAndRefusesWhatIsNoSink) {
  auto mgr = manager();
  com_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, mgr->QueryInterface(IID_IConnectionPointContainer, container.put_void()));
  com_ptr<IConnectionPoint> point;
  EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IConnectionPoint, point.put()));
  EXPECT_FALSE(point);
  ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put()));

  com_ptr<IConnectionPointContainer> back;
  ASSERT_EQ(S_OK, point->GetConnectionPointContainer(back.put()));
  EXPECT_EQ(container.get(), back.get());

  auto first = recording_sink::make();
  auto second = recording_sink::make();
  DWORD cookie = 0;
  EXPECT_EQ(S_OK, point->Advise(first->sink(), &cookie));
  EXPECT_EQ(1u, cookie);
  EXPECT_EQ(S_OK, point->Advise(second->sink(), &cookie));
  EXPECT_EQ(2u, cookie);
  auto stranger = not_a_sink::make();
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(stranger.get(), &cookie));
  EXPECT_EQ(0u, cookie);
  EXPECT_EQ(1u, references(stranger.get()));

  // Both receive the same event, the very pointer the firing was given.
  changes().publish(L"A");
  ASSERT_TRUE(first->wait_for_count(sink_event_kind::add, 1, kWait));
  ASSERT_TRUE(second->wait_for_count(sink_event_kind::add, 1, kWait));
  EXPECT_EQ(first->events()[0].instance.get(), second->events()[0].instance.get());
  EXPECT_EQ(S_OK, point->Unadvise(1));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(1));
}

// The firing holds the object lock; a sink calling back on the same thread must not block.
TEST_F(EventsSinks, SinkThatUnadvisesItselfInsideAnEventGetsNoMore) {
  store().add_radio(L"A");
  auto mgr = manager();
  auto quitter = recording_sink::make();
  auto stayer = recording_sink::make();
  const DWORD cookie = advise(mgr.get(), quitter.get());
  advise(mgr.get(), stayer.get());
  auto point = sink_connection_point(mgr.get());
  std::atomic<HRESULT> unadvised{E_FAIL};
  quitter->set_callback([&, raw = point.get()](const sink_event&) {
    if (unadvised == E_FAIL) unadvised = raw->Unadvise(cookie);
  });

  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(stayer->wait_for_count(sink_event_kind::radio_change, 1, kWait));
  EXPECT_EQ(S_OK, unadvised.load());
  changes().publish(L"B");
  ASSERT_TRUE(wait_for_event(stayer, add_of(L"B")));
  EXPECT_EQ(std::vector<std::wstring>{change_of(L"A", 1)}, described(quitter));
}

// Object lock, then instance-list lock: a sink may ask for the instances inside every event.
TEST_F(EventsSinks, SinkThatAsksForTheInstancesInsideEachEvent) {
  store().add_radio(L"A");
  store().add_radio(L"Z");
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  std::mutex lock;
  std::vector<std::vector<std::wstring>> seen;
  sink->set_callback([&, raw = mgr.get()](const sink_event&) {
    auto now = listed(raw);
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(std::move(now));
  });

  changes().publish(L"M");
  ASSERT_TRUE(wait_for_event(sink, add_of(L"M")));
  // The last subkey in the registry's order: deleting it moves no other under a pass that
  // may still be enumerating.
  store().delete_key(L"Z");
  ASSERT_TRUE(wait_for_event(sink, remove_of(L"Z")));
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(wait_for_event(sink, change_of(L"A", 1)));

  // Each callback has returned once its list is in.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() == 3;
  })) << testing::PrintToString(described(sink));
  EXPECT_EQ(3u, sink->size());
  std::lock_guard<std::mutex> guard(lock);
  // An added instance is listed before its event; a removed one is gone before its event.
  EXPECT_EQ(paths({L"A", L"Z", L"M"}), seen[0]);
  EXPECT_EQ(paths({L"A", L"M"}), seen[1]);
  EXPECT_EQ(paths({L"A", L"M"}), seen[2]);
}

TEST_F(EventsSinks, ReleasingTheManagerFiresNoRemoveAndReleasesEachSink) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto first = recording_sink::make();
  auto second = recording_sink::make();
  {
    auto mgr = manager();
    advise(mgr.get(), first.get());
    advise(mgr.get(), second.get());
    advise(mgr.get(), second.get());
    EXPECT_EQ(3u, references(second.get()));
  }
  EXPECT_EQ(1u, references(first.get()));
  EXPECT_EQ(1u, references(second.get()));
  EXPECT_EQ(0u, first->size());
  EXPECT_EQ(0u, second->size());
}

}  // namespace
}  // namespace qeltest::events
