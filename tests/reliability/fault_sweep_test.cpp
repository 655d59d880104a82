// Every platform failure survived: the main scenario through the shipped DLL is run once to
// count the platform calls it makes, then again once for each call k with only the k-th call
// failing the way the platform fails it. Each run must end without crash or hang, with
// results the DLL may give for that failure, with nothing alive and no handle left, and with
// the store holding only what the system writes.
//
// QEL_FAULT_SWEEP_STRIDE=n runs every n-th k (1: the full sweep); QEL_FAULT_SWEEP_FIRST and
// QEL_FAULT_SWEEP_LAST narrow the range, to replay one k.
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/reliability_env.h"
#include "tests/support/fault_injector.h"
#include "tests/support/leak_check.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"

namespace qeltest::rel {
namespace {

const std::vector<std::wstring> kRadios = {L"Radio1", L"Radio2", L"Radio3"};
const radio_values kSetup{};
constexpr wchar_t kExtraX[] = L"ExtraX";
constexpr wchar_t kExtraY[] = L"ExtraY";
constexpr UINT32 kLimitSec = 10;
// The stride of the CI run; the full sweep is QEL_FAULT_SWEEP_STRIDE=1.
constexpr long kCiStride = 7;

HRESULT win(DWORD error) { return HRESULT_FROM_WIN32(error); }

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

void prepare_store(radio_store& store) {
  for (const wchar_t* id : {kExtraX, kExtraY}) store.delete_key(id);
  for (const auto& id : kRadios) {
    store.delete_key(id);
    store.add_radio(id, kSetup);
  }
}

// One run of the scenario; what went wrong is collected in problems.
class scenario {
 public:
  scenario(const loaded_dll& dll, fault_injector& injector, radio_store& store)
      : m_dll(dll), m_injector(injector), m_store(store) {}

  std::vector<std::string> problems;

  void run() {
    com_ptr<IClassFactory> factory;
    expect("DllGetClassObject",
           m_dll.get_class_object(kManagerClsid, __uuidof(IClassFactory), factory.put_void()),
           S_OK, {});
    if (!factory) return;

    // Create a manager over three radios; the second finds no device.
    com_ptr<IMediaRadioManager> manager;
    const HRESULT created =
        factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void());
    factory.reset();
    expect("CreateInstance", created, S_OK, {E_OUTOFMEMORY, win(ERROR_ACCESS_DENIED), win(ERROR_NOT_ENOUGH_MEMORY)});
    if (FAILED(created)) {
      if (manager) problem("CreateInstance failed but gave a manager");
      return;
    }

    com_ptr<IRadioInstanceCollection> collection;
    const HRESULT listed = manager->GetRadioInstances(collection.put());
    expect("GetRadioInstances", listed, S_OK, {E_OUTOFMEMORY, win(ERROR_NOT_ENOUGH_MEMORY)});
    UINT32 count = 0;
    if (collection) collection->GetCount(&count);
    if (!faulted() && count != 3) problem("3 radios expected, " + std::to_string(count) + " listed");
    if (count > 3) problem("more radios than subkeys");

    // Switch a radio off and on.
    com_ptr<IRadioInstance> radio;
    if (count > 0) expect("GetAt", collection->GetAt(0, radio.put()), S_OK, {});
    if (radio) {
      const std::initializer_list<HRESULT> switch_faults = {
          S_FALSE, E_FAIL, E_OUTOFMEMORY, win(ERROR_NOT_ENOUGH_MEMORY), win(ERROR_ACCESS_DENIED)};
      expect("SetRadioState(off)", radio->SetRadioState(DRS_SW_RADIO_OFF, kLimitSec), S_OK,
             switch_faults);
      if (!faulted()) expect_stored(kRadios[0], L"RadioState", 1);
      expect("SetRadioState(on)", radio->SetRadioState(DRS_RADIO_ON, kLimitSec), S_OK,
             switch_faults);
      if (!faulted()) expect_stored(kRadios[0], L"RadioState", 0);
    }

