#include "common/module_hold.h"

#include <utility>

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's own base address

namespace qel {

module_hold module_hold::take() noexcept {
  module_hold hold;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&__ImageBase), &hold.m_module)) {
    hold.m_module = nullptr;
  }
  return hold;
}

void module_hold::release_when_callback_returns(PTP_CALLBACK_INSTANCE instance) noexcept {
  if (HMODULE module = std::exchange(m_module, nullptr)) {
    FreeLibraryWhenCallbackReturns(instance, module);
  }
}

void module_hold::release_and_exit_thread(DWORD exit_code) noexcept {
  if (HMODULE module = std::exchange(m_module, nullptr)) {
    FreeLibraryAndExitThread(module, exit_code);
  }
  ExitThread(exit_code);
}

void module_hold::give_back() noexcept {
  if (HMODULE module = std::exchange(m_module, nullptr)) {
    const DWORD error = GetLastError();
    FreeLibrary(module);
    SetLastError(error);
  }
}

bool module_thread::start(LPTHREAD_START_ROUTINE proc, void* parameter) noexcept {
  m_proc = proc;
  m_parameter = parameter;
  // The thread holds the module from here (common/module_hold.h): taken on this thread.
  m_hold = module_hold::take();
  m_handle.reset(CreateThread(nullptr, 0, s_ThreadStart, this, 0, nullptr));
  if (m_handle) return true;
  m_hold = module_hold();  // keeps the last error
  return false;
}

DWORD WINAPI module_thread::s_ThreadStart(void* self) noexcept {
  auto* const thread = static_cast<module_thread*>(self);
  // Read at the start; nothing of the object is touched once proc has run.
  module_hold hold = std::move(thread->m_hold);
  const LPTHREAD_START_ROUTINE proc = thread->m_proc;
  void* const parameter = thread->m_parameter;
  hold.release_and_exit_thread(proc(parameter));
}

}  // namespace qel
