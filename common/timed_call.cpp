#include "common/timed_call.h"

#include <objbase.h>

#include "common/hresult.h"
#include "common/trace.h"

namespace qel {

void release_timed_call(timed_call_record* record) noexcept {
  if (record->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

HRESULT queue_and_wait(timed_call_record* record, PTP_SIMPLE_CALLBACK callback,
                       UINT32 seconds) noexcept {
  record->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!record->event) {
    const HRESULT hr = hresult_from_last_error();
    release_timed_call(record);
    return hr;
  }
  // The work item's use is counted before it can run.
  record->users.fetch_add(1, std::memory_order_relaxed);
  // Queued work holds the module until it has returned (common/module_hold.h): taken here, as
  // this call may time out and the host free the library before the work item has started.
  record->hold = module_hold::take();
  // The default pool, as QueueUserWorkItem uses; this form lets the callback hand the hold to
  // the pool, which gives it back once the callback has returned.
  if (!TrySubmitThreadpoolCallback(callback, record, nullptr)) {
    const HRESULT hr = hresult_from_last_error();
    record->hold = module_hold();
    record->users.fetch_sub(1, std::memory_order_relaxed);
    release_timed_call(record);
    return hr;
  }
  HANDLE event = record->event.get();
  DWORD index = 0;
  const HRESULT wait = CoWaitForMultipleHandles(0, seconds * 1000u, 1, &event, &index);
  const HRESULT hr = wait == RPC_S_CALLPENDING ? RPC_S_CALLPENDING : record->result.load();
  release_timed_call(record);
  return hr;
}

void complete_timed_call(timed_call_record* record, HRESULT result,
                         const char* trace_line) noexcept {
  record->result = result;
  SetEvent(record->event.get());
  if (trace_line) trace(trace_line);
  release_timed_call(record);
}

}  // namespace qel
