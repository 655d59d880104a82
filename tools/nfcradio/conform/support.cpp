// What the check groups share: verdicts, the words for results, sessions with a manager,
// bounded calls on worker threads, the kit's sink and the unload probe.
#include <windows.h>
#include <olectl.h>

#include <algorithm>
#include <cstdio>

#include "common/unique_resource.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::conform {

// The pointer points into `found`, so it holds only while that vector is not added to. Null means
// the signature was not there when the states were recorded.
const found_radio* context::radio(const std::wstring& signature) const {
  for (const auto& r : found) {
    if (r.signature == signature) return &r;
  }
  return nullptr;
}

// ---- Words ----------------------------------------------------------------------------------

std::string hr_text(HRESULT hr) {
  const char* name = nullptr;
  switch (hr) {
    case CONNECT_E_NOCONNECTION: name = "CONNECT_E_NOCONNECTION"; break;
    case CONNECT_E_ADVISELIMIT: name = "CONNECT_E_ADVISELIMIT"; break;
    case CONNECT_E_CANNOTCONNECT: name = "CONNECT_E_CANNOTCONNECT"; break;
    case CLASS_E_CLASSNOTAVAILABLE: name = "CLASS_E_CLASSNOTAVAILABLE"; break;
    // ERROR_BUSY is a Win32 code and arrives wrapped as an HRESULT (0x800700AA), so the case has
    // to wrap it too.
    case HRESULT_FROM_WIN32(ERROR_BUSY): name = "ERROR_BUSY"; break;
    default: return hresult_label(hr);
  }
  return std::string(name) + " " + hex32(static_cast<DWORD>(hr));
}

// set_state picks the wording for an answer of SetRadioState. S_OK never gets an explanation,
// whatever explain() returns.
std::string hr_words(HRESULT hr, bool set_state) {
  const explanation e = explain(hr, set_state ? hr_context::set_state : hr_context::general);
  return hr_text(hr) + (e.words.empty() || hr == S_OK ? "" : " (" + e.words + ")");
}

// Takes a DWORD, not the enum, because a radio manager may hand back any number: 2 gives
// "DRS_HW_RADIO_OFF (2)", 9 gives "not a radio state (9)". The table is indexed by the enum's
// values, so its order must follow them.
std::string state_name(DWORD state) {
  static const char* const names[] = {"DRS_RADIO_ON",
                                      "DRS_SW_RADIO_OFF",
                                      "DRS_HW_RADIO_OFF",
                                      "DRS_SW_HW_RADIO_OFF",
                                      "DRS_HW_RADIO_ON_UNCONTROLLED",
                                      "DRS_RADIO_INVALID",
                                      "DRS_HW_RADIO_OFF_UNCONTROLLED"};
  return (state < 7 ? std::string(names[state]) : std::string("not a radio state")) + " (" +
         std::to_string(state) + ")";
}

std::string ms_text(double ms) {
  char text[32];
  // Two decimals below 10 ms, none from there on: 3.14159 gives "3.14 ms", 250.4 gives "250 ms".
  std::snprintf(text, sizeof text, ms < 10 ? "%.2f ms" : "%.0f ms", ms);
  return text;
}

// Takes a copy, so sorting leaves the caller's call order alone. times must not be empty: front()
// and size() - 1 need at least one entry, and judge returns before it gets here without one.
std::string latency_text(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  // The value at rank q * size, cut to a whole index. With 10 times the median is index 5, the
  // sixth smallest, and p99 is index 9 (9.9 cut), the same as the max.
  const auto at = [&](double q) {
    return times[std::min(times.size() - 1,
                          static_cast<size_t>(q * static_cast<double>(times.size())))];
  };
  return "min " + ms_text(times.front()) + ", median " + ms_text(at(0.5)) + ", p99 " +
         ms_text(at(0.99)) + ", max " + ms_text(times.back());
}

std::string guid_string(const GUID& guid) {
  // The braced form takes 38 characters and a terminator, so 40 is enough.
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return to_utf8(text);
}

