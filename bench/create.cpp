// create/N: the manager's creation with N radios, per instance; snapshot/N: a collection of
// them and every element.
#include <windows.h>
#include <psapi.h>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "tests/support/win_error.h"

namespace qelbench {
namespace {

using qeltest::check_hresult;
using qeltest::check_last_error;
using qeltest::check_status;
using qeltest::throw_error;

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

DWORD WINAPI wait_for_stop(void* event) { return WaitForSingleObject(event, kWaitLimitMs); }

// What a floor opened and started, released (untimed) when it is destroyed: the events are
// signalled, the threads waited for, then every handle and key is closed.
struct started {
  std::vector<HKEY> keys;
  std::vector<HANDLE> events, threads;
  std::vector<PTP_WORK> works;

  // The thread-pool work item made with each object, for a teardown handed off later.
  void work() {
    PTP_WORK w = CreateThreadpoolWork([](PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {}, nullptr,
                                      nullptr);
    check_last_error(w != nullptr, "CreateThreadpoolWork");
    works.push_back(w);
  }

  void key(HKEY k) { keys.push_back(k); }
  // A manual-reset event and a thread that waits for it.
  HANDLE event_and_thread(bool arm_key) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    check_last_error(event != nullptr, "CreateEventW");
    events.push_back(event);
    if (arm_key) {
      check_status(arm(keys.back(), REG_NOTIFY_CHANGE_LAST_SET | kThreadAgnostic, event),
                   "RegNotifyChangeKeyValue");
    }
    HANDLE thread = CreateThread(nullptr, 0, wait_for_stop, event, 0, nullptr);
    check_last_error(thread != nullptr, "CreateThread");
    threads.push_back(thread);
    return event;
  }
  ~started() {
    for (HANDLE e : events) SetEvent(e);
    for (HANDLE t : threads) {
      WaitForSingleObject(t, kWaitLimitMs);
      CloseHandle(t);
    }
    for (HANDLE e : events) CloseHandle(e);
    for (HKEY k : keys) RegCloseKey(k);
    for (PTP_WORK w : works) CloseThreadpoolWork(w);
  }
};

// Per subkey: open it, read "Name" and "IsMultiComm", then what the instance adds (with_all)
// or not: its pool work item first, an event armed on the key's notification and a thread
// waiting for it, and the device discovery. With with_all, the manager's own part around it
// too: its work item, the root opened, its event created and its notification armed before
// the enumeration, and its watcher thread.
void open_radios(const radio_tree& tree, unsigned n, bool with_all, started& s) {
  qel::unique_hkey root;
  if (with_all) {
    s.work();
    check_status(open_key(tree.root(), root), "RegOpenKeyExW of the root");
    s.key(root.release());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    check_last_error(event != nullptr, "CreateEventW");
    s.events.push_back(event);
    check_status(arm(s.keys.back(), REG_NOTIFY_CHANGE_NAME | kThreadAgnostic, event),
                 "RegNotifyChangeKeyValue of the root");
  }
  const auto one = [&](const std::wstring& path) {
    if (with_all) s.work();
    qel::unique_hkey key;
    check_status(open_key(path, key), "RegOpenKeyExW");
    check_status(read_name(key.get()), "RegQueryValueExW(Name)");
    DWORD flag = 0;
    read_dword(key.get(), L"IsMultiComm", flag);
    s.key(key.release());
    s.event_and_thread(with_all);
    if (with_all && discover_device().empty()) throw_error("the floor's device discovery", 0);
  };
  if (with_all) {
    const DWORD found = enumerate_subkeys(s.keys.front(), [&](const wchar_t* name) {
      one(tree.root() + L"\\" + name);
    });
    if (found != n) throw_error("the floor's enumeration found another number of subkeys", found);
    HANDLE thread = CreateThread(nullptr, 0, wait_for_stop, s.events.front(), 0, nullptr);
    check_last_error(thread != nullptr, "CreateThread");
    s.threads.push_back(thread);
  } else {
    for (unsigned i = 0; i < n; ++i) one(tree.path(i));
  }
}

}  // namespace

// Manager creation with N radios in the store, per instance. The floor does per subkey what
// an instance's creation must (its pool work item, open, "Name" and "IsMultiComm", an event
// armed on the key's notification, a thread, the device discovery) and around it what the
// manager's does (its work item, the root opened, an event armed on it before the
// enumeration, a thread). The limit opens each
// subkey, reads "Name" and "IsMultiComm" and creates an event and a thread, nothing more.
// Then, on one manager, GetRadioInstances plus GetAt of every element, per instance.
void bench_create(bench_context& c, unsigned n, unsigned reps, unsigned snapshot_reps) {
  c.store.resize(n);
  c.mirror.resize(n);
  auto factory = c.dll.class_factory();
  const auto create = [&] {
    qel::com_ptr<IMediaRadioManager> manager;
    check_hresult(
        factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void()),
        "CreateInstance");
    return manager;
  };
  std::vector<double> system_private, system_working, floor_private;
  const auto system = [&](unsigned) {
    const memory before = process_memory();
    const LONGLONG t0 = now();
    auto manager = create();
    const LONGLONG t1 = now();
    const memory after = process_memory();
    system_private.push_back((after.private_bytes - before.private_bytes) / n);
    system_working.push_back((after.working_set - before.working_set) / n);
    return us_between(t0, t1) / n;
  };
  const auto floor = [&](unsigned) {
    started s;
    const memory before = process_memory();
    const LONGLONG t0 = now();
    open_radios(c.mirror, n, true, s);
    const LONGLONG t1 = now();
    floor_private.push_back((process_memory().private_bytes - before.private_bytes) / n);
    return us_between(t0, t1) / n;
  };
  const auto limit = [&](unsigned) {
    started s;
    const LONGLONG t0 = now();
    open_radios(c.mirror, n, false, s);
    return us_between(t0, now()) / n;
  };
  columns samples = interleave(1, reps, system, floor, limit);
  for (auto* v : {&system_private, &system_working, &floor_private}) v->erase(v->begin());
  report({"create", n, "creation per instance", std::move(samples),
          format("%.2f MB private, %.2f MB working set per instance (floor: %.2f MB private)",
                 median_of(system_private) / 1048576, median_of(system_working) / 1048576,
                 median_of(floor_private) / 1048576)});