    // The system switch, off and on.
    const std::initializer_list<HRESULT> system_faults = {E_FAIL, E_OUTOFMEMORY,
                                                          win(ERROR_NOT_ENOUGH_MEMORY)};
    expect("OnSystemRadioStateChange(disabled)",
           manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, kLimitSec), S_OK, system_faults);
    if (!faulted()) {
      for (const auto& id : kRadios) expect_stored(id, L"RadioState", 1);
    }
    expect("OnSystemRadioStateChange(enabled)",
           manager->OnSystemRadioStateChange(SRS_RADIO_ENABLED, kLimitSec), S_OK, system_faults);
    if (!faulted()) {
      for (const auto& id : kRadios) {
        expect_stored(id, L"RadioState", 0);
        expect_stored(id, L"PreviousRadioState", 0);
      }
    }

    // Another program adds and removes subkeys while a sink is advised.
    com_ptr<IConnectionPointContainer> container;
    expect("QueryInterface(IConnectionPointContainer)",
           manager->QueryInterface(__uuidof(IConnectionPointContainer), container.put_void()),
           S_OK, {});
    com_ptr<IConnectionPoint> point;
    if (container) {
      expect("FindConnectionPoint",
             container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put()),
             S_OK, {});
    }
    auto watching = recording_sink::make();
    auto other = recording_sink::make();
    DWORD watching_cookie = 0;
    DWORD other_cookie = 0;
    if (point) {
      expect("Advise", point->Advise(watching->sink(), &watching_cookie), S_OK,
             {CONNECT_E_ADVISELIMIT});
    }
    reg_add_radio(kExtraX);
    reg_add_radio(kExtraY);
    // Y's creation may come before its Name, and a pass may see X's and Y's deletions both:
    // X is added at the latest by the pass of Y's creation; Y may never be, but if it is, its
    // removal follows.
    await(*watching.get(), "OnInstanceAdd of ExtraX", [](const std::vector<sink_event>& events) {
      return has(events, sink_event_kind::add, kExtraX);
    });
    reg_delete_radio(kExtraX);
    reg_delete_radio(kExtraY);
    await(*watching.get(), "OnInstanceRemove of ExtraX, and of ExtraY if it was added",
          [](const std::vector<sink_event>& events) {
            return has(events, sink_event_kind::remove, kExtraX) &&
                   (!has(events, sink_event_kind::add, kExtraY) ||
                    has(events, sink_event_kind::remove, kExtraY));
          });
    // Each removal of an extra subkey is of an instance that was added (the sink reads the
    // signature of each added instance, and that read may fail with the fault). A radio of
    // the start may be removed: a pass that cannot form its path skips it, so it counts as gone.
    const auto seen = watching->events();
    const bool signatures_read = std::none_of(seen.begin(), seen.end(), [](const sink_event& e) {
      return e.kind == sink_event_kind::add && FAILED(e.signature_result);
    });
    for (const auto& e : seen) {
      if (signatures_read && e.kind == sink_event_kind::remove &&
          (e.id == instance_path(kExtraX) || e.id == instance_path(kExtraY)) &&
          !has(seen, sink_event_kind::add, e.id.substr(e.id.rfind(L'\\') + 1))) {
        problem("OnInstanceRemove of " + narrow(e.id) + " that was never added");
      }
    }

    // A radio's key is deleted and made again, whole, as a reinstall would: the pass that sees
    // it gone removes the instance, or, when it sees the new key already, replaces it.
    m_store.delete_key(kRadios[2]);
    {
      const std::wstring staging = std::wstring(127, L'~') + L's';  // ends every pass
      m_store.delete_key(staging);
      m_store.add_radio(staging, kSetup);
      const auto root = m_store.open(L"");
      RegRenameKey(root.get(), staging.c_str(), kRadios[2].c_str());
      m_store.create_key(L"~nudge");  // wakes the pass that sees the renamed key
      m_store.delete_key(L"~nudge");
    }
    await(*watching.get(), "OnInstanceAdd of the radio made again",
          [](const std::vector<sink_event>& events) {
            return has(events, sink_event_kind::remove, kRadios[2]) &&
                   has(events, sink_event_kind::add, kRadios[2]);
          });

