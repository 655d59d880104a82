// The road to the NFC driver as the DLL takes it: the DLL's own discovery of the first present
// interface of the proximity class, its endpoint opened with the DLL's arguments, and buffered
// requests of the DLL's control code with overlapped I/O. Unlike the DLL, every wait here has a
// limit: a request the driver never completes is abandoned, never waited for.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/unique_resource.h"

namespace nfcradio::driver {

// The interface the DLL would use, found by the DLL's own discovery.
struct interface_found {
  std::wstring path;            // empty when none was found
  DWORD error = ERROR_SUCCESS;  // why not, as the discovery left it (259: none is present)
};
interface_found find_interface();

// The driver's endpoint below an interface path, as the DLL names it.
std::wstring endpoint_of(const std::wstring& interface_path);

// The proximity class the DLL looks for, as "{XXXXXXXX-...}".
std::string interface_class_text();

// Opens the endpoint as the DLL opens it for a request; error receives the Win32 error.
qel::unique_file open_endpoint(const std::wstring& endpoint, DWORD& error);

// A request's input: the 4-byte state, or any bytes (none: a null buffer).
std::vector<BYTE> state_input(DWORD state);

// One request sent with the DLL's control code. Its input, OVERLAPPED and event live here until
// the request completes; one that never completes must be abandon()ed, never destroyed.
class request {
 public:
  // Sends input on device (opened by open_endpoint; it stays the caller's).
  static std::unique_ptr<request> send(HANDLE device, std::vector<BYTE> input);
  ~request();
  request(const request&) = delete;
  request& operator=(const request&) = delete;

  // Waits until the request completes or limit_ms have passed since it was sent; true when it
  // completed.
  bool wait_until(DWORD limit_ms);
  // Waits at most ms from now.
  bool wait_for(DWORD ms);
  bool completed() const;
  // Asks the driver to cancel it (CancelIoEx on this request alone).
  void cancel() const;

  // Once completed: the Win32 error (0 for success) and the driver's own status.
  DWORD error() const { return m_error; }
  LONG status() const { return m_status; }
  bool succeeded() const { return completed() && m_error == ERROR_SUCCESS; }
  // Milliseconds from the send to the completion the waits saw (so far, while pending).
  double ms() const;
  // True when DeviceIoControl answered at once, without pending.
  bool immediate() const { return m_immediate; }

  // Leaves the request, its memory and its event to the driver for the rest of the process
  // (the driver may still complete it into them); the pointer stays valid as long.
  static request* abandon(std::unique_ptr<request> r);

 private:
  request() = default;
  void finish();

  HANDLE m_device = INVALID_HANDLE_VALUE;
  std::vector<BYTE> m_input;
  OVERLAPPED m_overlapped{};
  qel::unique_handle m_event;
  LARGE_INTEGER m_sent{};
  double m_ms = -1;  // set at completion
  bool m_immediate = false;
  DWORD m_error = ERROR_IO_PENDING;
  LONG m_status = 0x103;  // STATUS_PENDING until the driver has given one
};

// "ERROR_IO_DEVICE 1117 (the request could not be performed because of an I/O device error)".
std::string win32_text(DWORD error);
// win32_text and the driver's status: "... ; the driver's status 0xC0000185".
std::string completion_text(const request& r);

}  // namespace nfcradio::driver
