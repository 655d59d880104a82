// The system's locks: a re-entrant critical section (spin count 0) whose initialisation can
// fail, a slim reader/writer lock, and their scope guards. Each is a capability for the
// compiler's thread-safety analysis.
#pragma once
#include <windows.h>

#include "common/thread_annotations.h"

namespace qel {

class QEL_CAPABILITY("mutex") critical_section {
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
  void enter() noexcept QEL_ACQUIRE() { EnterCriticalSection(&m_cs); }
  void leave() noexcept QEL_RELEASE() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION m_cs{};
  bool m_initialized = false;
};

// Holds a critical section for the guard's scope.
class QEL_SCOPED_CAPABILITY [[nodiscard]] cs_guard {
 public:
  explicit cs_guard(critical_section& cs) noexcept QEL_ACQUIRE(cs) : m_cs(&cs) { m_cs->enter(); }
  cs_guard(const cs_guard&) = delete;
  cs_guard& operator=(const cs_guard&) = delete;
  ~cs_guard() QEL_RELEASE() {
    if (m_cs) m_cs->leave();
  }
  // Leaves early; the destructor then does nothing.
  void unlock() noexcept QEL_RELEASE() {
    m_cs->leave();
    m_cs = nullptr;
  }

 private:
  critical_section* m_cs;
};

// A slim reader/writer lock: never re-entrant, never held while calling out to a client except
// where its owner says so.
class QEL_CAPABILITY("mutex") srw_lock {
 public:
  srw_lock() noexcept = default;
  srw_lock(const srw_lock&) = delete;
  srw_lock& operator=(const srw_lock&) = delete;
  ~srw_lock() = default;  // an SRW lock holds no resources

  void lock() noexcept QEL_ACQUIRE() { AcquireSRWLockExclusive(&m_lock); }
  void unlock() noexcept QEL_RELEASE() { ReleaseSRWLockExclusive(&m_lock); }
  void lock_shared() noexcept QEL_ACQUIRE_SHARED() { AcquireSRWLockShared(&m_lock); }
  void unlock_shared() noexcept QEL_RELEASE_SHARED() { ReleaseSRWLockShared(&m_lock); }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};

// Holds an SRW lock exclusively for the guard's scope.
class QEL_SCOPED_CAPABILITY [[nodiscard]] exclusive_guard {
 public:
  explicit exclusive_guard(srw_lock& lock) noexcept QEL_ACQUIRE(lock) : m_lock(lock) {
    m_lock.lock();
  }
  exclusive_guard(const exclusive_guard&) = delete;
  exclusive_guard& operator=(const exclusive_guard&) = delete;
  ~exclusive_guard() QEL_RELEASE() { m_lock.unlock(); }

 private:
  srw_lock& m_lock;
};

// Holds an SRW lock shared for the guard's scope.
class QEL_SCOPED_CAPABILITY [[nodiscard]] shared_guard {
 public:
  explicit shared_guard(srw_lock& lock) noexcept QEL_ACQUIRE_SHARED(lock) : m_lock(lock) {
    m_lock.lock_shared();
  }
  shared_guard(const shared_guard&) = delete;
  shared_guard& operator=(const shared_guard&) = delete;
  ~shared_guard() QEL_RELEASE() { m_lock.unlock_shared(); }

 private:
  srw_lock& m_lock;
};

}  // namespace qel
