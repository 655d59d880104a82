#include "driver/device_discovery.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdlib>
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
  wchar_t* text = nullptr;
  size_t units = 0;  // terminator included
  long holds = 0;
};

srw_lock g_path_lock;
held_path g_path QEL_GUARDED_BY(g_path_lock);

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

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

  std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_W, free_deleter> detail(
      static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::malloc(required)));
  if (!detail) return false;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail.get(), required, &required,
                                        nullptr)) {
    return false;
  }

  // The path text and its terminator; nothing after the terminator is copied.
  const size_t max_units = (required - kFixedPart) / sizeof(wchar_t);
  const size_t length = wcsnlen(detail->DevicePath, max_units);
  if (length == 0 || length == max_units) return false;
  auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (!copy) return false;
  std::memcpy(copy, detail->DevicePath, length * sizeof(wchar_t));
  copy[length] = L'\0';

  wchar_t* old = nullptr;
  {
    const exclusive_guard guard(g_path_lock);
    old = g_path.text;
    g_path.text = copy;
    g_path.units = length + 1;
    ++g_path.holds;
  }
  std::free(old);
  return true;
}

void ReleaseDevicePath() noexcept {
  wchar_t* freed = nullptr;
  {
    const exclusive_guard guard(g_path_lock);
    if (g_path.holds > 0 && --g_path.holds == 0) {
      freed = g_path.text;
      g_path.text = nullptr;
      g_path.units = 0;
    }
  }
  std::free(freed);
}

bool copy_device_path(const wchar_t* suffix, std::wstring& out) noexcept {
  const shared_guard guard(g_path_lock);
  if (g_path.text == nullptr) return false;
  try {
    out.assign(g_path.text, g_path.units - 1);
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
