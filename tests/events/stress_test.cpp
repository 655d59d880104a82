// Everything at once, in rounds: subkeys come and go, values are written, sinks call back into
// the manager, and the manager is released in the middle of it all. No deadlock (every wait is
// bounded), no crash, nothing left alive.
#include <atomic>
#include <thread>

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

class EventsStress : public events_test {};

TEST_F(EventsStress, ChurnWritesAndCallbacksWhileTheManagerGoes) {
  const wchar_t* radios[] = {L"R0", L"R1", L"R2", L"R3"};
  const wchar_t* churned[] = {L"C0", L"C1", L"C2"};
  for (auto id : radios) store().add_radio(id);

  for (int round = 0; round < 10; ++round) {
    auto mgr = manager();
    IMediaRadioManager* raw = mgr.get();  // the sinks must not keep the manager alive
    auto point = sink_connection_point(raw);
    IConnectionPoint* raw_point = point.get();
    point.reset();  // the connection point's references are the manager's

    // One sink reads the list in every event, another advises and unadvises a third.
    auto reader = recording_sink::make();
    reader->set_read_signatures(false);
    reader->set_callback([raw](const sink_event&) {
      com_ptr<IRadioInstanceCollection> collection;
      if (SUCCEEDED(raw->GetRadioInstances(collection.put()))) {
        UINT32 count = 0;
        collection->GetCount(&count);
      }
    });
    auto extra = recording_sink::make();
    extra->set_read_signatures(false);
    std::atomic<DWORD> extra_cookie{0};
    auto juggler = recording_sink::make();
    juggler->set_read_signatures(false);
    juggler->set_callback([&, raw_point](const sink_event&) {
      if (const DWORD cookie = extra_cookie.exchange(0)) {
        raw_point->Unadvise(cookie);
      } else {
        DWORD fresh = 0;
        if (SUCCEEDED(raw_point->Advise(extra->sink(), &fresh))) extra_cookie = fresh;
      }
    });
    advise(raw, reader.get());
    advise(raw, juggler.get());

    std::atomic<bool> stop{false};
    std::thread churn([&] {
      for (unsigned n = 0; !stop; ++n) {
        const wchar_t* id = churned[n % 3];
        if (n % 2 == 0) {
          store().add_radio(id);
        } else {
          store().delete_key(id);
        }
      }
    });
    std::thread writer([&] {
      for (DWORD n = 0; !stop; ++n) {
        store().set_dword(radios[n % 4], L"RadioState", n % 4);
        if (n % 8 == 0) store().set_dword(radios[n % 4], L"IsAssociatingDevice", n);
      }
    });

    const bool busy = reader->wait_for(
        [](const std::vector<sink_event>& events) { return events.size() >= 50; }, kWait);
    run_bounded("the manager's release", [&] { mgr.reset(); });
    Sleep(50);  // the store keeps changing under the instances that are gone
    stop = true;
    churn.join();
    writer.join();

    EXPECT_TRUE(busy) << "round " << round << ": " << reader->size() << " events";
    EXPECT_LT(0u, juggler->size()) << "round " << round;
    // The teardown released every sink, the juggled one included.
    EXPECT_EQ(1u, references(reader.get())) << "round " << round;
    EXPECT_EQ(1u, references(juggler.get())) << "round " << round;
    EXPECT_EQ(1u, references(extra.get())) << "round " << round;
    for (auto id : churned) store().delete_key(id);
  }
}

}  // namespace
}  // namespace qeltest::events
