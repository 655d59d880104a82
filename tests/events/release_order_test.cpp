// Letting go in any order: the last reference to the manager or to an instance dropped inside
// an event, on the DLL's own threads, returns at once; the teardown then completes on its own,
// and no event reaches a sink once the manager's teardown has begun.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/events/events_fixture.h"
#include "tests/support/fault_injector.h"
#include "tests/support/trace_capture.h"

namespace qeltest::events {
namespace {

// Waits until the thread with this id has ended; a thread that never ends is a deadlock.
void wait_thread_ended(DWORD id, const char* what) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return;  // gone already
  const DWORD waited =
      WaitForSingleObject(thread, static_cast<DWORD>(std::chrono::milliseconds(kWait).count()));
  CloseHandle(thread);
  die_unless(waited == WAIT_OBJECT_0, what);
}

enum class trigger { add, remove, radio_change };

struct let_go_case {
  trigger event;
  bool instances_held;  // a collection of the instances outlives the manager
};

std::string name_of(const testing::TestParamInfo<let_go_case>& info) {
  const char* event = info.param.event == trigger::add      ? "InOnInstanceAdd"
                      : info.param.event == trigger::remove ? "InOnInstanceRemove"
                                                            : "InOnInstanceRadioChange";
  return std::string(event) + (info.param.instances_held ? "WithInstancesHeld" : "");
}

class EventsManagerLetGo : public events_test, public testing::WithParamInterface<let_go_case> {};

// The service's last reference to the manager may go inside any of its events: a sink that owns
// the manager, a shutdown that an event brings about.
TEST_P(EventsManagerLetGo, ReleaseReturnsAndTheTeardownCompletes) {
  const let_go_case c = GetParam();
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto mgr = manager();
  com_ptr<IRadioInstanceCollection> kept;
  if (c.instances_held) kept = collection_of(mgr.get());
  auto releaser = recording_sink::make();
  auto observer = recording_sink::make();  // advised after the releaser: a later slot
  releaser->set_read_signatures(false);
  observer->set_read_signatures(false);
  advise(mgr.get(), releaser.get());
  advise(mgr.get(), observer.get());

  const sink_event_kind kind = c.event == trigger::add      ? sink_event_kind::add
                               : c.event == trigger::remove ? sink_event_kind::remove
                                                            : sink_event_kind::radio_change;
  last_reference<IMediaRadioManager> last(std::move(mgr));
  releaser->set_callback([&](const sink_event& e) {
    if (e.kind == kind) last.let_go();
  });
  switch (c.event) {
    case trigger::add: changes().publish(L"N"); break;
    case trigger::remove: store().delete_key(L"B"); break;
    case trigger::radio_change: store().set_dword(L"A", L"RadioState", 1); break;
  }
  last.wait_released("the manager's release inside the event");
  EXPECT_NE(GetCurrentThreadId(), last.released_on()) << "not released inside an event";

  // The teardown runs to its end on its own: it releases the sinks, after the walk that
  // delivered the event has ended.
  EXPECT_TRUE(eventually([&] {
    return references(releaser.get()) == 1 && references(observer.get()) == 1;
  })) << "the sinks were not released";
  // That walk stopped at the releasing sink.
  EXPECT_EQ(0u, observer->count(kind)) << testing::PrintToString(described(observer));

  // And nothing reaches a sink any more, whatever changes.
  const size_t released = releaser->size();
  const size_t observed = observer->size();
  store().set_dword(L"A", L"RadioState", 2);
  changes().publish(L"P");
  if (kept) {
    // The instances outlive the manager and still work, reporting to nobody.
    const auto instances = instances_of(kept.get());
    ASSERT_LE(1u, instances.size());
    DEVICE_RADIO_STATE state = DRS_RADIO_ON;
    EXPECT_EQ(S_OK, instances[0]->GetRadioState(&state));
    EXPECT_EQ(DRS_HW_RADIO_OFF, state);
    EXPECT_EQ(S_FALSE, instances[0]->SetRadioState(DRS_SW_RADIO_OFF, 10));  // no device
    EXPECT_EQ(3u, store().read_dword(L"A", L"RadioState"));
  }
  Sleep(static_cast<DWORD>(std::chrono::milliseconds(kQuiet).count()));
  EXPECT_EQ(released, releaser->size()) << testing::PrintToString(described(releaser));
  EXPECT_EQ(observed, observer->size()) << testing::PrintToString(described(observer));
}

INSTANTIATE_TEST_SUITE_P(Events, EventsManagerLetGo,
                         testing::Values(let_go_case{trigger::add, false},
                                         let_go_case{trigger::remove, false},
                                         let_go_case{trigger::radio_change, false},
                                         let_go_case{trigger::add, true},
                                         let_go_case{trigger::remove, true},
                                         let_go_case{trigger::radio_change, true}),
                         name_of);

// An instance the manager has dropped lives on in a collection. A subkey name of 128
// characters ends every pass, so the manager drops the radios after it while their keys, and
// their watchers, stay.
class EventsInstanceLetGo : public events_test {
 protected:
  // A manager over A and Z with a sink advised, and a collection holding both; then Z is hidden
  // from the passes, so the collection holds the last reference to it.
  void drop_z_from_the_list() {
    store().add_radio(L"A");
    store().add_radio(L"Z");
    m_manager = manager();
    m_sink = recording_sink::make();
    advise(m_manager.get(), m_sink.get());
    m_kept.emplace(collection_of(m_manager.get()));
    store().create_key(std::wstring(128, L'M'));
    ASSERT_TRUE(wait_for_event(m_sink, remove_of(L"Z")));
  }

