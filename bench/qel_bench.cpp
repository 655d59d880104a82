// Benchmark of the shipped QelNfcRM.dll: each figure is timed side by side with its floor, the
// same platform calls done directly, in one run of this program. It asserts nothing about
// time; it fails (exit 1) only when its setup fails: no DLL, no test driver, a refused call.
//
// Usage: qel_bench.exe [--quick] [--reps R] [--csv FILE]
//   --quick  a few repetitions and small N, only to prove that every figure runs
//   --reps   repetitions of the short figures (default 200); the long ones scale from it
//   --csv    also write one line per figure and N to FILE
#include <windows.h>
#include <ocidl.h>
#include <psapi.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "testdriver_client.h"
#include "tests/support/iat_hook.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"
#include "tests/support/trace_capture.h"
#include "tests/support/win_error.h"

namespace {

// Under Wine, OutputDebugStringA that nobody takes can stall its thread for seconds, which
// would swamp every figure: this last-in-line handler takes the DLL's trace lines for the
// whole life of the process (a trace_capture, while it lives, sees them first).
LONG CALLBACK swallow_trace_lines(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C ? EXCEPTION_CONTINUE_EXECUTION
                                                                      : EXCEPTION_CONTINUE_SEARCH;
}
void* const kTraceSwallower = AddVectoredExceptionHandler(0, swallow_trace_lines);

using qel::com_ptr;
using qeltest::check_hresult;
using qeltest::check_last_error;
using qeltest::check_status;
using qeltest::throw_error;

constexpr DWORD kWaitLimitMs = 30000;  // every wait of the benchmark has this limit

// ---- time and statistics ----------------------------------------------------------------

double g_us_per_tick = 0;

LONGLONG now() noexcept {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}
double us_between(LONGLONG from, LONGLONG to) noexcept {
  return static_cast<double>(to - from) * g_us_per_tick;
}

struct stats {
  double min = 0, median = 0, max = 0;
  size_t count = 0;
};

stats summarize(std::vector<double> samples) {
  if (samples.empty()) throw std::logic_error("no samples");
  std::sort(samples.begin(), samples.end());
  stats s;
  s.count = samples.size();
  s.min = samples.front();
  s.max = samples.back();
  const size_t mid = samples.size() / 2;
  s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  return s;
}

void wait_or_throw(HANDLE handle, const char* what) {
  const DWORD waited = WaitForSingleObject(handle, kWaitLimitMs);
  if (waited != WAIT_OBJECT_0) throw_error(std::string("timed out waiting for ") + what, waited);
}

// ---- results ---------------------------------------------------------------------------------

struct result {
  std::string figure;
  unsigned n = 0;    // 0 where the figure has no N
  std::string unit;  // what one sample is
  stats system;
  std::optional<stats> floor;
  std::string goal;
  std::string extra;  // per-subkey cost, memory per instance, ...
};

std::vector<result> g_results;
std::vector<std::string> g_breakdown;  // "where the time goes", measured in the same run

std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string result_name(const result& r) {
  return r.n ? format("%s/%u", r.figure.c_str(), r.n) : r.figure;
}

// Prints the figure's one machine-readable line at once, so a run cut short still shows it.
void report(result r) {
  std::string line = "bench " + result_name(r) + ": system=" + format("%.2f", r.system.median);
  if (r.floor) {
    line += format(" floor=%.2f ratio=%.2f", r.floor->median, r.system.median / r.floor->median);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  g_results.push_back(std::move(r));
}

void note(std::string text) {
  std::printf("  %s\n", text.c_str());
  std::fflush(stdout);
  g_breakdown.push_back(std::move(text));
}

// ---- the process and the store ------------------------------------------------------------

struct memory {
  double private_bytes = 0;
  double working_set = 0;
};
// Private bytes are summed from the committed private regions: Wine reports no PrivateUsage
// (it stays 0), so GetProcessMemoryInfo gives only the working set here.
memory process_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  check_last_error(
      K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) != FALSE,
      "K32GetProcessMemoryInfo");
  double committed = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const BYTE* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      committed += static_cast<double>(region.RegionSize);
    }
  }
  return {committed, static_cast<double>(counters.WorkingSetSize)};
}

std::wstring radio_id(unsigned i) {
  wchar_t id[32];
  std::swprintf(id, 32, L"Radio%05u", i);
  return id;
}

// The prefix's real store (the test driver is seen only without HKLM redirected), holding
// radios Radio00000.. in the registry's order.
class bench_store {
 public:
  bench_store() : m_store(qeltest::store_kind::real_store) {}
  qeltest::radio_store& store() { return m_store; }
  // Adds or deletes radios until there are exactly n.
  void resize(unsigned n) {
    for (; m_count < n; ++m_count) m_store.add_radio(radio_id(m_count));
    for (; m_count > n; --m_count) m_store.delete_key(radio_id(m_count - 1));
  }
  unsigned size() const { return m_count; }

