// The shipped DLL against the test driver, through its manager: platform failures injected
// into its import table on the road of SetRadioState, no device at all, the system-wide
// switch with its trace lines on the work item's thread, and requests the driver holds past
// the caller's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "support/fault_injector.h"
#include "support/leak_check.h"

namespace {

using qel::com_ptr;
using qeltest::call;
using qeltest::fault_injector;
using qeltest::trace_capture;
using qeltest::drv::dump;
using qeltest::drv::events_of;
using qeltest::drv::kId;
using lines = std::vector<std::string>;

class DriverShippedDll : private qeltest::drv::gtest_warm_up, public qeltest::leak_checked_test {
 protected:
  // The first (only) instance of a manager.
  static com_ptr<IRadioInstance> first_instance(IMediaRadioManager* manager) {
    com_ptr<IRadioInstanceCollection> collection;
    EXPECT_EQ(manager->GetRadioInstances(collection.put()), S_OK);
    UINT32 count = 0;
    if (!collection || collection->GetCount(&count) != S_OK || count != 1) {
      ADD_FAILURE() << "expected one instance, got " << count;
      return {};
    }
    com_ptr<IRadioInstance> instance;
    EXPECT_EQ(collection->GetAt(0, instance.put()), S_OK);
    return instance;
  }

  qeltest::driver_env m_env;
};

const lines kDriverRequestLines = {"SendRadioStateToDriver (IN)",
                                   "CreateFile retruned valid handle",
                                   "SendIoctl (IN)",
                                   "SendIoctl (OUT)",
                                   "SendIoctl FAILED",
                                   "SendRadioStateToDriver (OUT)"};

TEST_F(DriverShippedDll, PlatformFailuresOnTheWayToTheDriver) {
  fault_injector faults(dll().module());
  struct fault_case {
    const char* what;
    call which;
    long error;
    bool before_creation;  // armed for the manager's creation (discovery) instead
    HRESULT expected;
    DWORD stored_after;
    // What the driver saw. Not looked at when the request's own event is missing: sending and
    // cancelling, or not sending at all, both end the same for the caller.
    std::optional<std::vector<std::uint32_t>> driver_events;
    lines request_lines;  // the driver request's lines, in order
    unsigned nth = 1;     // which call of it, counted from SetRadioState on
  };
  const std::vector<std::uint32_t> kNothing;
  const std::vector<std::uint32_t> kOpenClose = {QELTESTNFC_EVENT_OPEN, QELTESTNFC_EVENT_CLOSE};
  const std::vector<fault_case> cases = {
      {"CreateEventW in SetRadioState", call::CreateEventW, ERROR_NOT_ENOUGH_MEMORY, false,
       HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), 0, kNothing, {}},
      {"queueing the work item", call::TrySubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY, false,
       HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), 0, kNothing, {}},
      {"RegSetValueExW in _SetRadioState", call::RegSetValueExW, ERROR_ACCESS_DENIED, false,
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0, kNothing, {}},
      {"CreateFileW", call::CreateFileW, ERROR_FILE_NOT_FOUND, false, S_FALSE, 1, kNothing,
       {"SendRadioStateToDriver (IN)", "SendRadioStateToDriver (OUT)"}},
      {"CreateEventW of the request's own event", call::CreateEventW, ERROR_NOT_ENOUGH_MEMORY,
       false, S_FALSE, 1, std::nullopt, kDriverRequestLines, 2},
      {"DeviceIoControl failing at once", call::DeviceIoControl, ERROR_IO_DEVICE, false, S_FALSE,
       1, kOpenClose, kDriverRequestLines},
      {"no device: SetupDiGetClassDevsW at discovery", call::SetupDiGetClassDevsW,
       ERROR_NOT_ENOUGH_MEMORY, true, S_FALSE, 1, kNothing,
       {"SendRadioStateToDriver (IN)", "SendRadioStateToDriver (OUT)"}},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(faults.hooked(c.which));
    m_env.store().delete_key(kId);
    m_env.store().add_radio(kId);
    qeltest::leak_check check(&dll());
    {
      if (c.before_creation) faults.fail_all(c.which, c.error);
      auto manager = dll().create_manager();
      auto instance = first_instance(manager.get());
      ASSERT_TRUE(instance);
      m_env.clear_log();
      trace_capture traces;
      if (!c.before_creation) faults.fail(c.which, c.nth, c.error);

      EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 10), c.expected);
      faults.disarm();
      EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), c.stored_after);
      const auto log = m_env.simple_log();
      if (c.driver_events) EXPECT_EQ(events_of(log), *c.driver_events) << dump(log);
      if (!c.request_lines.empty()) {
        ASSERT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", qeltest::drv::kWait));
      }
      EXPECT_EQ(traces.matching({"SendRadioStateToDriver (IN)", "CreateFile retruned valid handle",
                                 "SendIoctl (IN)", "SendIoctl (OUT)", "SendIoctl FAILED",
                                 "SendRadioStateToDriver (OUT)"}),
                c.request_lines);
    }
    EXPECT_TRUE(check.verify());
  }
}

