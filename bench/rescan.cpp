// rescan/N: one pass of the manager's store watcher over N known subkeys.
#include <atomic>
#include <cwchar>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "tests/support/iat_hook.h"
#include "tests/support/win_error.h"

namespace qelbench {
namespace {

using qeltest::check_last_error;
using qeltest::check_status;
using qeltest::throw_error;

// Marks the manager's rescan passes through the DLL's own imports: the end of the enumeration
// (RegEnumKeyExW failing off the main thread; only the store watcher enumerates once the
// manager exists) and the end of the pass: the watcher's first WaitForSingleObject after the
// enumeration, a look at its event without waiting (marked when it returns) or its wait for
// the next change (marked when it starts). The measured rounds take only these two marks, so
// that the hook adds next to nothing to each call; the breakdown rounds (detailed) also mark
// the enumeration's start and sum the time spent inside RegEnumKeyExW.
struct pass_marks {
  static inline decltype(&RegEnumKeyExW) real_enum = nullptr;
  static inline decltype(&WaitForSingleObject) real_wait = nullptr;
  static inline DWORD main_thread = 0;
  static inline std::atomic<bool> detailed{false};
  static inline std::atomic<DWORD> watcher{0};
  static inline std::atomic<bool> enum_ended{false};
  static inline std::atomic<LONGLONG> enum_start{0}, enum_end{0}, pass_end{0}, in_enum{0};
  static inline HANDLE pass_done = nullptr;

  static void mark_end(LSTATUS status) noexcept {
    if (status != ERROR_SUCCESS && GetCurrentThreadId() != main_thread) {
      enum_end = now();
      watcher = GetCurrentThreadId();
      enum_ended = true;
    }
  }
  static LSTATUS WINAPI enum_hook(HKEY key, DWORD index, LPWSTR name, LPDWORD length,
                                  LPDWORD reserved, LPWSTR cls, LPDWORD cls_length,
                                  PFILETIME written) {
    if (!detailed) {
      const LSTATUS status = real_enum(key, index, name, length, reserved, cls, cls_length, written);
      mark_end(status);
      return status;
    }
    const bool ours = GetCurrentThreadId() != main_thread;
    const LONGLONG t0 = now();
    if (ours && index == 0) {
      enum_start = t0;
      in_enum = 0;
    }
    const LSTATUS status = real_enum(key, index, name, length, reserved, cls, cls_length, written);
    if (ours) in_enum += now() - t0;  // time inside the registry calls themselves
    mark_end(status);
    return status;
  }
  static DWORD WINAPI wait_hook(HANDLE handle, DWORD ms) {
    if (GetCurrentThreadId() != watcher.load() || !enum_ended.exchange(false)) {
      return real_wait(handle, ms);
    }
    if (ms == 0) {
      const DWORD waited = real_wait(handle, ms);
      pass_end = now();
      SetEvent(pass_done);
      return waited;
    }
    pass_end = now();
    SetEvent(pass_done);
    return real_wait(handle, ms);
  }

