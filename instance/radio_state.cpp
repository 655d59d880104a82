/*
 * Reads the radio state stored in the instance's key, and changes it there and in the driver.
 * SetRadioState compares the request with the stored state and, if they differ, queues a work item
 * and waits for it with the caller's timeout. The record carries the new state and a reference to
 * the instance to the pool thread.
 */
#include <new>
#include <utility>

#include "common/hresult.h"
#include "common/trace.h"
#include "driver/driver_request.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"

namespace qel {

// The output is set to on before the read, so a failed read returns its error with that value in
// place.
HRESULT STDMETHODCALLTYPE
CNfcProximityRadioInstance::GetRadioState(DEVICE_RADIO_STATE* state) noexcept {
  QEL_TRACE_SCOPE(scope, "GetRadioState");
  if (state == nullptr) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  *state = DRS_RADIO_ON;
  DWORD stored = 0;  // a value of fewer than 4 bytes fills only its own bytes
  const LSTATUS status = store::read_dword(m_key.get(), store::kRadioState, stored);
  if (status == ERROR_SUCCESS) *state = map_stored_state(stored);
  return hresult_from_win32(status);
}

HRESULT STDMETHODCALLTYPE CNfcProximityRadioInstance::SetRadioState(DEVICE_RADIO_STATE state,
                                                                    UINT32 timeout_sec) noexcept {
  QEL_TRACE_SCOPE(scope, "SetRadioState");
  if (state != DRS_RADIO_ON && state != DRS_SW_RADIO_OFF) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  DEVICE_RADIO_STATE current = DRS_RADIO_ON;
  if (FAILED(GetRadioState(&current)) || (current & kUncontrolledBit) != 0) {
    scope.dismiss();
    return E_FAIL;
  }
  // Only the software bit is compared. With DRS_HW_RADIO_OFF (2) stored, a request for
  // DRS_SW_RADIO_OFF (1) differs, and the hardware bit is merged in below: 1 | 2 gives
  // DRS_SW_HW_RADIO_OFF (3).
  if ((current & kSoftwareBit) == state) {
    scope.dismiss();
    return S_OK;  // nothing to change: nothing written, sent or reported
  }

  auto* record = new (std::nothrow) SetRadioContext;
  QEL_RETURN_IF_NULL_ALLOC(record);
  record->state = static_cast<DEVICE_RADIO_STATE>(state | (current & kHardwareBit));
  record->instance = com_ptr<CNfcProximityRadioInstance>::copy(this);
  return queue_and_wait(record, s_ThreadSetRadio, timeout_sec);
}

void CALLBACK CNfcProximityRadioInstance::s_ThreadSetRadio(PTP_CALLBACK_INSTANCE callback,
                                                           void* context) noexcept {
  auto* record = static_cast<SetRadioContext*>(context);
  // The module hold moves out of the record into this local, so it no longer depends on the
  // record, which is not used after complete_timed_call.
  const callback_module_pin pin(callback, std::move(record->hold));
  trace("s_ThreadSetRadio (IN)");
  const HRESULT hr = record->instance->_SetRadioState(record->state);
  complete_timed_call(record, hr, "s_ThreadSetRadio (OUT)");
}

HRESULT CNfcProximityRadioInstance::_SetRadioState(DEVICE_RADIO_STATE state) noexcept {
  QEL_TRACE_SCOPE(scope, "_SetRadioState");
  // The store is written first, and the value stays there even when the driver then refuses it.
  const LSTATUS status = store::write_dword(m_key.get(), store::kRadioState, state);
  if (status != ERROR_SUCCESS) return hresult_from_win32(status);
  return SendRadioStateToDriver(state) ? S_OK : S_FALSE;
}

}  // namespace qel