 private:
  qeltest::radio_store m_store;
  unsigned m_count = 0;
};

com_ptr<IRadioInstance> first_instance(IMediaRadioManager* manager) {
  com_ptr<IRadioInstanceCollection> collection;
  check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
  com_ptr<IRadioInstance> instance;
  check_hresult(collection->GetAt(0, instance.put()), "GetAt(0)");
  return instance;
}

// Trace lines that one call of fn makes the DLL write (counted outside any timing).
size_t trace_lines_of(const std::function<void()>& fn) {
  qeltest::trace_capture capture;
  fn();
  return capture.size();
}

// The cost of one trace line as the DLL writes it here (OutputDebugStringA taken by the
// vectored handler above).
double trace_line_cost_us(unsigned reps) {
  std::vector<double> samples;
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    OutputDebugStringA("qel_bench trace line\n");
    samples.push_back(us_between(t0, now()));
  }
  return summarize(samples).median;
}

// A sink that stamps the time of each OnInstanceRadioChange and signals an event. The DLL's
// threads call it directly (they join no apartment).
class stamp_sink final : public IMediaRadioManagerNotifySink {
 public:
  stamp_sink() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    check_last_error(m_event != nullptr, "CreateEventW");
  }
  ~stamp_sink() { CloseHandle(m_event); }
  HANDLE event() const noexcept { return m_event; }
  LONGLONG stamp() const noexcept { return m_stamp.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
      *out = static_cast<IMediaRadioManagerNotifySink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the benchmark's stack; the count only keeps COM's rules.
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance*) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR, DEVICE_RADIO_STATE) noexcept override {
    m_stamp.store(now());
    SetEvent(m_event);
    return S_OK;
  }

 private:
  HANDLE m_event;
  std::atomic<LONGLONG> m_stamp{0};
  std::atomic<ULONG> m_refs{1};
};

// Stamps taken inside the DLL's own platform calls (import table patches), off this thread:
// where a switch or an event spends its time. Installed only for the breakdown runs.
struct call_marks {
  static inline DWORD main_thread = 0;
  static inline decltype(&RegSetValueExW) real_set = nullptr;
  static inline decltype(&DeviceIoControl) real_ioctl = nullptr;
  static inline decltype(&RegNotifyChangeKeyValue) real_arm = nullptr;
  static inline decltype(&RegQueryValueExW) real_query = nullptr;
  static inline std::atomic<LONGLONG> set_start{0}, ioctl_end{0}, arm_start{0}, arm_ticks{0},
      query_ticks{0}, query_end{0};

  static bool off_main() noexcept { return GetCurrentThreadId() != main_thread; }
  static LSTATUS WINAPI set_hook(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD size) {
    if (off_main()) set_start = now();
    return real_set(key, name, reserved, type, data, size);
  }
  static BOOL WINAPI ioctl_hook(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped) {
    const BOOL ok = real_ioctl(device, code, in, in_size, out, out_size, returned, overlapped);
    if (off_main()) ioctl_end = now();
    return ok;
  }
  // The watcher's wait itself cannot be marked: the compiler keeps the import's address in a
  // register across its loop. Its re-arming, right after the wake-up, stands for it.
  static LSTATUS WINAPI arm_hook(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
    const LONGLONG t0 = now();
    const LSTATUS status = real_arm(key, subtree, filter, event, async);
    if (off_main()) {
      arm_start = t0;
      arm_ticks = now() - t0;
    }
    return status;
  }
  static LSTATUS WINAPI query_hook(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD size) {
    const LONGLONG t0 = now();
    const LSTATUS status = real_query(key, name, reserved, type, data, size);
    const LONGLONG t1 = now();
    if (off_main()) {
      query_ticks = t1 - t0;
      query_end = t1;
    }
    return status;
  }

