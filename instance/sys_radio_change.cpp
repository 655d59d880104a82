/*
 * Follows the system-wide radio switch: saves the stored state when radios are disabled and
 * restores its software part when they are enabled. Both directions call _SetRadioState directly,
 * without the work item and timeout that SetRadioState uses, so a slow driver holds up the calling
 * thread.
 */
#include "common/hresult.h"
#include "common/trace.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"

namespace qel {

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioInstance::OnSysRadioChange(SYSTEM_RADIO_STATE state) noexcept {
  QEL_TRACE_SCOPE(scope, "OnSysRadioChange");
  if (state != SRS_RADIO_ENABLED && state != SRS_RADIO_DISABLED) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  DEVICE_RADIO_STATE current = DRS_RADIO_ON;
  if (FAILED(GetRadioState(&current)) || (current & kUncontrolledBit) != 0) {
    scope.dismiss();
    return S_OK;  // nothing this instance can switch
  }
  const DWORD hardware = current & kHardwareBit;

  if (state == SRS_RADIO_DISABLED) {
    trace("SRS_RADIO_DISABLED\n");
    // Saved before the switch below; afterwards the key would hold only the off state.
    store::write_dword(m_key.get(), store::kPreviousRadioState, current);  // failure ignored
    if ((current & kSoftwareBit) == 0) {
      trace("current state is DRS_SW_RADIO_ON\n");
      _SetRadioState(static_cast<DEVICE_RADIO_STATE>(hardware | kSoftwareBit));
    }
    return S_OK;
  }

  trace("SRS_RADIO_ENABLED\n");
  if ((current & kSoftwareBit) == 0) return S_OK;
  trace("current state is DRS_SW_RADIO_OFF\n");

  DWORD saved = 0;
  const LSTATUS status = store::read_dword(m_key.get(), store::kPreviousRadioState, saved);
  // Only a saved "off by software" keeps the radio off; anything else, unreadable included,
  // means on.
  const DWORD saved_software =
      (status == ERROR_SUCCESS && saved == kSoftwareBit) ? kSoftwareBit : 0;
  // The software bit of current is set at this point, so the test holds just when saved_software
  // is 0. With current 3 and saved 2, the value written is 0 | 2 = 2: software on, hardware still
  // off.
  if (saved_software != (current & kSoftwareBit)) {
    _SetRadioState(static_cast<DEVICE_RADIO_STATE>(saved_software | hardware));
  }
  return hresult_from_win32(status);
}

}  // namespace qel
