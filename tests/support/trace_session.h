// A stand-in for the platform's event tracing, for one DLL: Wine has no trace sessions, so the
// DLL's imports of EventRegister, EventProviderEnabled, EventWriteString and EventUnregister
// are patched the moment the loader has bound them, before the DLL's own code runs, and the
// calls are recorded and answered here. The session can be "listening" (a session has the
// provider enabled, up to a level) or not.
#pragma once
#include <windows.h>
#include <evntprov.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include "qel_product.h"

namespace qeltest {

struct provider_registration {
  GUID provider{};
  bool with_callback = false;  // an enable callback was given
  ULONG answer = 0;            // what the stand-in answered
  REGHANDLE handle = 0;        // what it handed out (0 when it failed the call)
  DWORD thread = 0;
};

struct provider_event {
  REGHANDLE handle = 0;
  UCHAR level = 0;
  ULONGLONG keyword = 0;
  std::wstring text;
  DWORD thread = 0;
  bool registered = false;  // the handle was registered and not yet unregistered
};

// Records from construction on, until destruction. One session at a time per process (a second
// throws std::logic_error); it must exist before the DLL loads (else std::logic_error). Every
// load of the DLL while it exists is patched. Thread-safe.
class trace_session {
 public:
  explicit trace_session(const wchar_t* dll_name = QEL_DLL_FILE_TEXT_W);
  ~trace_session();
  trace_session(const trace_session&) = delete;
  trace_session& operator=(const trace_session&) = delete;
  // Whether a session exists in the process now.
  static bool active() noexcept;

  // From now on EventProviderEnabled answers TRUE for a registered handle and a level up to
  // level (0: every level), as a session that enables the provider at that level would.
  void listen(UCHAR level = 5);
  // From now on it answers FALSE: nobody listens.
  void stop_listening();
  // The next EventRegister calls fail with error (0: they succeed again).
  void fail_register(ULONG error);

  // How many loads of the DLL were patched, and the four functions that a patched load lacked.
  unsigned patched_loads() const;
  std::vector<std::string> missing_imports() const;

  std::vector<provider_registration> registrations() const;
  std::vector<REGHANDLE> unregistrations() const;
  std::vector<provider_event> events() const;
  // The texts of the events in order, as a whole or of one thread.
  std::vector<std::wstring> texts() const;
  std::vector<std::wstring> texts_of_thread(DWORD thread) const;
  unsigned enabled_queries() const;
  void clear_events();

  // Waits until text has been written at least times times; false on timeout.
  bool wait_for_text(std::wstring_view text, std::chrono::milliseconds timeout,
                     size_t times = 1) const;

 private:
  void* m_cookie = nullptr;
};

// An 8-bit trace text in its UTF-16 form (the ANSI code page, as the DLL converts it).
std::wstring widen(std::string_view text);

}  // namespace qeltest
