// The radio manager's one connection point (for IMediaRadioManagerNotifySink), its sink array,
// event firing, and the helpers behind the manager's IConnectionPointContainer methods.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/critical_section.h"
#include "common/interfaces.h"
#include "common/thread_annotations.h"

namespace qel {

// Slot count after growing an array of `count` slots: 4 for the first array, then double;
// 0 when the doubled count would not fit a signed 32-bit int.
constexpr std::int32_t grown_slot_count(std::int32_t count) noexcept {
  if (count <= 0) return 4;
  return count > INT32_MAX / 2 ? 0 : count * 2;
}

// An interface of the manager object, not an object of its own: AddRef and Release go to the
// owner, so the owner's one count covers both. The owner's object lock guards the sink array.
class notify_connection_point final : public IConnectionPoint {
 public:
  // `owner` is the manager's identity (no reference held); `object_lock` is its object lock,
  // initialised before any method here runs and outliving this object.
  notify_connection_point(IUnknown* owner, critical_section& object_lock) noexcept;
  notify_connection_point(const notify_connection_point&) = delete;
  notify_connection_point& operator=(const notify_connection_point&) = delete;
  // Releases the sinks still advised, in slot order. Runs after the owner's other teardown.
  ~notify_connection_point();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) noexcept override;
  HRESULT STDMETHODCALLTYPE
  GetConnectionPointContainer(IConnectionPointContainer** container) noexcept override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) noexcept override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) noexcept override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) noexcept override;

  // Each event goes to every advised sink, arguments borrowed and passed as given; sink results
  // are ignored and S_OK is returned. Holds the object lock for the whole walk, calls included;
  // sinks may Advise or Unadvise (themselves too) from inside the event on the same thread.
  HRESULT fire_instance_add(IRadioInstance* instance) noexcept;
  HRESULT fire_instance_remove(BSTR instance_id) noexcept;
  HRESULT fire_instance_radio_change(BSTR instance_id, DEVICE_RADIO_STATE state) noexcept;

  // Called when the owner's last reference goes: no sink is called from then on, also by a
  // firing under way on another thread (it stops before its next sink). Sequentially
  // consistent: the owner's last release reads the count of reports under way after closing,
  // and a report counted after that read must see the close.
  void close() noexcept { m_closed.store(true, std::memory_order_seq_cst); }
  bool closed() const noexcept { return m_closed.load(std::memory_order_seq_cst); }

  // The manager's identity, as given at construction (no reference added).
  IUnknown* owner() const noexcept { return m_owner; }
  // Slots in the array, empty ones included.
  std::int32_t slot_count() noexcept QEL_EXCLUDES(m_object_lock) {
    cs_guard guard(m_object_lock);
    return m_slot_count;
  }

 private:
  // Stores one sink reference in the lowest empty slot, growing the array when full; the
  // 1-based cookie, or 0 when the array cannot take it.
  DWORD insert_locked(IUnknown* sink) noexcept QEL_REQUIRES(m_object_lock);
  template <typename Call>
  void fire(const Call& call) noexcept QEL_EXCLUDES(m_object_lock);

  IUnknown* m_owner;
  critical_section& m_object_lock;
  // Each slot: one reference, or null when empty.
  std::unique_ptr<IUnknown*[]> m_slots QEL_GUARDED_BY(m_object_lock);
  std::int32_t m_slot_count QEL_GUARDED_BY(m_object_lock) = 0;
  std::atomic<bool> m_closed{false};
};

// FindConnectionPoint: the connection point (one reference, via its owner) for the sink's IID;
// CONNECT_E_NOCONNECTION for any other.
HRESULT find_connection_point(notify_connection_point& cp, REFIID iid,
                              IConnectionPoint** out) noexcept;

// EnumConnectionPoints: an enumerator holding the connection point and its owner.
HRESULT enum_connection_points(notify_connection_point& cp, IEnumConnectionPoints** out) noexcept;

}  // namespace qel