  com_ptr<IMediaRadioManager> m_manager;
  com_ptr<recording_sink> m_sink;
  std::optional<last_reference<IRadioInstanceCollection>> m_kept;
};

TEST_F(EventsInstanceLetGo, OnItsOwnWatcherThread) {
  ASSERT_NO_FATAL_FAILURE(drop_z_from_the_list());
  std::atomic<DWORD> watcher{0};
  m_sink->set_callback([&](const sink_event& e) {
    if (e.kind != sink_event_kind::radio_change || e.id != path_of(L"Z")) return;
    watcher = e.thread;
    m_kept->let_go();  // Z's last reference, on Z's own watcher thread
  });
  // Z's watcher still reports to the manager, which passes it on.
  store().set_dword(L"Z", L"RadioState", 1);
  m_kept->wait_released("the instance's release on its own watcher thread");
  EXPECT_EQ(watcher.load(), m_kept->released_on());
  wait_thread_ended(watcher, "the end of the released instance's watcher");
  // The manager and the other instance are untouched.
  EXPECT_EQ(paths({L"A"}), listed(m_manager.get()));
  store().set_dword(L"A", L"RadioState", 1);
  EXPECT_TRUE(wait_for_event(m_sink, change_of(L"A", 1)));
}

// The last reference to an instance goes inside an event on the store watcher thread, while
// that instance's own watcher waits for the same firing lock to report a change.
TEST_F(EventsInstanceLetGo, InsideAnEventWhileItsWatcherWaitsToReport) {
  ASSERT_NO_FATAL_FAILURE(drop_z_from_the_list());
  gate held;
  m_sink->set_callback([&](const sink_event& e) {
    if (e.kind != sink_event_kind::add) return;
    held.hold();
    m_kept->let_go();
  });
  trace_capture traces;
  changes().publish(L"B");  // sorts before the long name, so the passes see it
  ASSERT_TRUE(held.wait_entered()) << "no OnInstanceAdd";
  store().set_dword(L"Z", L"RadioState", 1);
  // Z's watcher has read its state and waits for the firing lock the held event holds.
  ASSERT_TRUE(traces.wait_for_text("_FireEventOnInstanceRadioChange (IN)", kWait));
  DWORD z_watcher = 0;
  for (const auto& line : traces.lines()) {
    if (line.text == "_FireEventOnInstanceRadioChange (IN)") z_watcher = line.thread;
  }
  held.open();
  m_kept->wait_released("the instance's release inside OnInstanceAdd");
  wait_thread_ended(z_watcher, "the end of the released instance's watcher");
  EXPECT_TRUE(wait_for_event(m_sink, add_of(L"B")));
}

// A teardown frees what its watcher thread uses only once that thread has ended: a wait for it
// that fails is tried again. The watcher is held in its last trace line while the first wait
// for it, on the releasing thread, fails.
struct watcher_end {
  static inline call_fn<call::WaitForSingleObject> original = nullptr;
  static inline std::atomic<DWORD> watcher{0};
  static inline std::atomic<bool> fail_once{false};
  static inline HANDLE held = nullptr;
  static inline HANDLE open = nullptr;

