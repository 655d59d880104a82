// Thread-pool callbacks of this module. Each keeps the module loaded until it has returned: the
// last module lock may go inside the callback, and a host that unloads the DLL as soon as
// DllCanUnloadNow allows must not unload the code the callback is still running.
#pragma once
#include <windows.h>

namespace qel {

// Declared first in a pool callback, while the callback's object still holds a module lock:
// takes one loader reference on this module and, at the end of the callback, hands it to the
// pool, which drops it once the callback has returned.
class [[nodiscard]] callback_module_pin {
 public:
  explicit callback_module_pin(PTP_CALLBACK_INSTANCE instance) noexcept;
  callback_module_pin(const callback_module_pin&) = delete;
  callback_module_pin& operator=(const callback_module_pin&) = delete;
  ~callback_module_pin();

 private:
  PTP_CALLBACK_INSTANCE m_instance;
  HMODULE m_module = nullptr;
};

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
  // Queues the teardown once. The object, this member included, is gone when it has run.
  void submit() noexcept;

 private:
  static void CALLBACK s_ThreadTeardown(PTP_CALLBACK_INSTANCE instance, void* self,
                                        PTP_WORK work) noexcept;

  PTP_WORK m_work = nullptr;
  teardown_fn m_teardown = nullptr;
  void* m_object = nullptr;
  bool m_submitted = false;
};

// Closes the teardowns' pool; called once, when the module is freed (not at process exit, where
// the pool's threads were stopped wherever they were).
void close_teardown_pool() noexcept;

// Waits for one of the system's threads to end, without a time limit. A failed wait is tried
// again: the caller frees what the thread still uses once this returns.
void wait_for_thread_end(HANDLE thread) noexcept;

}  // namespace qel