    // Advise, enumerate and unadvise.
    if (point) {
      expect("Advise(second)", point->Advise(other->sink(), &other_cookie), S_OK,
             {CONNECT_E_ADVISELIMIT});
      com_ptr<IEnumConnections> connections;
      const HRESULT enumerated = point->EnumConnections(connections.put());
      expect("EnumConnections", enumerated, S_OK, {E_OUTOFMEMORY});
      if (connections) {
        CONNECTDATA data[4] = {};
        ULONG fetched = 0;
        const ULONG advised = (watching_cookie != 0) + (other_cookie != 0);
        const HRESULT next = connections->Next(4, data, &fetched);
        if (next != S_FALSE || fetched != advised) {
          problem("EnumConnections listed " + std::to_string(fetched) + " sinks (" + hex(next) +
                  "), " + std::to_string(advised) + " advised");
        }
        for (ULONG i = 0; i < fetched && i < 4; ++i) {
          if (data[i].pUnk) data[i].pUnk->Release();
        }
      }
      for (DWORD cookie : {other_cookie, watching_cookie}) {
        const HRESULT unadvised = point->Unadvise(cookie);
        if (unadvised != (cookie != 0 ? S_OK : CONNECT_E_NOCONNECTION)) {
          problem("Unadvise(" + std::to_string(cookie) + ") gave " + hex(unadvised));
        }
      }
    }
    // The last reference to the manager goes inside an event, as a sink that owns the manager
    // would drop it; when a fault keeps the event away, here.
    auto releasing = recording_sink::make();
    std::atomic<IMediaRadioManager*> owned{nullptr};
    releasing->set_callback([&owned](const sink_event& e) {
      if (e.kind != sink_event_kind::radio_change) return;
      if (IMediaRadioManager* last = owned.exchange(nullptr)) last->Release();
    });
    DWORD releasing_cookie = 0;
    if (point) point->Advise(releasing->sink(), &releasing_cookie);
    // Release everything else: the sinks last, after the instances they may hold.
    radio.reset();
    collection.reset();
    point.reset();
    container.reset();
    owned = manager.detach();
    m_store.set_dword(kRadios[1], L"RadioState", 2);
    await(*releasing.get(), "the radio change that lets go of the manager",
          [&owned](const std::vector<sink_event>&) { return owned.load() == nullptr; });
    if (IMediaRadioManager* last = owned.exchange(nullptr)) last->Release();
    watching->clear();
    other->clear();
    releasing->clear();
  }

 private:
  bool faulted() const { return m_injector.failed_overall().has_value(); }

  void problem(const std::string& text) { problems.push_back(text); }

  // Without a fault so far the step must give its fault-free result; after one, that result
  // or one of the failures the DLL gives for it.
  void expect(const char* step, HRESULT got, HRESULT fault_free,
              std::initializer_list<HRESULT> with_fault) {
    if (got == fault_free) return;
    if (faulted() && std::find(with_fault.begin(), with_fault.end(), got) != with_fault.end()) {
      return;
    }
    problem(std::string(step) + " gave " + hex(got) + (faulted() ? " after the fault" : " without a fault"));
  }

  void expect_stored(const std::wstring& id, const wchar_t* value, DWORD expected) {
    const auto stored = m_store.read_dword(id, value);
    if (stored != expected) {
      problem(narrow(id) + " " + narrow(value) + " is " +
              (stored ? std::to_string(*stored) : std::string("missing")) + ", not " +
              std::to_string(expected));
    }
  }

  static bool has(const std::vector<sink_event>& events, sink_event_kind kind,
                  std::wstring_view id) {
    const std::wstring path = instance_path(id);
    return std::any_of(events.begin(), events.end(),
                       [&](const sink_event& e) { return e.kind == kind && e.id == path; });
  }

  // Waits for done. Without a fault it must come (within 10 s); after a fault the events may
  // be lost with it, so the wait also ends once the DLL has made no platform call for 300 ms.
  template <typename Done>
  void await(const recording_sink& sink, const char* what, Done done) {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    unsigned last_calls = m_injector.calls();
    ULONGLONG quiet_since = GetTickCount64();
    for (;;) {
      if (sink.wait_for(done, 10ms)) return;
      const unsigned calls = m_injector.calls();
      const ULONGLONG now = GetTickCount64();
      if (calls != last_calls) {
        last_calls = calls;
        quiet_since = now;
      } else if (faulted() && now - quiet_since >= 300) {
        return;
      }
      if (now >= deadline) {
        if (!faulted()) problem(std::string("no ") + what + " within 10 s");
        return;
      }
    }
  }

  const loaded_dll& m_dll;
  fault_injector& m_injector;
  radio_store& m_store;
};