TEST_F(DriverShippedDll, SystemSwitchThroughTheManagerTracesOnTheWorkItemsThread) {
  m_env.store().add_radio(kId, {.radio_state = 0, .previous_radio_state = 3});
  auto manager = dll().create_manager();
  m_env.clear_log();
  trace_capture traces;

  EXPECT_EQ(manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 10), S_OK);
  EXPECT_EQ(traces.texts_of_thread(GetCurrentThreadId()),
            (lines{"OnSystemRadioStateChange (IN)", "uTimeoutSec 10",
                   "OnSystemRadioStateChange (OUT)"}));
  EXPECT_EQ(qeltest::drv::lines_of_thread_writing(traces, "_SetSysRadioState (IN)"),
            (lines{"_SetSysRadioState (IN)",
                   "OnSysRadioChange (IN)",
                   "GetRadioState (IN)",
                   "GetRadioState (OUT)",
                   "SRS_RADIO_DISABLED\n",
                   "current state is DRS_SW_RADIO_ON\n",
                   "_SetRadioState (IN)",
                   "SendRadioStateToDriver (IN)",
                   "CreateFile retruned valid handle",
                   "SendIoctl (IN)",
                   "SendIoctl (OUT)",
                   "SendRadioStateToDriver (OUT)",
                   "_SetRadioState (OUT)",
                   "OnSysRadioChange (OUT)",
                   "_SetSysRadioState (OUT)"}));
  EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), 1u);
  EXPECT_EQ(m_env.store().read_dword(kId, L"PreviousRadioState"), 0u);
  EXPECT_EQ(m_env.states_sent(), std::vector<DWORD>{1}) << dump(m_env.simple_log());

  // And back: the saved 0 switches the radio on again.
  m_env.clear_log();
  EXPECT_EQ(manager->OnSystemRadioStateChange(SRS_RADIO_ENABLED, 10), S_OK);
  EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), 0u);
  EXPECT_EQ(m_env.states_sent(), std::vector<DWORD>{0}) << dump(m_env.simple_log());
}

TEST_F(DriverShippedDll, ASystemSwitchHeldByTheDriverOutlivesItsCallerAndTheManager) {
  m_env.store().add_radio(kId);
  m_env.set_mode(testdriver::mode::hold);
  m_env.clear_log();
  trace_capture traces;
  {
    auto manager = dll().create_manager();
    EXPECT_EQ(manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 1), RPC_S_CALLPENDING);
    ASSERT_EQ(m_env.control().wait_held(1, qeltest::kDriverWaitMs), 0u);
  }  // the caller lets go of the manager at once

  // The work item still holds the manager, which holds its instance.
  EXPECT_NE(dll().can_unload_now(), S_OK);
  EXPECT_EQ(traces.count("_SetSysRadioState (OUT)"), 0u);
  EXPECT_EQ(traces.count("s_ThreadInstanceChange (OUT)"), 0u);

  ASSERT_EQ(m_env.control().release_held(0), 0u);
  EXPECT_TRUE(dll().wait_can_unload(qeltest::drv::kWait));
  EXPECT_EQ(traces.matching({"_SetSysRadioState (OUT)", "s_ThreadInstanceChange (OUT)"}),
            (lines{"_SetSysRadioState (OUT)", "s_ThreadInstanceChange (OUT)"}));
  EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), 1u);
  EXPECT_EQ(m_env.store().read_dword(kId, L"PreviousRadioState"), 0u);
  EXPECT_EQ(m_env.states_sent(), std::vector<DWORD>{1}) << dump(m_env.simple_log());
}

