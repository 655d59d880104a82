#include "driver/driver_request.h"

#include <string>

#include "common/trace.h"
#include "common/unique_resource.h"
#include "driver/device_discovery.h"

namespace qel {

bool SendRadioStateToDriver(DWORD state) noexcept {
  QEL_TRACE_SCOPE(scope, "SendRadioStateToDriver");
  // The request path is this call's own copy, taken under the path's lock.
  std::wstring request_path;
  if (!copy_device_path(kDriverEndpoint, request_path)) return false;

  unique_file device = OpenDriverEndpoint(request_path);
  if (!device) return false;
  // "retruned" is the system's own spelling of this line: tools that read the trace match it
  // as written, so it stays.
  trace("CreateFile retruned valid handle");

  const bool sent = SendIoctl(device.get(), state);
  if (!sent) trace("SendIoctl FAILED");
  return sent;
}

bool SendIoctl(HANDLE device, DWORD state) noexcept {
  QEL_TRACE_SCOPE(scope, "SendIoctl");
  OVERLAPPED overlapped{};
  unique_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Without its own event the request could not be waited for, and the driver would later
  // write into an OVERLAPPED that is gone: do not issue it.
  if (!event) return false;
  overlapped.hEvent = event.get();

  DWORD input = state;  // little-endian on every Windows target
  DWORD returned = 0;
  if (DeviceIoControl(device, kIoctlSetRadioState, &input, sizeof(input), nullptr, 0, &returned,
                      &overlapped)) {
    return true;  // completed at once with success
  }
  // A request that fails without pending never signals its event: do not wait for it.
  if (GetLastError() != ERROR_IO_PENDING) return false;

  if (WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) {
    // The request must be over before its OVERLAPPED goes out of scope.
    CancelIo(device);
    GetOverlappedResult(device, &overlapped, &returned, TRUE);
    return false;
  }
  return GetOverlappedResult(device, &overlapped, &returned, FALSE) != FALSE;
}

}  // namespace qel
