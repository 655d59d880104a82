// system/N: the system-wide radio switch, off then on, across N radios, per radio.
#include <memory>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "tests/support/win_error.h"

namespace qelbench {
namespace {

using qeltest::check_status;
using qeltest::throw_error;

constexpr DWORD kSoftwareBit = 1, kHardwareBit = 2, kUncontrolledBit = 4;

// One radio's part of the switch, as an instance must do it: read its state, then for "off"
// save it in "PreviousRadioState" and switch off by software; for "on", when it is off by
// software, read the saved state and switch back unless it was off by software too. Each
// change is a write of "RadioState" and a driver request.
bool switch_radio(HKEY key, const std::wstring& endpoint, bool off) {
  DWORD current = 0;
  if (read_dword(key, L"RadioState", current) != ERROR_SUCCESS || (current & kUncontrolledBit)) {
    return true;
  }
  const DWORD hardware = current & kHardwareBit;
  DWORD next = current;
  if (off) {
    write_dword(key, L"PreviousRadioState", current);
    if ((current & kSoftwareBit) == 0) next = hardware | kSoftwareBit;
  } else if (current & kSoftwareBit) {
    DWORD saved = 0;
    const bool read = read_dword(key, L"PreviousRadioState", saved) == ERROR_SUCCESS;
    next = hardware | (read && saved == kSoftwareBit ? kSoftwareBit : 0);
  }
  if (next == current) return true;
  return write_dword(key, L"RadioState", next) == ERROR_SUCCESS && send_to_driver(endpoint, next);
}

}  // namespace

// OnSystemRadioStateChange(SRS_RADIO_DISABLED), then (SRS_RADIO_ENABLED), with N radios on,
// against the test driver completing at once; the sample is the two calls' time per radio.
// The floor hands a pool work item, as the manager does, each radio's reads, writes and driver
// requests, and N threads that their keys' notifications wake read the state again, as the
// instances' watchers do. The limit writes "RadioState" and makes the driver request for each
// radio, off then on, on the caller's thread. Each round waits (untimed) until every radio's
// watcher has reported the radio's new state.
void bench_system(bench_context& c, unsigned n, unsigned reps) {
  driver_completes_at_once();
  c.store.resize(0);  // every radio starts on
  c.store.resize(n);
  c.mirror.resize(0);
  c.mirror.resize(n);
  c.bare.resize(1);
  auto manager = c.dll.create_manager();
  report_tracker system_reports(n), floor_reports(n);
  radio_change_sink sink([&](BSTR path, DEVICE_RADIO_STATE state) {
    system_reports.report(radio_number(path), state);
  });
  advised_sink advised(manager.get(), &sink);

  std::vector<qel::unique_hkey> floor_keys;
  std::vector<std::unique_ptr<woken_thread>> floor_watchers;
  for (unsigned i = 0; i < n; ++i) {
    floor_keys.push_back(c.mirror.open(i));
    HKEY key = floor_keys.back().get();
    floor_watchers.push_back(std::make_unique<woken_thread>(
        key, REG_NOTIFY_CHANGE_LAST_SET, [key, i, &floor_reports] {
          DWORD stored = 0;
          if (read_dword(key, L"RadioState", stored) == ERROR_SUCCESS) {
            floor_reports.report(i, stored);
          }
        }));
  }
  qel::unique_hkey bare_key = c.bare.open(0);

  const auto both_ways = [](report_tracker& reports, const std::function<void(bool off)>& call) {
    double us = 0;
    for (const bool off : {true, false}) {
      reports.expect(off ? kSoftwareBit : 0);
      const LONGLONG t0 = now();
      call(off);
      us += us_between(t0, now());
      reports.wait();
    }
    return us;
  };
  const auto system = [&](unsigned) {
    return both_ways(system_reports, [&](bool off) {
      const HRESULT hr =
          manager->OnSystemRadioStateChange(off ? SRS_RADIO_DISABLED : SRS_RADIO_ENABLED, 5);
      if (hr != S_OK) throw_error("OnSystemRadioStateChange", hr);
    }) / n;
  };
  const auto floor = [&](unsigned) {
    return both_ways(floor_reports, [&](bool off) {
      bool ok = true;
      run_on_pool([&] {
        for (const qel::unique_hkey& key : floor_keys) ok = switch_radio(key.get(), c.endpoint, off) && ok;
      });
      if (!ok) throw_error("the floor's writes and driver requests", 0);
    }) / n;
  };
  const auto limit = [&](unsigned) {
    const LONGLONG t0 = now();
    for (unsigned i = 0; i < n; ++i) {
      for (const DWORD state : {kSoftwareBit, DWORD{0}}) {
        check_status(write_dword(bare_key.get(), L"RadioState", state), "RegSetValueExW");
        if (!send_to_driver(c.endpoint, state)) throw_error("the limit's driver request", 0);
      }
    }
    return us_between(t0, now()) / n;
  };
  report({"system", n, "off then on per radio", interleave(2, reps, system, floor, limit), ""});
  const double lines = static_cast<double>(trace_lines_of([&] { system(0); })) / n;
  const double line = trace_line_cost_us(c.reps);
  note(format("system/%u: per radio, the DLL's %.1f trace lines (the watchers' reports included) "
              "x %.2f us = %.1f us",
              n, lines, line, lines * line));
}

}  // namespace qelbench
