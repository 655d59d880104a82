// Waiting with a time limit: a heap record shared by a caller and the thread-pool work item that
// does the work. The caller waits at most the limit; whichever of the two is done with the
// record last releases it, so a timed-out caller may return while the work goes on.
#pragma once
#include <windows.h>

#include <atomic>

#include "common/module_hold.h"
#include "common/unique_resource.h"

namespace qel {

// Base of the shared records; derived records add the target reference and the argument, both
// released by their destructor.
struct timed_call_record {
  std::atomic<HRESULT> result{E_FAIL};
  unique_handle event;  // manual reset; signalled by the work item once result is written
  std::atomic<LONG> users{1};
  module_hold hold;  // taken when the work item is queued; its callback hands it to the pool

  timed_call_record() noexcept = default;
  timed_call_record(const timed_call_record&) = delete;
  timed_call_record& operator=(const timed_call_record&) = delete;
  virtual ~timed_call_record() = default;
};

// Drops one user of the record; the last one frees it (event closed, reference dropped).
void release_timed_call(timed_call_record* record) noexcept;

// Creates the record's event, queues callback(record) on the system thread pool and waits at
// most seconds x 1000 ms (unsigned 32-bit, so never endless). Returns RPC_S_CALLPENDING on a
// time-out, else the record's result; the Windows error when the event or the work item cannot
// be made. Always lets go of the caller's use of the record. The callback declares a
// callback_module_pin with the record's hold first: a caller that timed out may have returned
// and the host freed the library, and the callback's end may drop the last module lock.
HRESULT queue_and_wait(timed_call_record* record, PTP_SIMPLE_CALLBACK callback,
                       UINT32 seconds) noexcept;

// The work item's end: stores the result, signals the caller, writes trace_line if given, and
// lets go of the record.
void complete_timed_call(timed_call_record* record, HRESULT result,
                         const char* trace_line = nullptr) noexcept;

}  // namespace qel
