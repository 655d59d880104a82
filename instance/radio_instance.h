// One NFC radio: its identity and properties from its instance key, its radio state, its
// reaction to the system-wide radio switch, and the watcher thread that reports changes of its
// stored state to the manager.
#pragma once
#include <windows.h>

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

namespace qel {

class manager_link;

class CNfcProximityRadioInstance final
    : public com_object<CNfcProximityRadioInstance, IRadioInstance, ISampleRadioInstanceInternal> {
 public:
  CNfcProximityRadioInstance() noexcept = default;
  CNfcProximityRadioInstance(const CNfcProximityRadioInstance&) = delete;
  CNfcProximityRadioInstance& operator=(const CNfcProximityRadioInstance&) = delete;

  // IRadioInstance
  HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* signature) noexcept override;
  HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* id) noexcept override;
  HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID locale, BSTR* name) noexcept override;
  HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* state) noexcept override;
  HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE state,
                                          UINT32 timeout_sec) noexcept override;
  BOOL STDMETHODCALLTYPE IsMultiComm() noexcept override;
  BOOL STDMETHODCALLTYPE IsAssociatingDevice() noexcept override;

  // ISampleRadioInstanceInternal: runs on the manager's work item, under its instance-list lock.
  HRESULT STDMETHODCALLTYPE OnSysRadioChange(SYSTEM_RADIO_STATE state) noexcept override;

  // Writes state into "RadioState" and sends it to the driver: S_OK when the driver accepted
  // it, S_FALSE when not, the registry's error (driver not told) when the write failed.
  HRESULT _SetRadioState(DEVICE_RADIO_STATE state) noexcept;

  // True when the instance key this instance holds open has been deleted (the registry answers
  // ERROR_KEY_DELETED): a key of the same name found in the store now is another one.
  bool _KeyDeleted() const noexcept;

 private:
  friend HRESULT CreateRadioInstance(const wchar_t*, manager_link*,
                                     ISampleRadioInstanceInternal**) noexcept;
  friend class com_object<CNfcProximityRadioInstance, IRadioInstance, ISampleRadioInstanceInternal>;
  ~CNfcProximityRadioInstance() override;

  // The last reference went. The teardown waits for the watcher thread: a watcher that is not
  // reporting has only its own work left, but one whose report is under way may be inside a
  // sink that waits for the releasing thread, so then the teardown runs on the thread pool and
  // the release returns at once.
  void final_release() noexcept;
  static void s_Teardown(void* instance) noexcept;

  HRESULT _Initialize(const wchar_t* path, manager_link* manager) noexcept;
  // Sets the watcher's stop flag and wakes it; true when the watcher's report is under way and
  // so may be waiting for a client. No report starts after this.
  bool _SignalStop() noexcept QEL_EXCLUDES(m_lock);
  void _StopWatcher() noexcept QEL_EXCLUDES(m_lock);
  void _OnInstanceUpdate() noexcept QEL_EXCLUDES(m_lock);
  void _DetachManager() noexcept;

  static DWORD WINAPI s_ThreadInstanceChange(void* instance) noexcept;
  static void CALLBACK s_ThreadSetRadio(PTP_CALLBACK_INSTANCE callback, void* record) noexcept;

  // Fields in the order of their use; only _Initialize and teardown write them.
  manager_link* m_manager = nullptr;  // counted reference to the link, not to the manager
  critical_section m_lock;            // also held for each arming of the key's notification
  std::wstring m_path;                // the identity: "root\subkey"
  std::wstring m_name;
  bool m_multi_comm = false;
  module_thread m_thread;
  bool m_stop QEL_GUARDED_BY(m_lock) = false;
  bool m_reporting QEL_GUARDED_BY(m_lock) = false;  // the watcher's report is under way
  unique_handle m_event;                            // manual reset: value changes, and the stop
  LSTATUS m_first_arming = ERROR_SUCCESS;           // the arming made before the watcher started
  unique_hkey m_key;
  bool m_holds_device = false;   // this instance's discovery succeeded and holds the path
  deferred_teardown m_teardown;  // made at creation, so a hand-off cannot fail
};

// The record a SetRadioState call shares with its work item.
struct SetRadioContext final : timed_call_record {
  com_ptr<CNfcProximityRadioInstance> instance;  // kept alive until the work item ends
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
};

// Creates and initialises an instance from its instance key path. S_OK with a device found,
// S_FALSE without one (the instance works; only driver requests fail), or a failure with a null
// out pointer. The out pointer carries one reference for the caller.
HRESULT CreateRadioInstance(const wchar_t* path, manager_link* manager,
                            ISampleRadioInstanceInternal** out) noexcept;

}  // namespace qel
