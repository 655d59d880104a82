// Snapshot enumerators for the connection point container (IEnumConnectionPoints) and the
// connection point (IEnumConnections): one template, a COM object of its own per enumerator.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "common/com_object.h"
#include "common/com_ptr.h"

namespace qel {

// The counted pointer inside one element, or null.
template <typename Element>
struct enum_element;

template <>
struct enum_element<IConnectionPoint*> {
  static IUnknown* counted(IConnectionPoint* element) noexcept { return element; }
};

template <>
struct enum_element<CONNECTDATA> {
  static IUnknown* counted(const CONNECTDATA& element) noexcept { return element.pUnk; }
};

// Walks a fixed array of elements. The array is either owned (its element references are
// released and the array freed with the enumerator) or shared with the enumerator it was cloned
// from, which the clone then keeps alive. An optional keeper reference holds whatever else the
// elements need. Free-threaded count; one caller at a time moves the position, as with any
// enumerator.
template <typename Interface, typename Element>
class snapshot_enumerator final
    : public com_object<snapshot_enumerator<Interface, Element>, Interface> {
 public:
  snapshot_enumerator() noexcept = default;
  snapshot_enumerator(const snapshot_enumerator&) = delete;
  snapshot_enumerator& operator=(const snapshot_enumerator&) = delete;
  ~snapshot_enumerator() override {
    if (!m_owns) return;
    for (std::size_t i = 0; i < m_count; ++i) {
      if (IUnknown* counted = enum_element<Element>::counted(m_first[i])) counted->Release();
    }
    delete[] m_first;
  }

  // Takes over `snapshot` (from new[], may be null when `count` is 0) together with the one
  // reference each of its first `count` elements already carries. Called once, before use.
  void adopt(Element* snapshot, std::size_t count) noexcept {
    m_first = snapshot;
    m_count = count;
    m_owns = true;
  }

  // Copies `count` elements into an array of its own, adding a reference to each, and holds
  // `keeper` (may be null). E_OUTOFMEMORY leaves the enumerator empty. Called once, before use.
  HRESULT copy_from(const Element* first, std::size_t count, IUnknown* keeper) noexcept {
    Element* copy = nullptr;
    if (count > 0) {
      copy = new (std::nothrow) Element[count];
      QEL_RETURN_IF_NULL_ALLOC(copy);
      for (std::size_t i = 0; i < count; ++i) {
        copy[i] = first[i];
        add_ref(copy[i]);
      }
    }
    adopt(copy, count);
    m_keeper = com_ptr<IUnknown>::copy(keeper);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG celt, Element* rgelt, ULONG* fetched) noexcept override {
    if (fetched != nullptr) *fetched = 0;
    if (rgelt == nullptr || (celt > 1 && fetched == nullptr)) return E_POINTER;
    const std::size_t taken = std::min<std::size_t>(celt, m_count - m_position);
    for (std::size_t i = 0; i < taken; ++i) {
      rgelt[i] = m_first[m_position + i];
      add_ref(rgelt[i]);
    }
    m_position += taken;
    if (fetched != nullptr) *fetched = static_cast<ULONG>(taken);
    return taken < celt ? S_FALSE : S_OK;
  }

  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) noexcept override {
    const std::size_t skipped = std::min<std::size_t>(celt, m_count - m_position);
    m_position += skipped;
    return skipped < celt ? S_FALSE : S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reset() noexcept override {
    m_position = 0;
    return S_OK;
  }

  // The clone walks the same array from the same position and keeps this enumerator alive,
  // since the array belongs to it (or to whatever it was cloned from).
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto clone = com_ptr<snapshot_enumerator>::copy(make_object<snapshot_enumerator>());
    QEL_RETURN_IF_NULL_ALLOC(clone);
    clone->m_first = m_first;
    clone->m_count = m_count;
    clone->m_position = m_position;
    clone->m_owns = false;
    clone->m_keeper = com_ptr<IUnknown>::copy(this->identity());
    return clone->QueryInterface(__uuidof(Interface), reinterpret_cast<void**>(out));
  }

 private:
  static void add_ref(const Element& element) noexcept {
    if (IUnknown* counted = enum_element<Element>::counted(element)) counted->AddRef();
  }

  Element* m_first = nullptr;
  std::size_t m_count = 0;
  std::size_t m_position = 0;  // 0..m_count
  bool m_owns = false;
  com_ptr<IUnknown> m_keeper;  // released after the owned elements
};

// The container's enumerator: one element, the connection point; keeps the manager alive.
using connection_point_enumerator = snapshot_enumerator<IEnumConnectionPoints, IConnectionPoint*>;
// The connection point's enumerator: keeps the sinks of its snapshot alive, not the manager.
using connection_enumerator = snapshot_enumerator<IEnumConnections, CONNECTDATA>;

}  // namespace qel
