// Collects the trace lines that any thread of the process writes with OutputDebugStringA
// (also from DLLs): a vectored exception handler takes DBG_PRINTEXCEPTION_C, records the text
// and lets the writer continue.
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qeltest {

struct trace_line {
  DWORD thread = 0;   // the writer's thread id
  std::string text;   // exactly as written, trailing "\n" included
  bool wide = false;  // written with OutputDebugStringW (converted to UTF-8)
};

// Records trace lines from construction to destruction. One capture at a time per process
// (a second throws std::logic_error). Thread-safe.
class trace_capture {
 public:
  trace_capture();
  ~trace_capture();
  trace_capture(const trace_capture&) = delete;
  trace_capture& operator=(const trace_capture&) = delete;
  // Whether a capture exists in the process now.
  static bool active() noexcept;

  // Everything so far, in the order written.
  std::vector<trace_line> lines() const;
  std::vector<std::string> texts() const;
  std::vector<std::string> texts_of_thread(DWORD thread) const;
  // The lines whose text is one of set, in the order written (other lines are dropped).
  std::vector<std::string> matching(const std::vector<std::string>& set) const;
  std::vector<std::string> matching(std::initializer_list<std::string_view> set) const;
  // How often exactly text was written.
  size_t count(std::string_view text) const;
  size_t size() const;
  void clear();

  // Waits until done(lines) holds, up to timeout; false on timeout. done runs under the
  // capture's lock: it must not write trace lines.
  bool wait_for(const std::function<bool(const std::vector<trace_line>&)>& done,
                std::chrono::milliseconds timeout) const;
  // Waits until text has been written at least times times.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout,
                     size_t times = 1) const;

 private:
  void* m_handler = nullptr;
};

}  // namespace qeltest
