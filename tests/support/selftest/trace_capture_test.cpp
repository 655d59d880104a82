/*
 * Exercises trace_capture with real OutputDebugStringA and OutputDebugStringW calls from the test
 * thread, from a helper DLL and from other threads. Each test owns its capture for its scope,
 * writes lines, then compares the recorded texts, thread ids or counts. Since one capture may
 * exist at a time in a process, a capture must end before the next test starts, which the local
 * variables guarantee.
 */
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/selftest/selftest_dll.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;
using trace_fn = void (*)(const char*);
using trace_on_fn = DWORD (*)(const char*);

TEST(TraceCapture, KeepsExactTextsInOrder) {
  trace_capture capture;
  OutputDebugStringA("GetRadioState (IN)");
  OutputDebugStringA("line feed\n");
  OutputDebugStringA("");
  const auto lines = capture.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("GetRadioState (IN)", lines[0].text);
  EXPECT_EQ("line feed\n", lines[1].text);
  EXPECT_EQ("", lines[2].text);
  for (const auto& line : lines) EXPECT_EQ(GetCurrentThreadId(), line.thread);
}

TEST(TraceCapture, SeesLinesFromADllAndItsThreads) {
  trace_capture capture;
  selftest::target_fn<trace_fn>("target_trace")("from dll");
  // The order checked below relies on both thread variants returning only after their line is
  // written; 0 is the result that counts as success.
  ASSERT_EQ(0u, selftest::target_fn<trace_on_fn>("target_trace_on_thread")("from dll thread\n"));
  ASSERT_EQ(0u, selftest::target_fn<trace_on_fn>("target_trace_on_pool")("from pool"));
  EXPECT_EQ((std::vector<std::string>{"from dll", "from dll thread\n", "from pool"}), capture.texts());
  const auto lines = capture.lines();
  EXPECT_EQ(GetCurrentThreadId(), lines[0].thread);
  EXPECT_NE(GetCurrentThreadId(), lines[1].thread);
  EXPECT_NE(GetCurrentThreadId(), lines[2].thread);
  EXPECT_EQ((std::vector<std::string>{"from dll thread\n"}), capture.texts_of_thread(lines[1].thread));
}

TEST(TraceCapture, KeepsEachThreadsOrderUnderLoad) {
  trace_capture capture;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  // Sized up front, so each thread stores its id in an element of its own and nothing reallocates
  // while threads run.
  std::vector<DWORD> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      ids[t] = GetCurrentThreadId();
      for (int i = 0; i < kLines; ++i) OutputDebugStringA(std::to_string(i).c_str());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), capture.size());
  for (DWORD id : ids) {
    const auto texts = capture.texts_of_thread(id);
    ASSERT_EQ(static_cast<size_t>(kLines), texts.size());
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(std::to_string(i), texts[i]);
  }
}

TEST(TraceCapture, MatchingCountingAndWaiting) {
  trace_capture capture;
  OutputDebugStringA("A (IN)");
  OutputDebugStringA("noise");
  OutputDebugStringA("A (OUT)");
  OutputDebugStringA("A (IN)");
  EXPECT_EQ((std::vector<std::string>{"A (IN)", "A (OUT)", "A (IN)"}),
            capture.matching({"A (IN)", "A (OUT)"}));
  EXPECT_EQ(2u, capture.count("A (IN)"));
  // A zero timeout still passes, because the condition is tested before the deadline: two of the
  // four lines are already "A (IN)".
  EXPECT_TRUE(capture.wait_for_text("A (IN)", 0ms, 2));
  EXPECT_FALSE(capture.wait_for_text("never", 50ms));
  std::thread late([] {
    Sleep(50);
    OutputDebugStringA("late");
  });
  // The ten seconds are an upper limit; the wait ends soon after the line arrives.
  EXPECT_TRUE(capture.wait_for_text("late", 10s));
  late.join();
  capture.clear();
  EXPECT_EQ(0u, capture.size());
}

TEST(TraceCapture, WideTextIsRecorded) {
  trace_capture capture;
  OutputDebugStringW(L"wide text");
  EXPECT_EQ((std::vector<std::string>{"wide text"}), capture.texts());
}

TEST(TraceCapture, OneAtATimeAndNothingAfterStop) {
  {
    trace_capture capture;
    // The refused constructor leaves the first capture active, and no destructor runs for the
    // object that failed.
    EXPECT_THROW(trace_capture{}, std::logic_error);
  }
  OutputDebugStringA("unseen");
  trace_capture next;
  OutputDebugStringA("seen");
  EXPECT_EQ((std::vector<std::string>{"seen"}), next.texts());
}

}  // namespace
}  // namespace qeltest
