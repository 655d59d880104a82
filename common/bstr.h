// BSTR helpers. A BSTR returned through an out pointer belongs to the caller; one passed to an
// event is borrowed and freed by the code that fires it.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>

#include "common/unique_resource.h"

namespace qel {

// A new BSTR with the whole text (embedded zeros included), or an empty owner when out of memory.
inline unique_bstr make_bstr(const std::wstring& text) noexcept {
  return unique_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

// Hands a new copy of text to the caller; E_OUTOFMEMORY leaves out unchanged.
inline HRESULT copy_to_bstr(const std::wstring& text, BSTR* out) noexcept {
  unique_bstr copy = make_bstr(text);
  if (!copy) return E_OUTOFMEMORY;
  *out = copy.release();
  return S_OK;
}

}  // namespace qel