// ---- Sessions -------------------------------------------------------------------------------

radio* session::find(const std::wstring& signature) {
  for (auto& r : radios) {
    if (r.signature == signature) return &r;
  }
  return nullptr;
}

std::string radio_id(const std::wstring& signature) {
  return to_utf8(signature.find(L'\\') == std::wstring::npos ? signature
                                                             : last_component(signature));
}

// An empty result has two causes, told apart through hr: a failed call, or a success that gave a
// null or empty string. The length comes from the BSTR itself, not from a terminator.
std::wstring signature_of(IRadioInstance* instance, HRESULT* hr) {
  qel::unique_bstr text;
  const HRESULT got = instance->GetInstanceSignature(text.put());
  if (hr) *hr = got;
  if (FAILED(got) || !text) return {};
  return std::wstring(text.get(), SysStringLen(text.get()));
}

// COM promises one fixed pointer per object only for IUnknown; pointers to other interfaces of the
// same object may differ. That is why same_object compares these and not what it was given.
qel::com_ptr<IUnknown> identity_of(IUnknown* object) {
  qel::com_ptr<IUnknown> unknown;
  if (!object || FAILED(object->QueryInterface(IID_IUnknown, unknown.put_void()))) return {};
  return unknown;
}

// Two nulls do not count as the same object. Both references are held until the comparison is
// done, so neither address can be reused meanwhile.
bool same_object(IUnknown* a, IUnknown* b) {
  const auto ia = identity_of(a), ib = identity_of(b);
  return ia && ia.get() == ib.get();
}

// A freshly made GUID, so no object can be expected to know it as an interface.
IID unknown_iid() {
  IID iid{};
  CoCreateGuid(&iid);
  return iid;
}

// Fills as much of the session as it can. When a step after CoCreateInstance fails, manager stays
// set with no radios listed, so a caller that needs the list must look at hr or failure too, not
// just at manager.
session open_session(const options& opt) {
  session s;
  s.hr = CoCreateInstance(opt.clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMediaRadioManager),
                          s.manager.put_void());
  if (FAILED(s.hr) || !s.manager) {
    s.failure = "CoCreateInstance gave " + answer_text(s.hr, false, "no object (a null pointer)");
    // A success without an object is turned into a failure, so that hr alone tells whether the
    // step worked. The text is built first, while hr still holds what the call really gave.
    if (SUCCEEDED(s.hr)) s.hr = E_POINTER;
    return s;
  }
  qel::com_ptr<IRadioInstanceCollection> collection;
  s.hr = s.manager->GetRadioInstances(collection.put());
  if (FAILED(s.hr) || !collection) {
    s.failure =
        "GetRadioInstances gave " + answer_text(s.hr, false, "no collection (a null pointer)");
    if (SUCCEEDED(s.hr)) s.hr = E_POINTER;
    return s;
  }
  UINT32 count = 0;
  s.hr = collection->GetCount(&count);
  if (FAILED(s.hr)) {
    s.failure = "GetCount gave " + hr_text(s.hr);
    return s;
  }
  // The bound of 1024 keeps an absurd count from a faulty radio manager from turning into an
  // endless loop. An instance that GetAt does not deliver is passed over.
  for (UINT32 i = 0; i < count && i < 1024; ++i) {
    radio r;
    if (FAILED(collection->GetAt(i, r.instance.put())) || !r.instance) continue;
    HRESULT got = S_OK;
    r.signature = signature_of(r.instance.get(), &got);
    // Without an id a radio cannot be found again by signature, so it goes to unnamed and not to
    // radios.
    if (r.signature.empty()) {
      s.unnamed.push_back("the instance at " + std::to_string(i) +
                          " gave no id: GetInstanceSignature gave " +
                          answer_text(got, false, "an empty id"));
      continue;
    }
    s.radios.push_back(std::move(r));
  }
  s.hr = S_OK;
  return s;
}

