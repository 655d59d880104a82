#include "tools/nfcradio/driver/channel.h"

#include <cstdio>

#include "common/interfaces.h"
#include "driver/device_discovery.h"
#include "driver/driver_request.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::driver {
namespace {

constexpr LONG kStatusPending = 0x103;
using conform::elapsed_ms;

// The status behind the calling thread's last error: a request that fails at once leaves no
// status in its OVERLAPPED, but the system keeps the one it turned into the error.
LONG last_status() {
  using get_t = LONG(WINAPI*)();
  static const auto get = reinterpret_cast<get_t>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
  return get ? get() : kStatusPending;
}

}  // namespace

interface_found find_interface() {
  interface_found found;
  // The DLL's discovery holds the path for the process; take a copy and give the hold back.
  if (!qel::FindProximityDevice()) {
    found.error = GetLastError();
    return found;
  }
  if (!qel::copy_device_path(L"", found.path)) found.error = ERROR_OUTOFMEMORY;
  qel::ReleaseDevicePath();
  return found;
}

std::wstring endpoint_of(const std::wstring& interface_path) {
  return interface_path + qel::kDriverEndpoint;
}

std::string interface_class_text() {
  wchar_t text[40] = {};
  StringFromGUID2(GUID_DEVINTERFACE_QEL_PROXIMITY, text, 40);
  return to_utf8(text);
}

qel::unique_file open_endpoint(const std::wstring& endpoint, DWORD& error) {
  qel::unique_file file = qel::OpenDriverEndpoint(endpoint);
  error = file ? ERROR_SUCCESS : GetLastError();
  return file;
}

std::vector<BYTE> state_input(DWORD state) {
  // Little-endian, as the DLL's DWORD is on every Windows target.
  return {static_cast<BYTE>(state), static_cast<BYTE>(state >> 8), static_cast<BYTE>(state >> 16),
          static_cast<BYTE>(state >> 24)};
}

std::unique_ptr<request> request::send(HANDLE device, std::vector<BYTE> input) {
  std::unique_ptr<request> r(new request);
  r->m_device = device;
  r->m_input = std::move(input);
  // Manual-reset, so that every later wait sees a completion the first one saw.
  r->m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  QueryPerformanceCounter(&r->m_sent);
  if (!r->m_event) {
    // Without its event the request could not be waited for: it is not sent.
    r->m_error = GetLastError();
    r->m_status = 0;
    r->m_ms = 0;
    r->m_immediate = true;
    return r;
  }
  r->m_overlapped.hEvent = r->m_event.get();
  DWORD returned = 0;
  void* const buffer = r->m_input.empty() ? nullptr : r->m_input.data();
  if (DeviceIoControl(device, qel::kIoctlSetRadioState, buffer,
                      static_cast<DWORD>(r->m_input.size()), nullptr, 0, &returned,
                      &r->m_overlapped)) {
    r->m_immediate = true;
    r->finish();
  } else if (GetLastError() != ERROR_IO_PENDING) {
    // Failed at once: the event is never signalled, and the OVERLAPPED may not say so.
    r->m_immediate = true;
    r->m_error = GetLastError();
    r->m_status = last_status();
    r->m_ms = elapsed_ms(r->m_sent);
  }
  return r;
}

request::~request() = default;

void request::finish() {
  m_ms = elapsed_ms(m_sent);
  DWORD returned = 0;
  // Without waiting, the result comes from the OVERLAPPED alone, even once the handle is closed.
  m_error = GetOverlappedResult(m_device, &m_overlapped, &returned, FALSE) ? ERROR_SUCCESS
                                                                           : GetLastError();
  m_status = static_cast<LONG>(m_overlapped.Internal);
}

bool request::completed() const { return m_ms >= 0; }

bool request::wait_for(DWORD ms) {
  if (completed()) return true;
  if (WaitForSingleObject(m_event.get(), ms) != WAIT_OBJECT_0) return false;
  finish();
  return true;
}

bool request::wait_until(DWORD limit_ms) {
  if (completed()) return true;
  const double spent = elapsed_ms(m_sent);
  return wait_for(spent >= limit_ms ? 0 : static_cast<DWORD>(limit_ms - spent));
}

void request::cancel() const {
  if (!completed()) CancelIoEx(m_device, const_cast<OVERLAPPED*>(&m_overlapped));
}

double request::ms() const { return completed() ? m_ms : elapsed_ms(m_sent); }

request* request::abandon(std::unique_ptr<request> r) {
  // Never freed: the list and what it holds live as long as the process.
  static auto* const kept = new std::vector<request*>;
  kept->push_back(r.release());
  return kept->back();
}

std::string win32_text(DWORD error) {
  static const struct {
    DWORD code;
    const char* name;
  } kNames[] = {
      {ERROR_SUCCESS, "ERROR_SUCCESS"},
      {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
      {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
      {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
      {ERROR_NOT_READY, "ERROR_NOT_READY"},
      {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND"},
      {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
      {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
      {ERROR_BAD_LENGTH, "ERROR_BAD_LENGTH"},
      {ERROR_BUSY, "ERROR_BUSY"},
      {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"},
      {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
      {ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE"},
      {ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {ERROR_IO_DEVICE, "ERROR_IO_DEVICE"},
      {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
      {ERROR_NOT_FOUND, "ERROR_NOT_FOUND"},
      {ERROR_TIMEOUT, "ERROR_TIMEOUT"},
  };
  std::string name = "error";
  for (const auto& n : kNames) {
    if (n.code == error) name = n.name;
  }
  return name + " " + std::to_string(error) + " (" +
         explain(HRESULT_FROM_WIN32(error), hr_context::general).words + ")";
}

std::string completion_text(const request& r) {
  // A request that failed at once may leave no status in its OVERLAPPED.
  if (r.status() == kStatusPending) return win32_text(r.error());
  char status[16];
  std::snprintf(status, sizeof status, "0x%08lX", static_cast<unsigned long>(r.status()));
  return win32_text(r.error()) + ", the driver's status " + status;
}

}  // namespace nfcradio::driver
