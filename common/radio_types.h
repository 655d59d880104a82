// Radio state values shared by every subsystem, and the bits the system reads in them.
#pragma once
#include <windows.h>

enum DEVICE_RADIO_STATE : DWORD {
  DRS_RADIO_ON = 0,
  DRS_SW_RADIO_OFF = 1,
  DRS_HW_RADIO_OFF = 2,
  DRS_SW_HW_RADIO_OFF = 3,
  DRS_HW_RADIO_ON_UNCONTROLLED = 4,
  DRS_RADIO_INVALID = 5,
  DRS_HW_RADIO_OFF_UNCONTROLLED = 6,
};

enum SYSTEM_RADIO_STATE : DWORD {
  SRS_RADIO_ENABLED = 0,
  SRS_RADIO_DISABLED = 1,
};

namespace qel {

inline constexpr DWORD kSoftwareBit = 1;      // switched off by software
inline constexpr DWORD kHardwareBit = 2;      // switched off by hardware
inline constexpr DWORD kUncontrolledBit = 4;  // not controllable by software

// A stored "RadioState" as the system reports it: 5 and everything above 6 read as 4.
constexpr DEVICE_RADIO_STATE map_stored_state(DWORD stored) noexcept {
  if (stored == DRS_RADIO_INVALID || stored > DRS_HW_RADIO_OFF_UNCONTROLLED) {
    return DRS_HW_RADIO_ON_UNCONTROLLED;
  }
  return static_cast<DEVICE_RADIO_STATE>(stored);
}

}  // namespace qel