HRESULT read_state(IRadioInstance* instance, DEVICE_RADIO_STATE& state) {
  // Set beforehand so that the caller reads a defined value even when the call fails without
  // writing one; rounds_of uses the state without looking at the result.
  state = DRS_RADIO_ON;
  return instance->GetRadioState(&state);
}

// A radio whose state cannot be read is left out, so a missing key means "not read", not "on".
std::map<std::wstring, DEVICE_RADIO_STATE> states_of(session& s) {
  std::map<std::wstring, DEVICE_RADIO_STATE> out;
  for (auto& r : s.radios) {
    DEVICE_RADIO_STATE state;
    if (SUCCEEDED(read_state(r.instance.get(), state))) out[r.signature] = state;
  }
  return out;
}

// `got` tells whether the call delivered what it promised. With S_OK, false and "an empty id" the
// text ends in " but an empty id"; a failed call gets its code alone, since nothing was due.
std::string answer_text(HRESULT hr, bool got, const char* nothing) {
  return hr_text(hr) + (SUCCEEDED(hr) && !got ? std::string(" but ") + nothing : std::string());
}

// ---- Bounded calls --------------------------------------------------------------------------

// What a worker thread runs, shared by the thread and its starter. Whichever of the two comes
// first decides how it ends: the thread that finishes, or the starter that gives up waiting.
struct worker::job {
  enum : int { running, finished, abandoned };
  std::function<void()> body;
  bool sta = false;
  const check_info* started_by = nullptr;
  std::atomic<int> state{running};
  // Manual reset: once set it stays set, so wait and ended_within can both look at it, in either
  // order and more than once.
  qel::unique_handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

// Only ever goes up. finish reads it at the end to choose between a normal return and
// TerminateProcess.
std::atomic<int> g_abandoned{0};
thread_local bool t_worker = false;
thread_local const check_info* t_started_by = nullptr;

DWORD WINAPI job_thread(void* parameter) {
  // The thread owns one share of the job, so a caller that stops waiting frees nothing under it.
  std::unique_ptr<std::shared_ptr<worker::job>> mine(
      static_cast<std::shared_ptr<worker::job>*>(parameter));
  worker::job& j = **mine;
  t_worker = true;
  t_started_by = j.started_by;
  const HRESULT com =
      CoInitializeEx(nullptr, j.sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  // A C++ exception that left the thread's start function would end the whole process. Swallowed
  // here, the job still counts as finished, and a timed call then shows the E_FAIL its answer
  // started with.
  try {
    j.body();
  } catch (...) {
  }
  // Settled before any cleanup: a starter whose wait runs out from here on sees `finished` and
  // waits for done instead of giving the job up.
  int expected = worker::job::running;
  if (!j.state.compare_exchange_strong(expected, worker::job::finished)) {
    // Abandoned: the body and what it holds stay, and so does the apartment, for good.
    (void)mine.release();
    return 0;
  }
  // What the body captured (interface pointers among it) goes before the apartment is left.
  j.body = nullptr;
  if (SUCCEEDED(com)) CoUninitialize();
  // Last of all, so that a starter that sees done knows that the captured references are released
  // and the apartment is left.
  SetEvent(j.done.get());
  return 0;
}

}  // namespace

int abandoned_workers() { return g_abandoned.load(); }

// On a thread that job_thread did not start, this gives false and a null check.
bool on_worker(const check_info** started_by) {
  if (started_by) *started_by = t_started_by;
  return t_worker;
}

std::shared_ptr<worker> worker::start(std::function<void()> body, bool single_threaded) {
  auto w = std::shared_ptr<worker>(new worker);
  w->m_job = std::make_shared<job>();
  w->m_job->body = std::move(body);
  w->m_job->sta = single_threaded;
  // Read here, on the starting thread, and carried over in the job, so that the worker can name
  // the check it works for.
  w->m_job->started_by = check_runner::current();
  // CreateThread passes a single raw pointer, so the thread's share travels as a heap-allocated
  // shared_ptr that job_thread takes over.
  auto* share = new std::shared_ptr<job>(w->m_job);
  w->m_thread = CreateThread(nullptr, 0, job_thread, share, 0, nullptr);
  // With no thread to take it, the share is freed here and the body runs on the caller's thread,
  // in the caller's apartment and without a time limit. done is set afterwards, so wait works as
  // usual.
  if (!w->m_thread) {
    delete share;
    w->m_job->body();
    w->m_job->state = job::finished;
    SetEvent(w->m_job->done.get());
  }
  return w;
}

// Closing the handle does not stop the thread; one that still runs goes on with its own share of
// the job.
worker::~worker() {
  if (m_thread) CloseHandle(m_thread);
}

// false is final: the job is given up and counted, and its done is never set. Do not call wait
// again after it, as the second call would take the lost exchange for a job about to finish and
// wait without end.
bool worker::wait(DWORD limit_ms) const {
  if (WaitForSingleObject(m_job->done.get(), limit_ms) == WAIT_OBJECT_0) return true;
  int expected = job::running;
  if (m_job->state.compare_exchange_strong(expected, job::abandoned)) {
    ++g_abandoned;
    return false;
  }
  // It finished as the wait ran out: it is about to say so.
  WaitForSingleObject(m_job->done.get(), INFINITE);
  return true;
}

// Only looks: unlike wait it abandons nothing, so it can be asked repeatedly while the job runs
// on.
bool worker::ended_within(DWORD limit_ms) const {
  return WaitForSingleObject(m_job->done.get(), limit_ms) == WAIT_OBJECT_0;
}

// After false the body may still be running, so it must own what it captures; a reference to the
// caller's locals would dangle.
bool run_bounded(DWORD limit_ms, std::function<void()> body, bool single_threaded) {
  return worker::start(std::move(body), single_threaded)->wait(limit_ms);
}

namespace {

// Runs call() (a COM call that takes the time limit) on a bounded worker; the call's own time,
// or the time waited when it did not return by the kit's deadline.
timed_hr timed_call(const context& ctx, std::function<HRESULT()> call) {
  struct answer {
    std::atomic<HRESULT> hr{E_FAIL};
    std::atomic<double> ms{0};
  };
  // Shared with the worker, because a call that returns after the deadline still writes its answer
  // here when this function is long gone.
  auto a = std::make_shared<answer>();
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const bool ended = run_bounded(ctx.deadline_ms(), [a, call = std::move(call)] {
    // Timed inside the worker, so starting the thread and entering the apartment do not count
    // against the radio manager.
    LARGE_INTEGER begin;
    QueryPerformanceCounter(&begin);
    a->hr = call();
    a->ms = elapsed_ms(begin);
  });
  timed_hr t;
  t.hung = !ended;
  t.hr = ended ? a->hr.load() : E_FAIL;
  t.ms = ended ? a->ms.load() : elapsed_ms(start);
  return t;
}

}  // namespace

timed_hr timed_set(const context& ctx, IRadioInstance* instance, DEVICE_RADIO_STATE state) {
  // The reference and the limit go into the lambda by value; a call that hangs past the deadline
  // then depends on neither ctx nor the caller's session.
  auto held = qel::com_ptr<IRadioInstance>::copy(instance);
  const UINT32 limit = ctx.opt.limit_sec;
  return timed_call(ctx, [held, state, limit] {
    return held->SetRadioState(state, limit);
  });
}

timed_hr timed_system(const context& ctx, IMediaRadioManager* manager, SYSTEM_RADIO_STATE state) {
  auto held = qel::com_ptr<IMediaRadioManager>::copy(manager);
  const UINT32 limit = ctx.opt.limit_sec;
  return timed_call(ctx, [held, state, limit] {
    return held->OnSystemRadioStateChange(state, limit);
  });
}

bool release_bounded(const context& ctx, session& s, double* ms) {
  // The worker takes the references over; if it hangs, they hang with it.
  auto owned = std::make_shared<session>(std::move(s));
  s = session{};
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const bool ended = run_bounded(ctx.deadline_ms(), [owned] {
    // Released explicitly in the body: the caller holds a share of `owned` too, and leaving it to
    // the last share could run the releases on the caller's thread, outside the limit.
    owned->radios.clear();
    owned->manager.reset();
  });
  if (ms) *ms = elapsed_ms(start);
  return ended;
}

// ---- The unload probe ------------------------------------------------------------------------

HMODULE module_of(IUnknown* object, std::wstring* path) {
  if (!object) return nullptr;
  // The first slot of an object's table is its QueryInterface, code of the DLL that made it.
  void* const* table = *reinterpret_cast<void* const* const*>(object);
  HMODULE module = nullptr;
  // The reference count is left unchanged on purpose: a reference taken here would keep the DLL
  // loaded, and wait_unloaded could never see it go.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(table[0]), &module)) {
    return nullptr;
  }
  if (path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    path->assign(buffer, n);
  }
  return module;
}

