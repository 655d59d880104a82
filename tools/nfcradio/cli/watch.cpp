// watch: advises a sink on the radio manager and prints each event as it comes, until Ctrl+C or
// the given number of seconds.
#include <windows.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "common/unique_resource.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/manager_host.h"

namespace nfcradio {
namespace {

struct event_record {
  SYSTEMTIME time{};
  const char* kind = "";
  qel::com_ptr<IRadioInstance> instance;  // OnInstanceAdd only
  std::wstring path;
  DWORD state = 0;  // OnInstanceRadioChange only
};

// The DLL calls the sink on its own threads, with its locks held: the sink only queues the event
// (time-stamped) and the watching thread reads and prints it, outside the DLL's locks.
class event_sink final : public IMediaRadioManagerNotifySink {
 public:
  event_sink() : m_ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    InitializeCriticalSection(&m_lock);
  }
  ~event_sink() { DeleteCriticalSection(&m_lock); }
  event_sink(const event_sink&) = delete;
  event_sink& operator=(const event_sink&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, __uuidof(IUnknown)) &&
        !IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_count; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --m_count;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) noexcept override {
    event_record e = now("OnInstanceAdd");
    e.instance = qel::com_ptr<IRadioInstance>::copy(instance);
    return push(std::move(e));
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR path) noexcept override {
    event_record e = now("OnInstanceRemove");
    if (path) e.path.assign(path, SysStringLen(path));
    return push(std::move(e));
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR path,
                                                  DEVICE_RADIO_STATE state) noexcept override {
    event_record e = now("OnInstanceRadioChange");
    if (path) e.path.assign(path, SysStringLen(path));
    e.state = state;
    return push(std::move(e));
  }

  // Signalled when events are waiting.
  HANDLE ready() const noexcept { return m_ready.get(); }

  std::deque<event_record> take() {
    EnterCriticalSection(&m_lock);
    std::deque<event_record> taken;
    taken.swap(m_events);
    LeaveCriticalSection(&m_lock);
    return taken;
  }

 private:
  static event_record now(const char* kind) {
    event_record e;
    GetLocalTime(&e.time);
    e.kind = kind;
    return e;
  }
  HRESULT push(event_record&& e) noexcept {
    try {
      EnterCriticalSection(&m_lock);
      m_events.push_back(std::move(e));
      LeaveCriticalSection(&m_lock);
    } catch (...) {
      LeaveCriticalSection(&m_lock);
      return E_OUTOFMEMORY;
    }
    SetEvent(m_ready.get());
    return S_OK;
  }

  std::atomic<ULONG> m_count{1};
  CRITICAL_SECTION m_lock;
  std::deque<event_record> m_events;  // under m_lock
  qel::unique_handle m_ready;
};

// Set by Ctrl+C, Ctrl+Break or closing the console, or by the end of standard input. The event
// and the handler stay for the life of the process: a terminal passes Ctrl+C to the program
// and the Wine wrapper passes it on too, and the second must not meet the default handler,
// which would end the process before the watch says that it stopped.
HANDLE stop_event() {
  static const qel::unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}
std::atomic<const char*> g_stop_reason{"Ctrl+C"};

BOOL WINAPI on_console_control(DWORD) {
  SetEvent(stop_event());
  return TRUE;
}

// --until-eof: scripts that cannot send Ctrl+C (no console) stop the watch by closing its input.
DWORD WINAPI read_until_eof(void*) {
  char buffer[256];
  DWORD read = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read != 0) {
  }
  g_stop_reason = "end of input";
  SetEvent(stop_event());
  return 0;
}

