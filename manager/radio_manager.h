// The radio manager: the system's one creatable class. It owns the instance list, keeps it in
// step with the radio store through its store watcher thread, hands out snapshots of it, is the
// source of the notification events and passes the system-wide radio state to the instances.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <string>

#include "common/com_object.h"
#include "common/com_ptr.h"
#include "common/critical_section.h"
#include "common/interfaces.h"
#include "common/module_hold.h"
#include "common/pool_work.h"
#include "common/thread_annotations.h"
#include "common/timed_call.h"
#include "common/unique_resource.h"
#include "manager/connection_point.h"
#include "manager/instance_list.h"

namespace qel {

class manager_link;

// _AddInstance's answer once the manager has been stopped: no key opened, no device looked
// for, no watcher started.
inline constexpr HRESULT kManagerStopped = E_ABORT;

class CNfcProximityRadioManager final
    : public com_object<CNfcProximityRadioManager, IMediaRadioManager, ISampleRadioManagerInternal,
                        IConnectionPointContainer> {
 public:
  CNfcProximityRadioManager() noexcept;
  CNfcProximityRadioManager(const CNfcProximityRadioManager&) = delete;
  CNfcProximityRadioManager& operator=(const CNfcProximityRadioManager&) = delete;

  // The manager's creator, called by the class object: refuses aggregation, constructs the
  // manager and queries it for iid. On failure *out is null and no manager remains.
  static HRESULT Create(IUnknown* outer, REFIID iid, void** out) noexcept;

  // IMediaRadioManager
  HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** out) noexcept override;
  HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE state,
                                                     UINT32 timeout_sec) noexcept override;

  // ISampleRadioManagerInternal: an instance's watcher reports its stored state.
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR instance_path,
                                                  DEVICE_RADIO_STATE state) noexcept override;

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) noexcept override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid,
                                                IConnectionPoint** out) noexcept override;

  // Creates the instance for path and appends it to the list, all under the instance-list lock.
  // With out, the result is the query for IRadioInstance into it; without, S_OK or S_FALSE
  // (no proximity device). kManagerStopped, with nothing made, once the last release has
  // stopped the store watcher.
  HRESULT _AddInstance(const std::wstring& path, IRadioInstance** out) noexcept
      QEL_EXCLUDES(m_list_lock);
  // Passes state to every instance in list order under the instance-list lock; stops at the
  // first failure.
  HRESULT _SetSysRadioState(SYSTEM_RADIO_STATE state) noexcept QEL_EXCLUDES(m_list_lock);

  // The firing operations: every advised sink, under the object lock; always S_OK.
  HRESULT _FireEventOnInstanceAdd(IRadioInstance* instance) noexcept;
  HRESULT _FireEventOnInstanceRemove(BSTR instance_path) noexcept;
  HRESULT _FireEventOnInstanceRadioChange(BSTR instance_path, DEVICE_RADIO_STATE state) noexcept;

 private:
  friend class com_object<CNfcProximityRadioManager, IMediaRadioManager,
                          ISampleRadioManagerInternal, IConnectionPointContainer>;
  ~CNfcProximityRadioManager() override;

  // The last reference went: from here no event reaches a sink. The teardown waits for the
  // store watcher thread and for reports under way. A watcher that is not firing has only its
  // own work left, but a firing or a report under way may be inside a sink that waits for the
  // releasing thread, so then the teardown runs on the thread pool and the release returns at
  // once.
  void final_release() noexcept;
  static void s_Teardown(void* manager) noexcept;

  HRESULT _Construct() noexcept;
  // Releases every listed instance, without events, outside the lock (so no instance's
  // teardown runs under it). Only where no other thread uses the list any more.
  void _RemoveAllInstances() noexcept QEL_EXCLUDES(m_list_lock);
  void _RescanInstances() noexcept QEL_EXCLUDES(m_list_lock);
  // Fires OnInstanceRemove for an entry already taken off the list, then frees it (and its
  // reference to the instance).
  void _AnnounceRemoved(instance_entry* gone) noexcept;
  // True when the entry's instance holds a key the registry reports deleted.
  static bool _EntryKeyDeleted(const instance_entry& entry) noexcept;
  // Sets the store watcher's stop flag and wakes it; true when the watcher is firing an event
  // and so may be waiting for a client. No firing of the watcher starts after this.
  bool _SignalStop() noexcept QEL_EXCLUDES(m_list_lock);
  // Runs fire (a firing of the store watcher's events) unless the watcher has been stopped,
  // marked under the lock of the stop flag: the firings are the watcher's only calls that can
  // reach client code, so a last release that finds no mark can wait for the watcher.
  template <typename Fire>
  void _FireWhileRunning(const Fire& fire) noexcept QEL_EXCLUDES(m_list_lock) {
    {
      cs_guard guard(m_list_lock);
      if (m_stop) return;
      m_watcher_firing = true;
    }
    fire();
    cs_guard guard(m_list_lock);
    m_watcher_firing = false;
  }
  void _StopStoreWatcher() noexcept QEL_EXCLUDES(m_list_lock);

  static DWORD WINAPI s_ThreadStoreChange(void* manager) noexcept;
  static void CALLBACK s_ThreadSetSysRadio(PTP_CALLBACK_INSTANCE callback, void* record) noexcept;

  critical_section m_list_lock;  // also held for each arming of the root key's notification
  instance_list m_instances QEL_GUARDED_BY(m_list_lock);
  unique_hkey m_root;
  unique_handle m_store_event;  // manual reset: subkeys that come and go, and the stop
  module_thread m_thread;
  LSTATUS m_first_arming = ERROR_SUCCESS;  // the arming made before the first pass
  bool m_stop QEL_GUARDED_BY(m_list_lock) = false;
  bool m_watcher_firing QEL_GUARDED_BY(m_list_lock) = false;  // the watcher calls the sinks
  manager_link* m_link = nullptr;  // detached at teardown: no report reaches a dead manager
  deferred_teardown m_teardown;    // made at construction, so a hand-off cannot fail
  notify_connection_point m_connection_point;  // releases the remaining sinks when destroyed
};

// The record an OnSystemRadioStateChange call shares with its work item.
struct SetSysRadioContext final : timed_call_record {
  com_ptr<CNfcProximityRadioManager> manager;  // kept alive until the work item ends
  SYSTEM_RADIO_STATE state = SRS_RADIO_ENABLED;
};

}  // namespace qel
