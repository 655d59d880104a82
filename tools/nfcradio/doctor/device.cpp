// doctor's check of the NFC device: the present interfaces of the proximity class, listed as
// the DLL's discovery lists them, and with --probe-driver one open and close of the driver's
// endpoint, the only request the doctor makes to the driver.
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cwchar>
#include <vector>

#include "common/interfaces.h"
#include "common/unique_resource.h"
#include "driver/driver_request.h"
#include "qel_product.h"
#include "tools/nfcradio/doctor/doctor.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::doctor {
namespace {

const std::string kClassText = QEL_DEVICE_INTERFACE_TEXT;
const std::string kInstallDriver =
    "install the NFC driver and check in Device Manager that its device is present and working";

std::string error_text(DWORD error) {
  const HRESULT hr = HRESULT_FROM_WIN32(error);
  return explain(hr, hr_context::general).words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
}

// Every present interface path of the proximity class, in SetupAPI's order: the DLL uses the
// first. A step that fails ends the list and gives its error.
std::vector<std::wstring> interface_paths(DWORD& error) {
  error = ERROR_SUCCESS;
  std::vector<std::wstring> paths;
  qel::unique_devinfo set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_QEL_PROXIMITY, nullptr, nullptr,
                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!set) {
    error = GetLastError();
    return paths;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_QEL_PROXIMITY, index,
                                     &data)) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) error = GetLastError();
      return paths;
    }
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &required, nullptr);
    constexpr DWORD kFixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (required <= kFixedPart) {
      error = GetLastError();
      return paths;
    }
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, required, &required, nullptr)) {
      error = GetLastError();
      return paths;
    }
    const size_t units = (required - kFixedPart) / sizeof(wchar_t);
    paths.emplace_back(detail->DevicePath, wcsnlen(detail->DevicePath, units));
  }
}

}  // namespace

std::vector<check> check_device(bool probe_driver) {
  check_builder device("device");
  DWORD error = ERROR_SUCCESS;
  const std::vector<std::wstring> paths = interface_paths(error);
  if (error != ERROR_SUCCESS) {
    device.fail(
        "the proximity device interfaces " + kClassText + " cannot be listed: " + error_text(error),
        "check the device installation services (SetupAPI)");
  } else if (paths.empty()) {
    device.warn("no device interface of the proximity class " + kClassText +
                    " is present: radio switches will be stored but not passed on (S_FALSE)",
                kInstallDriver);
  } else {
    std::string fact =
        std::to_string(paths.size()) +
        (paths.size() == 1 ? " proximity device interface" : " proximity device interfaces") +
        " present; the DLL uses the first, " + to_utf8(paths[0]);
    if (paths.size() > 1) {
      fact += "; not used:";
      for (size_t i = 1; i < paths.size(); ++i) fact += " " + to_utf8(paths[i]);
    }
    device.ok(fact);
  }
  std::vector<check> checks{device.done()};
  if (!probe_driver) return checks;

  check_builder probe("driver");
  if (paths.empty()) {
    probe.warn("not probed: there is no device interface to open", kInstallDriver);
  } else {
    // Opened as the DLL opens it for a radio switch; nothing is sent.
    const std::wstring endpoint = paths[0] + qel::kDriverEndpoint;
    qel::unique_file handle = qel::OpenDriverEndpoint(endpoint);
    if (!handle) {
      probe.fail("the driver's endpoint " + to_utf8(endpoint) +
                     " does not open: " + error_text(GetLastError()),
                 "check that the NFC driver is started and serves " QEL_DRIVER_ENDPOINT_TEXT);
    } else {
      handle.reset();
      probe.ok("opened and closed the driver's endpoint " + to_utf8(endpoint));
    }
  }
  checks.push_back(probe.done());
  return checks;
}

}  // namespace nfcradio::doctor
