// A bounded soak through the shipped DLL: radios switched from many threads with short time
// limits, subkeys coming and going, the system switch flipping, sinks that call back into the
// manager and come and go, and a driver that answers at random. After it has quiesced, every
// radio's last reported state must equal its stored one, and nothing may be left alive.
//
// QEL_SOAK_SECONDS sets the length (the CI run uses a short one).
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability_env.h"
#include "tests/support/fault_injector.h"
#include "tests/support/handle_count.h"
#include "tests/support/leak_check.h"
#include "tests/support/srw_mutex.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"

namespace qeltest::rel {
namespace {

const std::vector<std::wstring> kRadios = {L"Soak1", L"Soak2", L"Soak3", L"Soak4"};
constexpr int kSwitchers = 8;
constexpr long kCiSeconds = 12;

// Keeps only the last state reported for each instance, and holds no instance, so that
// removed instances can go.
class last_state_sink final : public IMediaRadioManagerNotifySink {
 public:
  static com_ptr<last_state_sink> make() { return com_ptr<last_state_sink>::attach(new last_state_sink); }
  static long live() noexcept { return s_live.load(); }

  std::optional<DEVICE_RADIO_STATE> last(const std::wstring& path) const {
    std::lock_guard<srw_mutex> hold(m_lock);
    const auto it = m_last.find(path);
    if (it == m_last.end()) return std::nullopt;
    return it->second;
  }
  unsigned long events() const noexcept { return m_events.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, __uuidof(IUnknown)) &&
        !IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance*) noexcept override {
    ++m_events;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR) noexcept override {
    ++m_events;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR id, DEVICE_RADIO_STATE state) noexcept override {
    ++m_events;
    try {
      std::lock_guard<srw_mutex> hold(m_lock);
      m_last[std::wstring(id, SysStringLen(id))] = state;
    } catch (...) {
      m_failed = true;
    }
    return S_OK;
  }
  bool failed() const noexcept { return m_failed.load(); }

 private:
  last_state_sink() { ++s_live; }
  ~last_state_sink() { --s_live; }
  static inline std::atomic<long> s_live{0};
  std::atomic<ULONG> m_refs{1};
  std::atomic<unsigned long> m_events{0};
  std::atomic<bool> m_failed{false};
  mutable srw_mutex m_lock;
  std::map<std::wstring, DEVICE_RADIO_STATE> m_last;
};

// Collections taken inside events are released later on a thread of the test's own: an
// event thread may hold the manager's object lock, and a collection can hold an instance's
// last reference.
class deferred_releases {
 public:
  void add(com_ptr<IRadioInstanceCollection> item) {
    std::lock_guard<srw_mutex> hold(m_lock);
    m_items.push_back(std::move(item));
  }
  // Released outside the lock: an instance's teardown waits for its watcher, which may be
  // delivering an event whose sink is about to call add().
  void drain() {
    std::vector<com_ptr<IRadioInstanceCollection>> items;
    {
      std::lock_guard<srw_mutex> hold(m_lock);
      items.swap(m_items);
    }
  }