  // The hooks, for the object's lifetime.
  struct installed {
    explicit installed(HMODULE dll)
        : set(dll, "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(&set_hook)),
          ioctl(dll, "kernel32.dll", "DeviceIoControl", reinterpret_cast<void*>(&ioctl_hook)),
          arm(dll, "advapi32.dll", "RegNotifyChangeKeyValue", reinterpret_cast<void*>(&arm_hook)),
          query(dll, "advapi32.dll", "RegQueryValueExW", reinterpret_cast<void*>(&query_hook)) {
      main_thread = GetCurrentThreadId();
      real_set = set.original_as<decltype(real_set)>();
      real_ioctl = ioctl.original_as<decltype(real_ioctl)>();
      real_arm = arm.original_as<decltype(real_arm)>();
      real_query = query.original_as<decltype(real_query)>();
    }
    qeltest::iat_hook set, ioctl, arm, query;
  };
};

double ticks_us(LONGLONG ticks) { return static_cast<double>(ticks) * g_us_per_tick; }

DWORD WINAPI signal_event(void* event) {
  SetEvent(event);
  return 0;
}

// ---- switch ------------------------------------------------------------------------------------

// SetRadioState(off, on, ...) against the test driver completing at once, and its floor: the
// same write of "RadioState" and the same driver request (open, control code 0x00510404 with
// the 4-byte state, wait, close) on the caller's thread.
void bench_switch(const qeltest::loaded_dll& dll, bench_store& store, unsigned reps) {
  testdriver::control control;
  if (const DWORD e = control.open())
    throw_error("the test driver's Control endpoint (is it installed in this prefix?)",
                static_cast<long>(e));
  check_status(static_cast<LSTATUS>(control.reset()), "test driver reset");
  check_status(static_cast<LSTATUS>(control.set_mode(testdriver::mode::immediate_success)),
               "test driver mode");
  const std::wstring device = testdriver::simple_path(testdriver::interface_path());

  store.resize(1);
  std::vector<double> system;
  size_t lines_per_call = 0;
  {
    auto manager = dll.create_manager();
    auto instance = first_instance(manager.get());
    DEVICE_RADIO_STATE state = DRS_SW_RADIO_OFF;
    const auto toggle = [&] {
      const HRESULT hr = instance->SetRadioState(state, 5);
      // S_FALSE: the request did not reach the driver, so the figure would be meaningless.
      if (hr != S_OK) throw_error("SetRadioState (the test driver must be present)", hr);
      state = state == DRS_SW_RADIO_OFF ? DRS_RADIO_ON : DRS_SW_RADIO_OFF;
    };
    for (int i = 0; i < 10; ++i) toggle();  // warm-up: thread pool, device path, caches
    for (unsigned i = 0; i < reps; ++i) {
      const LONGLONG t0 = now();
      toggle();
      system.push_back(us_between(t0, now()));
    }
    // The call's own trace lines (the watcher's report comes later and is not counted).
    lines_per_call = trace_lines_of(toggle);

    // The same calls again with stamps inside: up to the pool thread's write, the write and
    // the driver request, and from the request's end until the caller has its answer.
    call_marks::installed marks(dll.module());
    std::vector<double> before, core, after;
    for (unsigned i = 0; i < reps; ++i) {
      const LONGLONG t0 = now();
      toggle();
      const LONGLONG t1 = now();
      before.push_back(us_between(t0, call_marks::set_start));
      core.push_back(us_between(call_marks::set_start, call_marks::ioctl_end));
      after.push_back(us_between(call_marks::ioctl_end, t1));
    }
    note(
        format("switch: from the call to the pool thread's write %.1f us; the write and the "
               "driver request %.1f us; from the request's end to the caller's return %.1f us",
               summarize(before).median, summarize(core).median, summarize(after).median));
  }

  qel::unique_hkey key = store.store().open(radio_id(0));
  std::vector<double> floor;
  DWORD value = store.store().read_dword(radio_id(0), L"RadioState").value_or(0);
  const auto direct = [&] {
    value ^= 1;
    check_status(RegSetValueExW(key.get(), L"RadioState", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value),
                 "RegSetValueExW");
    HANDLE file = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    check_last_error(file != INVALID_HANDLE_VALUE, "CreateFileW of the driver endpoint");
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(file, 0x00510404, &value, sizeof value, nullptr, 0, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(file, &overlapped, &returned, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
    check_last_error(ok != FALSE, "DeviceIoControl");
  };
  for (int i = 0; i < 10; ++i) direct();
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    direct();
    floor.push_back(us_between(t0, now()));
  }
  report(
      {"switch", 0, "one SetRadioState", summarize(system), summarize(floor), "ratio <= 1.5", ""});

  // What the call does beyond its floor, each part timed alone here.
  std::vector<double> handoff, read;
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    check_last_error(QueueUserWorkItem(signal_event, done, 0) != FALSE, "QueueUserWorkItem");
    DWORD index = 0;
    check_hresult(CoWaitForMultipleHandles(0, kWaitLimitMs, 1, &done, &index),
                  "CoWaitForMultipleHandles");
    handoff.push_back(us_between(t0, now()));
    DWORD stored = 0, size = sizeof stored;
    const LONGLONG t1 = now();
    check_status(RegQueryValueExW(key.get(), L"RadioState", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&stored), &size),
                 "RegQueryValueExW");
    read.push_back(us_between(t1, now()));
  }
  CloseHandle(done);
  const double line = trace_line_cost_us(reps);
  note(
      format("switch: alone, a hand-off to a pool thread and CoWaitForMultipleHandles back "
             "%.1f us; the read of \"RadioState\" first %.1f us; %zu trace lines x %.1f us = "
             "%.1f us",
             summarize(handoff).median, summarize(read).median, lines_per_call, line,
             static_cast<double>(lines_per_call) * line));
  check_status(static_cast<LSTATUS>(control.reset()), "test driver reset");
}

