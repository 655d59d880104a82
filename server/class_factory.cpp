/*
 * Implements a class object whose reference count also drives the module lock. The count starts at
 * 0, and the object map's QueryInterface takes it to 1 without a lock. Going from 1 to 2 takes one
 * module lock and falling back to 1 drops it, so outside references share a single lock: a move
 * from 2 to 3 takes none.
 */
#include "server/class_factory.h"

#include <new>

#include "common/hresult.h"
#include "common/module_lock.h"

namespace qel {

CComClassFactory* CComClassFactory::create(creator_fn creator, HRESULT* hr) noexcept {
  auto* factory = new (std::nothrow) CComClassFactory(creator);
  if (factory == nullptr) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (!factory->m_object_lock.initialize()) {
    *hr = hresult_from_last_error();
    // The count is still 0 here, so the object is deleted directly; Release would take it to -1
    // and free nothing.
    delete factory;
    return nullptr;
  }
  *hr = S_OK;
  return factory;
}

HRESULT STDMETHODCALLTYPE CComClassFactory::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(IClassFactory))) {
    return E_NOINTERFACE;
  }
  *out = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE CComClassFactory::AddRef() noexcept {
  const LONG refs = m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
  if (refs == 2) module_add_lock();  // the first reference beyond the object map's
  return static_cast<ULONG>(refs);
}

ULONG STDMETHODCALLTYPE CComClassFactory::Release() noexcept {
  const LONG refs = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (refs == 1) module_remove_lock();
  if (refs == 0) delete this;  // only when the module drops its cached reference at unload
  return static_cast<ULONG>(refs);
}

HRESULT STDMETHODCALLTYPE CComClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                           void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;  // for every interface, IUnknown too
  return m_creator(outer, iid, out);
}

// Independent of m_refs: each TRUE needs its own FALSE, or DllCanUnloadNow keeps answering
// S_FALSE.
HRESULT STDMETHODCALLTYPE CComClassFactory::LockServer(BOOL lock) noexcept {
  if (lock) {
    module_add_lock();
  } else {
    module_remove_lock();
  }
  return S_OK;
}

}  // namespace qel
