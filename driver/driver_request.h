// The driver radio-state request: one buffered control request per state change, sent to the
// driver's endpoint below the device path.
#pragma once
#include <windows.h>

namespace qel {

inline constexpr wchar_t kDriverEndpoint[] = L"\\Subs\\Windows.Simple";
inline constexpr DWORD kIoctlSetRadioState = 0x00510404;  // type 0x51, function 0x101, buffered

// Opens the endpoint, sends state, waits for completion without a limit and closes everything.
// True only when the driver completed the request successfully.
bool SendRadioStateToDriver(DWORD state) noexcept;

// Sends state on an open overlapped handle and waits for the driver's answer.
bool SendIoctl(HANDLE device, DWORD state) noexcept;

}  // namespace qel
