// What the calling thread is in the middle of, as far as a teardown that waits for the system's
// own threads cares. A teardown must not wait for a thread that waits for it: not on the
// object's own watcher thread, not inside a call that the object's teardown waits to drain, and
// not while this thread holds one of the system's locks, which a watcher may be waiting for.
// Such a teardown is handed to the thread pool instead (common/pool_work.h).
#pragma once
#include <windows.h>

namespace qel {

// Marks, for its scope, that this thread serves `object`: it is one of the object's watcher
// threads, or it is inside a call that the object's teardown waits for. Scopes nest.
class [[nodiscard]] serving_scope {
 public:
  explicit serving_scope(const void* object) noexcept;
  serving_scope(const serving_scope&) = delete;
  serving_scope& operator=(const serving_scope&) = delete;
  ~serving_scope();

 private:
  friend bool must_hand_off_teardown(const void* object) noexcept;
  const void* m_object;
  serving_scope* m_outer;
};

// Counts the system's critical sections this thread holds (kept by critical_section itself).
void note_lock_entered() noexcept;
void note_lock_left() noexcept;

// True when a teardown of `object` that waits for the object's threads may not run on this
// thread: the thread serves the object, or holds one of the system's locks.
bool must_hand_off_teardown(const void* object) noexcept;

// Waits for one of the system's threads to end, without a time limit. A failed wait is tried
// again: the caller frees what the thread still uses once this returns.
void wait_for_thread_end(HANDLE thread) noexcept;

// False when the thread-local slots could not be had at load; the module then refuses to load.
bool thread_context_ready() noexcept;

}  // namespace qel