void print_event(const event_record& e, bool json) {
  instance_info info;
  std::wstring path = e.path;
  if (e.instance) {
    info = read_instance(e.instance.get());
    path = info.signature;
  }
  const std::string id = to_utf8(last_component(path));
  if (json) {
    std::string text =
        "{\"time\":" + json_string(time_text(e.time, true)) + ",\"event\":" + json_string(e.kind);
    if (e.instance) {
      text += ",\"instance\":" + instance_json(info);
    } else {
      text += ",\"id\":" + json_string(id) + ",\"signature\":" + json_string(to_utf8(path));
    }
    if (std::string(e.kind) == "OnInstanceRadioChange") {
      text += ",\"state\":" + std::to_string(e.state) +
              ",\"state_text\":" + json_string(state_words(e.state));
    }
    console::out(text + "}");
    return;
  }
  std::string kind = e.kind;
  kind.resize(22, ' ');
  std::string text = time_text(e.time, false) + "  " + kind + " " + id;
  if (e.instance) {
    text += "  " + json_string(to_utf8(info.name)) + "  " +
            (SUCCEEDED(info.state_hr)
                 ? state_text(info.state)
                 : "state unreadable: " + explain(info.state_hr, hr_context::get_state).words);
  } else if (std::string(e.kind) == "OnInstanceRadioChange") {
    text += "  " + state_text(e.state);
  }
  console::out(text + "  (" + to_utf8(path) + ")");
}

void print_mark(const char* what, const std::string& detail, bool json) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (json) {
    console::out("{\"time\":" + json_string(time_text(now, true)) +
                 ",\"event\":" + json_string(what) + ",\"detail\":" + json_string(detail) + "}");
  } else {
    console::out(time_text(now, false) + "  " + detail);
  }
}

}  // namespace

int run_watch(std::optional<std::uint32_t> seconds, bool until_eof, bool json) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;

  qel::com_ptr<IConnectionPointContainer> container;
  HRESULT hr = manager->QueryInterface(__uuidof(IConnectionPointContainer), container.put_void());
  qel::com_ptr<IConnectionPoint> point;
  if (SUCCEEDED(hr))
    hr = container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put());
  if (FAILED(hr)) {
    console::err("nfcradio: the radio manager has no connection point for its events: " +
                 hresult_sentence(hr, hr_context::general));
    return kExitFailed;
  }
  auto sink = qel::com_ptr<event_sink>::attach(new event_sink);
  DWORD cookie = 0;
  hr = point->Advise(sink.get(), &cookie);
  if (FAILED(hr)) {
    console::err("nfcradio: Advise failed: " + hresult_sentence(hr, hr_context::general));
    return kExitFailed;
  }

  HANDLE stop = stop_event();
  SetConsoleCtrlHandler(on_console_control, TRUE);
  // The reader may still block in ReadFile when the watch ends; the process ends with it.
  if (until_eof) qel::unique_handle(CreateThread(nullptr, 0, read_until_eof, nullptr, 0, nullptr));
  print_mark("watching",
             seconds ? "watching the radio manager's events for " + std::to_string(*seconds) +
                           " s (Ctrl+C stops)"
                     : "watching the radio manager's events (Ctrl+C stops)",
             json);

  const ULONGLONG deadline = seconds ? GetTickCount64() + *seconds * 1000ull : 0;
  size_t count = 0;
  for (;;) {
    DWORD wait = INFINITE;
    if (seconds) {
      const ULONGLONG now = GetTickCount64();
      wait = now >= deadline
                 ? 0
                 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFFEull));
    }
    HANDLE handles[] = {sink->ready(), stop};
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, wait);
    // Events already queued are printed before stopping.
    for (const event_record& e : sink->take()) {
      print_event(e, json);
      ++count;
    }
    if (which == WAIT_OBJECT_0) continue;
    if (which == WAIT_TIMEOUT) g_stop_reason = "time is up";
    break;
  }
  point->Unadvise(cookie);
  print_mark("stopped",
             "stopped (" + std::string(g_stop_reason.load()) + ") after " + std::to_string(count) +
                 (count == 1 ? " event" : " events"),
             json);
  return kExitOk;
}

}  // namespace nfcradio
