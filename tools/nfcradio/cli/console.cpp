/*
 * Writes whole lines to standard output or standard error and colours pieces of text for them. A
 * line goes out under one process-wide lock, converted to UTF-16 for a console and as unchanged
 * bytes for anything else. Colouring only builds a string and takes no lock; whether a stream
 * shows colours is worked out once and kept until the process ends.
 */
#include "tools/nfcradio/cli/console.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "tools/nfcradio/cli/format.h"

namespace nfcradio::console {
namespace {

// Re-entrant, so a trace line raised on a thread that is already writing cannot deadlock.
class output_lock {
 public:
  output_lock() noexcept { InitializeCriticalSection(&m_section); }
  void lock() noexcept { EnterCriticalSection(&m_section); }
  void unlock() noexcept { LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};

// Built on first use. The class has no destructor, so the section stays usable for lines written
// while the process shuts down.
output_lock& the_lock() {
  static output_lock lock;
  return lock;
}

void write_all(HANDLE handle, const std::string& bytes) {
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console would read bytes in its own code page (437 under Wine): give it UTF-16.
    const std::wstring wide = to_wide(bytes);
    size_t done = 0;
    // One call may take only part of the text: 20000 units go out as 8192, 8192 and 3616. A failed
    // or empty write drops the rest, since retrying could loop forever.
    while (done < wide.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        return;
      }
      done += written;
    }
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 65536));
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

// NO_COLOR and CLICOLOR_FORCE, as most command-line tools read them.
bool environment_set(const wchar_t* name) {
  wchar_t value[8];
  // A value too long for the buffer returns the size it needs, which still counts as set; "0"
  // alone does not, but "00" does.
  const DWORD units = GetEnvironmentVariableW(name, value, 8);
  return units > 0 && !(units == 1 && value[0] == L'0');
}
bool environment_present(const wchar_t* name) {
  wchar_t value[2];
  return GetEnvironmentVariableW(name, value, 2) > 0;
}

// Decided once per stream: a console shows colours once its escape sequences are on.
bool shows_colour(stream to) {
  static const auto decide = [](DWORD which) {
    // Tested first, so it wins over both a capable console and CLICOLOR_FORCE. Even NO_COLOR=0
    // counts.
    if (environment_present(L"NO_COLOR")) return false;
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
      if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
          SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return true;
      }
    }
    return environment_set(L"CLICOLOR_FORCE");
  };
  // The first call settles both streams; later changes to the environment or the handles go
  // unnoticed.
  static const bool out = decide(STD_OUTPUT_HANDLE);
  static const bool err = decide(STD_ERROR_HANDLE);
  return to == stream::out ? out : err;
}

}  // namespace

std::string painted(stream to, std::string_view text, tone t) {
  if (t == tone::neutral || !shows_colour(to)) return std::string(text);
  const char* colour = t == tone::good ? "\x1b[32m" : t == tone::warning ? "\x1b[33m" : "\x1b[31m";
  return colour + std::string(text) + "\x1b[0m";
}

void line(stream to, std::string_view utf8) {
  std::string text(utf8);
  text += '\n';
  HANDLE handle = GetStdHandle(to == stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  output_lock& lock = the_lock();
  lock.lock();
  write_all(handle, text);
  lock.unlock();
}

}  // namespace nfcradio::console