// ---- event -------------------------------------------------------------------------------------

// This thread writes "RadioState" (new data each time) until the sink's OnInstanceRadioChange
// runs on the DLL's watcher thread; the floor is a thread waiting on RegNotifyChangeKeyValue
// of the same key, until it wakes.
void bench_event(const qeltest::loaded_dll& dll, bench_store& store, unsigned reps) {
  store.resize(1);
  qel::unique_hkey key = store.store().open(radio_id(0));
  // Under Wine a write of the data already stored wakes nobody: always flip it.
  DWORD value = store.store().read_dword(radio_id(0), L"RadioState").value_or(0);
  const auto write = [&] {
    value ^= 1;
    check_status(RegSetValueExW(key.get(), L"RadioState", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value),
                 "RegSetValueExW");
  };

  std::vector<double> system;
  {
    stamp_sink sink;
    auto manager = dll.create_manager();
    auto point = qeltest::sink_connection_point(manager.get());
    DWORD cookie = 0;
    check_hresult(point->Advise(&sink, &cookie), "Advise");
    for (unsigned i = 0; i < reps + 10; ++i) {
      const LONGLONG t0 = now();
      write();
      wait_or_throw(sink.event(), "OnInstanceRadioChange");
      if (i >= 10) system.push_back(us_between(t0, sink.stamp()));  // first 10: warm-up
    }

    // Again with stamps inside the watcher: its wake-up, its re-arming, its read of the
    // state, and from the read to the sink (the report through the manager).
    size_t lines = 0;
    {
      qeltest::trace_capture capture;
      write();
      wait_or_throw(sink.event(), "OnInstanceRadioChange");
      lines = capture.size();
    }
    call_marks::installed marks(dll.module());
    write();  // the watcher was waiting in the unhooked call: one round to get it hooked
    wait_or_throw(sink.event(), "OnInstanceRadioChange");
    std::vector<double> wake, arm, read, fire;
    for (unsigned i = 0; i < reps; ++i) {
      const LONGLONG t0 = now();
      write();
      wait_or_throw(sink.event(), "OnInstanceRadioChange");
      wake.push_back(us_between(t0, call_marks::arm_start));
      arm.push_back(ticks_us(call_marks::arm_ticks));
      read.push_back(ticks_us(call_marks::query_ticks));
      fire.push_back(us_between(call_marks::query_end, sink.stamp()));
    }
    check_hresult(point->Unadvise(cookie), "Unadvise");
    std::vector<double> reset;  // the watcher resets its event before it re-arms
    for (unsigned i = 0; i < reps; ++i) {
      const LONGLONG t0 = now();
      ResetEvent(sink.event());
      reset.push_back(us_between(t0, now()));
    }
    note(
        format("event: the watcher wakes and starts re-arming after %.1f us (ResetEvent alone "
               "%.1f us); re-arms in %.1f us; reads the state in %.1f us; from the read to the "
               "sink %.1f us; %zu trace lines per event",
               summarize(wake).median, summarize(reset).median, summarize(arm).median,
               summarize(read).median, summarize(fire).median, lines));
  }

  struct waiter_state {
    HKEY key = nullptr;
    HANDLE changed = nullptr, ready = nullptr, woke = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<LONGLONG> stamp{0};
  } w;
  qel::unique_hkey own = store.store().open(radio_id(0));
  w.key = own.get();
  w.changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w.woke = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto& s = *static_cast<waiter_state*>(p);
        while (!s.stop) {
          if (RegNotifyChangeKeyValue(s.key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, s.changed, TRUE))
            return 1;
          SetEvent(s.ready);
          if (WaitForSingleObject(s.changed, kWaitLimitMs) != WAIT_OBJECT_0) return 2;
          s.stamp = now();
          SetEvent(s.woke);
        }
        return 0;
      },
      &w, 0, nullptr);
  check_last_error(thread != nullptr, "CreateThread");
  std::vector<double> floor;
  for (unsigned i = 0; i < reps + 10; ++i) {
    wait_or_throw(w.ready, "the floor's arming");
    if (i == reps + 9) w.stop = true;
    const LONGLONG t0 = now();
    write();
    wait_or_throw(w.woke, "the floor's wake-up");
    if (i >= 10) floor.push_back(us_between(t0, w.stamp));
  }
  wait_or_throw(thread, "the floor's thread");
  for (HANDLE h : {thread, w.changed, w.ready, w.woke}) CloseHandle(h);
  report({"event", 0, "write to OnInstanceRadioChange", summarize(system), summarize(floor),
          "ratio <= 1.5", ""});
}

