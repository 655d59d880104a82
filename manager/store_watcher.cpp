#include "common/bstr.h"
#include "common/com_ptr.h"
#include "common/pool_work.h"
#include "instance/radio_instance.h"
#include "manager/radio_manager.h"
#include "store/radio_store.h"

namespace qel {

DWORD WINAPI CNfcProximityRadioManager::s_ThreadStoreChange(void* parameter) noexcept {
  auto* self = static_cast<CNfcProximityRadioManager*>(parameter);
  // The stop flag is tested and the root key armed again under one hold of the
  // instance-list lock, so a stop is never lost.
  constexpr DWORD kStopped = 0xFFFFFFFF;
  const auto rearm = [self]() -> DWORD {
    cs_guard guard(self->m_list_lock);
    if (self->m_stop) return kStopped;
    ResetEvent(self->m_store_event.get());
    return static_cast<DWORD>(store::arm_notification(self->m_root.get(), store::kWatchSubkeys,
                                                      self->m_store_event.get()));
  };
  {
    // The first arming was made by construction, before its first pass.
    // ERROR_APP_INIT_FAILURE, which mingw's headers lack: stopped before the watcher ever ran.
    constexpr DWORD kStoppedBeforeStart = 575;
    cs_guard guard(self->m_list_lock);
    if (self->m_stop) return kStoppedBeforeStart;
    if (self->m_first_arming != ERROR_SUCCESS) return static_cast<DWORD>(self->m_first_arming);
  }
  for (;;) {
    if (WaitForSingleObject(self->m_store_event.get(), INFINITE) == WAIT_FAILED) return 0;
    const DWORD rearmed = rearm();
    if (rearmed == kStopped) return 0;
    // Armed again before the rescan: a change during the pass brings another pass.
    self->_RescanInstances();
    if (rearmed != ERROR_SUCCESS) return rearmed;
  }
}

void CNfcProximityRadioManager::_RescanInstances() noexcept {
  {
    cs_guard guard(m_list_lock);
    for (instance_entry* entry = m_instances.front(); entry; entry = entry->next) {
      entry->seen = false;
    }
  }

  // Additions first, in the order of the enumeration. A manager that is going looks at no
  // further subkey and makes and fires nothing more (its teardown removes every instance): the
  // closed point is looked at before each subkey and again after each call into a sink, as a
  // sink may drop the last reference inside its event; a release that lands between the look
  // and the add finds _AddInstance refusing.
  store::enumerate_instance_keys(m_root.get(), [this](const std::wstring& path) {
    if (m_connection_point.closed()) return;
    instance_entry* known = nullptr;
    {
      cs_guard guard(m_list_lock);
      known = m_instances.find(path);
      if (known != nullptr) known->seen = true;
    }
    if (known != nullptr) {
      if (!_EntryKeyDeleted(*known)) return;
      // The key was deleted and made again under the same name, and the instance holds the
      // deleted one. Where the pass meets the name, the old instance is announced gone, then
      // one made from the new key added: never two entries for one path, and a sink that
      // keys radios by path keeps the new one.
      {
        cs_guard guard(m_list_lock);
        m_instances.unlink(known);
      }
      _AnnounceRemoved(known);
      if (m_connection_point.closed()) return;
    }
    com_ptr<IRadioInstance> added;
    if (FAILED(_AddInstance(path, added.put()))) return;  // tried again at the next pass
    _FireWhileRunning([&] {
      _FireEventOnInstanceAdd(added.get());
    });
  });

  // A pass walks the subkeys by index, so a subkey that came or went during it can hide others
  // from it. Then the notification, armed again before the pass, has fired and another pass
  // follows at once: an unseen entry whose key is still there is left to that pass rather than
  // announced as a radio that never left the store. An entry whose key the registry reports
  // deleted is gone whatever the index did, so it goes now: a store that keeps changing does not
  // hold a removal back. A stop still lets this pass end as it would.
  instance_entry* entry = nullptr;
  bool store_changed = false;
  {
    cs_guard guard(m_list_lock);
    if (m_connection_point.closed()) return;
    // Every entry seen: nothing to remove, and no need to ask the registry about the event.
    if (m_instances.all_seen()) return;
    store_changed = !m_stop && WaitForSingleObject(m_store_event.get(), 0) == WAIT_OBJECT_0;
    entry = m_instances.front();
  }
  // Then the removals, in the order of the list. Only this thread removes entries, so the
  // following entry stays valid while the lock is free.
  while (entry != nullptr && !m_connection_point.closed()) {
    instance_entry* gone = nullptr;
    instance_entry* next = nullptr;
    {
      cs_guard guard(m_list_lock);
      next = entry->next;
      if (!entry->seen && (!store_changed || _EntryKeyDeleted(*entry))) {
        gone = entry;
        m_instances.unlink(gone);
      }
    }
    if (gone != nullptr) _AnnounceRemoved(gone);
    entry = next;
  }
}

bool CNfcProximityRadioManager::_EntryKeyDeleted(const instance_entry& entry) noexcept {
  const auto* object = dynamic_cast<const CNfcProximityRadioInstance*>(entry.instance.get());
  return object != nullptr && object->_KeyDeleted();
}

void CNfcProximityRadioManager::_AnnounceRemoved(instance_entry* gone) noexcept {
  // Without a BSTR the entry goes all the same, with no event.
  unique_bstr path = make_bstr(gone->path);
  if (path) {
    _FireWhileRunning([&] {
      _FireEventOnInstanceRemove(path.get());
    });
  }
  // The instance is released only after the event, never under the object lock.
  delete gone;
}

bool CNfcProximityRadioManager::_SignalStop() noexcept {
  if (!m_store_event || !m_thread) return false;
  cs_guard guard(m_list_lock);
  m_stop = true;
  SetEvent(m_store_event.get());
  return m_watcher_firing;
}

void CNfcProximityRadioManager::_StopStoreWatcher() noexcept {
  if (!m_store_event || !m_thread) return;
  static_cast<void>(_SignalStop());
  wait_for_thread_end(m_thread.get());
}

}  // namespace qel
