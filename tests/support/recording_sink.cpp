/*
 * Records what a manager reports to its sink, so that tests can wait for events and inspect them
 * from another thread. Each On... method packs its arguments into a sink_event and passes it to
 * deliver, which stamps the thread, appends the event under m_lock, wakes the waiters and then
 * runs the callback without the lock. Readers take the same lock and get copies or counts. Both
 * COM classes start with one reference, delete themselves when the last is released, and keep a
 * process-wide count of live objects.
 */
#include "tests/support/recording_sink.h"

#include <new>

#include "tests/support/win_error.h"

namespace qeltest {
namespace {

// {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
constexpr IID kIidAgileObject = {0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

std::atomic<long> g_live_sinks{0};
std::atomic<long> g_live_non_sinks{0};

// Takes the length stored with the BSTR, so embedded nulls survive. A null BSTR and an empty one
// both give empty text; only sink_event::bstr tells them apart.
std::wstring text_of(BSTR text) {
  if (text == nullptr) return {};
  return std::wstring(text, SysStringLen(text));
}

}  // namespace

// The object is born with m_refs at 1 and attach takes over that reference; adding another here
// would keep the sink alive for good.
qel::com_ptr<recording_sink> recording_sink::make() {
  return qel::com_ptr<recording_sink>::attach(new recording_sink());
}

long recording_sink::live() noexcept { return g_live_sinks.load(); }

recording_sink::recording_sink() {
  ++g_live_sinks;
  // Aggregated: QueryInterface for IMarshal goes to it, its references come back to us.
  if (FAILED(CoCreateFreeThreadedMarshaler(static_cast<IMediaRadioManagerNotifySink*>(this),
                                           &m_marshaler))) {
    // The sink still works without the marshaler, but QueryInterface then answers E_NOINTERFACE
    // for IMarshal.
    m_marshaler = nullptr;
  }
}

recording_sink::~recording_sink() {
  if (m_marshaler) m_marshaler->Release();
  --g_live_sinks;
}

void recording_sink::set_callback(std::function<void(const sink_event&)> callback) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_callback = std::move(callback);
}

void recording_sink::set_release_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_release_hook = std::move(hook);
  // Stays true from here on: setting an empty hook later stops the calls, but Release goes on
  // taking the lock.
  m_has_release_hook = true;
}

std::vector<sink_event> recording_sink::events() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}

size_t recording_sink::count(sink_event_kind kind) const {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = 0;
  for (const auto& e : m_events) n += e.kind == kind ? 1 : 0;
  return n;
}

size_t recording_sink::size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events.size();
}

void recording_sink::clear() {
  // Declared ahead of the guarded block so that it is destroyed after the guard has let go of
  // m_lock.
  std::vector<sink_event> old;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    old.swap(m_events);
  }
  // The instances are released outside the lock.
}