// ---- rescan ------------------------------------------------------------------------------------

// Marks the manager's rescan passes through the DLL's own imports: the enumeration's first
// call and its end (RegEnumKeyExW off this thread; only the store watcher enumerates once the
// manager exists), and the watcher's return to its wait (WaitForSingleObject on that thread
// after an enumeration ended), which is the end of the pass.
struct pass_marks {
  static inline decltype(&RegEnumKeyExW) real_enum = nullptr;
  static inline decltype(&WaitForSingleObject) real_wait = nullptr;
  static inline DWORD main_thread = 0;
  static inline std::atomic<DWORD> watcher{0};
  static inline std::atomic<bool> enum_ended{false};
  static inline std::atomic<LONGLONG> enum_start{0}, enum_end{0}, pass_end{0}, in_enum{0};
  static inline HANDLE pass_done = nullptr;

  static LSTATUS WINAPI enum_hook(HKEY key, DWORD index, LPWSTR name, LPDWORD length,
                                  LPDWORD reserved, LPWSTR cls, LPDWORD cls_length,
                                  PFILETIME written) {
    const bool ours = GetCurrentThreadId() != main_thread;
    const LONGLONG t0 = now();
    if (ours && index == 0) {
      enum_start = t0;
      in_enum = 0;
    }
    const LSTATUS status = real_enum(key, index, name, length, reserved, cls, cls_length, written);
    if (ours) in_enum += now() - t0;  // time inside the registry calls themselves
    if (ours && status != ERROR_SUCCESS) {
      enum_end = now();
      watcher = GetCurrentThreadId();
      enum_ended = true;
    }
    return status;
  }
  static DWORD WINAPI wait_hook(HANDLE handle, DWORD ms) {
    if (GetCurrentThreadId() == watcher.load() && enum_ended.exchange(false)) {
      pass_end = now();
      SetEvent(pass_done);
    }
    return real_wait(handle, ms);
  }
};

// The bare enumeration again, on a thread that the root key's notification wakes, as the store
// watcher is woken (no manager alive): medians of the wake-up and of the enumeration.
std::pair<double, double> woken_enumeration(HKEY root, unsigned n, unsigned reps) {
  struct shared {
    HKEY root = nullptr;
    HANDLE changed = nullptr, ready = nullptr, done = nullptr;
    std::atomic<LONGLONG> woke{0}, ended{0};
    std::atomic<DWORD> count{0};
  } w;
  w.root = root;
  w.changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const unsigned rounds = 2 * reps;
  struct start {
    shared* w;
    unsigned rounds;
  } args{&w, rounds};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        const auto [s, total] = *static_cast<start*>(p);
        for (unsigned round = 0; round < total; ++round) {
          if (RegNotifyChangeKeyValue(s->root, FALSE, REG_NOTIFY_CHANGE_NAME, s->changed, TRUE))
            return 1;
          SetEvent(s->ready);
          if (WaitForSingleObject(s->changed, kWaitLimitMs) != WAIT_OBJECT_0) return 2;
          s->woke = now();
          wchar_t name[128];
          FILETIME written;
          DWORD index = 0;
          for (;; ++index) {
            DWORD length = 128;
            if (RegEnumKeyExW(s->root, index, name, &length, nullptr, nullptr, nullptr, &written))
              break;
          }
          s->ended = now();
          s->count = index;
          SetEvent(s->done);
        }
        return 0;
      },
      &args, 0, nullptr);
  check_last_error(thread != nullptr, "CreateThread");
  std::vector<double> wake, enumeration;
  for (unsigned round = 0; round < rounds; ++round) {
    wait_or_throw(w.ready, "the woken floor's arming");
    const bool coming = round % 2 == 0;
    const LONGLONG t0 = now();
    if (coming) {
      HKEY probe = nullptr;
      check_status(
          RegCreateKeyExW(root, L"Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &probe, nullptr),
          "RegCreateKeyExW");
      RegCloseKey(probe);
    } else {
      check_status(RegDeleteKeyW(root, L"Probe"), "RegDeleteKeyW");
    }
    wait_or_throw(w.done, "the woken floor's enumeration");
    if (w.count < n) throw_error("the woken floor's enumeration found fewer subkeys", w.count);
    wake.push_back(us_between(t0, w.woke));
    enumeration.push_back(us_between(w.woke, w.ended));
  }
  wait_or_throw(thread, "the woken floor's thread");
  for (HANDLE h : {thread, w.changed, w.ready, w.done}) CloseHandle(h);
  return {summarize(wake).median, summarize(enumeration).median};
}

