#include "common/bstr.h"
#include "common/pool_work.h"
#include "common/trace.h"
#include "instance/manager_link.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"

namespace qel {

DWORD WINAPI CNfcProximityRadioInstance::s_ThreadInstanceChange(void* parameter) noexcept {
  auto* self = static_cast<CNfcProximityRadioInstance*>(parameter);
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
  if (!path || !m_manager) return;
  // The report is the watcher's only call that can reach client code (a sink, through the
  // manager). It is marked under the lock of the stop flag, and none starts once the flag is
  // set: a last release that finds no mark can wait for this thread, which has only its own
  // work left before it ends.
  {
    cs_guard guard(m_lock);
    if (m_stop) return;
    m_reporting = true;
  }
  m_manager->report(path.get(), map_stored_state(stored));
  cs_guard guard(m_lock);
  m_reporting = false;
}

bool CNfcProximityRadioInstance::_SignalStop() noexcept {
  if (!m_event || !m_thread) return false;
  cs_guard guard(m_lock);
  m_stop = true;
  SetEvent(m_event.get());
  return m_reporting;
}

void CNfcProximityRadioInstance::_StopWatcher() noexcept {
  if (!m_event || !m_thread) return;
  static_cast<void>(_SignalStop());
  wait_for_thread_end(m_thread.get());
}

}  // namespace qel