  static DWORD WINAPI wait(HANDLE handle, DWORD milliseconds) {
    if (milliseconds == INFINITE && GetThreadId(handle) == watcher && fail_once.exchange(false)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return original(handle, milliseconds);
  }
  // First in line for the watcher's "s_ThreadInstanceChange (OUT)": holds it there.
  static LONG CALLBACK on_trace(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    constexpr DWORD kPrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C
    if (record.ExceptionCode == kPrintException && record.NumberParameters >= 2 &&
        GetCurrentThreadId() == watcher &&
        std::string_view(reinterpret_cast<const char*>(record.ExceptionInformation[1])) ==
            "s_ThreadInstanceChange (OUT)") {
      SetEvent(held);
      WaitForSingleObject(open, static_cast<DWORD>(std::chrono::milliseconds(kWait).count()));
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }
};

class EventsTeardownWait : public events_test {};

TEST_F(EventsTeardownWait, AFailedWaitForTheWatcherIsTriedAgain) {
  store().add_radio(L"A");
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  store().set_dword(L"A", L"RadioState", 1);
  ASSERT_TRUE(wait_for_event(sink, change_of(L"A", 1)));
  watcher_end::watcher = sink->events().front().thread;  // A's watcher delivered it

  watcher_end::held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watcher_end::open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  void* const handler = AddVectoredExceptionHandler(1, watcher_end::on_trace);
  std::optional<fault_injector> faults(std::in_place, dll().module());
  watcher_end::original = faults->original<call::WaitForSingleObject>();
  faults->replace<call::WaitForSingleObject>(watcher_end::wait);
  watcher_end::fail_once = true;

  // The release (the manager's teardown releases A, whose teardown stops A's watcher) on a
  // thread of its own, so the test can look at it while the watcher is held.
  std::atomic<bool> returned{false};
  std::thread releasing([&] {
    mgr.reset();
    returned = true;
  });
  const bool reached = WaitForSingleObject(watcher_end::held, static_cast<DWORD>(std::chrono::milliseconds(kWait).count())) == WAIT_OBJECT_0;
  EXPECT_TRUE(reached) << "the watcher never came to its end";
  // The watcher may come to its end before the teardown first waits for it.
  EXPECT_TRUE(eventually([] { return !watcher_end::fail_once; }))
      << "the teardown never waited for the watcher";
  Sleep(static_cast<DWORD>(std::chrono::milliseconds(kQuiet).count()));
  EXPECT_FALSE(returned) << "the release returned while A's watcher was still running";
  SetEvent(watcher_end::open);
  releasing.join();
  faults.reset();
  RemoveVectoredExceptionHandler(handler);
  CloseHandle(watcher_end::held);
  CloseHandle(watcher_end::open);
}


// A release never waits for client code. A sink commonly takes the client's own lock, or hands
// the event to the client's window thread or apartment and waits for it; the client may drop its
// last reference on that very thread, under that lock. The sink here waits for the client's
// thread in one of those ways (bounded, but for the apartment's call, which has no limit).
enum class client_wait { lock, window, apartment };

// An object of the client's single-threaded apartment: a call from another apartment waits until
// the apartment's thread handles it.
class apartment_object final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(IDispatch))) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) noexcept override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID,
                                          DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) noexcept override {
    return E_NOTIMPL;
  }

 private:
  ~apartment_object() = default;
  std::atomic<ULONG> m_refs{1};
};

// The client's single-threaded apartment, one for the process: the COM runtime keeps what each
// new apartment sets up (a channel and its event) until the process ends. Runs one job at a time.
class client_apartment {
 public:
  static client_apartment& get() {
    static client_apartment* const apartment = new client_apartment;  // lives with the process
    return *apartment;
  }
  void run(std::function<void()> job) {
    m_job = std::move(job);
    SetEvent(m_job_ready);
  }
  client_apartment(const client_apartment&) = delete;
  client_apartment& operator=(const client_apartment&) = delete;

 private:
  client_apartment() : m_job_ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    check_last_error(m_job_ready != nullptr, "CreateEventW");
    std::thread([this] {
      const bool joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
      for (;;) {
        WaitForSingleObject(m_job_ready, INFINITE);
        if (joined) {
          m_job();
        } else {
          m_job = nullptr;
        }
      }
    }).detach();
  }
  ~client_apartment() = default;
  HANDLE m_job_ready;
  std::function<void()> m_job;
};

