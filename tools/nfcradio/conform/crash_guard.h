// The crash guard: a check run's end stays in the kit's hands when code in its process (the
// checked radio manager's, on any thread) raises an exception that nobody handles, or calls
// abort(). Under Wine such a process ends with exit code 0 after winedbg, and on Windows with
// no summary and no restore: a CI system would read a pass. Here the crash becomes the fail
// line of the check that runs (the exception, its address, the module it is in and the thread),
// and a thread of the guard's own finishes the run: the summary, the closing line (the
// restore) and the exit code, once the checks' thread has stopped or a while has passed.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "common/unique_resource.h"
#include "tools/nfcradio/conform/checks.h"

namespace nfcradio::conform {

class crash_guard {
 public:
  // finish runs on the guard's thread after a crash, with a note for the summary; it prints
  // the summary and the closing line and returns the exit code, with which the process ends.
  // hold_ms: how long to wait for the checks' thread to stop first; finish_ms: how long finish
  // may take before the guard ends the process itself, with closing's line failed.
  crash_guard(check_runner& runner, const check_info& closing,
              std::function<int(std::string)> finish, DWORD hold_ms, DWORD finish_ms);
  ~crash_guard();
  crash_guard(const crash_guard&) = delete;
  crash_guard& operator=(const crash_guard&) = delete;

  // Called by the checks' thread before the summary: from here a crash fails the closing line
  // at once. Never returns when a crash came first (the guard's thread ends the run).
  void closing();
  // Called once the closing line is out: a crash after it only ends the process, with 1.
  static void closed();

  // The words for an exception: "EXCEPTION_ACCESS_VIOLATION 0xC0000005 (writing address
  // 0x0000000000000000) at 0x00000001800012AB, qel_faulty_rm.dll+0x12AB".
  static std::string describe(const EXCEPTION_RECORD& record);
};

}  // namespace nfcradio::conform
