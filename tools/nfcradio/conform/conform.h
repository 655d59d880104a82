// conform: checks any radio manager class through the platform's interfaces alone, as the
// platform's radio manager service uses it, and leaves every radio as it found it. The shared
// pieces of the check groups: options, the results, the radios found, bounded calls and the
// kit's own sink.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "common/unique_resource.h"

namespace nfcradio::conform {

enum class status { pass, warn, fail, skip };
const char* status_word(status s);

struct options {
  CLSID clsid{};
  std::optional<std::wstring> radio;  // the radio under test; none: each in turn (--quick: first)
  std::uint32_t rounds = 50;
  std::uint32_t limit_sec = 5;
  bool quick = false;
  bool json = false;
  std::wstring junit;  // empty: no JUnit file
};

// One check's outcome, as every output shows it.
struct result {
  std::string group;
  std::string name;
  status outcome = status::pass;
  std::string seen;
  double ms = 0;
};

// Collects what one check saw; the worst finding decides its status.
class verdict {
 public:
  void pass(std::string fact) { add(status::pass, std::move(fact)); }
  void warn(std::string fact) { add(status::warn, std::move(fact)); }
  void fail(std::string fact) { add(status::fail, std::move(fact)); }
  void skip(std::string fact) { add(status::skip, std::move(fact)); }
  // fail when bad, else pass: for a rule the Parts or the platform fix.
  void expect(bool good, std::string fact) {
    add(good ? status::pass : status::fail, std::move(fact));
  }
  status outcome() const { return m_outcome; }
  std::string seen() const;

 private:
  void add(status level, std::string fact);
  status m_outcome = status::pass;
  bool m_any = false;
  std::vector<std::string> m_facts;
};

// A radio as the first look at the manager found it.
struct found_radio {
  std::wstring signature;
  std::string id;  // for the output: the last component of the signature
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  bool state_read = false;
};

class report;

// What every group shares. Runs on the kit's main thread (multithreaded apartment).
struct context {
  options opt;
  report* out = nullptr;
  std::vector<found_radio> found;           // every radio, in the collection's order
  std::vector<std::wstring> under_test;     // signatures of the radios the checks switch
  bool system_off = false;                  // the kit left the system-wide switch off
  const std::atomic<bool>* stop = nullptr;  // Ctrl+C
  std::atomic<int>* abandoned = nullptr;    // worker threads left hanging

  DWORD limit_ms() const { return opt.limit_sec * 1000u; }
  // How long the kit waits for anything the radio manager owes it (a call, an event).
  DWORD deadline_ms() const { return limit_ms() + (opt.quick ? 1000u : 2000u); }
  // How long the kit waits to be sure that nothing comes.
  DWORD quiet_ms() const { return opt.quick ? 300u : 1000u; }
  bool stopping() const { return stop && stop->load(); }
  const found_radio* radio(const std::wstring& signature) const;
  void record(result r) const;
};

// Runs one check: times it and hands the verdict to the report.
void run_check(const context& ctx, const char* group, const char* name,
               const std::function<void(verdict&)>& body);

// ---- Talking to the radio manager ---------------------------------------------------------

// "S_OK 0x00000000", with the names the connection points and the class objects use.
std::string hr_text(HRESULT hr);
// hr_text and what it means in words: "S_FALSE 0x00000001 (stored, but ...)".
std::string hr_words(HRESULT hr, bool set_state = false);
std::string state_name(DWORD state);            // "DRS_SW_RADIO_OFF (1)"
std::string ms_text(double ms);                 // "12.3 ms"
double elapsed_ms(const LARGE_INTEGER& start);  // since a QueryPerformanceCounter reading
std::string guid_string(const GUID& guid);

// A radio of one manager.
struct radio {
  std::wstring signature;
  qel::com_ptr<IRadioInstance> instance;
};

// A manager with its radios, made through the COM runtime on the calling thread.
struct session {
  qel::com_ptr<IMediaRadioManager> manager;
  std::vector<radio> radios;
  HRESULT hr = E_FAIL;  // the first failure on the way, or S_OK
  std::string failure;  // where it failed, in words

  radio* find(const std::wstring& signature);
};
// Creates the manager, takes a collection and reads every instance's signature.
session open_session(const options& opt);
// The id shown for a signature: its last component.
std::string radio_id(const std::wstring& signature);
std::wstring signature_of(IRadioInstance* instance, HRESULT* hr = nullptr);

// ---- Bounded calls ------------------------------------------------------------------------

// Runs body on a new thread of the multithreaded apartment and waits at most limit_ms. true
// when it ended in time; otherwise the thread is left to itself (counted in ctx.abandoned)
// and must own everything it touches.
bool run_bounded(const context& ctx, DWORD limit_ms, std::function<void()> body,
                 bool single_threaded = false);

// What a worker thread runs, shared by the thread and its starter.
struct job {
  std::function<void()> body;
  bool sta = false;
  qel::unique_handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// A worker thread that runs one body in an apartment of its own kind (multithreaded unless
// single_threaded); waits are bounded, and a worker that never ends is simply let go.
class worker {
 public:
  static std::shared_ptr<worker> start(std::function<void()> body, bool single_threaded = false);
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  bool wait(DWORD limit_ms) const;

 private:
  worker() = default;
  std::shared_ptr<job> m_job;
  HANDLE m_thread = nullptr;
};

struct timed_hr {
  HRESULT hr = E_FAIL;
  double ms = 0;
  bool hung = false;  // no answer within the kit's deadline
};
timed_hr timed_set(const context& ctx, IRadioInstance* instance, DEVICE_RADIO_STATE state);
timed_hr timed_system(const context& ctx, IMediaRadioManager* manager, SYSTEM_RADIO_STATE state);
// Releases the session's references on a worker thread; false when the release hung.
bool release_bounded(const context& ctx, session& s, double* ms = nullptr);
// GetRadioState, or the failure.
HRESULT read_state(IRadioInstance* instance, DEVICE_RADIO_STATE& state);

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

// ---- The groups ------------------------------------------------------------------------------

void check_object(context& ctx);
void check_collection(context& ctx);
void check_instance(context& ctx);
void check_events(context& ctx);
void check_rounds(context& ctx);
void check_persistence(context& ctx);
void check_robustness(context& ctx);

// Sets each radio under test back to its found state on a fresh manager (between groups).
void put_back(const context& ctx);

}  // namespace nfcradio::conform

namespace nfcradio {
// `nfcradio conform`: the exit code (0 nothing failed, 1 a check or the restore failed).
int run_conform(const conform::options& opt);
}  // namespace nfcradio
