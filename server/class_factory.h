// The class object: makes radio managers. The reference the module's object map keeps does not
// hold the library in memory; every other reference holds one module lock.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <atomic>

#include "common/critical_section.h"

namespace qel {

class CComClassFactory final : public IClassFactory {
 public:
  using creator_fn = HRESULT (*)(IUnknown* outer, REFIID iid, void** out) noexcept;

  // A factory with reference count 0, or null when memory runs out; *hr tells why.
  static CComClassFactory* create(creator_fn creator, HRESULT* hr) noexcept;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                           void** out) noexcept override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override;

 private:
  explicit CComClassFactory(creator_fn creator) noexcept : m_creator(creator) {}
  ~CComClassFactory() = default;

  creator_fn m_creator;
  std::atomic<LONG> m_refs{0};
  critical_section m_object_lock;
};

}  // namespace qel
