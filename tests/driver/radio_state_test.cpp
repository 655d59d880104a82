// SetRadioState against the test driver, through the static library: the exact request the
// driver gets, each way the driver can answer, a request the driver holds past the caller's
// limit, and many callers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "qel_product.h"

namespace {

using qeltest::radio_values;
using qeltest::trace_capture;
using qeltest::drv::core_driver_test;
using qeltest::drv::dump;
using qeltest::drv::events_of;
using qeltest::kDriverWaitMs;
using qeltest::drv::kId;
using qeltest::drv::kWait;
using lines = std::vector<std::string>;

// A request answered at once logs open, ioctl and close; one the driver pends also logs a complete
// event between the ioctl and the close.
constexpr std::uint32_t kOpen = QELTESTNFC_EVENT_OPEN;
constexpr std::uint32_t kIoctl = QELTESTNFC_EVENT_IOCTL;
constexpr std::uint32_t kComplete = QELTESTNFC_EVENT_COMPLETE;
constexpr std::uint32_t kClose = QELTESTNFC_EVENT_CLOSE;

// Written by the calling thread, which reads the current state inside the change. The list is
// compared whole, so a work item's line on this thread would fail the test.
const lines kCallerLines = {"SetRadioState (IN)", "GetRadioState (IN)", "GetRadioState (OUT)",
                            "SetRadioState (OUT)"};
// The work item's lines when the driver accepts, in nesting order. They are matched as whole
// strings, so their spelling has to stay that of the traced text.
const lines kAcceptedLines = {"s_ThreadSetRadio (IN)",
                              "_SetRadioState (IN)",
                              "SendRadioStateToDriver (IN)",
                              "CreateFile retruned valid handle",
                              "SendIoctl (IN)",
                              "SendIoctl (OUT)",
                              "SendRadioStateToDriver (OUT)",
                              "_SetRadioState (OUT)",
                              "s_ThreadSetRadio (OUT)"};
// The same path with one line more: the failure is traced after SendIoctl has written its OUT
// line.
const lines kRefusedLines = {"s_ThreadSetRadio (IN)",
                             "_SetRadioState (IN)",
                             "SendRadioStateToDriver (IN)",
                             "CreateFile retruned valid handle",
                             "SendIoctl (IN)",
                             "SendIoctl (OUT)",
                             "SendIoctl FAILED",
                             "SendRadioStateToDriver (OUT)",
                             "_SetRadioState (OUT)",
                             "s_ThreadSetRadio (OUT)"};

class DriverRadioState : public core_driver_test {};

TEST_F(DriverRadioState, EachChangeSendsOneRequestWithTheStateLittleEndian) {
  auto instance = make({.radio_state = 9});
  ASSERT_TRUE(instance);
  struct request_case {
    DWORD stored;
    DEVICE_RADIO_STATE wanted;
    std::uint8_t sent;
  };
  const std::vector<request_case> cases = {
      {0, DRS_SW_RADIO_OFF, 1}, {1, DRS_RADIO_ON, 0},  // hardware bit clear
      {2, DRS_SW_RADIO_OFF, 3}, {3, DRS_RADIO_ON, 2},  // hardware bit kept
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " -> " << c.wanted);
    store().set_dword(kId, L"RadioState", c.stored);
    env().clear_log();
    EXPECT_EQ(instance->SetRadioState(c.wanted, 10), S_OK);
    EXPECT_EQ(store().read_dword(kId, L"RadioState"), c.sent);

    const auto log = env().simple_log();
    ASSERT_EQ(events_of(log), (std::vector<std::uint32_t>{kOpen, kIoctl, kClose})) << dump(log);
    EXPECT_EQ(log[0].status, 0);
    const auto& request = log[1];
    EXPECT_EQ(request.code, QEL_DRIVER_CONTROL_CODE);
    EXPECT_EQ(request.input_length, 4u);
    EXPECT_EQ(request.input, (std::vector<std::uint8_t>{c.sent, 0, 0, 0}));
    EXPECT_EQ(request.output_length, 0u);
    // One handle per request, closed again.
    EXPECT_EQ(request.handle_id, log[0].handle_id);
    EXPECT_EQ(log[2].handle_id, log[0].handle_id);
  }
}

