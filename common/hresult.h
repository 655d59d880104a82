// HRESULT helpers: the platform rule for Windows error codes and early-return macros.
#pragma once
#include <windows.h>
#include <olectl.h>

namespace qel {

// A failure of the Win32 facility, and the bits of the error code it keeps.
inline constexpr DWORD kWin32Failure = 0x80070000u;
inline constexpr DWORD kWin32CodeBits = 0x0000FFFFu;

// A Windows error code e above 0 becomes 0x80070000 | (e & 0xFFFF); 0 stays S_OK.
constexpr HRESULT hresult_from_win32(DWORD error) noexcept {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & kWin32CodeBits) | kWin32Failure);
}

// The calling thread's last error as an HRESULT.
inline HRESULT hresult_from_last_error() noexcept { return hresult_from_win32(GetLastError()); }

}  // namespace qel

#define QEL_RETURN_IF_FAILED(expr)       \
  do {                                   \
    const HRESULT qel_hr_ = (expr);      \
    if (FAILED(qel_hr_)) return qel_hr_; \
  } while (0)

#define QEL_RETURN_IF_NULL_ALLOC(ptr) \
  do {                                \
    if (!(ptr)) return E_OUTOFMEMORY; \
  } while (0)
