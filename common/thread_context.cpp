#include "common/thread_context.h"

#include <cstdint>

namespace qel {
namespace {

// TlsGetValue clears the last error; lock guards run between a failing platform call and the
// read of its error, so every access keeps it.
class [[nodiscard]] last_error_kept {
 public:
  last_error_kept() noexcept : m_error(GetLastError()) {}
  last_error_kept(const last_error_kept&) = delete;
  last_error_kept& operator=(const last_error_kept&) = delete;
  ~last_error_kept() { SetLastError(m_error); }

 private:
  DWORD m_error;
};

// Two slots of the platform's thread-local storage: the innermost serving scope, and the count
// of held locks. Plain slots, not C++ thread_local: they need no per-thread allocation or
// clean-up, on threads the DLL did not start either.
class thread_slots {
 public:
  thread_slots() noexcept : m_serving(TlsAlloc()), m_locks(TlsAlloc()) {}
  thread_slots(const thread_slots&) = delete;
  thread_slots& operator=(const thread_slots&) = delete;
  ~thread_slots() {
    if (m_serving != TLS_OUT_OF_INDEXES) TlsFree(m_serving);
    if (m_locks != TLS_OUT_OF_INDEXES) TlsFree(m_locks);
  }

  bool ready() const noexcept {
    return m_serving != TLS_OUT_OF_INDEXES && m_locks != TLS_OUT_OF_INDEXES;
  }

  serving_scope* innermost() const noexcept {
    const last_error_kept kept;
    return ready() ? static_cast<serving_scope*>(TlsGetValue(m_serving)) : nullptr;
  }
  void set_innermost(serving_scope* scope) const noexcept {
    const last_error_kept kept;
    if (ready()) TlsSetValue(m_serving, scope);
  }
  std::uintptr_t locks() const noexcept {
    const last_error_kept kept;
    return ready() ? reinterpret_cast<std::uintptr_t>(TlsGetValue(m_locks)) : 0;
  }
  void add_locks(std::uintptr_t delta) const noexcept {
    const last_error_kept kept;
    if (!ready()) return;
    const std::uintptr_t count = reinterpret_cast<std::uintptr_t>(TlsGetValue(m_locks)) + delta;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the slot holds a pointer-sized count.
    TlsSetValue(m_locks, reinterpret_cast<void*>(count));
  }

 private:
  DWORD m_serving;
  DWORD m_locks;
};

const thread_slots g_slots;

}  // namespace

serving_scope::serving_scope(const void* object) noexcept
    : m_object(object), m_outer(g_slots.innermost()) {
  g_slots.set_innermost(this);
}

serving_scope::~serving_scope() { g_slots.set_innermost(m_outer); }

void note_lock_entered() noexcept { g_slots.add_locks(1); }

void note_lock_left() noexcept { g_slots.add_locks(static_cast<std::uintptr_t>(-1)); }

bool must_hand_off_teardown(const void* object) noexcept {
  if (g_slots.locks() != 0) return true;
  for (const serving_scope* scope = g_slots.innermost(); scope; scope = scope->m_outer) {
    if (scope->m_object == object) return true;
  }
  return false;
}

void wait_for_thread_end(HANDLE thread) noexcept {
  while (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) Sleep(1);
}

bool thread_context_ready() noexcept { return g_slots.ready(); }

}  // namespace qel
