#include "common/bstr.h"
#include "common/thread_context.h"
#include "common/trace.h"
#include "instance/manager_link.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"

namespace qel {

DWORD WINAPI CNfcProximityRadioInstance::s_ThreadInstanceChange(void* parameter) noexcept {
  auto* self = static_cast<CNfcProximityRadioInstance*>(parameter);
  // The instance's teardown waits for this thread: a last reference dropped here hands it off.
  const serving_scope serving(self);
  trace("s_ThreadInstanceChange (IN)");

  // The stop flag is tested and the notification armed under one hold of the lock, so no
  // stop is lost between the test and the reset.
  enum class armed { stopped, yes, failed };
  const auto rearm = [self]() {
    cs_guard guard(self->m_lock);
    if (self->m_stop) return armed::stopped;
    ResetEvent(self->m_event.get());
    return store::arm_notification(self->m_key.get(), store::kWatchValues, self->m_event.get()) ==
                   ERROR_SUCCESS
               ? armed::yes
               : armed::failed;
  };
  {
    // The first arming was made by _Initialize; a failed one leaves nothing to watch.
    cs_guard guard(self->m_lock);
    if (self->m_stop || self->m_first_arming != ERROR_SUCCESS) return 0;
  }

  for (;;) {
    WaitForSingleObject(self->m_event.get(), INFINITE);
    // Armed again before the state is read: a change during the report brings another one.
    const armed result = rearm();
    if (result == armed::stopped) break;
    self->_OnInstanceUpdate();
    if (result == armed::failed) break;
  }
  trace("s_ThreadInstanceChange (OUT)");
  return 0;
}

void CNfcProximityRadioInstance::_OnInstanceUpdate() noexcept {
  QEL_TRACE_SCOPE(scope, "_OnInstanceUpdate");
  DWORD stored = 0;
  if (store::read_dword(m_key.get(), store::kRadioState, stored) != ERROR_SUCCESS) return;
  unique_bstr path = make_bstr(m_path);
  if (!path) return;
  if (m_manager) m_manager->report(path.get(), map_stored_state(stored));
}

void CNfcProximityRadioInstance::_StopWatcher() noexcept {
  if (!m_event || !m_thread) return;
  {
    cs_guard guard(m_lock);
    m_stop = true;
    SetEvent(m_event.get());
  }
  wait_for_thread_end(m_thread.get());
}

}  // namespace qel
