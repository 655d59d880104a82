/*
 * Tests that a leak check passes when a test cleans up and names what was left when it does not.
 * Each check is built before the work it watches, and verify then compares the process with that
 * starting point, waiting up to its time limit for late releases. Where a leak is expected the
 * limit is short, since a failing verify uses it up.
 */
#include "tests/support/leak_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/recording_sink.h"
#include "tests/support/selftest/selftest_dll.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;
using trace_on_fn = DWORD (*)(const char*);
using co_wait_fn = HRESULT (*)();

TEST(LeakCheck, HoldsAfterPlatformUseThatLeavesNothing) {
  leak_check check;
  // What the system's DLL does in a typical test: pool work, threads, COM waits, registry.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0u, selftest::target_fn<trace_on_fn>("target_trace_on_pool")("p"));
    ASSERT_EQ(0u, selftest::target_fn<trace_on_fn>("target_trace_on_thread")("t"));
  }
  {
    com_apartment mta;
    EXPECT_EQ(S_OK, selftest::target_fn<co_wait_fn>("target_co_wait")());
  }
  // A fresh thread can enter a single-threaded apartment, so the same COM wait is also tried
  // there. It is joined before verify because an unjoined thread still holds a handle.
  std::thread([] {
    com_apartment sta(COINIT_APARTMENTTHREADED);
    EXPECT_EQ(S_OK, selftest::target_fn<co_wait_fn>("target_co_wait")());
  }).join();
  auto sink = recording_sink::make();
  sink.reset();
  EXPECT_TRUE(check.verify());
}

TEST(LeakCheck, HoldsAfterThreadsEndTogether) {
  // As a load test's threads do when their stop flag is set.
  leak_check check;
  for (int round = 0; round < 20; ++round) end_threads_together(8);
  EXPECT_TRUE(check.verify());
}

TEST(LeakCheck, ReportsAHandleLeftOpen) {
  leak_check check;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto result = check.verify(50ms);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, std::string(result.message()).find("Event")) << result.message();
  CloseHandle(event);
  // The same check can be asked again after a failure: it still compares with the state at its
  // construction.
  EXPECT_TRUE(check.verify());
}

TEST(LeakCheck, ReportsALiveSink) {
  leak_check check;
  auto sink = recording_sink::make();
  const auto result = check.verify(20ms);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, std::string(result.message()).find("recording_sink"));
  sink.reset();
  EXPECT_TRUE(check.verify());
}

TEST(LeakCheck, WaitsForAHandleClosedLater) {
  leak_check check;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A pool thread, not a std::thread: that one holds its own handle until joined.
  ASSERT_TRUE(QueueUserWorkItem(
      [](void* e) -> DWORD {
        Sleep(100);
        CloseHandle(e);
        return 0;
      },
      event, WT_EXECUTEDEFAULT));
  // The handle closes after about 100 ms; 10 s is only a ceiling for a slow machine.
  EXPECT_TRUE(check.verify(10s));
}

TEST(LeakCheck, CountsAThreadNotYetJoined) {
  leak_check check;
  std::thread idle([] {});
  // The thread's body is empty, but the std::thread object keeps the handle open until join, even
  // when the thread has ended.
  EXPECT_FALSE(check.verify(50ms));
  idle.join();
  EXPECT_TRUE(check.verify());
}

}  // namespace
}  // namespace qeltest