 private:
  srw_mutex m_lock;
  std::vector<com_ptr<IRadioInstanceCollection>> m_items;
};

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

TEST(Soak, NothingLostAndNothingLeaked) {
  driver_env env;
  for (const auto& id : kRadios) env.store().add_radio(id);
  com_apartment apartment;
  loaded_dll dll;
  // Counts the DLL's platform calls and fails none: it tells when the DLL has gone quiet.
  fault_injector calls_made(dll.module());
  dll.class_factory().reset();
  warm_up_test_side();
  leak_check leaks(&dll);
  const long sinks_before = recording_sink::live() + last_state_sink::live();
  const long seconds = env_number("QEL_SOAK_SECONDS", kCiSeconds);
  ASSERT_GT(seconds, 0);

  std::atomic<unsigned long> calls{0};
  std::atomic<unsigned long> churn_events{0};
  srw_mutex problems_lock;
  std::vector<std::string> problems;
  const auto note = [&](std::string text) {
    std::lock_guard<srw_mutex> hold(problems_lock);
    if (problems.size() < 50) problems.push_back(std::move(text));
  };

  auto manager = dll.create_manager();
  IMediaRadioManager* const manager_raw = manager.get();
  auto point = sink_connection_point(manager.get());
  auto watcher = last_state_sink::make();
  DWORD watcher_cookie = 0;
  ASSERT_EQ(S_OK, point->Advise(watcher.get(), &watcher_cookie));
  com_ptr<IRadioInstanceCollection> collection;
  ASSERT_EQ(S_OK, manager->GetRadioInstances(collection.put()));
  std::vector<com_ptr<IRadioInstance>> radios;
  UINT32 count = 0;
  ASSERT_EQ(S_OK, collection->GetCount(&count));
  ASSERT_EQ(kRadios.size(), count);
  for (UINT32 i = 0; i < count; ++i) {
    com_ptr<IRadioInstance> radio;
    ASSERT_EQ(S_OK, collection->GetAt(i, radio.put()));
    radios.push_back(radio);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  deferred_releases deferred;
  srw_mutex churned_lock;
  std::vector<com_ptr<recording_sink>> churned;
  std::vector<std::thread> threads;
  const auto start = [&](unsigned seed, auto body) {
    ++running;
    threads.emplace_back([&, seed, body]() mutable {
      std::mt19937 random(seed);
      try {
        body(random);
      } catch (const std::exception& e) {
        note(std::string("a soak thread threw: ") + e.what());
      }
      --running;
    });
  };

  // Radios switched on and off with limits of 0 to 2 seconds.
  for (int t = 0; t < kSwitchers; ++t) {
    start(100u + static_cast<unsigned>(t), [&](std::mt19937& random) {
      while (!stop) {
        IRadioInstance* radio = radios[random() % radios.size()].get();
        const auto wanted = random() % 2 ? DRS_SW_RADIO_OFF : DRS_RADIO_ON;
        const HRESULT hr = radio->SetRadioState(wanted, static_cast<UINT32>(random() % 3));
        ++calls;
        if (hr != S_OK && hr != S_FALSE && hr != RPC_S_CALLPENDING) {
          note("SetRadioState gave " + hex(hr));
        }
      }
    });
  }
  // Subkeys added and deleted.
  start(200u, [&](std::mt19937& random) {
    for (unsigned n = 0; !stop; ++n) {
      const std::wstring id = L"Temp" + std::to_wstring(n % 3);
      env.store().add_radio(id);
      Sleep(random() % 40);
      env.store().delete_key(id);
      Sleep(random() % 40);
    }
  });
  // The system switch flipped.
  start(300u, [&](std::mt19937& random) {
    for (unsigned n = 0; !stop; ++n) {
      const auto state = n % 2 ? SRS_RADIO_ENABLED : SRS_RADIO_DISABLED;
      const HRESULT hr =
          manager_raw->OnSystemRadioStateChange(state, static_cast<UINT32>(random() % 3));
      ++calls;
      // A subkey deleted during the walk: its PreviousRadioState read fails.
      if (hr != S_OK && hr != RPC_S_CALLPENDING && hr != HRESULT_FROM_WIN32(ERROR_KEY_DELETED) &&
          hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        note("OnSystemRadioStateChange gave " + hex(hr));
      }
      Sleep(random() % 100);
    }
  });
  // Sinks that take collections inside their events, advised and unadvised as they go.
  start(400u, [&](std::mt19937& random) {
    while (!stop) {
      auto sink = recording_sink::make();
      sink->set_read_signatures(random() % 2 == 0);
      sink->set_callback([&](const sink_event&) {
        ++churn_events;
        com_ptr<IRadioInstanceCollection> taken;
        const HRESULT hr = manager_raw->GetRadioInstances(taken.put());
        ++calls;
        UINT32 n = 0;
        if (hr != S_OK || FAILED(taken->GetCount(&n))) note("GetRadioInstances in an event gave " + hex(hr));
        deferred.add(std::move(taken));
      });
      DWORD cookie = 0;
      const HRESULT advised = point->Advise(sink->sink(), &cookie);
      ++calls;
      if (advised != S_OK) note("Advise gave " + hex(advised));
      {
        std::lock_guard<srw_mutex> hold(churned_lock);
        churned.push_back(sink);  // kept: an event under way may still hold it
      }
      Sleep(random() % 150);
      const HRESULT unadvised = point->Unadvise(cookie);
      ++calls;
      if (unadvised != S_OK) note("Unadvise gave " + hex(unadvised));
      sink->clear();  // lets the instances it was given go
      deferred.drain();
    }
  });
  // The driver answers at once, pended, or failing.
  start(500u, [&](std::mt19937& random) {
    using testdriver::mode;
    const mode modes[] = {mode::immediate_success, mode::pended_success, mode::immediate_error,
                          mode::pended_error};
    while (!stop) {
      env.set_mode(modes[random() % 4], 1 + random() % 800);
      Sleep(20 + random() % 100);
    }
  });

  Sleep(static_cast<DWORD>(seconds) * 1000);
  stop = true;
  // Every call returns: the longest is a 2-second limit, or a pended driver request.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (running > 0 && GetTickCount64() < deadline) Sleep(10);
  if (running > 0) {
    std::fprintf(stderr, "HANG: %d soak threads did not return within 30 s\n", running.load());
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  for (auto& t : threads) t.join();

  // Quiesce: the driver answers at once and has nothing pending, no subkey is left, and the
  // DLL has made no platform call for a second.
  env.set_mode(testdriver::mode::immediate_success);
  EXPECT_TRUE(env.wait_idle(15000)) << "the driver still has requests";
  for (int n = 0; n < 3; ++n) env.store().delete_key(L"Temp" + std::to_wstring(n));
  const ULONGLONG quiet_deadline = GetTickCount64() + 30000;
  unsigned last_calls = calls_made.calls();
  ULONGLONG quiet_since = GetTickCount64();
  for (;;) {
    Sleep(20);
    const unsigned now_calls = calls_made.calls();
    const ULONGLONG now = GetTickCount64();
    if (now_calls != last_calls) {
      last_calls = now_calls;
      quiet_since = now;
    } else if (now - quiet_since >= 1000) {
      break;
    }
    ASSERT_LT(now, quiet_deadline) << "the DLL did not go quiet within 30 s";
  }

  unsigned lost = 0;
  for (const auto& id : kRadios) {
    const auto stored = env.store().read_dword(id, L"RadioState");
    const auto reported = watcher->last(instance_path(id)).value_or(DRS_RADIO_ON);
    if (stored != static_cast<DWORD>(reported)) {
      ++lost;
      note(narrow(id) + ": stored " + (stored ? std::to_string(*stored) : std::string("nothing")) +
           ", last reported " + std::to_string(reported));
    }
  }
  EXPECT_FALSE(watcher->failed());

  // Release everything.
  EXPECT_EQ(S_OK, point->Unadvise(watcher_cookie));
  const unsigned long events = watcher->events() + churn_events.load();
  radios.clear();
  collection.reset();
  deferred.drain();
  point.reset();
  manager.reset();
  watcher.reset();
  for (auto& sink : churned) sink->clear();
  churned.clear();
  const auto released = leaks.verify(std::chrono::seconds(10));
  // Objects left: a module lock still held, sinks still alive, handles beyond the start.
  long leaked = recording_sink::live() + last_state_sink::live() - sinks_before;
  if (!released) {
    leaked += dll.can_unload_now() == S_OK ? 0 : 1;
    const long handles = static_cast<long>(process_handle_count()) -
                         static_cast<long>(leaks.baseline_handles());
    leaked += handles > 0 ? handles : 0;
    note(released.message());
  }

  std::printf("soak: %lu calls, %lu events, %u lost final reports, %ld leaked objects\n",
              calls.load(), events, lost, leaked);
  std::fflush(stdout);
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(0u, lost);
  EXPECT_EQ(0, leaked);
  EXPECT_GT(events, 0u);
}

}  // namespace
}  // namespace qeltest::rel
