// The shipped DLL's trace lines at its event-tracing provider, through a whole scenario with
// the test driver (creation, a switch that the driver fails, the event it raises, the system
// switch, the teardown), with a stand-in session at the DLL's import table listening or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "support/recording_sink.h"
#include "support/trace_session.h"

namespace {

using qel::com_ptr;
using qeltest::trace_capture;
using qeltest::trace_session;
using qeltest::widen;
using qeltest::drv::kId;
using qeltest::drv::kWait;

constexpr UCHAR kError = 2;
constexpr UCHAR kInformation = 4;

struct session_first {
  trace_session m_session;
};

// The session exists before the fixture loads the DLL.
class DriverTraceProvider : private session_first,
                            private qeltest::drv::gtest_warm_up,
                            public qeltest::leak_checked_test {
 protected:
  trace_session& session() { return m_session; }
  qeltest::driver_env m_env;
};

// What a scenario gave, apart from the trace lines.
struct outcome {
  std::vector<HRESULT> results;
  std::vector<DWORD> stored;  // "RadioState" after each step
  std::vector<DEVICE_RADIO_STATE> reported;
  std::vector<DWORD> sent;  // the states the driver received

  bool operator==(const outcome&) const = default;
};

com_ptr<IConnectionPoint> sink_point(IMediaRadioManager* manager) {
  com_ptr<IConnectionPointContainer> container;
  EXPECT_EQ(S_OK,
            manager->QueryInterface(__uuidof(IConnectionPointContainer), container.put_void()));
  com_ptr<IConnectionPoint> point;
  if (container) {
    EXPECT_EQ(S_OK,
              container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put()));
  }
  return point;
}

// Creation, a switch off that the driver fails, the event of the new state, the system switch
// back on (which the driver accepts), and the teardown; returns once the DLL can unload.
outcome run_scenario(const qeltest::loaded_dll& dll, qeltest::driver_env& env,
                     const trace_capture& traces) {
  outcome out;
  auto sink = qeltest::recording_sink::make();
  {
    auto manager = dll.create_manager();
    auto point = sink_point(manager.get());
    DWORD cookie = 0;
    out.results.push_back(point ? point->Advise(sink->sink(), &cookie) : E_POINTER);
    com_ptr<IRadioInstanceCollection> collection;
    out.results.push_back(manager->GetRadioInstances(collection.put()));
    com_ptr<IRadioInstance> instance;
    if (collection) out.results.push_back(collection->GetAt(0, instance.put()));
    if (!instance) {
      ADD_FAILURE() << "no instance";
      return out;
    }

    env.set_mode(testdriver::mode::pended_error);
    out.results.push_back(instance->SetRadioState(DRS_SW_RADIO_OFF, 10));
    EXPECT_TRUE(sink->wait_for_count(qeltest::sink_event_kind::radio_change, 1, kWait));
    EXPECT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", kWait));
    out.stored.push_back(env.store().read_dword(kId, L"RadioState").value_or(99));

    env.set_mode(testdriver::mode::pended_success);
    out.results.push_back(manager->OnSystemRadioStateChange(SRS_RADIO_ENABLED, 10));
    EXPECT_TRUE(sink->wait_for_count(qeltest::sink_event_kind::radio_change, 2, kWait));
    out.stored.push_back(env.store().read_dword(kId, L"RadioState").value_or(99));
    if (point) out.results.push_back(point->Unadvise(cookie));
  }
  EXPECT_TRUE(dll.wait_can_unload(kWait));
  for (const auto& e : sink->events()) out.reported.push_back(e.state);
  out.sent = env.states_sent();
  return out;
}

// Each thread's lines, as the debugger output got them, in the wide form.
std::map<DWORD, std::vector<std::wstring>> debug_lines_by_thread(const trace_capture& traces) {
  std::map<DWORD, std::vector<std::wstring>> out;
  for (const auto& line : traces.lines()) out[line.thread].push_back(widen(line.text));
  return out;
}

std::map<DWORD, std::vector<std::wstring>> events_by_thread(const trace_session& session) {
  std::map<DWORD, std::vector<std::wstring>> out;
  for (const auto& e : session.events()) out[e.thread].push_back(e.text);
  return out;
}

std::vector<std::string> sorted_texts(const trace_capture& traces) {
  auto texts = traces.texts();
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The provider's events follow their debugger lines on the same thread: wait until each line
// has its event.
bool wait_for_events(const trace_session& session, size_t n) {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while (session.events().size() < n && GetTickCount64() < deadline) Sleep(5);
  return session.events().size() >= n;
}

TEST_F(DriverTraceProvider, EveryLineOfAScenarioReachesAListeningSessionAndNoneOtherwise) {
  const outcome expected = {
      .results = {S_OK, S_OK, S_OK, S_FALSE, S_OK, S_OK},
      .stored = {1, 0},
      .reported = {DRS_SW_RADIO_OFF, DRS_RADIO_ON},
      .sent = {1, 0},
  };
  ASSERT_EQ(1u, session().registrations().size());

  // Nobody listens: the same scenario, and not one write.
  m_env.store().add_radio(kId);
  std::vector<std::string> quiet_lines;
  {
    trace_capture traces;
    EXPECT_EQ(expected, run_scenario(dll(), m_env, traces));
    EXPECT_TRUE(session().events().empty());
    EXPECT_GT(session().enabled_queries(), 0u) << "the flag is asked for each line";
    quiet_lines = sorted_texts(traces);
  }

  // A session listens: every line also reaches it, in each thread's order, with its text.
  m_env.store().delete_key(kId);
  m_env.store().add_radio(kId);
  m_env.clear_log();
  session().listen();
  {
    trace_capture traces;
    EXPECT_EQ(expected, run_scenario(dll(), m_env, traces));
    ASSERT_TRUE(wait_for_events(session(), traces.size()));
    EXPECT_EQ(debug_lines_by_thread(traces), events_by_thread(session()));
    EXPECT_EQ(traces.size(), session().events().size());
    EXPECT_EQ(quiet_lines, sorted_texts(traces)) << "the debugger output is the same";
    // The scenario has each kind of line (the driver's failure and the system switch's lines
    // with their line feed among them).
    for (const char* line : {"CreateFile retruned valid handle", "SendIoctl FAILED",
                             "_FireEventOnInstanceRadioChange (IN)", "SRS_RADIO_ENABLED\n",
                             "uTimeoutSec 10", "s_ThreadInstanceChange (OUT)"}) {
      EXPECT_GE(traces.count(line), 1u) << line;
    }
    for (const auto& e : session().events()) {
      const UCHAR level = e.text == L"SendIoctl FAILED" ? kError : kInformation;
      EXPECT_EQ(level, e.level) << std::string(e.text.begin(), e.text.end());
      EXPECT_EQ(0u, e.keyword);
      EXPECT_TRUE(e.registered);
      EXPECT_EQ(session().registrations()[0].handle, e.handle);
    }
  }

  // A session that takes errors only gets the failure line alone.
  m_env.store().delete_key(kId);
  m_env.store().add_radio(kId);
  m_env.clear_log();
  session().clear_events();
  session().listen(kError);
  {
    trace_capture errors_only;
    EXPECT_EQ(expected, run_scenario(dll(), m_env, errors_only));
    ASSERT_TRUE(session().wait_for_text(L"SendIoctl FAILED", kWait));
    EXPECT_EQ(std::vector<std::wstring>{L"SendIoctl FAILED"}, session().texts());
  }
  session().stop_listening();
}

}  // namespace