bool recording_sink::wait_for(const std::function<bool(const std::vector<sink_event>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate is tested before the first wait, so events recorded earlier count and no wakeup
  // is missed between the test and the sleep.
  return m_changed.wait_for(guard, timeout, [&] { return done(m_events); });
}

bool recording_sink::wait_for_count(sink_event_kind kind, size_t n,
                                    std::chrono::milliseconds timeout) const {
  // Counts from the last clear(), not from this call: with one add already recorded, n = 1 returns
  // at once and n = 2 waits for one more.
  return wait_for(
      [&](const std::vector<sink_event>& events) {
        size_t seen = 0;
        for (const auto& e : events) seen += e.kind == kind ? 1 : 0;
        return seen >= n;
      },
      timeout);
}

HRESULT recording_sink::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
  } else if (IsEqualIID(iid, kIidAgileObject)) {
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
  } else if (IsEqualIID(iid, IID_IMarshal) && m_marshaler != nullptr) {
    // Returns without the AddRef below, because the aggregated marshaler already counts the new
    // reference on this object; a second one would leak the sink.
    return m_marshaler->QueryInterface(iid, out);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG recording_sink::AddRef() noexcept { return ++m_refs; }

ULONG recording_sink::Release() noexcept {
  // The sink's lock is taken only once a hook is set: the sinks of other tests stay as they were.
  if (m_has_release_hook.load()) {
    std::function<void()> hook;
    try {
      std::lock_guard<std::mutex> guard(m_lock);
      hook = m_release_hook;
    } catch (...) {
      // Without memory for the copy the hook does not run.
    }
    // Runs before the count drops, so the caller's reference keeps the sink alive during the hook,
    // and without m_lock, so other threads can still deliver events meanwhile.
    if (hook) hook();
  }
  // The result is kept in a local because the members may be gone once this reference is given up.
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

HRESULT recording_sink::deliver(sink_event event) noexcept {
  try {
    event.thread = GetCurrentThreadId();
    std::function<void(const sink_event&)> callback;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Copied, not moved, since the callback below gets the same event. Recording comes first, so
      // a callback that calls events() finds its own event there.
      m_events.push_back(event);
      callback = m_callback;
    }
    m_changed.notify_all();
    if (callback) {
      callback(event);
      // Waiters that look at what the callback did see it now.
      m_changed.notify_all();
    }
  } catch (...) {
    // Out of memory in the test process: the event is lost; the test's wait times out.
  }
  return m_result.load();
}

HRESULT recording_sink::OnInstanceAdd(IRadioInstance* instance) noexcept {
  sink_event event;
  event.kind = sink_event_kind::add;
  event.instance = qel::com_ptr<IRadioInstance>::copy(instance);
  // A null instance is still recorded, with an empty id and signature_result left at S_OK.
  if (instance != nullptr && m_read_signatures.load()) {
    BSTR id = nullptr;
    event.signature_result = instance->GetInstanceSignature(&id);
    if (SUCCEEDED(event.signature_result)) event.id = text_of(id);
    // Also reached when the call failed; SysFreeString accepts null.
    SysFreeString(id);
  }
  return deliver(std::move(event));
}

HRESULT recording_sink::OnInstanceRemove(BSTR instance_id) noexcept {
  sink_event event;
  event.kind = sink_event_kind::remove;
  event.id = text_of(instance_id);
  // Kept only as a pointer value to compare: the caller owns the string and may free it after the
  // call, while id holds the sink's own copy.
  event.bstr = instance_id;
  return deliver(std::move(event));
}

HRESULT recording_sink::OnInstanceRadioChange(BSTR instance_id, DEVICE_RADIO_STATE state) noexcept {
  sink_event event;
  event.kind = sink_event_kind::radio_change;
  event.id = text_of(instance_id);
  event.bstr = instance_id;
  event.state = state;
  return deliver(std::move(event));
}

qel::com_ptr<not_a_sink> not_a_sink::make() {
  return qel::com_ptr<not_a_sink>::attach(new not_a_sink());
}

long not_a_sink::live() noexcept { return g_live_non_sinks.load(); }

not_a_sink::not_a_sink() { ++g_live_non_sinks; }

not_a_sink::~not_a_sink() { --g_live_non_sinks; }

HRESULT not_a_sink::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Refusing the sink interface is the point of this class: it lets a test check that Advise turns
  // such an object down.
  if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

ULONG not_a_sink::AddRef() noexcept { return ++m_refs; }

ULONG not_a_sink::Release() noexcept {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

qel::com_ptr<IConnectionPoint> sink_connection_point(IUnknown* manager) {
  qel::com_ptr<IConnectionPointContainer> container;
  check_hresult(manager->QueryInterface(IID_IConnectionPointContainer, container.put_void()),
                "QueryInterface(IConnectionPointContainer)");
  qel::com_ptr<IConnectionPoint> point;
  check_hresult(container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put()),
                "FindConnectionPoint(IMediaRadioManagerNotifySink)");
  return point;
}

com_apartment::com_apartment(DWORD model) {
  check_hresult(CoInitializeEx(nullptr, model), "CoInitializeEx");
}

// Runs only if the constructor did not throw, which keeps the two COM calls paired; the object
// must be destroyed on the thread that made it.
com_apartment::~com_apartment() { CoUninitialize(); }

}  // namespace qeltest
