#include "manager/connection_point.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/com_object.h"
#include "common/com_ptr.h"
#include "common/hresult.h"
#include "common/trace.h"
#include "manager/enumerators.h"

namespace qel {

notify_connection_point::notify_connection_point(IUnknown* owner,
                                                 critical_section& object_lock) noexcept
    : m_owner(owner), m_object_lock(object_lock) {}

notify_connection_point::~notify_connection_point() {
  // No lock: nothing else can reach the owner any more, and its lock may never have been set up.
  for (std::int32_t i = 0; i < m_slot_count; ++i) {
    if (IUnknown* sink = std::exchange(m_slots[i], nullptr)) sink->Release();
  }
}

HRESULT notify_connection_point::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(IConnectionPoint))) {
    return E_NOINTERFACE;
  }
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

ULONG notify_connection_point::AddRef() noexcept { return m_owner->AddRef(); }

ULONG notify_connection_point::Release() noexcept { return m_owner->Release(); }

HRESULT notify_connection_point::GetConnectionInterface(IID* iid) noexcept {
  if (iid == nullptr) return E_POINTER;
  *iid = __uuidof(IMediaRadioManagerNotifySink);
  return S_OK;
}

HRESULT notify_connection_point::GetConnectionPointContainer(
    IConnectionPointContainer** container) noexcept {
  if (container == nullptr) return E_POINTER;
  return m_owner->QueryInterface(__uuidof(IConnectionPointContainer),
                                 reinterpret_cast<void**>(container));
}

DWORD notify_connection_point::insert_locked(IUnknown* sink) noexcept {
  for (std::int32_t i = 0; i < m_slot_count; ++i) {
    if (m_slots[i] == nullptr) {
      m_slots[i] = sink;
      return static_cast<DWORD>(i) + 1;
    }
  }
  const std::int32_t grown = grown_slot_count(m_slot_count);
  if (grown == 0) return 0;
  std::unique_ptr<IUnknown*[]> slots(new (std::nothrow) IUnknown*[grown]());
  if (!slots) return 0;
  std::copy(m_slots.get(), m_slots.get() + m_slot_count, slots.get());
  const std::int32_t index = m_slot_count;  // the first slot of the new half
  m_slots = std::move(slots);
  m_slot_count = grown;
  m_slots[index] = sink;
  return static_cast<DWORD>(index) + 1;
}

HRESULT notify_connection_point::Advise(IUnknown* sink, DWORD* cookie) noexcept {
  if (cookie != nullptr) *cookie = 0;
  if (sink == nullptr || cookie == nullptr) return E_POINTER;

  IMediaRadioManagerNotifySink* raw = nullptr;
  const HRESULT hr =
      sink->QueryInterface(__uuidof(IMediaRadioManagerNotifySink), reinterpret_cast<void**>(&raw));
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  auto notify = com_ptr<IMediaRadioManagerNotifySink>::attach(raw);
  // A success without a pointer would hand out a cookie for an empty slot.
  if (!notify) return CONNECT_E_CANNOTCONNECT;

  bool taken = false;
  {
    cs_guard guard(m_object_lock);
    *cookie = insert_locked(notify.get());
    taken = *cookie != 0;
  }
  if (!taken) return CONNECT_E_ADVISELIMIT;  // `notify` gives its reference back
  notify.detach();                           // the array keeps it
  return S_OK;
}