  auto manager = create();
  std::vector<double> snapshot;
  for (unsigned r = 0; r < snapshot_reps + 2; ++r) {
    const LONGLONG t0 = now();
    {
      qel::com_ptr<IRadioInstanceCollection> collection;
      check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
      UINT32 count = 0;
      check_hresult(collection->GetCount(&count), "GetCount");
      if (count != n) throw_error("the snapshot has another number of instances", count);
      for (UINT32 i = 0; i < count; ++i) {
        qel::com_ptr<IRadioInstance> instance;
        check_hresult(collection->GetAt(i, instance.put()), "GetAt");
      }
    }
    if (r >= 2) snapshot.push_back(us_between(t0, now()) / n);
  }
  report({"snapshot", n, "per instance", {std::move(snapshot), {}, {}}, ""});
}

// The parts of an instance's creation, each timed alone, in the order the creation makes them.
void break_down_create(bench_context& c) {
  c.mirror.resize(1);
  std::vector<double> open, name, flag, event, arming, thread, discovery;
  for (unsigned i = 0; i < c.reps; ++i) {
    started s;
    LONGLONG t = now();
    const auto lap = [&](std::vector<double>& v) {
      const LONGLONG t1 = now();
      v.push_back(us_between(t, t1));
      t = t1;
    };
    qel::unique_hkey key;
    check_status(open_key(c.mirror.path(0), key), "RegOpenKeyExW");
    lap(open);
    read_name(key.get());
    lap(name);
    DWORD value = 0;
    read_dword(key.get(), L"IsMultiComm", value);
    lap(flag);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    lap(event);
    arm(key.get(), REG_NOTIFY_CHANGE_LAST_SET | kThreadAgnostic, e);
    lap(arming);
    HANDLE th = CreateThread(nullptr, 0, wait_for_stop, e, 0, nullptr);
    lap(thread);
    discover_device();
    lap(discovery);
    s.key(key.release());
    s.events.push_back(e);
    s.threads.push_back(th);
  }
  const size_t lines = trace_lines_of([&] { c.dll.create_manager(); });
  note(format("create: per instance, alone: open %.1f us, \"Name\" %.1f us, \"IsMultiComm\" "
              "%.1f us, event %.1f us, arming %.1f us, thread %.1f us, device discovery %.1f us; "
              "trace lines of one creation with 1 radio (and its release): %zu",
              median_of(open), median_of(name), median_of(flag), median_of(event),
              median_of(arming), median_of(thread), median_of(discovery), lines));
}

}  // namespace qelbench
