// The end-of-test check that nothing is left alive: the DLL can unload, the process holds no
// more handles than at the start, and no test sink is alive.
#pragma once
#include <windows.h>

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/handle_count.h"
#include "tests/support/loaded_dll.h"

namespace qeltest {

// Brings about what Wine and the threads library create lazily on first use and keep for the
// rest of the process (predefined registry keys, the event of the library's thread-exit mutex,
// COM's per-process state, SetupAPI, the debug monitor's mutex of OutputDebugStringA,
// GoogleTest's hold on the calling thread after SCOPED_TRACE), so a baseline taken afterwards
// holds still. Thread-pool threads and apartments hold no handles once idle or left. The first
// redirection of HKLM keeps one key open: make the private store before the baseline.
void warm_up_platform();

// The part of warm_up_platform() for the threads library's process-wide event: the first call
// in the process makes it, later ones return at once. It looks for the event as it appears, so
// a fixture that must make it before its own baseline calls this rather than ending threads
// together itself.
void warm_up_thread_library();

// Starts n threads that wait at one gate, opens it and joins them, so that they end together.
void end_threads_together(int n);

// Makes the DLL's statically linked C++ runtime fail one allocation on this thread (once per
// thread and load of the DLL, loaded_dll::image(): each load has a runtime of its own): its
// first bad_alloc on a thread (libstdc++'s nothrow new throws and catches inside) makes the
// thread library keep a thread handle, an event and two semaphores for the thread's life, which
// would otherwise count as a leak of the first test that fails an allocation.
void warm_up_dll_runtime(const loaded_dll& dll);

// Takes the baseline at construction (after warm_up_platform()); verify() polls until it holds
// again or the time runs out.
class leak_check {
 public:
  explicit leak_check(const loaded_dll* dll = nullptr);
  // DllCanUnloadNow gives S_OK (when there is a DLL), the handle count is back at or below the
  // baseline and the live recording_sink/not_a_sink counts are back; polled up to timeout.
  ::testing::AssertionResult verify(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  ULONG baseline_handles() const noexcept { return m_handles; }

 private:
  const loaded_dll* m_dll;
  ULONG m_handles;
  std::vector<handle_entry> m_handle_list;
  long m_sinks;
  long m_non_sinks;
};

// A fixture that loads the built DLL (warmed up with warm_up_dll_runtime) and checks for leaks
// when the test object is destroyed, which is after the derived fixture's own members are gone
// (so they may hold COM objects).
class leak_checked_test : public ::testing::Test {
 protected:
  leak_checked_test();
  ~leak_checked_test() override;
  const loaded_dll& dll() const noexcept { return *m_dll; }

 private:
  std::optional<loaded_dll> m_dll;
  std::optional<leak_check> m_check;
};

}  // namespace qeltest