HRESULT notify_connection_point::Unadvise(DWORD cookie) noexcept {
  com_ptr<IUnknown> removed;
  {
    cs_guard guard(m_object_lock);
    if (cookie >= 1 && cookie <= static_cast<DWORD>(m_slot_count)) {
      removed = com_ptr<IUnknown>::attach(std::exchange(m_slots[cookie - 1], nullptr));
    }
  }
  // Released after leaving the lock: the sink's teardown may call back in from any thread.
  return removed ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT notify_connection_point::EnumConnections(IEnumConnections** connections) noexcept {
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  auto enumerator = com_ptr<connection_enumerator>::copy(make_object<connection_enumerator>());
  QEL_RETURN_IF_NULL_ALLOC(enumerator);
  {
    cs_guard guard(m_object_lock);
    std::unique_ptr<CONNECTDATA[]> snapshot;
    if (m_slot_count > 0) {
      snapshot.reset(new (std::nothrow) CONNECTDATA[m_slot_count]);
      if (!snapshot) {
        enumerator.reset();
        return E_OUTOFMEMORY;
      }
    }
    std::size_t filled = 0;
    for (std::int32_t i = 0; i < m_slot_count; ++i) {
      IUnknown* sink = m_slots[i];
      if (sink == nullptr) continue;
      // A sink advised more than once is listed with the cookie of its first slot.
      std::int32_t first = 0;
      while (m_slots[first] != sink) ++first;
      sink->AddRef();
      snapshot[filled++] = CONNECTDATA{sink, static_cast<DWORD>(first) + 1};
    }
    enumerator->adopt(snapshot.release(), filled);
  }
  return enumerator->QueryInterface(__uuidof(IEnumConnections),
                                    reinterpret_cast<void**>(connections));
}

template <typename Call>
void notify_connection_point::fire(const Call& call) noexcept {
  // A closed point does not even take the lock, which a thread in a sink may hold.
  if (closed()) return;
  cs_guard guard(m_object_lock);
  // The array and its count are read afresh at every slot: a sink may Advise (reallocating the
  // array) or Unadvise from inside its event, re-entering the lock on this thread.
  for (std::int32_t i = 0; i < m_slot_count && !closed(); ++i) {
    IUnknown* stored = m_slots[i];
    if (stored == nullptr) continue;
    // Our own reference keeps a sink that unadvises itself alive until its call returns.
    com_ptr<IMediaRadioManagerNotifySink> sink;
    if (FAILED(stored->QueryInterface(__uuidof(IMediaRadioManagerNotifySink), sink.put_void())) ||
        !sink) {
      continue;
    }
    call(sink.get());
  }
}

HRESULT notify_connection_point::fire_instance_add(IRadioInstance* instance) noexcept {
  fire([instance](IMediaRadioManagerNotifySink* sink) noexcept {
    static_cast<void>(sink->OnInstanceAdd(instance));
  });
  return S_OK;
}

HRESULT notify_connection_point::fire_instance_remove(BSTR instance_id) noexcept {
  fire([instance_id](IMediaRadioManagerNotifySink* sink) noexcept {
    static_cast<void>(sink->OnInstanceRemove(instance_id));
  });
  return S_OK;
}

HRESULT notify_connection_point::fire_instance_radio_change(BSTR instance_id,
                                                            DEVICE_RADIO_STATE state) noexcept {
  QEL_TRACE_SCOPE(trace_lines, "_FireEventOnInstanceRadioChange");
  fire([instance_id, state](IMediaRadioManagerNotifySink* sink) noexcept {
    static_cast<void>(sink->OnInstanceRadioChange(instance_id, state));
  });
  return S_OK;
}

HRESULT find_connection_point(notify_connection_point& cp, REFIID iid,
                              IConnectionPoint** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) return CONNECT_E_NOCONNECTION;
  cp.AddRef();
  *out = &cp;
  return S_OK;
}

HRESULT enum_connection_points(notify_connection_point& cp, IEnumConnectionPoints** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto enumerator =
      com_ptr<connection_point_enumerator>::copy(make_object<connection_point_enumerator>());
  QEL_RETURN_IF_NULL_ALLOC(enumerator);
  IConnectionPoint* const element = &cp;
  QEL_RETURN_IF_FAILED(enumerator->copy_from(&element, 1, cp.owner()));
  return enumerator->QueryInterface(__uuidof(IEnumConnectionPoints), reinterpret_cast<void**>(out));
}

}  // namespace qel
