/*
 * Builds a radio instance from its registry key, answers queries about its identity and takes it
 * down again. CreateRadioInstance sets up the lock and the teardown work first, then _Initialize
 * loads the stored values and starts the watcher thread, and device discovery runs last. At the
 * end final_release signals the watcher and either deletes the object at once or hands the
 * deletion to the thread pool. The destructor stops the watcher before it gives up anything that
 * thread uses.
 */
#include "instance/radio_instance.h"

#include <new>

#include "common/bstr.h"
#include "common/hresult.h"
#include "common/trace.h"
#include "driver/device_discovery.h"
#include "instance/manager_link.h"
#include "store/radio_store.h"

namespace qel {

HRESULT CreateRadioInstance(const wchar_t* path, manager_link* manager,
                            ISampleRadioInstanceInternal** out) noexcept {
  *out = nullptr;
  auto* object = make_object<CNfcProximityRadioInstance>();
  QEL_RETURN_IF_NULL_ALLOC(object);
  // The object has no reference until the QueryInterface below, so up to there each failing step
  // deletes it directly.
  if (!object->m_lock.initialize()) {
    delete object;
    return E_OUTOFMEMORY;
  }
  if (const HRESULT hr = object->initialize_object_lock(); FAILED(hr)) {
    delete object;
    return hr;
  }
  if (!object->m_teardown.prepare(CNfcProximityRadioInstance::s_Teardown, object)) {
    // Read before the delete, since the destructor's own calls may overwrite the thread's last
    // error.
    const HRESULT hr = hresult_from_last_error();
    delete object;
    return hr;
  }
  com_ptr<ISampleRadioInstanceInternal> instance;
  object->QueryInterface(__uuidof(ISampleRadioInstanceInternal), instance.put_void());
  // A failure here releases the only reference, which tears the object down.
  QEL_RETURN_IF_FAILED(object->_Initialize(path, manager));
  // Runs only after _Initialize succeeded; the flag makes the destructor give back the device path
  // only if this call obtained it.
  object->m_holds_device = FindProximityDevice();
  *out = instance.detach();
  return object->m_holds_device ? S_OK : S_FALSE;
}

// After the path is copied, each step runs only if the ones before it succeeded, so a failure
// falls through to the end, where the link is dropped. The early return for the path comes before
// the link is stored and has nothing to undo.
HRESULT CNfcProximityRadioInstance::_Initialize(const wchar_t* path,
                                                manager_link* manager) noexcept {
  try {
    m_path.assign(path);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The instance takes a reference of its own and leaves the caller's alone; a null link is
  // accepted.
  m_manager = manager;
  if (m_manager) m_manager->add_ref();

  wchar_t name[store::kNameUnits];
  LSTATUS status = store::open_key(m_path.c_str(), m_key);
  if (status == ERROR_SUCCESS) status = store::read_string(m_key.get(), store::kName, name);
  HRESULT hr = hresult_from_win32(status);
  if (SUCCEEDED(hr)) {
    try {
      m_name.assign(name);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) {
    m_multi_comm = store::read_flag(m_key.get(), store::kIsMultiComm);
    m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_event) hr = hresult_from_last_error();
  }
  // The thread starts last because the path, key, event and first arming must be in place before
  // it runs.
  if (SUCCEEDED(hr)) {
    // Armed before the watcher starts, so a change right after creation is reported too.
    m_first_arming = store::arm_notification(
        m_key.get(), store::kWatchValues | store::kOutlivesArmingThread, m_event.get());
    if (!m_thread.start(s_ThreadInstanceChange, this)) hr = hresult_from_last_error();
  }
  // A failed initialisation holds no device path: discovery has not run yet.
  if (FAILED(hr)) _DetachManager();
  return hr;
}

void CNfcProximityRadioInstance::final_release() noexcept {
  // Without a watcher thread the teardown waits for nobody.
  if (_SignalStop()) {
    // The pool may delete the object before submit even returns, so no member may be touched after
    // this call.
    m_teardown.submit();
    return;
  }
  delete this;
}

void CNfcProximityRadioInstance::s_Teardown(void* instance) noexcept {
  delete static_cast<CNfcProximityRadioInstance*>(instance);
}

// With no outputs requested, the query only probes the handle. Any other result, other errors
// included, counts as not deleted.
bool CNfcProximityRadioInstance::_KeyDeleted() const noexcept {
  return RegQueryInfoKeyW(m_key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_KEY_DELETED;
}

CNfcProximityRadioInstance::~CNfcProximityRadioInstance() {
  _StopWatcher();
  _DetachManager();
  if (m_holds_device) ReleaseDevicePath();
  // The key, the event, the thread handle and the strings close in reverse order of
  // declaration; the module lock goes last, with the base.
  m_key.reset();
  m_event.reset();
  m_thread.reset();
}

// Clearing the pointer first makes a second call harmless: after a failed _Initialize the
// destructor calls this again.
void CNfcProximityRadioInstance::_DetachManager() noexcept {
  if (manager_link* link = std::exchange(m_manager, nullptr)) link->release();
}

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioInstance::GetRadioManagerSignature(GUID* signature) noexcept {
  QEL_TRACE_SCOPE(scope, "GetRadioManagerSignature");
  if (signature == nullptr) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  *signature = CLSID_SampleRadioManager;
  return S_OK;
}

// The path is fixed before the watcher starts, so it is read here without the lock.
HRESULT STDMETHODCALLTYPE CNfcProximityRadioInstance::GetInstanceSignature(BSTR* id) noexcept {
  QEL_TRACE_SCOPE(scope, "GetInstanceSignature");
  if (id == nullptr) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  const HRESULT hr = copy_to_bstr(m_path, id);
  if (FAILED(hr)) scope.dismiss();
  return hr;
}

HRESULT STDMETHODCALLTYPE CNfcProximityRadioInstance::GetFriendlyName(LCID locale,
                                                                      BSTR* name) noexcept {
  (void)locale;  // the name is the same in every locale
  QEL_TRACE_SCOPE(scope, "GetFriendlyName");
  if (name == nullptr) {
    scope.dismiss();
    return E_INVALIDARG;
  }
  const HRESULT hr = copy_to_bstr(m_name, name);
  if (FAILED(hr)) scope.dismiss();
  return hr;
}

BOOL STDMETHODCALLTYPE CNfcProximityRadioInstance::IsMultiComm() noexcept {
  return m_multi_comm ? TRUE : FALSE;
}

// Read from the key at each call, unlike IsMultiComm, which returns the value loaded at creation.
BOOL STDMETHODCALLTYPE CNfcProximityRadioInstance::IsAssociatingDevice() noexcept {
  QEL_TRACE_SCOPE(scope, "IsAssociatingDevice");
  return store::read_flag(m_key.get(), store::kIsAssociatingDevice) ? TRUE : FALSE;
}

}  // namespace qel
