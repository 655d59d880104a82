// A small COM object base: atomic count, an interface map given as the template's interface
// list (the first entry also answers IUnknown), and one module lock per live object.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "common/critical_section.h"
#include "common/hresult.h"
#include "common/module_lock.h"

namespace qel {

template <typename Derived, typename First, typename... Rest>
class com_object : public First, public Rest... {
 public:
  com_object(const com_object&) = delete;
  com_object& operator=(const com_object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(First))) {
      *out = static_cast<First*>(self());
    } else {
      ((*out == nullptr && IsEqualIID(iid, __uuidof(Rest)) ? (*out = static_cast<Rest*>(self()))
                                                           : nullptr),
       ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override {
    return static_cast<ULONG>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const LONG refs = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (refs == 0) {
      // References taken and dropped during destruction never reach 0 again.
      m_refs.store(kDestroying, std::memory_order_relaxed);
      self()->final_release();
    }
    return static_cast<ULONG>(refs);
  }

  // The object's identity: its first interface.
  First* identity() noexcept { return static_cast<First*>(self()); }

 protected:
  com_object() noexcept = default;

  // The object lock, initialised with spin count 0 by the creator; the Windows error when
  // the platform refuses it.
  HRESULT initialize_object_lock() noexcept {
    return m_object_lock.initialize() ? S_OK : hresult_from_last_error();
  }
  critical_section& object_lock() noexcept { return m_object_lock; }
  // The module lock is given back last, after the derived teardown has run.
  virtual ~com_object() = default;

  // Runs when the last reference goes. A class whose teardown waits for threads of its own
  // declares its own final_release, which may hand the teardown to another thread.
  void final_release() noexcept { delete self(); }

 private:
  static constexpr LONG kDestroying = LONG{1} << 30;
  Derived* self() noexcept { return static_cast<Derived*>(this); }

  module_lock m_module_lock;  // first member: given back after every other member is gone
  std::atomic<LONG> m_refs{0};
  critical_section m_object_lock;
};

// Allocates a T with reference count 0, or null when memory runs out.
template <typename T, typename... Args>
T* make_object(Args&&... args) noexcept {
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace qel
