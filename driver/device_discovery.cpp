#include "driver/device_discovery.h"

#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "common/critical_section.h"
#include "common/interfaces.h"
#include "common/thread_annotations.h"
#include "common/unique_resource.h"

namespace qel {
namespace {

// The held path: its text with one terminating 0 unit, and the number of holds on it.
struct held_path {
  std::unique_ptr<wchar_t[]> text;
  size_t units = 0;  // terminator included
  long holds = 0;
};

srw_lock g_path_lock;
held_path g_path QEL_GUARDED_BY(g_path_lock);

}  // namespace

bool FindProximityDevice() noexcept {
  unique_devinfo set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_QEL_PROXIMITY, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!set) return false;

  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  // Only the first interface is ever used.
  if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_QEL_PROXIMITY, 0,
                                   &data)) {
    return false;
  }

  DWORD required = 0;
  if (SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &required, nullptr) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  constexpr DWORD kFixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  if (required <= kFixedPart) return false;

  // A buffer of the size the platform asks for; new[] aligns it for the record.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[required]);
  if (!buffer) return false;
  auto* const detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, required, &required, nullptr)) {
    return false;
  }

  // The path text and its terminator; nothing after the terminator is copied.
  const size_t max_units = (required - kFixedPart) / sizeof(wchar_t);
  const size_t length = wcsnlen(detail->DevicePath, max_units);
  if (length == 0 || length == max_units) return false;
  std::unique_ptr<wchar_t[]> copy(new (std::nothrow) wchar_t[length + 1]);
  if (!copy) return false;
  std::memcpy(copy.get(), detail->DevicePath, length * sizeof(wchar_t));
  copy[length] = L'\0';

  {
    const exclusive_guard guard(g_path_lock);
    g_path.text.swap(copy);
    g_path.units = length + 1;
    ++g_path.holds;
  }
  // `copy` now holds the path held before, freed outside the lock.
  return true;
}

void ReleaseDevicePath() noexcept {
  std::unique_ptr<wchar_t[]> freed;  // freed outside the lock
  {
    const exclusive_guard guard(g_path_lock);
    if (g_path.holds > 0 && --g_path.holds == 0) {
      freed = std::move(g_path.text);
      g_path.units = 0;
    }
  }
}

bool copy_device_path(const wchar_t* suffix, std::wstring& out) noexcept {
  const shared_guard guard(g_path_lock);
  if (g_path.text == nullptr) return false;
  try {
    out.assign(g_path.text.get(), g_path.units - 1);
    out += suffix;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

long device_path_holds() noexcept {
  const shared_guard guard(g_path_lock);
  return g_path.holds;
}

size_t device_path_units() noexcept {
  const shared_guard guard(g_path_lock);
  return g_path.units;
}

}  // namespace qel