// Looks at least once, even with a limit of 0, then about every 20 ms. References still held on
// the DLL's objects will normally keep it loaded, so release them first. Without a module or path
// there is nothing to watch, and the answer is false.
bool wait_unloaded(HMODULE module, const std::wstring& path, DWORD limit_ms) {
  if (!module || path.empty()) return false;
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    // The zero delay asks COM to unload at once what reports that it can go; otherwise COM may
    // keep an unused DLL for some time.
    CoFreeUnusedLibrariesEx(0, 0);
    HMODULE now = GetModuleHandleW(path.c_str());
    if (now == nullptr) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

// ---- The kit's sink --------------------------------------------------------------------------

sink::sink() = default;
sink::~sink() = default;

qel::com_ptr<sink> sink::make() { return qel::com_ptr<sink>::attach(new sink); }

HRESULT sink::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == __uuidof(IMediaRadioManagerNotifySink)) {
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG sink::AddRef() { return ++m_refs; }
ULONG sink::Release() {
  // The count is kept in a local because the object may be gone by the time it is returned.
  const ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

void sink::push(event e) {
  e.tick = GetTickCount64();
  AcquireSRWLockExclusive(&m_lock);
  m_events.push_back(std::move(e));
  ReleaseSRWLockExclusive(&m_lock);
  // Wakes every waiter, since each may wait for a different count.
  WakeAllConditionVariable(&m_changed);
}

HRESULT sink::OnInstanceAdd(IRadioInstance* instance) {
  event e;
  e.kind = event::add;
  // Calls back into the radio manager for the id, before push takes the lock, so a slow answer
  // does not block readers of the events.
  if (instance) e.id = signature_of(instance);
  push(std::move(e));
  return S_OK;
}
HRESULT sink::OnInstanceRemove(BSTR id) {
  event e;
  e.kind = event::remove;
  if (id) e.id.assign(id, SysStringLen(id));
  push(std::move(e));
  return S_OK;
}
HRESULT sink::OnInstanceRadioChange(BSTR id, DEVICE_RADIO_STATE state) {
  event e;
  if (id) e.id.assign(id, SysStringLen(id));
  e.state = state;
  push(std::move(e));
  // Runs after the event is stored and with no lock held, so the handler can read events() or
  // count(); SRW locks cannot be taken twice by one thread.
  if (on_change) on_change(id, state);
  return S_OK;
}

std::vector<event> sink::events() const {
  AcquireSRWLockShared(&m_lock);
  std::vector<event> copy = m_events;
  ReleaseSRWLockShared(&m_lock);
  return copy;
}
size_t sink::count() const {
  AcquireSRWLockShared(&m_lock);
  const size_t n = m_events.size();
  ReleaseSRWLockShared(&m_lock);
  return n;
}
// Positions taken earlier, such as the `before` of event_came, mean nothing after this; between
// clears the list only grows.
void sink::clear() {
  AcquireSRWLockExclusive(&m_lock);
  m_events.clear();
  ReleaseSRWLockExclusive(&m_lock);
}
// n is the total in the list, not the number of new events; to wait for one more, pass count() + 1
// as event_came does.
bool sink::wait_count(size_t n, DWORD limit_ms) const {
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  // Exclusive although nothing is written: SleepConditionVariableSRW with flags 0 expects the lock
  // to be held that way.
  AcquireSRWLockExclusive(&m_lock);
  // Checked again after each wake, which may be spurious or come from an event that does not yet
  // make n. The time left is worked out anew each time, so wakes do not stretch the limit.
  while (m_events.size() < n) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    SleepConditionVariableSRW(&m_changed, &m_lock, static_cast<DWORD>(deadline - now), 0);
  }
  const bool enough = m_events.size() >= n;
  ReleaseSRWLockExclusive(&m_lock);
  return enough;
}

namespace {
// An object with IUnknown and nothing else: a connection point that asks it for the sink interface
// gets E_NOINTERFACE.
class non_sink final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at the creator's reference, which make_non_sink hands to attach without adding another.
  std::atomic<ULONG> m_refs{1};
};
}  // namespace