// One rescan with N known subkeys, started by a subkey without "Name" coming and going: timed
// from the RegCreateKeyExW / RegDeleteKeyW of that subkey until the store watcher is back in
// its wait. The floor is one bare enumeration of the root key on this thread.
void bench_rescan(const qeltest::loaded_dll& dll, bench_store& store, unsigned n, unsigned reps) {
  store.resize(n);
  auto manager = dll.create_manager();
  pass_marks::main_thread = GetCurrentThreadId();
  pass_marks::pass_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  qeltest::iat_hook enum_hook(dll.module(), "advapi32.dll", "RegEnumKeyExW",
                              reinterpret_cast<void*>(&pass_marks::enum_hook));
  pass_marks::real_enum = enum_hook.original_as<decltype(&RegEnumKeyExW)>();
  qeltest::iat_hook wait_hook(dll.module(), "kernel32.dll", "WaitForSingleObject",
                              reinterpret_cast<void*>(&pass_marks::wait_hook));
  pass_marks::real_wait = wait_hook.original_as<decltype(&WaitForSingleObject)>();

  qel::unique_hkey root = store.store().open(L"");
  std::vector<double> system, coming_passes, going_passes, wake, enumeration, in_enum, tail;
  const auto pass = [&](bool coming, bool keep) {
    const LONGLONG t0 = now();
    if (coming) {
      HKEY probe = nullptr;
      check_status(RegCreateKeyExW(root.get(), L"Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   &probe, nullptr),
                   "RegCreateKeyExW");
      RegCloseKey(probe);
    } else {
      check_status(RegDeleteKeyW(root.get(), L"Probe"), "RegDeleteKeyW");
    }
    wait_or_throw(pass_marks::pass_done, "the end of a rescan");
    if (!keep) return;
    system.push_back(us_between(t0, pass_marks::pass_end));
    (coming ? coming_passes : going_passes).push_back(system.back());
    wake.push_back(us_between(t0, pass_marks::enum_start));
    enumeration.push_back(us_between(pass_marks::enum_start, pass_marks::enum_end));
    in_enum.push_back(ticks_us(pass_marks::in_enum));
    tail.push_back(us_between(pass_marks::enum_end, pass_marks::pass_end));
  };
  std::vector<double> floor;
  const auto bare_enumeration = [&](bool keep) {
    wchar_t name[128];
    FILETIME written;
    const LONGLONG t0 = now();
    DWORD index = 0;
    for (;; ++index) {
      DWORD length = 128;
      if (RegEnumKeyExW(root.get(), index, name, &length, nullptr, nullptr, nullptr, &written))
        break;
    }
    if (keep) floor.push_back(us_between(t0, now()));
    if (index != n) throw_error("the floor's enumeration found another number of subkeys", index);
  };
  pass(true, false);  // warm-up; also lets the hooks learn the watcher thread
  pass(false, false);
  bare_enumeration(false);
  // Interleaved, so that both see the same state of the machine.
  for (unsigned i = 0; i < reps; ++i) {
    pass(true, true);
    pass(false, true);
    bare_enumeration(true);
  }
  manager.reset();
  const auto [woken_wake, woken_enum] = woken_enumeration(root.get(), n, std::min(reps, 20u));
  const stats s = summarize(system), f = summarize(floor);
  report({"rescan", n, "one pass", s, f, "ratio <= 1.5; us/subkey flat in N",
          format("%.3f us/subkey (floor %.3f)", s.median / n, f.median / n)});
  note(
      format("rescan/%u: wake-up to the first RegEnumKeyExW %.1f us; enumeration with look-ups "
             "%.1f us, of which inside RegEnumKeyExW %.1f us (bare enumeration: %.1f us); after "
             "the enumeration %.1f us; the pass with the probe "
             "coming (a failed instance creation) %.1f us, going %.1f us; the bare "
             "enumeration on a thread woken by the root key's notification: woken after %.1f us, "
             "enumeration %.1f us",
             n, summarize(wake).median, summarize(enumeration).median, summarize(in_enum).median,
             f.median, summarize(tail).median, summarize(coming_passes).median,
             summarize(going_passes).median, woken_wake, woken_enum));
  CloseHandle(pass_marks::pass_done);
  pass_marks::watcher = 0;
  pass_marks::enum_ended = false;
}

// ---- create and snapshot ---------------------------------------------------------------------

// Manager creation with N radios in the store, per instance; the floor is, per subkey, opening
// the key, reading "Name" and "IsMultiComm", and creating an event and a thread that waits on
// it. Then, on one manager, GetRadioInstances plus GetAt of every element, per instance.
void bench_create(const qeltest::loaded_dll& dll, bench_store& store, unsigned n, unsigned reps,
                  unsigned snapshot_reps) {
  store.resize(n);
  auto factory = dll.class_factory();
  std::vector<double> system, private_bytes, working_set;
  const auto create = [&] {
    com_ptr<IMediaRadioManager> manager;
    check_hresult(
        factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void()),
        "CreateInstance");
    return manager;
  };
  create();  // warm-up
  for (unsigned i = 0; i < reps; ++i) {
    const memory before = process_memory();
    const LONGLONG t0 = now();
    auto manager = create();
    const LONGLONG t1 = now();
    const memory after = process_memory();
    system.push_back(us_between(t0, t1) / n);
    private_bytes.push_back((after.private_bytes - before.private_bytes) / n);
    working_set.push_back((after.working_set - before.working_set) / n);
  }

  std::vector<std::wstring> paths;
  for (unsigned i = 0; i < n; ++i) paths.push_back(qeltest::radio_store::full_path(radio_id(i)));
  std::vector<double> floor, floor_bytes;
  std::vector<HKEY> keys(n);
  std::vector<HANDLE> events(n), threads(n);
  for (unsigned r = 0; r < reps + 1; ++r) {
    const memory before = process_memory();
    const LONGLONG t0 = now();
    for (unsigned i = 0; i < n; ++i) {
      check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE, paths[i].c_str(), 0, KEY_ALL_ACCESS, &keys[i]),
                   "RegOpenKeyExW");
      wchar_t name[128] = {};
      DWORD type = 0, size = sizeof name;
      check_status(
          RegQueryValueExW(keys[i], L"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size),
          "RegQueryValueExW(Name)");
      DWORD flag = 0;
      size = sizeof flag;
      RegQueryValueExW(keys[i], L"IsMultiComm", nullptr, &type, reinterpret_cast<BYTE*>(&flag),
                       &size);
      events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      threads[i] = CreateThread(
          nullptr, 0, [](void* e) -> DWORD { return WaitForSingleObject(e, INFINITE); }, events[i],
          0, nullptr);
      check_last_error(events[i] && threads[i], "CreateEventW / CreateThread");
    }
    const LONGLONG t1 = now();
    if (r >= 1) {  // the first is a warm-up
      floor.push_back(us_between(t0, t1) / n);
      floor_bytes.push_back((process_memory().private_bytes - before.private_bytes) / n);
    }
    for (unsigned i = 0; i < n; ++i) SetEvent(events[i]);
    for (unsigned i = 0; i < n; ++i) {
      wait_or_throw(threads[i], "a floor thread");
      CloseHandle(threads[i]);
      CloseHandle(events[i]);
      RegCloseKey(keys[i]);
    }
  }
  report({"create", n, "creation per instance", summarize(system), summarize(floor),
          "ratio <= 1.5; memory per instance",
          format("%.0f private bytes, %.0f working-set bytes per instance (floor: %.0f private "
                 "bytes per subkey)",
                 summarize(private_bytes).median, summarize(working_set).median,
                 summarize(floor_bytes).median)});

  auto manager = create();
  std::vector<double> snapshot;
  for (unsigned r = 0; r < snapshot_reps + 2; ++r) {
    const LONGLONG t0 = now();
    {
      com_ptr<IRadioInstanceCollection> collection;
      check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
      UINT32 count = 0;
      check_hresult(collection->GetCount(&count), "GetCount");
      if (count != n) throw_error("the snapshot has another number of instances", count);
      for (UINT32 i = 0; i < count; ++i) {
        com_ptr<IRadioInstance> instance;
        check_hresult(collection->GetAt(i, instance.put()), "GetAt");
      }
    }
    if (r >= 2) snapshot.push_back(us_between(t0, now()) / n);
  }
  report({"snapshot", n, "per instance", summarize(snapshot), std::nullopt, "flat in N", ""});
}

