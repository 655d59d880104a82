// Everything at once, in rounds: subkeys come and go, values are written, sinks call back into
// the manager and drop collections inside events, and the manager is released in the middle of
// it all: by the test while it holds the lock the sinks wait for, or by a sink inside an event
// that comes at a random point. No deadlock (every wait is bounded), no release that waits for a
// sink, no crash, nothing left alive.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "tests/events/events_fixture.h"

namespace qeltest::events {
namespace {

class EventsStress : public events_test {};

TEST_F(EventsStress, ChurnWritesAndCallbacksWhileTheManagerGoes) {
  const wchar_t* radios[] = {L"R0", L"R1", L"R2", L"R3"};
  const wchar_t* churned[] = {L"C0", L"C1", L"C2"};
  for (auto id : radios) store().add_radio(id);

  const unsigned seed = static_cast<unsigned>(GetTickCount64());
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    // Who lets go of the manager: the test (round % 3 == 0), or a sink inside the nth event.
    const bool released_in_event = round % 3 != 0;
    // From the second event on, so the later sinks have had one.
    const size_t nth = std::uniform_int_distribution<size_t>(2, 60)(random);
    auto mgr = manager();
    IMediaRadioManager* raw = mgr.get();  // the sinks must not keep the manager alive
    auto point = sink_connection_point(raw);
    IConnectionPoint* raw_point = point.get();
    point.reset();  // the connection point's references are the manager's
    last_reference<IMediaRadioManager> last(std::move(mgr));

    // One sink reads the list in every event and keeps that collection until the next event,
    // so instances that a pass removed lose their last reference inside events; it also lets
    // go of the manager at the nth event. Another advises and unadvises a third.
    std::mutex kept_lock;
    com_ptr<IRadioInstanceCollection> kept;
    std::atomic<size_t> seen{0};
    // The client's own lock, which the reader takes in every event (bounded): the test holds it
    // while it lets go.
    HANDLE client_lock = CreateMutexW(nullptr, FALSE, nullptr);
    check_last_error(client_lock != nullptr, "CreateMutexW");
    std::atomic<int> gave_up{0};
    auto reader = recording_sink::make();
    reader->set_read_signatures(false);
    reader->set_callback([&, raw](const sink_event&) {
      if (WaitForSingleObject(client_lock, static_cast<DWORD>(
                                               std::chrono::milliseconds(kWait).count())) ==
          WAIT_OBJECT_0) {
        ReleaseMutex(client_lock);
      } else {
        ++gave_up;
      }
      com_ptr<IRadioInstanceCollection> collection;
      if (SUCCEEDED(raw->GetRadioInstances(collection.put()))) {
        UINT32 count = 0;
        collection->GetCount(&count);
      }
      {
        std::lock_guard<std::mutex> guard(kept_lock);
        std::swap(kept, collection);
      }
      collection.reset();  // the previous one, outside the test's lock
      if (released_in_event && ++seen == nth) last.let_go();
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

    // Busy until the manager goes: the nth event, or 50 when the test lets go.
    const size_t wanted = released_in_event ? nth : 50;
    const bool busy = reader->wait_for(
        [wanted](const std::vector<sink_event>& events) { return events.size() >= wanted; },
        kWait);
    if (released_in_event) {
      last.wait_released("the manager's release inside an event");
    } else {
      // Under the client's lock, on this thread: the events in flight wait for it.
      WaitForSingleObject(client_lock, INFINITE);
      last.let_go();
      ReleaseMutex(client_lock);
    }
    Sleep(50);  // the store keeps changing under the instances that are gone
    stop = true;
    churn.join();
    writer.join();

    EXPECT_TRUE(busy) << "round " << round << ": " << reader->size() << " events";
    EXPECT_EQ(0, gave_up.load()) << "round " << round << ": the release waited for a sink";
    EXPECT_LT(0u, juggler->size()) << "round " << round;
    // The teardown, wherever it ran, released every sink, the juggled one included.
    EXPECT_TRUE(eventually([&] {
      return references(reader.get()) == 1 && references(juggler.get()) == 1 &&
             references(extra.get()) == 1;
    })) << "round " << round << ", seed " << seed;
    {
      std::lock_guard<std::mutex> guard(kept_lock);
      kept.reset();
    }
    for (auto id : churned) store().delete_key(id);
    CloseHandle(client_lock);
  }
}

}  // namespace
}  // namespace qeltest::events
