#include "common/pool_work.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's own base address

namespace qel {

callback_module_pin::callback_module_pin(PTP_CALLBACK_INSTANCE instance) noexcept
    : m_instance(instance) {
  // Without the reference the callback still runs; only the unload guard is lost.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&__ImageBase), &m_module)) {
    m_module = nullptr;
  }
}

callback_module_pin::~callback_module_pin() {
  if (m_module) FreeLibraryWhenCallbackReturns(m_instance, m_module);
}

deferred_teardown::~deferred_teardown() {
  if (m_work && !m_submitted) CloseThreadpoolWork(m_work);
}

bool deferred_teardown::prepare(teardown_fn teardown, void* object) noexcept {
  m_teardown = teardown;
  m_object = object;
  m_work = CreateThreadpoolWork(s_ThreadTeardown, this, nullptr);
  return m_work != nullptr;
}

void deferred_teardown::submit() noexcept {
  m_submitted = true;
  SubmitThreadpoolWork(m_work);
}

void CALLBACK deferred_teardown::s_ThreadTeardown(PTP_CALLBACK_INSTANCE instance, void* self,
                                                  PTP_WORK work) noexcept {
  const callback_module_pin pin(instance);
  auto* const pending = static_cast<deferred_teardown*>(self);
  // The teardown frees this record with its object: read it first.
  const teardown_fn teardown = pending->m_teardown;
  void* const object = pending->m_object;
  teardown(object);
  CloseThreadpoolWork(work);
}

}  // namespace qel
