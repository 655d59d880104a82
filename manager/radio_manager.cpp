#include "manager/radio_manager.h"

#include <memory>
#include <new>

#include "common/com_ptr.h"
#include "common/hresult.h"
#include "common/trace.h"
#include "instance/manager_link.h"
#include "instance/radio_instance.h"
#include "manager/instance_collection.h"
#include "store/radio_store.h"

namespace qel {

CNfcProximityRadioManager::CNfcProximityRadioManager() noexcept
    : m_connection_point(identity(), object_lock()) {}

HRESULT CNfcProximityRadioManager::Create(IUnknown* outer, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;

  auto* object = make_object<CNfcProximityRadioManager>();
  if (object == nullptr) return E_OUTOFMEMORY;
  if (!object->m_list_lock.initialize()) {
    delete object;
    return E_OUTOFMEMORY;
  }
  HRESULT hr = object->initialize_object_lock();
  if (SUCCEEDED(hr)) hr = object->_Construct();
  if (hr == S_OK) hr = object->QueryInterface(iid, out);
  // Nobody holds a reference yet, so a failure destroys the object directly.
  if (hr != S_OK) delete object;
  return hr;
}

HRESULT CNfcProximityRadioManager::_Construct() noexcept {
  m_link = manager_link::create(this);
  if (m_link == nullptr) return E_OUTOFMEMORY;
  if (!m_teardown.prepare(s_Teardown, this)) return hresult_from_last_error();

  DWORD error = store::open_key(store::kRootPath, m_root);
  if (error == ERROR_SUCCESS) {
    m_store_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_store_event) error = GetLastError();
  }
  if (error == ERROR_SUCCESS) {
    // Armed before the first pass, so a subkey that comes or goes during it or before the
    // watcher runs brings a rescan instead of being missed.
    m_first_arming = store::arm_notification(
        m_root.get(), store::kWatchSubkeys | store::kOutlivesArmingThread, m_store_event.get());
    // A subkey whose instance cannot be made is skipped; construction does not fail for it.
    store::enumerate_instance_keys(m_root.get(), [this](const std::wstring& path) {
      _AddInstance(path, nullptr);
    });
    if (!m_thread.start(s_ThreadStoreChange, this)) error = GetLastError();
  }
  if (error == ERROR_SUCCESS) return S_OK;
  _RemoveAllInstances();
  return hresult_from_win32(error);
}

void CNfcProximityRadioManager::final_release() noexcept {
  // Closed first, then the report count read (both sequentially consistent): a report that
  // the count misses sees the point closed and calls no sink.
  m_connection_point.close();
  const bool watcher_busy = _SignalStop();
  if (watcher_busy || (m_link != nullptr && m_link->reporting())) {
    m_teardown.submit();
    return;
  }
  delete this;
}

void CNfcProximityRadioManager::s_Teardown(void* manager) noexcept {
  delete static_cast<CNfcProximityRadioManager*>(manager);
}

CNfcProximityRadioManager::~CNfcProximityRadioManager() {
  _StopStoreWatcher();
  // From here no instance reports to this manager; a report under way finishes first.
  if (m_link) m_link->detach();
  _RemoveAllInstances();
  if (m_link) m_link->release();
  m_thread.reset();
  m_store_event.reset();
  m_root.reset();
  // The connection point, a later member, releases the remaining sinks before the object lock
  // of the base is deleted.
}

HRESULT CNfcProximityRadioManager::_AddInstance(const std::wstring& path,
                                                IRadioInstance** out) noexcept {
  cs_guard guard(m_list_lock);
  // Nothing is made after the last release: a pass that met the stop between its look at the
  // closed point and this lock opens, discovers and starts nothing.
  if (m_stop) return kManagerStopped;
  // One instance per radio key: a pass that sees a name twice adds it once.
  if (m_instances.find(path) != nullptr) return kAlreadyListed;
  auto* entry = new (std::nothrow) instance_entry;
  if (entry == nullptr) return E_OUTOFMEMORY;

  com_ptr<ISampleRadioInstanceInternal> instance;
  HRESULT hr = CreateRadioInstance(path.c_str(), m_link, instance.put());
  bool added = false;
  if (SUCCEEDED(hr)) {
    entry->instance = instance;
    HRESULT appended = S_OK;
    try {
      entry->path = path;
      appended = m_instances.append(entry);
    } catch (const std::bad_alloc&) {
      appended = E_OUTOFMEMORY;
    }
    added = SUCCEEDED(appended);
    if (!added) {
      hr = appended;
    } else if (out != nullptr) {
      hr = instance->QueryInterface(__uuidof(IRadioInstance), reinterpret_cast<void**>(out));
    }
  }
  guard.unlock();
  // An instance that did not make it into the list is destroyed again, outside the lock.
  if (!added) delete entry;
  return hr;
}

void CNfcProximityRadioManager::_RemoveAllInstances() noexcept {
  if (!m_list_lock.initialized()) return;  // a creation that failed so early listed nothing
  instance_list all;
  {
    cs_guard guard(m_list_lock);
    all.swap(m_instances);
  }
  all.clear();
}

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioManager::GetRadioInstances(IRadioInstanceCollection** out) noexcept {
  trace("GetRadioInstances (IN)");
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;

  std::unique_ptr<IRadioInstance*[]> items;
  HRESULT hr = S_OK;
  {
    cs_guard guard(m_list_lock);
    const UINT32 count = m_instances.size();
    if (count > 0) items.reset(new (std::nothrow) IRadioInstance*[count]());
    if (count > 0 && !items) {
      hr = E_OUTOFMEMORY;
    } else {
      UINT32 i = 0;
      for (instance_entry* entry = m_instances.front(); entry && SUCCEEDED(hr);
           entry = entry->next) {
        hr = entry->instance->QueryInterface(__uuidof(IRadioInstance),
                                             reinterpret_cast<void**>(&items[i++]));
      }
      if (SUCCEEDED(hr)) hr = CreateRadioInstanceCollection(count, items.get(), out);
      // The collection's own references are the only ones left.
      for (UINT32 j = 0; j < i; ++j) {
        if (items[j]) items[j]->Release();
      }
    }
    trace("GetRadioInstances (OUT)");
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioManager::EnumConnectionPoints(IEnumConnectionPoints** out) noexcept {
  return enum_connection_points(m_connection_point, out);
}

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioManager::FindConnectionPoint(REFIID iid, IConnectionPoint** out) noexcept {
  return find_connection_point(m_connection_point, iid, out);
}

HRESULT STDMETHODCALLTYPE CNfcProximityRadioManager::OnInstanceRadioChange(
    BSTR instance_path, DEVICE_RADIO_STATE state) noexcept {
  trace("OnInstanceRadioChange (IN)");
  trace("OnInstanceRadioChange (OUT)");
  return _FireEventOnInstanceRadioChange(instance_path, state);
}

HRESULT CNfcProximityRadioManager::_FireEventOnInstanceAdd(IRadioInstance* instance) noexcept {
  return m_connection_point.fire_instance_add(instance);
}

HRESULT CNfcProximityRadioManager::_FireEventOnInstanceRemove(BSTR instance_path) noexcept {
  return m_connection_point.fire_instance_remove(instance_path);
}

HRESULT CNfcProximityRadioManager::_FireEventOnInstanceRadioChange(
    BSTR instance_path, DEVICE_RADIO_STATE state) noexcept {
  return m_connection_point.fire_instance_radio_change(instance_path, state);
}

}  // namespace qel