qel::com_ptr<IUnknown> make_non_sink() { return qel::com_ptr<IUnknown>::attach(new non_sink); }

HRESULT find_point(IMediaRadioManager* manager, qel::com_ptr<IConnectionPoint>& point) {
  qel::com_ptr<IConnectionPointContainer> container;
  HRESULT hr = manager->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_POINTER;
  hr = container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put());
  // Makes success mean a usable point; subscribe calls Advise through it with no null check of its
  // own.
  if (SUCCEEDED(hr) && !point) hr = E_POINTER;
  return hr;
}

subscription::~subscription() { unadvise(); }
void subscription::unadvise() {
  if (point && cookie != 0) point->Unadvise(cookie);
  // Zero stands for "not connected", so an explicit unadvise followed by the destructor calls
  // Unadvise only once.
  cookie = 0;
}

// Never returns null, even on failure: the caller reads hr. Drop the subscription before the
// manager is released, as run_rounds does, since its point is a reference into the radio manager.
std::unique_ptr<subscription> subscribe(IMediaRadioManager* manager, IUnknown* listener) {
  auto s = std::make_unique<subscription>();
  s->hr = find_point(manager, s->point);
  if (SUCCEEDED(s->hr)) s->hr = s->point->Advise(listener, &s->cookie);
  // Whatever a failed Advise may have written is discarded, so that the destructor does not undo a
  // connection that was never made.
  if (FAILED(s->hr)) s->cookie = 0;
  return s;
}

