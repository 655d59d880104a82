#include "common/pool_work.h"

#include <utility>

namespace qel {
namespace {

// The teardowns' own pool, made on first use and closed when the module is freed. Its threads
// run only teardowns: one may wait there for a busy watcher of its object (and so for a sink),
// but none waits behind the driver requests that park the default pool's threads.
class teardown_pool {
 public:
  teardown_pool() noexcept = default;
  teardown_pool(const teardown_pool&) = delete;
  teardown_pool& operator=(const teardown_pool&) = delete;
  ~teardown_pool() = default;  // the pool is closed by close(), or dies with the process

  // When the module is freed no teardown is queued or running: each holds the module from its
  // submission until it has returned.
  void close() noexcept {
    if (m_pool) CloseThreadpool(m_pool);
    m_pool = nullptr;
  }

  // The callback environment of the pool, or null with the last error set.
  PTP_CALLBACK_ENVIRON environment() noexcept {
    if (!InitOnceExecuteOnce(&m_once, s_Make, this, nullptr)) {
      if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return &m_environment;
  }

 private:
  // A failed attempt leaves the init-once open, so a later creation tries again.
  static BOOL CALLBACK s_Make(PINIT_ONCE, void* parameter, void**) noexcept {
    auto* self = static_cast<teardown_pool*>(parameter);
    PTP_POOL pool = CreateThreadpool(nullptr);
    if (pool == nullptr) return FALSE;
    // One thread is there from the start: a hand-off needs no thread to be made at its moment.
    if (!SetThreadpoolThreadMinimum(pool, 1)) {
      const DWORD error = GetLastError();
      CloseThreadpool(pool);
      SetLastError(error);
      return FALSE;
    }
    InitializeThreadpoolEnvironment(&self->m_environment);
    SetThreadpoolCallbackPool(&self->m_environment, pool);
    self->m_pool = pool;
    return TRUE;
  }

  INIT_ONCE m_once = INIT_ONCE_STATIC_INIT;
  PTP_POOL m_pool = nullptr;
  TP_CALLBACK_ENVIRON m_environment{};
};

teardown_pool g_teardown_pool;

}  // namespace

deferred_teardown::~deferred_teardown() {
  if (m_work && !m_submitted) CloseThreadpoolWork(m_work);
}

bool deferred_teardown::prepare(teardown_fn teardown, void* object) noexcept {
  m_teardown = teardown;
  m_object = object;
  PTP_CALLBACK_ENVIRON environment = g_teardown_pool.environment();
  if (environment == nullptr) return false;
  m_work = CreateThreadpoolWork(s_ThreadTeardown, this, environment);
  return m_work != nullptr;
}

void deferred_teardown::submit() noexcept {
  m_submitted = true;
  // Queued work holds the module from here until it has returned (common/module_hold.h): the
  // releasing thread takes the hold, as the host may free the library once the release returns.
  m_hold = module_hold::take();
  SubmitThreadpoolWork(m_work);
}

void CALLBACK deferred_teardown::s_ThreadTeardown(PTP_CALLBACK_INSTANCE instance, void* self,
                                                  PTP_WORK work) noexcept {
  auto* const pending = static_cast<deferred_teardown*>(self);
  const callback_module_pin pin(instance, std::move(pending->m_hold));
  // The teardown frees this record with its object: read it first.
  const teardown_fn teardown = pending->m_teardown;
  void* const object = pending->m_object;
  teardown(object);
  CloseThreadpoolWork(work);
}

void close_teardown_pool() noexcept { g_teardown_pool.close(); }

void wait_for_thread_end(HANDLE thread) noexcept {
  while (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) Sleep(1);
}

}  // namespace qel
