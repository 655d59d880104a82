// The driver radio-state request: one buffered control request per state change, sent to the
// driver's endpoint below the device path.
#pragma once
#include <windows.h>

#include <string>

#include "common/unique_resource.h"
#include "qel_product.h"

namespace qel {

// The product's QEL_DRIVER_ENDPOINT and QEL_DRIVER_CONTROL_CODE: what the NFC driver serves.
inline constexpr wchar_t kDriverEndpoint[] = QEL_DRIVER_ENDPOINT_TEXT_W;
inline constexpr DWORD kIoctlSetRadioState = QEL_DRIVER_CONTROL_CODE;

// Opens an endpoint path (a device path with kDriverEndpoint) for overlapped requests, as every
// switch opens it; null, with the last error set, when it does not open. Inline, so that the
// tools open it the same way without the DLL's trace.
inline unique_file OpenDriverEndpoint(const std::wstring& path) noexcept {
  return unique_file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
}

// Opens the endpoint, sends state, waits for completion without a limit and closes everything.
// True only when the driver completed the request successfully.
bool SendRadioStateToDriver(DWORD state) noexcept;

// Sends state on an open overlapped handle and waits for the driver's answer.
bool SendIoctl(HANDLE device, DWORD state) noexcept;

}  // namespace qel