// A refusal, at once or after pending, reaches the caller as S_FALSE; the two differ in the
// complete event, not in the trace lines.
TEST_F(DriverRadioState, EachDriverAnswerGivesItsResultAndTraceLines) {
  auto instance = make();
  ASSERT_TRUE(instance);
  struct answer_case {
    const char* what;
    testdriver::mode mode;
    HRESULT expected;
    std::vector<std::uint32_t> events;
    const lines* work_item_lines;
  };
  const std::vector<answer_case> cases = {
      {"immediate success", testdriver::mode::immediate_success, S_OK, {kOpen, kIoctl, kClose},
       &kAcceptedLines},
      {"pended success", testdriver::mode::pended_success, S_OK,
       {kOpen, kIoctl, kComplete, kClose}, &kAcceptedLines},
      {"pended failure", testdriver::mode::pended_error, S_FALSE,
       {kOpen, kIoctl, kComplete, kClose}, &kRefusedLines},
      // Never signals the request's event: the call must come back all the same.
      {"immediate failure", testdriver::mode::immediate_error, S_FALSE, {kOpen, kIoctl, kClose},
       &kRefusedLines},
  };
  // Follows the store so that each case asks for the opposite state: the four calls want 1, 0, 1,
  // 0. Asking for the state already stored could leave the driver with nothing to answer.
  DWORD stored = 0;
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    env().set_mode(c.mode);
    env().clear_log();
    trace_capture traces;
    const DEVICE_RADIO_STATE wanted = stored == 0 ? DRS_SW_RADIO_OFF : DRS_RADIO_ON;
    EXPECT_EQ(instance->SetRadioState(wanted, 10), c.expected);
    // A refused request leaves the written state in place.
    stored = wanted;
    EXPECT_EQ(store().read_dword(kId, L"RadioState"), stored);

    // The last line comes from the work item's thread and may follow the caller's return, so it is
    // awaited before that thread's lines are compared.
    ASSERT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", kWait));
    EXPECT_EQ(traces.texts_of_thread(GetCurrentThreadId()), kCallerLines);
    EXPECT_EQ(qeltest::drv::lines_of_thread_writing(traces, "s_ThreadSetRadio (IN)"),
              *c.work_item_lines);
    const auto log = env().simple_log();
    EXPECT_EQ(events_of(log), c.events) << dump(log);
    // Only a pended request has a complete event, third in the log; its status has to agree with
    // the result the caller got.
    if (c.events.size() == 4) {
      EXPECT_EQ(log[2].status == 0, c.expected == S_OK) << dump(log);
    }
  }
}

// The limit ends only the caller's wait. The work item keeps its reference and its open request,
// finishes once the driver answers, and the instance goes down after that.
TEST_F(DriverRadioState, AHeldRequestOutlivesTheCallersLimitAndKeepsTheInstanceAlive) {
  auto instance = make();
  ASSERT_TRUE(instance);
  env().set_mode(testdriver::mode::hold);
  env().clear_log();
  trace_capture traces;

  EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 1), RPC_S_CALLPENDING);
  // A pending result alone does not show how far the work item got; the checks below need the
  // request to be with the driver.
  ASSERT_EQ(env().control().wait_held(1, kDriverWaitMs), 0u) << "the request is not held";
  // The value is written before the driver is asked.
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 1u);

  // Every reference of the test gone: the work item still holds the instance.
  instance.reset();
  // The fixture's manager link does not add to this count, as TearDown expects 0 while still
  // holding the link.
  EXPECT_GT(qel::module_lock_count(), 0);
  EXPECT_EQ(traces.count("s_ThreadSetRadio (OUT)"), 0u);
  EXPECT_EQ(traces.count("s_ThreadInstanceChange (OUT)"), 0u);

  std::uint32_t released = 0;
  // With 0 as its first argument the call releases whatever is held: one request here, two in the
  // test with two instances.
  ASSERT_EQ(env().control().release_held(0, &released), 0u);
  EXPECT_EQ(released, 1u);
  ASSERT_TRUE(traces.wait_for_text("s_ThreadInstanceChange (OUT)", kWait));
  // The request ended with success first; the instance went down after.
  const auto order = traces.matching(
      {"SendIoctl (OUT)", "SendIoctl FAILED", "s_ThreadSetRadio (OUT)",
       "s_ThreadInstanceChange (OUT)"});
  // The filter also names SendIoctl FAILED, so its absence here shows that the late answer counted
  // as a success.
  EXPECT_EQ(order, (lines{"SendIoctl (OUT)", "s_ThreadSetRadio (OUT)",
                          "s_ThreadInstanceChange (OUT)"}));
  const auto log = env().simple_log();
  ASSERT_EQ(events_of(log), (std::vector<std::uint32_t>{kOpen, kIoctl, kComplete, kClose}))
      << dump(log);
  EXPECT_EQ(log[1].input, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(log[2].status, 0);
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 1u);
}

