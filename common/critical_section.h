// A re-entrant critical section (spin count 0) whose initialisation can fail, and its scope guard.
#pragma once
#include <windows.h>

#include "common/thread_context.h"

namespace qel {

class critical_section {
 public:
  critical_section() noexcept = default;
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  ~critical_section() {
    if (m_initialized) DeleteCriticalSection(&m_cs);
  }

  // Initialises with spin count 0; false (with the last error set) when the platform refuses.
  [[nodiscard]] bool initialize() noexcept {
    m_initialized = InitializeCriticalSectionAndSpinCount(&m_cs, 0) != FALSE;
    return m_initialized;
  }
  bool initialized() const noexcept { return m_initialized; }
  // Each hold is counted for the thread: a teardown that waits for the system's threads is
  // handed off while the thread holds one (common/thread_context.h).
  void enter() noexcept {
    EnterCriticalSection(&m_cs);
    note_lock_entered();
  }
  void leave() noexcept {
    note_lock_left();
    LeaveCriticalSection(&m_cs);
  }

 private:
  CRITICAL_SECTION m_cs{};
  bool m_initialized = false;
};

// Holds a critical section for the guard's scope.
class [[nodiscard]] cs_guard {
 public:
  explicit cs_guard(critical_section& cs) noexcept : m_cs(&cs) { m_cs->enter(); }
  cs_guard(const cs_guard&) = delete;
  cs_guard& operator=(const cs_guard&) = delete;
  ~cs_guard() { unlock(); }
  // Leaves early; the destructor then does nothing.
  void unlock() noexcept {
    if (m_cs) {
      m_cs->leave();
      m_cs = nullptr;
    }
  }

 private:
  critical_section* m_cs;
};

}  // namespace qel
