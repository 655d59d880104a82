// A mutex that holds no handle: the thread library's std::mutex creates an event the first time
// it is contended, which a leak check that runs while the mutex lives would count.
#pragma once
#include <windows.h>

namespace qeltest {

class srw_mutex {
 public:
  srw_mutex() noexcept = default;
  srw_mutex(const srw_mutex&) = delete;
  srw_mutex& operator=(const srw_mutex&) = delete;
  void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};

}  // namespace qeltest
