/*
 * Hands a system radio change to a callback through a heap record; the callback walks the instance
 * list under its lock and passes the walk's result to complete_timed_call.
 */
#include <cstdio>
#include <new>
#include <utility>

#include "common/com_ptr.h"
#include "common/trace.h"
#include "manager/radio_manager.h"

namespace qel {

HRESULT STDMETHODCALLTYPE CNfcProximityRadioManager::OnSystemRadioStateChange(
    SYSTEM_RADIO_STATE state, UINT32 timeout_sec) noexcept {
  QEL_TRACE_SCOPE(scope, "OnSystemRadioStateChange");
  constexpr size_t kLineUnits = 150;  // the trace line's buffer
  char line[kLineUnits];
  _snprintf(line, sizeof(line), "uTimeoutSec %d", static_cast<int>(timeout_sec));
  // _snprintf leaves the buffer unterminated when the text fills it, so the last byte is set by
  // hand.
  line[sizeof(line) - 1] = '\0';
  trace(line);

  auto* record = new (std::nothrow) SetSysRadioContext;
  if (record == nullptr) return E_OUTOFMEMORY;
  record->state = state;
  record->manager = com_ptr<CNfcProximityRadioManager>::copy(this);
  return queue_and_wait(record, s_ThreadSetSysRadio, timeout_sec);
}

void CALLBACK CNfcProximityRadioManager::s_ThreadSetSysRadio(PTP_CALLBACK_INSTANCE callback,
                                                             void* context) noexcept {
  auto* record = static_cast<SetSysRadioContext*>(context);
  // Moved into a local, the hold no longer depends on the record during the completion below.
  const callback_module_pin pin(callback, std::move(record->hold));
  complete_timed_call(record, record->manager->_SetSysRadioState(record->state));
}

HRESULT CNfcProximityRadioManager::_SetSysRadioState(SYSTEM_RADIO_STATE state) noexcept {
  trace("_SetSysRadioState (IN)");
  cs_guard guard(m_list_lock);
  HRESULT hr = S_OK;
  for (instance_entry* entry = m_instances.front(); entry; entry = entry->next) {
    // If the second of three instances fails, the first keeps the change and the third is never
    // called; an empty list gives S_OK.
    hr = entry->instance->OnSysRadioChange(state);
    if (FAILED(hr)) break;  // no retry, no undo
  }
  trace("_SetSysRadioState (OUT)");  // still inside the lock
  return hr;
}

}  // namespace qel
