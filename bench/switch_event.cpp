// switch: one SetRadioState; event: a write of "RadioState" until the sink hears of it.
#include <atomic>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "tests/support/iat_hook.h"
#include "tests/support/win_error.h"
#include "qel_product.h"

namespace qelbench {
namespace {

using qeltest::check_last_error;
using qeltest::check_status;
using qeltest::throw_error;

// Stamps taken inside the DLL's own platform calls (import table patches), off the main
// thread: where a switch or an event spends its time. Installed only for the breakdown runs.
struct call_marks {
  static inline DWORD main_thread = 0;
  static inline decltype(&RegSetValueExW) real_set = nullptr;
  static inline decltype(&DeviceIoControl) real_ioctl = nullptr;
  static inline decltype(&RegNotifyChangeKeyValue) real_arm = nullptr;
  static inline decltype(&RegQueryValueExW) real_query = nullptr;
  static inline std::atomic<LONGLONG> set_start{0}, ioctl_end{0}, arm_start{0}, arm_end{0},
      query_start{0}, query_end{0};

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
      arm_end = now();
    }
    return status;
  }
  static LSTATUS WINAPI query_hook(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD size) {
    const LONGLONG t0 = now();
    const LSTATUS status = real_query(key, name, reserved, type, data, size);
    if (off_main()) {
      query_start = t0;
      query_end = now();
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

constexpr UINT32 kTimeoutSec = 5;
constexpr unsigned kWarmup = 10;

DWORD flip(HKEY key, DWORD& value) {
  value ^= 1;
  check_status(write_dword(key, L"RadioState", value), "RegSetValueExW");
  return value;
}

std::string segments(const char* who, const std::vector<double>& a, const std::vector<double>& b,
                     const std::vector<double>& c) {
  return format("%s %.1f + %.1f + %.1f", who, median_of(a), median_of(b), median_of(c));
}

}  // namespace

// SetRadioState(off, on, ...) against the test driver completing at once. The floor reads
// "RadioState", hands a pool work item the write and the driver request (open, the control code,
// close), which signals, and waits with CoWaitForMultipleHandles; a thread that the key's
// notification wakes reads the state again, as the instance's watcher does after every
// write. The limit is the bare write and request on the caller's thread. Each round waits
// (untimed) for the watcher's report before the next one starts.
void bench_switch(bench_context& c) {
  driver_completes_at_once();
  c.store.resize(1);
  c.mirror.resize(1);
  c.bare.resize(1);
  auto manager = c.dll.create_manager();
  auto instance = instance_at(manager.get(), 0);

  report_tracker system_reports(1), floor_reports(1);
  radio_change_sink sink([&](BSTR, DEVICE_RADIO_STATE state) { system_reports.report(0, state); });
  advised_sink advised(manager.get(), &sink);
  qel::unique_hkey floor_key = c.mirror.open(0), bare_key = c.bare.open(0);
  woken_thread floor_watcher(floor_key.get(), REG_NOTIFY_CHANGE_LAST_SET, [&] {
    DWORD stored = 0;
    if (read_dword(floor_key.get(), L"RadioState", stored) == ERROR_SUCCESS) {
      floor_reports.report(0, stored);
    }
  });

  DWORD system_state = 0, floor_state = 0, bare_state = 0;
  bool marking = false;  // the breakdown rounds' stamps
  LONGLONG floor_write = 0, floor_requested = 0;
  const auto system = [&](unsigned) {
    const DWORD wanted = system_state ^ 1;
    system_reports.expect(wanted);
    const LONGLONG t0 = now();
    const HRESULT hr = instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(wanted), kTimeoutSec);
    const LONGLONG t1 = now();
    // S_FALSE: the request did not reach the driver, so the figure would be meaningless.
    if (hr != S_OK) throw_error("SetRadioState (the test driver must be present)", hr);
    system_state = wanted;
    system_reports.wait();
    return us_between(t0, t1);
  };
  const auto floor = [&](unsigned) {
    floor_reports.expect(floor_state ^ 1);
    const LONGLONG t0 = now();
    DWORD current = 0;
    check_status(read_dword(floor_key.get(), L"RadioState", current), "RegQueryValueExW");
    const DWORD next = current ^ 1;
    bool sent = false;
    run_on_pool([&] {
      if (marking) floor_write = now();
      if (write_dword(floor_key.get(), L"RadioState", next) == ERROR_SUCCESS) {
        sent = send_to_driver(c.endpoint, next, marking ? &floor_requested : nullptr);
      }
    });
    const LONGLONG t1 = now();
    if (!sent) throw_error("the floor's write and driver request", 0);
    floor_state = next;
    floor_reports.wait();
    return us_between(t0, t1);
  };
  const auto limit = [&](unsigned) {
    const LONGLONG t0 = now();
    const DWORD state = flip(bare_key.get(), bare_state);
    const bool sent = send_to_driver(c.endpoint, state);
    const LONGLONG t1 = now();
    if (!sent) throw_error("the limit's driver request", 0);
    return us_between(t0, t1);
  };
  report({"switch", 0, "one SetRadioState", interleave(kWarmup, c.reps, system, floor, limit),
          ""});

  // The same rounds again with stamps: up to the pool thread's write, the write and the
  // driver request, and from the request's end until the caller has its answer.
  const size_t lines = trace_lines_of([&] { system(0); });
  std::vector<double> sa, sb, sc, fa, fb, fc;
  {
    call_marks::installed marks(c.dll.module());
    const auto marked_system = [&](unsigned r) {
      const LONGLONG t0 = now();
      const double us = system(r);
      sa.push_back(us_between(t0, call_marks::set_start));
      sb.push_back(us_between(call_marks::set_start, call_marks::ioctl_end));
      sc.push_back(us - sa.back() - sb.back());
      return us;
    };
    const auto marked_floor = [&](unsigned r) {
      const LONGLONG t0 = now();
      const double us = floor(r);
      fa.push_back(us_between(t0, floor_write));
      fb.push_back(us_between(floor_write, floor_requested));
      fc.push_back(us - fa.back() - fb.back());
      return us;
    };
    marking = true;
    interleave(0, c.reps, marked_system, marked_floor, {});
    marking = false;
  }
  // What the design adds to the bare write and request, each part alone: the read first, and
  // the hand-off to a pool thread and back.
  std::vector<double> read, handoff;
  for (unsigned i = 0; i < c.reps; ++i) {
    DWORD current = 0;
    LONGLONG t0 = now();
    read_dword(floor_key.get(), L"RadioState", current);
    read.push_back(us_between(t0, now()));
    settle();
    t0 = now();
    run_on_pool([] {});
    handoff.push_back(us_between(t0, now()));
    settle();
  }
  const double line = trace_line_cost_us(c.reps);
  note(format("switch: up to the pool thread's write + the write and the driver request + from "
              "the request's end to the caller's return: %s us; %s us; the DLL's %zu trace "
              "lines (the watcher's report included) x %.2f us = %.1f us; alone: the read of "
              "\"RadioState\" %.1f us, the hand-off to a pool thread and back %.1f us",
              segments("system", sa, sb, sc).c_str(), segments("floor", fa, fb, fc).c_str(),
              lines, line, static_cast<double>(lines) * line, median_of(read),
              median_of(handoff)));
}

// This thread writes "RadioState" (new data each time) until a sink hears of it. The system's
// sink is called by the instance's watcher through the manager. The floor is a thread woken by
// the key's notification that resets its event, arms again, reads "RadioState" and calls a
// sink; the limit is the bare wake-up of a thread waiting on the key's notification.
void bench_event(bench_context& c) {
  c.store.resize(1);
  c.mirror.resize(1);
  c.bare.resize(1);
  qel::unique_hkey system_key = c.store.open(0), floor_key = c.mirror.open(0),
                   bare_key = c.bare.open(0);
  // Under Wine a write of the data already stored wakes nobody: each write flips the value.
  DWORD system_value = 0, floor_value = 0, bare_value = 0;
  for (auto [key, value] : {std::pair{&system_key, &system_value},
                            std::pair{&floor_key, &floor_value}, std::pair{&bare_key, &bare_value}}) {
    check_status(read_dword(key->get(), L"RadioState", *value), "RegQueryValueExW");
  }

  struct stamp {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<LONGLONG> at{0};
    stamp() { check_last_error(event != nullptr, "CreateEventW"); }
    ~stamp() { CloseHandle(event); }
    stamp(const stamp&) = delete;
    stamp& operator=(const stamp&) = delete;
    void mark() noexcept {
      at = now();
      SetEvent(event);
    }
  } system_heard, floor_heard, bare_woke, bare_ready;

  auto manager = c.dll.create_manager();
  radio_change_sink sink([&](BSTR, DEVICE_RADIO_STATE) { system_heard.mark(); });
  advised_sink advised(manager.get(), &sink);

  std::atomic<bool> marking{false};
  std::atomic<LONGLONG> floor_read_end{0};
  const std::function<void(DWORD)> floor_sink = [&](DWORD) { floor_heard.mark(); };
  woken_thread floor_watcher(floor_key.get(), REG_NOTIFY_CHANGE_LAST_SET, [&] {
    DWORD stored = 0;
    const LSTATUS status = read_dword(floor_key.get(), L"RadioState", stored);
    if (marking) floor_read_end = now();
    if (status == ERROR_SUCCESS) floor_sink(stored);
  });

  // The limit's thread: armed, then woken, nothing more; it arms again before the next round.
  struct bare_waiter {
    HKEY key;
    stamp *ready, *woke;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
  } waiter{bare_key.get(), &bare_ready, &bare_woke};
  check_last_error(waiter.changed != nullptr, "CreateEventW");
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto& w = *static_cast<bare_waiter*>(p);
        for (;;) {
          if (arm(w.key, REG_NOTIFY_CHANGE_LAST_SET, w.changed) != ERROR_SUCCESS) return 1;
          w.ready->mark();
          if (WaitForSingleObject(w.changed, kWaitLimitMs) != WAIT_OBJECT_0) return 2;
          if (w.stop) return 0;
          w.woke->mark();
        }
      },
      &waiter, 0, nullptr);
  check_last_error(thread != nullptr, "CreateThread");

  const auto heard_after = [](HKEY key, DWORD& value, stamp& heard, const char* what) {
    const LONGLONG t0 = now();
    flip(key, value);
    wait_or_throw(heard.event, what);
    return us_between(t0, heard.at);
  };
  const auto system = [&](unsigned) {
    return heard_after(system_key.get(), system_value, system_heard, "OnInstanceRadioChange");
  };
  const auto floor = [&](unsigned) {
    return heard_after(floor_key.get(), floor_value, floor_heard, "the floor's sink");
  };
  const auto limit = [&](unsigned) {
    wait_or_throw(bare_ready.event, "the limit's arming");
    return heard_after(bare_key.get(), bare_value, bare_woke, "the limit's wake-up");
  };
  report({"event", 0, "write to OnInstanceRadioChange",
          interleave(kWarmup, c.reps, system, floor, limit), ""});

  // Again with stamps inside the watchers: the wake-up up to the re-arming (which includes
  // ResetEvent), the re-arming, up to the end of the read of the state, and on to the sink.
  const size_t lines = trace_lines_of([&] { system(0); });
  std::vector<double> s1, s2, s3, s4, f1, f2, f3, f4;
  {
    call_marks::installed marks(c.dll.module());
    system(0);  // the watcher was waiting in the unhooked call: one round to get it hooked
    marking = true;
    floor_watcher.marking = true;
    const auto marked_system = [&](unsigned r) {
      const LONGLONG t0 = now();
      const double us = system(r);
      s1.push_back(us_between(t0, call_marks::arm_start));
      s2.push_back(us_between(call_marks::arm_start, call_marks::arm_end));
      s3.push_back(us_between(call_marks::arm_end, call_marks::query_end));
      s4.push_back(us_between(call_marks::query_end, system_heard.at));
      return us;
    };
    const auto marked_floor = [&](unsigned r) {
      const LONGLONG t0 = now();
      const double us = floor(r);
      f1.push_back(us_between(t0, floor_watcher.arm_start));
      f2.push_back(us_between(floor_watcher.arm_start, floor_watcher.arm_end));
      f3.push_back(us_between(floor_watcher.arm_end, floor_read_end));
      f4.push_back(us_between(floor_read_end, floor_heard.at));
      return us;
    };
    interleave(0, c.reps, marked_system, marked_floor, {});
    marking = false;
    floor_watcher.marking = false;
  }
  std::vector<double> reset;
  for (unsigned i = 0; i < c.reps; ++i) {
    const LONGLONG t0 = now();
    ResetEvent(floor_heard.event);
    reset.push_back(us_between(t0, now()));
  }
  note(format("event: from the write to the watcher's re-arming (wake-up and ResetEvent) + the "
              "re-arming + the read of the state + on to the sink: system %.1f + %.1f + %.1f + "
              "%.1f us; floor %.1f + %.1f + %.1f + %.1f us; ResetEvent alone %.1f us; the DLL's "
              "%zu trace lines per event",
              median_of(s1), median_of(s2), median_of(s3), median_of(s4), median_of(f1),
              median_of(f2), median_of(f3), median_of(f4), median_of(reset), lines));

  waiter.stop = true;
  wait_or_throw(bare_ready.event, "the limit's arming");
  flip(bare_key.get(), bare_value);
  wait_or_throw(thread, "the limit's thread");
  CloseHandle(thread);
  CloseHandle(waiter.changed);
}

}  // namespace qelbench