// The client's thread: it owns the lock, the window or the apartment the sink waits for, and is
// the thread that lets go.
class waiting_client {
 public:
  explicit waiting_client(client_wait how)
      : m_how(how),
        m_ready(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_returned(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_work_ready(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_work_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_go_on(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_finished(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    check_last_error(
        m_ready && m_entered && m_returned && m_work_ready && m_work_done && m_go_on && m_finished,
        "CreateEventW");
    if (how == client_wait::apartment) {
      client_apartment::get().run([this] { client_thread(); });
    } else {
      m_thread = std::thread([this] { client_thread(); });
    }
    die_unless(wait(m_ready), "the client thread's start");
    if (!m_setup_error.empty()) throw std::runtime_error(m_setup_error);
  }
  ~waiting_client() {
    SetEvent(m_work_ready);
    SetEvent(m_go_on);
    if (m_thread.joinable()) m_thread.join();
    WaitForSingleObject(m_finished, INFINITE);
    for (HANDLE h :
         {m_ready, m_entered, m_returned, m_work_ready, m_work_done, m_go_on, m_finished}) {
      CloseHandle(h);
    }
  }
  waiting_client(const waiting_client&) = delete;
  waiting_client& operator=(const waiting_client&) = delete;

  // In the sink, the first time only: waits for the client's thread.
  void wait_in_sink() {
    if (m_used.exchange(true)) return;
    SetEvent(m_entered);
    const auto limit = static_cast<DWORD>(std::chrono::milliseconds(kWait).count());
    bool got = false;
    if (m_how == client_wait::lock) {
      got = WaitForSingleObject(m_lock, limit) == WAIT_OBJECT_0;
      if (got) ReleaseMutex(m_lock);
    } else if (m_how == client_wait::window) {
      DWORD_PTR answer = 0;
      got = SendMessageTimeoutW(m_window, WM_NULL, 0, 0, SMTO_NORMAL, limit, &answer) != 0;
    } else {
      // The DLL's thread is in no apartment; the sink joins the multithreaded one to call.
      const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      com_ptr<IDispatch> object;
      if (SUCCEEDED(m_table->GetInterfaceFromGlobal(m_cookie, __uuidof(IDispatch),
                                                    object.put_void()))) {
        UINT count = 1;
        got = SUCCEEDED(object->GetTypeInfoCount(&count)) && count == 0;
      }
      object.reset();
      if (SUCCEEDED(joined)) CoUninitialize();
    }
    m_gave_up = !got;
    SetEvent(m_returned);
  }
  bool wait_entered() const { return wait(m_entered); }

  // Runs release on the client's thread and waits until it has returned (a release that does
  // not return in time is a deadlock); true when the sink was still waiting then.
  bool let_go_on_client_thread(std::function<void()> release) {
    m_work = std::move(release);
    SetEvent(m_work_ready);
    die_unless(wait(m_work_done), "the release on the client's thread");
    return m_waiting_after_release;
  }
  // Lets the sink go on (the lock freed, the window's and apartment's messages handled) and
  // waits until it has returned; true when it got what it waited for.
  bool let_the_sink_go_on() {
    SetEvent(m_go_on);
    return wait(m_returned) && !m_gave_up;
  }

 private:
  static bool wait(HANDLE event) {
    return WaitForSingleObject(event, static_cast<DWORD>(
                                          std::chrono::milliseconds(kWait).count())) ==
           WAIT_OBJECT_0;
  }

  // On the client's own thread, or on the client apartment's.
  void client_thread() {
    apartment_object* object = nullptr;
    if (m_setup_error.empty()) {
      if (m_how == client_wait::lock) {
        m_lock = CreateMutexW(nullptr, TRUE, nullptr);
        if (m_lock == nullptr) m_setup_error = "CreateMutexW failed";
      } else if (m_how == client_wait::window) {
        m_window = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
        if (m_window == nullptr) m_setup_error = "CreateWindowExW failed";
      } else {
        object = new apartment_object;
        if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(IGlobalInterfaceTable), m_table.put_void())) ||
            FAILED(m_table->RegisterInterfaceInGlobal(object, __uuidof(IDispatch), &m_cookie))) {
          m_setup_error = "the global interface table refused the apartment's object";
        }
      }
    }
    SetEvent(m_ready);
    if (m_setup_error.empty()) {
      WaitForSingleObject(m_work_ready, INFINITE);
      if (m_work) m_work();
      m_waiting_after_release = WaitForSingleObject(m_returned, 0) == WAIT_TIMEOUT;
      SetEvent(m_work_done);
      WaitForSingleObject(m_go_on, INFINITE);
      if (m_lock) ReleaseMutex(m_lock);
      // Handles the window's message and the apartment's call until the sink has returned.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (WaitForSingleObject(m_returned, 0) != WAIT_OBJECT_0 &&
             std::chrono::steady_clock::now() < deadline) {
        MsgWaitForMultipleObjects(1, &m_returned, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      }
    }
    if (m_lock) CloseHandle(m_lock);
    if (m_window) DestroyWindow(m_window);
    if (m_cookie != 0) m_table->RevokeInterfaceFromGlobal(m_cookie);
    m_table.reset();
    if (object) object->Release();
    SetEvent(m_finished);
  }

  client_wait m_how;
  HANDLE m_ready;
  HANDLE m_entered;
  HANDLE m_returned;
  HANDLE m_work_ready;
  HANDLE m_work_done;
  HANDLE m_go_on;
  HANDLE m_finished;
  std::thread m_thread;
  std::string m_setup_error;
  std::function<void()> m_work;
  HANDLE m_lock = nullptr;
  HWND m_window = nullptr;
  com_ptr<IGlobalInterfaceTable> m_table;
  DWORD m_cookie = 0;
  std::atomic<bool> m_used{false};
  std::atomic<bool> m_gave_up{false};
  bool m_waiting_after_release = false;
};

// The COM runtime keeps what the first call between apartments sets up (its threads and
// channels) for the rest of the process: made once before a fixture takes its leak baseline.
void warm_up_cross_apartment_call() {
  // The multithreaded apartment, which the sinks join for their calls, stays for the process.
  CO_MTA_USAGE_COOKIE mta = nullptr;
  if (FAILED(CoIncrementMTAUsage(&mta))) throw std::runtime_error("CoIncrementMTAUsage failed");
  waiting_client client(client_wait::apartment);
  client.let_go_on_client_thread([] {});
  std::thread caller([&] { client.wait_in_sink(); });
  const bool called = client.let_the_sink_go_on();
  caller.join();
  if (!called) throw std::runtime_error("no call reached the apartment");
}

struct client_wait_case {
  trigger event;
  client_wait how;
};

std::string client_case_name(const testing::TestParamInfo<client_wait_case>& info) {
  const char* event = info.param.event == trigger::add      ? "OnInstanceAdd"
                      : info.param.event == trigger::remove ? "OnInstanceRemove"
                                                            : "OnInstanceRadioChange";
  const char* how = info.param.how == client_wait::lock     ? "WaitsForTheClientsLock"
                    : info.param.how == client_wait::window ? "WaitsForItsWindow"
                                                            : "WaitsForItsApartment";
  return std::string(event) + how;
}

class EventsReleaseUnderClientWait : public events_test,
                                     public testing::WithParamInterface<client_wait_case> {
 public:
  static void SetUpTestSuite() { warm_up_cross_apartment_call(); }
};

// The manager's last reference dropped by the thread that an event in flight waits for: the
// release returns while the sink still waits, the teardown completes once the event returns.
TEST_P(EventsReleaseUnderClientWait, TheManagersReleaseReturnsWhileTheSinkWaits) {
  const client_wait_case c = GetParam();
  store().add_radio(L"A");
  store().add_radio(L"B");
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());
  const sink_event_kind kind = c.event == trigger::add      ? sink_event_kind::add
                               : c.event == trigger::remove ? sink_event_kind::remove
                                                            : sink_event_kind::radio_change;
  waiting_client client(c.how);
  sink->set_callback([&](const sink_event& e) {
    if (e.kind == kind) client.wait_in_sink();
  });
  switch (c.event) {
    case trigger::add: changes().publish(L"N"); break;
    case trigger::remove: store().delete_key(L"B"); break;
    case trigger::radio_change: store().set_dword(L"A", L"RadioState", 1); break;
  }
  ASSERT_TRUE(client.wait_entered()) << "the event never came";