TEST(FaultSweep, EveryPlatformFailureOfTheMainScenarioIsSurvived) {
  driver_env env;
  prepare_store(env.store());
  com_apartment apartment;
  loaded_dll dll;
  fault_injector injector(dll.module());
  // The class object is cached at its first request and kept until unload: made here, so that
  // every run starts alike.
  dll.class_factory().reset();
  warm_up_test_side();

  const long stride = env_number("QEL_FAULT_SWEEP_STRIDE", kCiStride);
  ASSERT_GE(stride, 1);

  // One run: scenario, release, then the checks of what is left. The handle baseline is taken
  // afresh for each run: the DLL's static runtime makes some objects once, at its first
  // failure of a kind, and keeps them (two semaphores at the first failed nothrow new).
  const auto run_once = [&](unsigned k) -> std::vector<std::string> {
    std::vector<std::string> problems;
    prepare_store(env.store());
    env.set_mode(testdriver::mode::pended_success, 1);
    leak_check leaks(&dll);
    injector.disarm();
    injector.reset_counts();
    // The second discovery fails: that radio is the one without a device.
    injector.fail(call::SetupDiGetClassDevsW, 2, ERROR_NOT_ENOUGH_MEMORY);
    if (k != 0) injector.fail_nth_overall(k);
    scenario run(dll, injector, env.store());
    run_bounded(std::chrono::seconds(90), "the scenario with fault " + std::to_string(k),
                [&] { run.run(); });
    problems = std::move(run.problems);
    if (k == 0 && injector.failures(call::SetupDiGetClassDevsW) != 1) {
      problems.push_back("the radio without a device was not made");
    }
    if (const auto result = leaks.verify(std::chrono::seconds(5)); !result) {
      problems.push_back(result.message());
    }
    injector.disarm();
    if (!env.wait_idle(10000)) problems.push_back("the driver still has requests or handles");
    for (auto& p : store_problems(env.store(), kRadios, kSetup)) problems.push_back(std::move(p));
    return problems;
  };

  // The first run in a process also brings about what Wine and the runtimes create lazily and
  // keep (now and then one more event): it only warms up; the counted run comes after it.
  run_once(0);
  const auto fault_free = run_once(0);
  for (const auto& p : fault_free) ADD_FAILURE() << "without a fault: " << p;
  ASSERT_TRUE(fault_free.empty());
  const unsigned counted = injector.calls();
  ASSERT_GT(counted, 0u);
  std::printf("fault sweep: the scenario makes %u platform calls\n", counted);

  // Background threads make the count vary a little between runs: go a fifth beyond it.
  const unsigned first = static_cast<unsigned>(env_number("QEL_FAULT_SWEEP_FIRST", 1));
  const unsigned last =
      static_cast<unsigned>(env_number("QEL_FAULT_SWEEP_LAST", counted + counted / 5));
  unsigned injected = 0;
  unsigned survived = 0;
  for (unsigned k = first; k <= last; k += static_cast<unsigned>(stride)) {
    auto problems = run_once(k);
    const auto failed = injector.failed_overall();
    if (!failed) continue;  // this run made fewer than k calls
    ++injected;
    const bool only_handles =
        problems.size() == 1 && problems[0].rfind("still alive", 0) == 0 &&
        problems[0].find("DllCanUnloadNow") == std::string::npos &&
        problems[0].find("sink") == std::string::npos;
    if (only_handles) {
      // Made once and kept, or left behind at every such failure? Only the latter is a leak.
      const auto again = run_once(k);
      if (again.empty() && injector.failed_overall() == failed) {
        std::printf("fault %u (%s): objects made once by the DLL's runtime: %s\n", k,
                    call_name(*failed), problems.front().c_str());
        problems.clear();
      }
    }
    if (problems.empty()) {
      ++survived;
      continue;
    }
    std::ostringstream text;
    text << "fault " << k << " (" << call_name(*failed) << ") not survived:";
    for (const auto& p : problems) text << "\n  " << p;
    ADD_FAILURE() << text.str();
  }
  std::printf("fault sweep: %u faults injected, %u survived\n", injected, survived);
  std::fflush(stdout);
  EXPECT_GT(injected, 0u);
  EXPECT_EQ(injected, survived);
}

}  // namespace
}  // namespace qeltest::rel
