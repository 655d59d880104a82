// The driver radio-state request: one buffered control request per state change, sent to the
// driver's endpoint below the device path.
#pragma once
#include <windows.h>

#include "qel_product.h"

namespace qel {

// The product's QEL_DRIVER_ENDPOINT and QEL_DRIVER_CONTROL_CODE: what the NFC driver serves.
inline constexpr wchar_t kDriverEndpoint[] = QEL_DRIVER_ENDPOINT_TEXT_W;
inline constexpr DWORD kIoctlSetRadioState = QEL_DRIVER_CONTROL_CODE;

// Opens the endpoint, sends state, waits for completion without a limit and closes everything.
// True only when the driver completed the request successfully.
bool SendRadioStateToDriver(DWORD state) noexcept;

// Sends state on an open overlapped handle and waits for the driver's answer.
bool SendIoctl(HANDLE device, DWORD state) noexcept;

}  // namespace qel