TEST_F(DriverRadioState, TwoInstancesSendingAtOnceEachHaveTheirOwnHandle) {
  auto first = make();
  auto second = make({}, L"Radio2");
  ASSERT_TRUE(first && second);
  env().set_mode(testdriver::mode::hold);
  env().clear_log();
  trace_capture traces;
  // A held request cannot have signalled, so a limit of 0 always comes back pending.
  EXPECT_EQ(first->SetRadioState(DRS_SW_RADIO_OFF, 0), RPC_S_CALLPENDING);
  EXPECT_EQ(second->SetRadioState(DRS_SW_RADIO_OFF, 0), RPC_S_CALLPENDING);
  // Two requests held together show that one waiting instance does not block the other.
  ASSERT_EQ(env().control().wait_held(2, kDriverWaitMs), 0u);
  EXPECT_EQ(env().open_simple(), 2u);

  std::uint32_t released = 0;
  ASSERT_EQ(env().control().release_held(0, &released), 0u);
  EXPECT_EQ(released, 2u);
  ASSERT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", kWait, 2));
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 1u);
  EXPECT_EQ(store().read_dword(L"Radio2", L"RadioState"), 1u);

  // Two handles, each with its one request, completed and closed.
  const auto log = env().simple_log();
  // The two requests may interleave in the log, so it is split by handle before the order is
  // checked: open A, open B, ioctl A, ioctl B is as good as one after the other.
  std::vector<std::uint32_t> handles;
  for (const auto& e : log) {
    if (e.event == kOpen) handles.push_back(e.handle_id);
  }
  ASSERT_EQ(handles.size(), 2u) << dump(log);
  EXPECT_NE(handles[0], handles[1]);
  for (const std::uint32_t handle : handles) {
    std::vector<std::uint32_t> events;
    for (const auto& e : log) {
      if (e.handle_id == handle) events.push_back(e.event);
    }
    EXPECT_EQ(events, (std::vector<std::uint32_t>{kOpen, kIoctl, kComplete, kClose})) << dump(log);
  }
}

TEST_F(DriverRadioState, ManyCallersAtOnceOnOneInstance) {
  auto instance = make();
  ASSERT_TRUE(instance);
  env().clear_log();
  // Few enough requests for the driver's log ring to keep them all.
  constexpr int kThreads = 6;
  // 6 x 8 = 48 calls make at most 48 requests of three events each, or 144 log entries.
  constexpr int kCalls = 8;
  std::atomic<int> ready{0};
  std::atomic<int> unexpected{0};
  {
    trace_capture traces;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop goes on changing t, so it is copied; the rest can be captured by reference
      // because the threads are joined before those variables go.
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
          // Neighbouring threads ask for opposite states at the same step: thread 0 wants 0, 1, 0
          // and thread 1 wants 1, 0, 1.
          const auto wanted = static_cast<DEVICE_RADIO_STATE>((t + i) % 2);
          // With the driver answering at once every call ends in S_OK: done, or nothing to do.
          if (instance->SetRadioState(wanted, 30) != S_OK) ++unexpected;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);

    // Every work item that wrote also reached the driver, each on a handle of its own.
    const size_t work_items = traces.count("_SetRadioState (IN)");
    ASSERT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", kWait, work_items));
    const auto log = env().simple_log();
    size_t opens = 0, ioctls = 0, closes = 0;
    for (const auto& e : log) {
      opens += e.event == kOpen;
      ioctls += e.event == kIoctl;
      closes += e.event == kClose;
    }
    // Both states are asked for, so at least one call is a change; without this check, counts that
    // are all zero would agree too.
    EXPECT_GT(work_items, 0u);
    EXPECT_EQ(ioctls, work_items);
    EXPECT_EQ(opens, work_items);
    EXPECT_EQ(closes, work_items);
    EXPECT_EQ(traces.count("SendIoctl FAILED"), 0u);
  }

  // The store holds one of the two states, and a change after the storm stays.
  const auto stored = store().read_dword(kId, L"RadioState");
  // Which call comes last is open, so either state will do. A missing value equals neither, which
  // also keeps the dereferences below valid.
  ASSERT_TRUE(stored == 0u || stored == 1u);
  DEVICE_RADIO_STATE reported = DRS_RADIO_INVALID;
  EXPECT_EQ(instance->GetRadioState(&reported), S_OK);
  EXPECT_EQ(static_cast<DWORD>(reported), *stored);
  // Flipping the low bit turns 0 into 1 and 1 into 0, so this call is a real change whichever
  // state won, and exactly one request has to follow.
  const auto last = static_cast<DEVICE_RADIO_STATE>(*stored ^ 1u);
  env().clear_log();
  EXPECT_EQ(instance->SetRadioState(last, 10), S_OK);
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), static_cast<DWORD>(last));
  EXPECT_EQ(env().states_sent(), std::vector<DWORD>{static_cast<DWORD>(last)});
}

}  // namespace
