// conform: checks any radio manager class through the platform's interfaces alone, as the
// platform's radio manager service uses it, and leaves every radio as it found it. The shared
// pieces of the check groups: options, the results, the radios found, bounded calls and the
// kit's own sink.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "common/unique_resource.h"
#include "tools/nfcradio/conform/checks.h"

namespace nfcradio::conform {

struct options {
  CLSID clsid{};
  std::optional<std::wstring> radio;  // the radio under test; none: each in turn (--quick: first)
  std::uint32_t rounds = 50;
  std::uint32_t limit_sec = 5;
  bool quick = false;
  bool json = false;
  bool list = false;              // --list: print the checks, run nothing
  std::vector<std::string> only;  // ids and groups; empty: every check
  std::vector<std::string> skip;  // ids and groups left out
  std::wstring junit;             // empty: no JUnit file
};

// A radio as the first look at the manager found it.
struct found_radio {
  std::wstring signature;
  std::string id;  // for the output: the last component of the signature
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  bool state_read = false;
};

// What the rounds saw, judged by rounds.calls and rounds.limit.
struct rounds_outcome {
  verdict calls, limit;
};
// What two sinks got for an off and an on of each radio under test: events.reported judges
// that each change came, events.once that it came once.
struct reports_outcome {
  verdict reported, once;
};
// What the two passes of the system-wide switch saw: persistence.system_off and system_on.
struct switch_outcome {
  verdict off, on;
};

// What every check shares. Lives on the kit's main thread (multithreaded apartment), where the
// checks run; the steps that several checks judge are made by the first of them.
struct context {
  options opt;
  std::vector<found_radio> found;           // every radio, in the collection's order
  std::vector<std::wstring> under_test;     // signatures of the radios the checks switch
  bool system_off = false;                  // the kit left the system-wide switch off
  bool system_switched = false;             // the kit used the system-wide switch
  const std::atomic<bool>* stop = nullptr;  // Ctrl+C
  HMODULE server = nullptr;                 // the DLL that serves the class, once seen
  std::wstring server_path;
  std::optional<rounds_outcome> rounds;
  std::optional<reports_outcome> reports;
  std::optional<switch_outcome> switches;

  DWORD limit_ms() const { return opt.limit_sec * 1000u; }
  // How long the kit waits for anything the radio manager owes it (a call, an event).
  DWORD deadline_ms() const { return limit_ms() + (opt.quick ? 1000u : 2000u); }
  // How long the kit waits to be sure that nothing comes.
  DWORD quiet_ms() const { return opt.quick ? 300u : 1000u; }
  bool stopping() const { return stop && stop->load(); }
  const found_radio* radio(const std::wstring& signature) const;
};

// The checks, in the order they run; each group's are registered in its own file.
const std::vector<check<context>>& conform_checks();
// The restore, the run's closing check: it always runs, last.
const check_info& restore_check();

std::vector<check<context>> object_checks();
std::vector<check<context>> collection_checks();
std::vector<check<context>> instance_checks();
std::vector<check<context>> events_checks();
std::vector<check<context>> rounds_checks();
std::vector<check<context>> persistence_checks();
std::vector<check<context>> robustness_checks();

// ---- Talking to the radio manager ---------------------------------------------------------

// "S_OK 0x00000000", with the names the connection points and the class objects use.
std::string hr_text(HRESULT hr);
// hr_text and what it means in words: "S_FALSE 0x00000001 (stored, but ...)".
std::string hr_words(HRESULT hr, bool set_state = false);
std::string state_name(DWORD state);  // "DRS_SW_RADIO_OFF (1)"
std::string ms_text(double ms);       // "12.3 ms"
// Latencies: "min 0.10 ms, median 0.12 ms, p99 0.51 ms, max 0.90 ms"; times not empty.
std::string latency_text(std::vector<double> times);
std::string guid_string(const GUID& guid);
// A call's result as a cause: hr_text, and for a success that gave nothing back, "but " and
// what is missing: "S_OK 0x00000000 but no name (a null BSTR)".
std::string answer_text(HRESULT hr, bool got, const char* nothing);

// A radio of one manager.
struct radio {
  std::wstring signature;
  qel::com_ptr<IRadioInstance> instance;
};

// A manager with its radios, made through the COM runtime on the calling thread.
struct session {
  qel::com_ptr<IMediaRadioManager> manager;
  std::vector<radio> radios;
  // The instances left out of radios because they gave no id, each in words: no check can find
  // them again, and instance.ids fails on them.
  std::vector<std::string> unnamed;
  HRESULT hr = E_FAIL;  // the first failure on the way, or S_OK
  std::string failure;  // where it failed, in words