  EXPECT_TRUE(client.let_go_on_client_thread([&] { mgr.reset(); }))
      << "the release waited for the sink";
  EXPECT_TRUE(client.let_the_sink_go_on()) << "the sink did not get what it waited for";

  EXPECT_TRUE(eventually([&] { return references(sink.get()) == 1; }))
      << "the teardown did not release the sink";
  const size_t seen = sink->size();
  store().set_dword(L"A", L"RadioState", 2);
  changes().publish(L"P");
  Sleep(static_cast<DWORD>(std::chrono::milliseconds(kQuiet).count()));
  EXPECT_EQ(seen, sink->size()) << testing::PrintToString(described(sink));
}

INSTANTIATE_TEST_SUITE_P(Events, EventsReleaseUnderClientWait,
                         testing::Values(client_wait_case{trigger::add, client_wait::lock},
                                         client_wait_case{trigger::remove, client_wait::lock},
                                         client_wait_case{trigger::radio_change, client_wait::lock},
                                         client_wait_case{trigger::add, client_wait::window},
                                         client_wait_case{trigger::remove, client_wait::window},
                                         client_wait_case{trigger::radio_change,
                                                          client_wait::window},
                                         client_wait_case{trigger::add, client_wait::apartment},
                                         client_wait_case{trigger::remove, client_wait::apartment},
                                         client_wait_case{trigger::radio_change,
                                                          client_wait::apartment}),
                         client_case_name);

