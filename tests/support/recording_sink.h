// Test-side COM objects: a sink that records the manager's events, and an object that is no
// sink. Written by hand, not on common/com_object.h: that base counts the system's module
// lock, which a test-side object must not touch.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"

namespace qeltest {

enum class sink_event_kind { add, remove, radio_change };

// One event as the sink received it.
struct sink_event {
  sink_event_kind kind = sink_event_kind::add;
  // remove, radio_change: the BSTR's text (up to its length); add: the instance's
  // GetInstanceSignature text, when the sink reads signatures (else empty).
  std::wstring id;
  const void* bstr = nullptr;          // remove, radio_change: the BSTR pointer itself
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;  // radio_change only
  qel::com_ptr<IRadioInstance> instance;    // add only: the pointer given, with a reference
  HRESULT signature_result = S_OK;     // add only: what GetInstanceSignature returned
  DWORD thread = 0;                    // the thread that delivered the event
};

// A free-threaded IMediaRadioManagerNotifySink (it aggregates the free-threaded marshaler and
// answers IAgileObject) that records every event under a lock. Held instances are released
// with the sink or by clear().
class recording_sink final : public IMediaRadioManagerNotifySink {
 public:
  // A new sink with one reference; throws std::bad_alloc.
  static qel::com_ptr<recording_sink> make();
  // Sinks alive in the process now.
  static long live() noexcept;

  // Runs inside each event, on the delivering thread, after the event is recorded and outside
  // the sink's lock (so it may call the manager).
  void set_callback(std::function<void(const sink_event&)> callback);
  // Runs at the start of each Release of the sink from now on, on the releasing thread (so a
  // test can hold there the thread that lets go of the sink: a manager's teardown, say).
  void set_release_hook(std::function<void()> hook);
  // What each event returns (S_OK unless set).
  void set_result(HRESULT result) noexcept { m_result = result; }
  // Whether OnInstanceAdd calls the instance's GetInstanceSignature (which writes trace lines)
  // to fill in id. On by default.
  void set_read_signatures(bool on) noexcept { m_read_signatures = on; }

  std::vector<sink_event> events() const;
  size_t count(sink_event_kind kind) const;
  size_t size() const;
  void clear();
  // Waits until done(events) holds, up to timeout; false on timeout. done runs under the
  // sink's lock: it must not call into the manager.
  bool wait_for(const std::function<bool(const std::vector<sink_event>&)>& done,
                std::chrono::milliseconds timeout) const;
  // Waits until at least n events of kind have arrived.
  bool wait_for_count(sink_event_kind kind, size_t n, std::chrono::milliseconds timeout) const;

  IMediaRadioManagerNotifySink* sink() noexcept { return this; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  // IMediaRadioManagerNotifySink
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) noexcept override;
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR instance_id) noexcept override;
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR instance_id,
                                                  DEVICE_RADIO_STATE state) noexcept override;

 private:
  recording_sink();
  ~recording_sink();
  HRESULT deliver(sink_event event) noexcept;

  std::atomic<ULONG> m_refs{1};
  IUnknown* m_marshaler = nullptr;  // the free-threaded marshaler, aggregated
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<sink_event> m_events;
  std::function<void(const sink_event&)> m_callback;
  std::function<void()> m_release_hook;
  std::atomic<bool> m_has_release_hook{false};
  std::atomic<HRESULT> m_result{S_OK};
  std::atomic<bool> m_read_signatures{true};
};

// An object that answers only IUnknown.
class not_a_sink final : public IUnknown {
 public:
  static qel::com_ptr<not_a_sink> make();
  static long live() noexcept;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

 private:
  not_a_sink();
  ~not_a_sink();
  std::atomic<ULONG> m_refs{1};
};

// The manager's connection point for IMediaRadioManagerNotifySink; throws win32_error when the
// manager has none.
qel::com_ptr<IConnectionPoint> sink_connection_point(IUnknown* manager);

// The instance's GetInstanceSignature text, or "<none>" when it gives none.
inline std::wstring signature_of(IRadioInstance* instance) {
  BSTR id = nullptr;
  if (FAILED(instance->GetInstanceSignature(&id)) || id == nullptr) return L"<none>";
  std::wstring text(id, SysStringLen(id));
  SysFreeString(id);
  return text;
}

// The instance's GetFriendlyName text, or "<none>" when it gives none.
inline std::wstring friendly_name_of(IRadioInstance* instance) {
  BSTR name = nullptr;
  if (FAILED(instance->GetFriendlyName(0, &name)) || name == nullptr) return L"<none>";
  std::wstring text(name, SysStringLen(name));
  SysFreeString(name);
  return text;
}

// Enters a COM apartment on this thread for the object's lifetime; throws when refused.
class com_apartment {
 public:
  explicit com_apartment(DWORD model = COINIT_MULTITHREADED);
  ~com_apartment();
  com_apartment(const com_apartment&) = delete;
  com_apartment& operator=(const com_apartment&) = delete;
};

}  // namespace qeltest