// What creating one instance does beyond the floor, each part timed alone: device discovery
// (the SetupAPI calls the DLL makes per instance) and the arming of the key's notification.
void break_down_create(const qeltest::loaded_dll& dll, bench_store& store, unsigned reps) {
  store.resize(1);
  std::vector<double> discovery, arming;
  qel::unique_hkey key = store.store().open(radio_id(0));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const GUID proximity = testdriver::kInterfaceClass;
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    HDEVINFO set =
        SetupDiGetClassDevsW(&proximity, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    check_last_error(set != INVALID_HANDLE_VALUE, "SetupDiGetClassDevsW");
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &proximity, 0, &data)) {
      DWORD required = 0;
      SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
      std::vector<BYTE> buffer(required);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &required, nullptr);
    }
    SetupDiDestroyDeviceInfoList(set);
    discovery.push_back(us_between(t0, now()));
    const LONGLONG t1 = now();
    check_status(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET | 0x10000000,
                                         event, TRUE),
                 "RegNotifyChangeKeyValue");
    arming.push_back(us_between(t1, now()));
  }
  key.reset();  // closing the key ends the armed notifications
  CloseHandle(event);
  const size_t lines = trace_lines_of([&] { dll.create_manager(); });
  note(
      format("create: per instance, device discovery %.1f us; arming the key's notification "
             "%.1f us; trace lines of one creation with 1 radio (and its release): %zu",
             summarize(discovery).median, summarize(arming).median, lines));
}

