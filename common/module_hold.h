// The module's hold on itself for work it leaves running.
//
// The rule: work that runs this module's code on another thread after the call that started it
// has returned (a teardown handed to the pool, a timed call's work item, a watcher thread)
// holds the module with a loader reference from the moment it is queued or started until its
// very last instruction. A host may free the library as soon as its last release returns (a
// host that loaded it itself; the COM runtime, which unloads what an apartment loaded when the
// apartment is left), and the module lock count, which only answers DllCanUnloadNow, does
// nothing against that FreeLibrary. So the reference is taken on the thread that queues the
// work, which is inside a call of the host or inside work that holds the module already and so
// cannot meet the unload; a reference taken by the work itself could come too late. It is given
// back the platform's way, once nothing of the module runs any more: by the pool after the
// callback has returned (FreeLibraryWhenCallbackReturns), by FreeLibraryAndExitThread at a
// thread's end. Nothing else in the module takes or gives back such a reference.
#pragma once
#include <windows.h>

#include <utility>

#include "common/unique_resource.h"

namespace qel {

// One loader reference on this module, or none. Move-only; it travels with the work it holds
// the module for, from the queueing thread to the work's end.
class module_hold {
 public:
  module_hold() noexcept = default;
  module_hold(module_hold&& other) noexcept : m_module(std::exchange(other.m_module, nullptr)) {}
  module_hold& operator=(module_hold&& other) noexcept {
    if (this != &other) {
      give_back();
      m_module = std::exchange(other.m_module, nullptr);
    }
    return *this;
  }
  module_hold(const module_hold&) = delete;
  module_hold& operator=(const module_hold&) = delete;
  // A hold still here was never handed to its work (the queueing failed): given back on the
  // queueing thread, whose caller holds the module.
  ~module_hold() { give_back(); }

  // Takes one reference, on the thread that queues the work. Should the loader refuse, the
  // hold is empty and the work runs all the same, unguarded.
  static module_hold take() noexcept;

  // The last step of a pool callback: the pool gives the reference back once the callback has
  // returned.
  void release_when_callback_returns(PTP_CALLBACK_INSTANCE instance) noexcept;
  // The last step of a thread: gives the reference back and ends the thread without returning
  // into this module.
  [[noreturn]] void release_and_exit_thread(DWORD exit_code) noexcept;

 private:
  void give_back() noexcept;
  HMODULE m_module = nullptr;
};

// Declared first in a pool callback: takes over the hold its work was queued with and hands it
// to the pool when the callback ends.
class [[nodiscard]] callback_module_pin {
 public:
  callback_module_pin(PTP_CALLBACK_INSTANCE instance, module_hold&& hold) noexcept
      : m_instance(instance), m_hold(std::move(hold)) {}
  callback_module_pin(const callback_module_pin&) = delete;
  callback_module_pin& operator=(const callback_module_pin&) = delete;
  ~callback_module_pin() { m_hold.release_when_callback_returns(m_instance); }

 private:
  PTP_CALLBACK_INSTANCE m_instance;
  module_hold m_hold;
};

// One of the module's own threads (a watcher), which holds the module until it has ended. Its
// owner waits for it to end (get()) before destroying this object.
class module_thread {
 public:
  module_thread() noexcept = default;
  module_thread(const module_thread&) = delete;
  module_thread& operator=(const module_thread&) = delete;
  ~module_thread() = default;

  // Starts proc(parameter) on a new thread holding the module. False, with the last error set,
  // when the thread cannot be made.
  [[nodiscard]] bool start(LPTHREAD_START_ROUTINE proc, void* parameter) noexcept;
  HANDLE get() const noexcept { return m_handle.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(m_handle); }
  // Closes the thread's handle.
  void reset() noexcept { m_handle.reset(); }

 private:
  static DWORD WINAPI s_ThreadStart(void* self) noexcept;

  unique_handle m_handle;
  LPTHREAD_START_ROUTINE m_proc = nullptr;
  void* m_parameter = nullptr;
  module_hold m_hold;  // taken over by the thread when it starts
};

}  // namespace qel