// A limit whose product with 1000 passes 32 bits wraps: 4294968 s x 1000 ms = 2^32 + 704 ms,
// a wait of 0.7 s rather than of 50 days. The driver holds the request, so only the limit can
// end the caller's wait; the bound is far above the wrapped limit and far below the unwrapped.
TEST_F(DriverShippedDll, ALimitPast32BitsWrapsAndTheHeldWorkStillCompletes) {
  constexpr UINT32 kWrappingLimit = 4294968;
  constexpr auto kFarBelowTheUnwrappedLimit = std::chrono::seconds(30);
  struct wrap_case {
    const char* what;
    std::function<HRESULT(IMediaRadioManager*, IRadioInstance*)> call;
    const char* work_done;  // the last line of the work item's work
  };
  const std::vector<wrap_case> cases = {
      {"SetRadioState",
       [](IMediaRadioManager*, IRadioInstance* instance) {
         return instance->SetRadioState(DRS_SW_RADIO_OFF, kWrappingLimit);
       },
       "s_ThreadSetRadio (OUT)"},
      {"OnSystemRadioStateChange",
       [](IMediaRadioManager* manager, IRadioInstance*) {
         return manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, kWrappingLimit);
       },
       "_SetSysRadioState (OUT)"},
  };
  for (const wrap_case& c : cases) {
    SCOPED_TRACE(c.what);
    m_env.store().delete_key(kId);
    m_env.store().add_radio(kId);
    m_env.set_mode(testdriver::mode::hold);
    {
      auto manager = dll().create_manager();
      auto instance = first_instance(manager.get());
      ASSERT_TRUE(instance);
      m_env.clear_log();
      trace_capture traces;

      auto call =
          std::async(std::launch::async, [&] { return c.call(manager.get(), instance.get()); });
      if (call.wait_for(kFarBelowTheUnwrappedLimit) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << kFarBelowTheUnwrappedLimit.count()
                      << " s: the limit did not wrap";
        // A wait of the unwrapped limit ends only when the driver answers; the future waits
        // for the call as it goes.
        m_env.control().release_held(0);
        continue;
      }
      EXPECT_EQ(call.get(), RPC_S_CALLPENDING);

      // The work goes on, and completes once the driver answers.
      ASSERT_EQ(m_env.control().wait_held(1, qeltest::kDriverWaitMs), 0u) << "not held";
      EXPECT_EQ(traces.count(c.work_done), 0u);
      std::uint32_t released = 0;
      ASSERT_EQ(m_env.control().release_held(0, &released), 0u);
      EXPECT_EQ(released, 1u);
      ASSERT_TRUE(traces.wait_for_text(c.work_done, qeltest::drv::kWait));
      EXPECT_EQ(traces.count("SendIoctl FAILED"), 0u);
      EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), 1u);
      const auto log = m_env.simple_log();
      ASSERT_EQ(events_of(log),
                (std::vector<std::uint32_t>{QELTESTNFC_EVENT_OPEN, QELTESTNFC_EVENT_IOCTL,
                                            QELTESTNFC_EVENT_COMPLETE, QELTESTNFC_EVENT_CLOSE}))
          << dump(log);
      EXPECT_EQ(log[1].input, (std::vector<std::uint8_t>{1, 0, 0, 0}));
      EXPECT_EQ(log[2].status, 0);
    }
    EXPECT_TRUE(dll().wait_can_unload(qeltest::drv::kWait));
  }
}

// The wait of the driver request fails (on the thread that sent it, not the watchers' waits):
// the request is cancelled before the call gives up on it.
std::atomic<DWORD> g_sending_thread{0};
qeltest::call_fn<call::DeviceIoControl> g_real_ioctl = nullptr;
qeltest::call_fn<call::WaitForSingleObject> g_real_wait = nullptr;

BOOL WINAPI noting_ioctl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out,
                         DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
  g_sending_thread = GetCurrentThreadId();
  return g_real_ioctl(device, code, in, in_size, out, out_size, returned, overlapped);
}

DWORD WINAPI failing_wait_after_ioctl(HANDLE handle, DWORD ms) {
  DWORD self = GetCurrentThreadId();
  if (g_sending_thread.compare_exchange_strong(self, 0)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return g_real_wait(handle, ms);
}

TEST_F(DriverShippedDll, AFailedWaitCancelsTheHeldRequest) {
  m_env.store().add_radio(kId);
  fault_injector faults(dll().module());
  auto manager = dll().create_manager();
  auto instance = first_instance(manager.get());
  ASSERT_TRUE(instance);
  m_env.set_mode(testdriver::mode::hold);
  m_env.clear_log();
  trace_capture traces;
  g_sending_thread = 0;
  g_real_ioctl = faults.original<call::DeviceIoControl>();
  g_real_wait = faults.original<call::WaitForSingleObject>();
  faults.replace<call::DeviceIoControl>(noting_ioctl);
  faults.replace<call::WaitForSingleObject>(failing_wait_after_ioctl);

  EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 10), S_FALSE);
  ASSERT_TRUE(traces.wait_for_text("s_ThreadSetRadio (OUT)", qeltest::drv::kWait));
  faults.unreplace(call::WaitForSingleObject);
  faults.unreplace(call::DeviceIoControl);
  EXPECT_EQ(traces.matching({"SendRadioStateToDriver (IN)", "CreateFile retruned valid handle",
                             "SendIoctl (IN)", "SendIoctl (OUT)", "SendIoctl FAILED",
                             "SendRadioStateToDriver (OUT)"}),
            kDriverRequestLines);
  EXPECT_EQ(m_env.store().read_dword(kId, L"RadioState"), 1u);

  std::uint32_t held = 99;
  EXPECT_EQ(m_env.control().held_count(held), 0u);
  EXPECT_EQ(held, 0u) << "the request was left with the driver";
  const auto log = m_env.simple_log();
  ASSERT_EQ(events_of(log),
            (std::vector<std::uint32_t>{QELTESTNFC_EVENT_OPEN, QELTESTNFC_EVENT_IOCTL,
                                        QELTESTNFC_EVENT_COMPLETE, QELTESTNFC_EVENT_CLOSE}))
      << dump(log);
  constexpr std::int32_t kStatusCancelled = static_cast<std::int32_t>(0xC0000120);
  EXPECT_EQ(log[2].status, kStatusCancelled) << "not cancelled";
}

}  // namespace
