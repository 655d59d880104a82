/*
 * Copies an array of borrowed instance pointers into a snapshot read by count and index. The
 * factory fills it before handing it out, and the accessors then only read. The stored references
 * last until the destructor, so callers may drop theirs once creation returns.
 */
#include "manager/instance_collection.h"

#include <new>

namespace qel {

HRESULT CreateRadioInstanceCollection(UINT32 count, IRadioInstance* const* instances,
                                      IRadioInstanceCollection** out) noexcept {
  *out = nullptr;
  auto* object = make_object<CNfcProximityRadioInstanceCollection>();
  if (object == nullptr) return E_OUTOFMEMORY;
  if (const HRESULT hr = object->initialize_object_lock(); FAILED(hr)) {
    delete object;
    return hr;
  }
  com_ptr<IRadioInstanceCollection> collection;
  // The query takes the first reference; before it, a failure has to delete the object directly.
  object->QueryInterface(__uuidof(IRadioInstanceCollection), collection.put_void());
  if (count > 0) {
    object->m_items = new (std::nothrow) com_ptr<IRadioInstance>[count];
    // Releasing the local reference destroys the collection.
    if (object->m_items == nullptr) return E_OUTOFMEMORY;
    for (UINT32 i = 0; i < count; ++i) {
      object->m_items[i] = com_ptr<IRadioInstance>::copy(instances[i]);
    }
    // Set after the array exists, so a failed allocation leaves the destructor no elements to
    // reset.
    object->m_count = count;
  }
  *out = collection.detach();
  return S_OK;
}

CNfcProximityRadioInstanceCollection::~CNfcProximityRadioInstanceCollection() {
  // Elements go from the first to the last; releasing one can destroy its instance.
  for (UINT32 i = 0; i < m_count; ++i) m_items[i].reset();
  delete[] m_items;
}

HRESULT STDMETHODCALLTYPE CNfcProximityRadioInstanceCollection::GetCount(UINT32* count) noexcept {
  if (count == nullptr) return E_INVALIDARG;
  *count = m_count;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE
CNfcProximityRadioInstanceCollection::GetAt(UINT32 index, IRadioInstance** instance) noexcept {
  if (instance == nullptr) return E_INVALIDARG;
  *instance = nullptr;
  // With three items, index 2 is the last valid one and 3 fails; an empty collection refuses every
  // index.
  if (index >= m_count) return E_FAIL;
  *instance = com_ptr<IRadioInstance>::copy(m_items[index].get()).detach();
  return S_OK;
}

}  // namespace qel