  radio* find(const std::wstring& signature);
};
// Creates the manager, takes a collection and reads every instance's signature.
session open_session(const options& opt);
// The id shown for a signature: its last component.
std::string radio_id(const std::wstring& signature);
std::wstring signature_of(IRadioInstance* instance, HRESULT* hr = nullptr);
// An object's identity: the IUnknown it gives, held while the caller compares it (a tear-off
// IUnknown lives only as long as its reference); null when it gives none.
qel::com_ptr<IUnknown> identity_of(IUnknown* object);
// Whether two pointers are one object's: each IUnknown held while they are compared.
bool same_object(IUnknown* a, IUnknown* b);
// An interface id nobody implements, new for each call.
IID unknown_iid();

// ---- Bounded calls ------------------------------------------------------------------------

// A worker thread that runs one body in an apartment of its own kind (multithreaded unless
// single_threaded). A worker the kit stops waiting for is abandoned: it keeps its body, and so
// every reference the body holds, for the rest of the process, since the radio manager's code
// may still run on it; only a worker that ended in time gives them back.
class worker {
 public:
  static std::shared_ptr<worker> start(std::function<void()> body, bool single_threaded = false);
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  // true when the body ended within limit_ms; otherwise the worker is abandoned.
  bool wait(DWORD limit_ms) const;
  // Whether the body ends within limit_ms; unlike wait(), the worker is not abandoned.
  bool ended_within(DWORD limit_ms) const;

  struct job;

 private:
  worker() = default;
  std::shared_ptr<job> m_job;
  HANDLE m_thread = nullptr;
};

// Workers abandoned so far in this process.
int abandoned_workers();
// On a worker thread: true, and the check that started it (null: none ran then).
bool on_worker(const check_info** started_by);

// Runs body on a worker and waits at most limit_ms; false when it was abandoned.
bool run_bounded(DWORD limit_ms, std::function<void()> body, bool single_threaded = false);

struct timed_hr {
  HRESULT hr = E_FAIL;
  double ms = 0;
  bool hung = false;  // no answer within the kit's deadline
};
timed_hr timed_set(const context& ctx, IRadioInstance* instance, DEVICE_RADIO_STATE state);
timed_hr timed_system(const context& ctx, IMediaRadioManager* manager, SYSTEM_RADIO_STATE state);
// Releases the session's references on a worker thread; false when the release hung.
bool release_bounded(const context& ctx, session& s, double* ms = nullptr);
// Releases one reference on a worker thread, bounded as release_bounded.
template <typename T>
bool release_bounded(const context& ctx, qel::com_ptr<T>& p) {
  auto owned = std::make_shared<qel::com_ptr<T>>(std::move(p));
  return run_bounded(ctx.deadline_ms(), [owned] {
    owned->reset();
  });
}
// GetRadioState, or the failure.
HRESULT read_state(IRadioInstance* instance, DEVICE_RADIO_STATE& state);
// Every radio's state in a session, by signature; unreadable ones are left out.
std::map<std::wstring, DEVICE_RADIO_STATE> states_of(session& s);

// Waits (bounded) until the in-process server that hosts the class has been unloaded after
// CoFreeUnusedLibrariesEx; module is what module_of gave while an object lived.
bool wait_unloaded(HMODULE module, const std::wstring& path, DWORD limit_ms);
// The DLL that holds an object's code, and its file; null when it cannot be told.
HMODULE module_of(IUnknown* object, std::wstring* path);

// ---- The kit's sink ------------------------------------------------------------------------

struct event {
  enum kind_t { add, remove, radio_change } kind = radio_change;
  std::wstring id;
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  ULONGLONG tick = 0;
};

// Records every event; free-threaded. on_change, when set, runs inside OnInstanceRadioChange.
class sink final : public IMediaRadioManagerNotifySink {
 public:
  static qel::com_ptr<sink> make();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) override;
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR id) override;
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR id, DEVICE_RADIO_STATE state) override;

  std::vector<event> events() const;
  size_t count() const;
  void clear();
  // Waits at most limit_ms until count() >= n.
  bool wait_count(size_t n, DWORD limit_ms) const;
  // The references others hold (the kit's own excluded by the caller).
  ULONG references() const { return m_refs.load(); }
  std::function<void(BSTR, DEVICE_RADIO_STATE)> on_change;

 private:
  sink();
  ~sink();
  void push(event e);
  std::atomic<ULONG> m_refs{1};
  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  mutable CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
  std::vector<event> m_events;
};

// An object that is no sink: it answers IUnknown alone.
qel::com_ptr<IUnknown> make_non_sink();

// A sink advised on a manager's connection point; Unadvise at the end unless it was done.
struct subscription {
  qel::com_ptr<IConnectionPoint> point;
  DWORD cookie = 0;
  HRESULT hr = E_FAIL;
  ~subscription();
  void unadvise();
};
HRESULT find_point(IMediaRadioManager* manager, qel::com_ptr<IConnectionPoint>& point);
std::unique_ptr<subscription> subscribe(IMediaRadioManager* manager, IUnknown* sink);

// The radio-change events for one id, in order.
std::vector<event> changes_of(const std::vector<event>& all, const std::wstring& id);

// ---- Between groups and at the end ----------------------------------------------------------

// Sets each radio under test back to its found state on a fresh manager (between groups).
void put_back(const context& ctx);
// The closing check: sets every radio back to its found state (the system-wide switch first,
// where the kit left it off), then reads every radio again.
void restore_states(context& ctx, verdict& v);
// Remembers the DLL that serves the class (context::server) from one of its objects.
void note_server(context& ctx, IUnknown* object);

}  // namespace nfcradio::conform

namespace nfcradio {
// `nfcradio conform`: the exit code (0 nothing failed, 1 a check or the restore failed).
int run_conform(const conform::options& opt);
}  // namespace nfcradio