  struct installed {
    explicit installed(HMODULE dll)
        : done(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          enumeration(dll, "advapi32.dll", "RegEnumKeyExW", reinterpret_cast<void*>(&enum_hook)),
          wait(dll, "kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&wait_hook)) {
      check_last_error(done.get() != nullptr, "CreateEventW");
      main_thread = GetCurrentThreadId();
      pass_done = done.get();
      real_enum = enumeration.original_as<decltype(real_enum)>();
      real_wait = wait.original_as<decltype(real_wait)>();
    }
    ~installed() {
      watcher = 0;
      enum_ended = false;
    }
    qel::unique_handle done;
    qeltest::iat_hook enumeration, wait;
  };
};

constexpr wchar_t kProbe[] = L"Probe";  // sorts before every radio: the pass meets it first

// Creates (coming) or deletes the probe subkey, a subkey without "Name".
void move_probe(HKEY root, bool coming) {
  if (coming) {
    HKEY probe = nullptr;
    check_status(RegCreateKeyExW(root, kProbe, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &probe,
                                 nullptr),
                 "RegCreateKeyExW");
    RegCloseKey(probe);
  } else {
    check_status(RegDeleteKeyW(root, kProbe), "RegDeleteKeyW");
  }
}

}  // namespace

// One rescan with N known subkeys, started by a subkey without "Name" coming (round 0, 2, ...)
// or going: timed from the RegCreateKeyExW / RegDeleteKeyW of that subkey until the store
// watcher's pass has ended. The floor is a thread woken by the mirror root's notification that
// resets its event, arms again and enumerates the subkeys; it asks each known subkey's open key
// whether it was deleted (RegQueryInfoKeyW, as the pass asks each instance's key), and opens
// the one it does not know, whose "Name" it then fails to read, as the failed instance
// creation does. The limit is one
// bare enumeration of the root key on this thread.
void bench_rescan(bench_context& c, unsigned n, unsigned reps) {
  c.store.resize(n);
  c.mirror.resize(n);
  auto manager = c.dll.create_manager();
  pass_marks::installed marks(c.dll.module());
  qel::unique_hkey system_root = c.store.open_root(), floor_root = c.mirror.open_root();

  const std::wstring floor_probe = c.mirror.root() + L"\\" + kProbe;
  HANDLE floor_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  check_last_error(floor_done != nullptr, "CreateEventW");
  std::atomic<bool> floor_marking{false};
  std::atomic<LONGLONG> floor_enum_start{0}, floor_enum_end{0}, floor_end{0};
  std::atomic<DWORD> floor_count{0};
  // The keys the instances would hold open.
  std::vector<qel::unique_hkey> floor_keys;
  for (unsigned i = 0; i < n; ++i) floor_keys.push_back(c.mirror.open(i));
  woken_thread floor_watcher(floor_root.get(), REG_NOTIFY_CHANGE_NAME, [&] {
    if (floor_marking) floor_enum_start = now();
    floor_count = enumerate_subkeys(floor_root.get(), [&](const wchar_t* name) {
      if (wcscmp(name, kProbe) != 0) {
        const unsigned i = radio_number(name);
        if (i < floor_keys.size()) key_deleted(floor_keys[i].get());
        return;
      }
      qel::unique_hkey probe;
      if (open_key(floor_probe, probe) == ERROR_SUCCESS) read_name(probe.get());
    });
    if (floor_marking) floor_enum_end = now();
    floor_end = now();
    SetEvent(floor_done);
  });
  const auto system = [&](unsigned round) {
    const LONGLONG t0 = now();
    move_probe(system_root.get(), round % 2 == 0);
    wait_or_throw(pass_marks::pass_done, "the end of a rescan");
    return us_between(t0, pass_marks::pass_end);
  };
  const auto floor = [&](unsigned round) {
    const bool coming = round % 2 == 0;
    const LONGLONG t0 = now();
    move_probe(floor_root.get(), coming);
    wait_or_throw(floor_done, "the floor's pass");
    if (floor_count != n + (coming ? 1 : 0)) {
      throw_error("the floor's pass found another number of subkeys", floor_count);
    }
    return us_between(t0, floor_end);
  };
  const auto limit = [&](unsigned round) {
    const LONGLONG t0 = now();
    const DWORD count = enumerate_subkeys(system_root.get());
    const double us = us_between(t0, now());
    if (count != n + (round % 2 == 0 ? 1 : 0)) {
      throw_error("the limit's enumeration found another number of subkeys", count);
    }
    return us;
  };
  // Two warm-up rounds: the probe comes and goes once; the hooks learn the watcher thread.
  columns samples = interleave(2, 2 * reps, system, floor, limit);
  const double per_subkey = median_of(samples.system) / n;
  const double floor_per_subkey = median_of(samples.floor) / n;
  report({"rescan", n, "one pass", std::move(samples),
          format("%.2f us/subkey (floor %.2f)", per_subkey, floor_per_subkey)});

  // Again with the detailed marks, and the floor's own: from the probe to the enumeration's
  // first call, the enumeration (and inside it, the registry calls themselves), and after it.
  std::vector<double> s_wake, s_enum, s_inside, s_tail, s_coming, s_going, f_wake, f_enum, f_tail,
      f_arm;
  pass_marks::detailed = true;
  floor_marking = true;
  floor_watcher.marking = true;
  const auto marked_system = [&](unsigned round) {
    const LONGLONG t0 = now();
    const double us = system(round);
    (round % 2 == 0 ? s_coming : s_going).push_back(us);
    s_wake.push_back(us_between(t0, pass_marks::enum_start));
    s_enum.push_back(us_between(pass_marks::enum_start, pass_marks::enum_end));
    s_inside.push_back(ticks_us(pass_marks::in_enum));
    s_tail.push_back(us_between(pass_marks::enum_end, pass_marks::pass_end));
    return us;
  };
  const auto marked_floor = [&](unsigned round) {
    const LONGLONG t0 = now();
    const double us = floor(round);
    f_wake.push_back(us_between(t0, floor_enum_start));
    f_enum.push_back(us_between(floor_enum_start, floor_enum_end));
    f_tail.push_back(us_between(floor_enum_end, floor_end));
    f_arm.push_back(us_between(floor_watcher.arm_start, floor_watcher.arm_end));
    return us;
  };
  interleave(0, 2 * std::max(1u, reps / 2), marked_system, marked_floor, {});
  pass_marks::detailed = false;
  floor_marking = false;
  floor_watcher.marking = false;
  CloseHandle(floor_done);
  note(format("rescan/%u: from the probe's creation or deletion to the enumeration's first call "
              "+ the enumeration + after it: system %.1f + %.1f + %.1f us (inside RegEnumKeyExW "
              "%.1f us; the pass with the probe coming, which fails to create its instance, "
              "%.1f us, going %.1f us); floor %.1f + %.1f + %.1f us; the floor's re-arming "
              "%.1f us",
              n, median_of(s_wake), median_of(s_enum), median_of(s_tail), median_of(s_inside),
              median_of(s_coming), median_of(s_going), median_of(f_wake), median_of(f_enum),
              median_of(f_tail), median_of(f_arm)));
}

}  // namespace qelbench