// ---- output ------------------------------------------------------------------------------------

void print_table() {
  std::printf("\n%-14s %5s %28s %28s %7s  %s\n", "figure", "reps", "system min/median/max us",
              "floor min/median/max us", "ratio", "goal; notes");
  for (const result& r : g_results) {
    const std::string sys = format("%.1f/%.1f/%.1f", r.system.min, r.system.median, r.system.max);
    const std::string flo =
        r.floor ? format("%.1f/%.1f/%.1f", r.floor->min, r.floor->median, r.floor->max) : "-";
    const std::string ratio = r.floor ? format("%.2f", r.system.median / r.floor->median) : "-";
    std::printf("%-14s %5zu %28s %28s %7s  %s%s%s\n", result_name(r).c_str(), r.system.count,
                sys.c_str(), flo.c_str(), ratio.c_str(), r.goal.c_str(),
                r.extra.empty() ? "" : "; ", r.extra.c_str());
  }
  std::printf("\nwhere the time goes (medians, measured in this run):\n");
  for (const std::string& line : g_breakdown) std::printf("  %s\n", line.c_str());
}

void write_csv(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"w");
  if (file == nullptr) throw_error("cannot write the CSV file", errno);
  std::fprintf(file,
               "figure,n,unit,reps,system_min_us,system_median_us,system_max_us,"
               "floor_min_us,floor_median_us,floor_max_us,ratio,notes\n");
  for (const result& r : g_results) {
    std::fprintf(file, "%s,%u,%s,%zu,%.3f,%.3f,%.3f,", r.figure.c_str(), r.n, r.unit.c_str(),
                 r.system.count, r.system.min, r.system.median, r.system.max);
    if (r.floor) {
      std::fprintf(file, "%.3f,%.3f,%.3f,%.4f,", r.floor->min, r.floor->median, r.floor->max,
                   r.system.median / r.floor->median);
    } else {
      std::fprintf(file, ",,,,");
    }
    std::fprintf(file, "\"%s\"\n", r.extra.c_str());
  }
  std::fclose(file);
}

struct options {
  bool quick = false;
  unsigned reps = 200;
  std::wstring csv;
};

options parse(int argc, wchar_t** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--quick") {
      o.quick = true;
      o.reps = 5;
    } else if (arg == L"--reps" && i + 1 < argc) {
      o.reps = static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 10));
      if (o.reps == 0) throw std::invalid_argument("--reps needs a number above 0");
    } else if (arg == L"--csv" && i + 1 < argc) {
      o.csv = argv[++i];
    } else {
      throw std::invalid_argument("usage: qel_bench.exe [--quick] [--reps R] [--csv FILE]");
    }
  }
  return o;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  (void)kTraceSwallower;
  try {
    const options o = parse(argc, argv);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_us_per_tick = 1e6 / static_cast<double>(frequency.QuadPart);

    qeltest::com_apartment apartment;
    qeltest::loaded_dll dll;
    bench_store store;

    // Long repetitions (a pass over thousands of subkeys, a thousand threads) get fewer runs.
    const auto scaled = [&](unsigned divisor) {
      return std::max(o.quick ? 2u : 10u, o.reps / divisor);
    };
    std::printf("QelNfcRM benchmark: times in microseconds, medians; reps %u%s\n", o.reps,
                o.quick ? " (quick)" : "");
    bench_switch(dll, store, o.reps);
    bench_event(dll, store, o.reps);
    const std::vector<unsigned> rescan_n =
        o.quick ? std::vector<unsigned>{10} : std::vector<unsigned>{10, 100, 1000, 3000};
    for (unsigned n : rescan_n) bench_rescan(dll, store, n, n >= 1000 ? scaled(n / 10) : o.reps);
    const std::vector<unsigned> create_n =
        o.quick ? std::vector<unsigned>{1, 10} : std::vector<unsigned>{1, 10, 100, 1000};
    for (unsigned n : create_n) {
      bench_create(dll, store, n, n >= 100 ? scaled(n / 5) : o.reps, o.reps);
    }
    break_down_create(dll, store, o.reps);
    store.resize(0);

    print_table();
    if (!o.csv.empty()) write_csv(o.csv);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel_bench: %s\n", e.what());
    return 1;
  }
}