class EventsInstanceReleaseUnderClientWait
    : public EventsInstanceLetGo,
      public testing::WithParamInterface<client_wait> {
 public:
  static void SetUpTestSuite() { warm_up_cross_apartment_call(); }
};

// A radio the manager no longer lists, released by the thread its own change report waits for.
TEST_P(EventsInstanceReleaseUnderClientWait, TheInstancesReleaseReturnsWhileTheSinkWaits) {
  ASSERT_NO_FATAL_FAILURE(drop_z_from_the_list());
  waiting_client client(GetParam());
  std::atomic<DWORD> watcher{0};
  m_sink->set_callback([&](const sink_event& e) {
    if (e.kind != sink_event_kind::radio_change || e.id != path_of(L"Z")) return;
    watcher = e.thread;
    client.wait_in_sink();
  });
  store().set_dword(L"Z", L"RadioState", 1);
  ASSERT_TRUE(client.wait_entered()) << "Z's change was not reported";

  // Z's last reference.
  EXPECT_TRUE(client.let_go_on_client_thread([&] { m_kept->let_go(); }))
      << "the release waited for the sink";
  EXPECT_TRUE(client.let_the_sink_go_on()) << "the sink did not get what it waited for";
  wait_thread_ended(watcher, "the end of the released instance's watcher");
  EXPECT_EQ(paths({L"A"}), listed(m_manager.get()));
}

INSTANTIATE_TEST_SUITE_P(Events, EventsInstanceReleaseUnderClientWait,
                         testing::Values(client_wait::lock, client_wait::window,
                                         client_wait::apartment),
                         [](const testing::TestParamInfo<client_wait>& info) {
                           return info.param == client_wait::lock     ? std::string("ClientsLock")
                                  : info.param == client_wait::window ? std::string("Window")
                                                                      : std::string("Apartment");
                         });

// A pass that meets a radio key deleted and made again announces the old instance gone; a sink
// that drops the manager's last reference inside that event ends the pass there: no instance is
// made for the new key (no key opened, no discovery, no watcher thread) and nothing is fired.
TEST_F(EventsTeardownWait, NoRadioIsMadeAfterTheLastReleaseInsideAReplacedKeysRemoval) {
  store().add_radio(L"A");
  store().add_radio(L"X");
  auto mgr = manager();
  auto sink = recording_sink::make();
  advise(mgr.get(), sink.get());
  fault_injector faults(dll().module());
  gate held;
  last_reference<IMediaRadioManager> last(std::move(mgr));
  sink->set_callback([&](const sink_event& e) {
    // H sorts between A and X: the pass that adds it has not met X yet.
    if (e.kind == sink_event_kind::add && e.id == path_of(L"H")) held.hold();
    if (e.kind == sink_event_kind::remove && e.id == path_of(L"X")) {
      faults.reset_counts();
      last.let_go();
    }
  });
  changes().publish(L"H");
  ASSERT_TRUE(held.wait_entered()) << "no OnInstanceAdd of H";
  store().delete_key(L"X");
  store().add_radio(L"X", {.name = L"Reborn"});
  held.open();
  last.wait_released("the manager's release inside OnInstanceRemove");
  EXPECT_TRUE(eventually([&] { return references(sink.get()) == 1; }))
      << "the teardown did not release the sink";
  EXPECT_EQ(0u, faults.count(call::RegOpenKeyExW)) << "a key was opened after the release";
  EXPECT_EQ(0u, faults.count(call::SetupDiGetClassDevsW)) << "a device was looked for";
  EXPECT_EQ(0u, faults.count(call::CreateThread)) << "a watcher was started";
  EXPECT_EQ((std::vector<std::wstring>{add_of(L"H"), remove_of(L"X")}), described(sink));
}