// Keeps the order of arrival, which event_came relies on when it skips the first `before` entries.
std::vector<event> changes_of(const std::vector<event>& all, const std::wstring& id) {
  std::vector<event> out;
  for (const auto& e : all) {
    if (e.kind == event::radio_change && e.id == id) out.push_back(e);
  }
  return out;
}

// ---- Between groups ---------------------------------------------------------------------------

void note_server(context& ctx, IUnknown* object) {
  // The first module found is kept; when module_of finds none, server stays null and a later call
  // tries again.
  if (ctx.server) return;
  ctx.server = module_of(object, &ctx.server_path);
}

void put_back(const context& ctx) {
  session s = open_session(ctx.opt);
  for (const auto& signature : ctx.under_test) {
    const found_radio* was = ctx.radio(signature);
    radio* now = s.find(signature);
    // Left alone when there is no known state to go back to, or when the radio is no longer
    // listed.
    if (!was || !was->state_read || !now) continue;
    DEVICE_RADIO_STATE state;
    if (FAILED(read_state(now->instance.get(), state))) continue;
    // Only bit 0, the software switch, is compared and set, because SetRadioState cannot move a
    // hardware switch. Found at 3 (software and hardware off) and now at 2, the bits are 1 and 0,
    // so 1 is set; found at 2 and now at 0, nothing is done.
    if ((state & 1u) != (was->state & 1u)) {
      timed_set(ctx, now->instance.get(), static_cast<DEVICE_RADIO_STATE>(was->state & 1u));
    }
  }
  release_bounded(ctx, s);
}

}  // namespace nfcradio::conform
