// Thread-pool work of this module that is not a timed call: an object's teardown handed to a
// pool of the module's own, and the wait for one of the module's threads to end. Queued work
// holds the module until it has returned (common/module_hold.h).
#pragma once
#include <windows.h>

#include "common/module_hold.h"

namespace qel {

// An object's teardown run on a pool thread, for a last reference dropped while one of the
// object's own threads is busy and may be waiting for the releasing thread. The work item is
// made with the object, so handing the teardown off later cannot fail. It runs on a pool of
// this module's own that keeps one thread ready, so driver requests that park the default
// pool's threads cannot hold a teardown back.
class deferred_teardown {
 public:
  using teardown_fn = void (*)(void* object) noexcept;

  deferred_teardown() noexcept = default;
  deferred_teardown(const deferred_teardown&) = delete;
  deferred_teardown& operator=(const deferred_teardown&) = delete;
  // Closes the work item unless it was submitted (the submitted callback closes it).
  ~deferred_teardown();

  // Makes the work item that will run teardown(object); false, with the last error set, when
  // the pool refuses.
  [[nodiscard]] bool prepare(teardown_fn teardown, void* object) noexcept;
  // Queues the teardown once, holding the module for it. The object, this member included, is
  // gone when it has run.
  void submit() noexcept;

 private:
  static void CALLBACK s_ThreadTeardown(PTP_CALLBACK_INSTANCE instance, void* self,
                                        PTP_WORK work) noexcept;

  PTP_WORK m_work = nullptr;
  teardown_fn m_teardown = nullptr;
  void* m_object = nullptr;
  bool m_submitted = false;
  module_hold m_hold;  // taken at the submission, handed to the pool by the callback
};

// Closes the teardowns' pool; called once, when the module is freed (not at process exit, where
// the pool's threads were stopped wherever they were).
void close_teardown_pool() noexcept;

// Waits for one of the system's threads to end, without a time limit. A failed wait is tried
// again: the caller frees what the thread still uses once this returns.
void wait_for_thread_end(HANDLE thread) noexcept;

}  // namespace qel