// A store that another program keeps changing does not hold a removal back: a pass during which
// the store changed still removes the radios whose keys are gone.
TEST_F(EventsTeardownWait, ARadioDeletedWhileTheStoreKeepsChangingIsRemoved) {
  // Enough radios that a pass takes long enough for the store to change under it.
  constexpr int kRadios = 60;
  std::vector<std::wstring> kept;
  for (int i = 0; i < kRadios; ++i) {
    wchar_t id[8];
    swprintf(id, 8, L"R%02d", i);
    store().add_radio(id);
    if (i != kRadios / 2) kept.push_back(path_of(id));
  }
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());
  std::atomic<bool> stop{false};
  const auto churn = [&](const wchar_t* name) {
    // Sorts after every radio, so it never moves one under a pass.
    while (!stop) {
      store().create_key(name);
      store().delete_key(name);
    }
  };
  std::thread first(churn, L"~churn1");
  std::thread second(churn, L"~churn2");
  Sleep(static_cast<DWORD>(std::chrono::milliseconds(kQuiet).count()));
  const std::wstring deleted = L"R30";
  store().delete_key(deleted);
  const bool removed = wait_for_event(sink, remove_of(deleted));
  stop = true;
  first.join();
  second.join();
  EXPECT_TRUE(removed) << testing::PrintToString(described(sink));
  EXPECT_EQ(kept, listed(mgr.get()));
  EXPECT_EQ((std::vector<std::wstring>{remove_of(deleted)}), described(sink));
}

// A teardown handed off runs on a pool of the DLL's own: the default pool's threads, all parked
// (as driver requests park them), do not hold it back.
TEST_F(EventsTeardownWait, AHandedOffTeardownRunsWhileTheDefaultPoolIsFull) {
  store().add_radio(L"A");
  auto mgr = manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  advise(mgr.get(), sink.get());

  // More parked callbacks than the default pool has threads.
  constexpr int kParked = 520;
  HANDLE release_pool = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  check_last_error(release_pool != nullptr, "CreateEventW");
  std::atomic<int> parked{0};
  struct park_context {
    HANDLE release;
    std::atomic<int>* parked;
  } park{release_pool, &parked};
  for (int i = 0; i < kParked; ++i) {
    check_last_error(TrySubmitThreadpoolCallback(
                         [](PTP_CALLBACK_INSTANCE, void* p) {
                           // Nothing of the context is touched once all have counted.
                           auto* ctx = static_cast<park_context*>(p);
                           HANDLE release = ctx->release;
                           ++*ctx->parked;
                           WaitForSingleObject(release, 60000);
                         },
                         &park, nullptr),
                     "TrySubmitThreadpoolCallback");
  }
  const bool full = eventually([&] { return parked >= 400; });

  last_reference<IMediaRadioManager> last(std::move(mgr));
  sink->set_callback([&](const sink_event& e) {
    if (e.kind == sink_event_kind::radio_change) last.let_go();
  });
  store().set_dword(L"A", L"RadioState", 1);
  last.wait_released("the manager's release inside OnInstanceRadioChange");
  const bool torn_down = eventually([&] { return references(sink.get()) == 1; });
  const int parked_then = parked;
  SetEvent(release_pool);
  EXPECT_TRUE(eventually([&] { return parked == kParked; }));
  // Every parked callback has left the wait before the event goes.
  Sleep(200);
  CloseHandle(release_pool);
  EXPECT_TRUE(full) << parked_then << " callbacks parked";
  EXPECT_TRUE(torn_down) << "the handed-off teardown did not run while " << parked_then
                         << " pool callbacks were parked";
}

}  // namespace
}  // namespace qeltest::events
