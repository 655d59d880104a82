// Benchmark of the shipped QelNfcRM.dll. Each figure is timed in interleaved rounds against
// two baselines, in one run of this program:
//   floor: the same platform calls that the required behaviour makes, in the same order, on
//          the same kind of thread, done directly (system / floor: the DLL's own overhead);
//   limit: the bare least the platform can do for it (system / limit: what the required
//          design costs).
// It asserts nothing about time; it fails (exit 1) only when its setup fails: no DLL, no test
// driver, a refused call.
//
// Usage: qel_bench.exe [--quick] [--reps R] [--only FIGURE,...] [--csv FILE]
//   --quick  a few repetitions and small N, only to prove that every figure runs
//   --reps   repetitions of the short figures (default 200); the long ones scale from it
//   --only   run only these figures (switch, event, rescan, create, system) and notes (trace)
//   --csv    also write one line per figure and N to FILE
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "tests/support/recording_sink.h"
#include "qel_product.h"

namespace {

// Under Wine, OutputDebugStringA that nobody takes can stall its thread for seconds, which
// would swamp every figure: this last-in-line handler takes the DLL's trace lines for the
// whole life of the process (a trace_capture, while it lives, sees them first).
LONG CALLBACK swallow_trace_lines(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C ? EXCEPTION_CONTINUE_EXECUTION
                                                                      : EXCEPTION_CONTINUE_SEARCH;
}
void* const kTraceSwallower = AddVectoredExceptionHandler(0, swallow_trace_lines);

struct options {
  bool quick = false;
  unsigned reps = 200;
  std::wstring only;  // ",a,b," or empty for all
  std::wstring csv;
  bool runs(const wchar_t* figure) const {
    return only.empty() || only.find(L"," + std::wstring(figure) + L",") != std::wstring::npos;
  }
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
    } else if (arg == L"--only" && i + 1 < argc) {
      o.only = L"," + std::wstring(argv[++i]) + L",";
    } else if (arg == L"--csv" && i + 1 < argc) {
      o.csv = argv[++i];
    } else {
      throw std::invalid_argument(
          "usage: qel_bench.exe [--quick] [--reps R] [--only FIGURE,...] [--csv FILE]");
    }
  }
  return o;
}

// The cost of one stamp (QueryPerformanceCounter), which the breakdowns add.
double stamp_cost_us() {
  std::vector<double> samples;
  for (int i = 0; i < 1000; ++i) {
    const LONGLONG t0 = qelbench::now();
    for (int j = 0; j < 100; ++j) qelbench::now();
    samples.push_back(qelbench::us_between(t0, qelbench::now()) / 101);
  }
  return qelbench::median_of(samples);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace qelbench;
  (void)kTraceSwallower;
  try {
    const options o = parse(argc, argv);
    init_clock();
    qeltest::com_apartment apartment;
    qeltest::loaded_dll dll;
    radio_tree store(kStoreRoot), mirror(beside_store(kMirrorName).c_str()),
        bare(beside_store(kBareName).c_str());
    std::wstring device = discover_device();
    if (device.empty()) {
      throw std::runtime_error("no proximity device (is the test driver installed in this prefix?)");
    }
    bench_context c{dll, store, mirror, bare, device + QEL_DRIVER_ENDPOINT_TEXT_W, o.reps};

    // Long repetitions (a pass over thousands of subkeys, a thousand threads) get fewer runs.
    const auto scaled = [&](unsigned divisor) {
      return std::max(o.quick ? 2u : 10u, o.reps / divisor);
    };
    std::printf("QelNfcRM benchmark: times in microseconds, medians; reps %u%s\n", o.reps,
                o.quick ? " (quick)" : "");
    note(format("one stamp (QueryPerformanceCounter) %.3f us", stamp_cost_us()));
    if (o.runs(L"switch")) bench_switch(c);
    if (o.runs(L"event")) bench_event(c);
    if (o.runs(L"rescan")) {
      for (unsigned n : o.quick ? std::vector<unsigned>{10} : std::vector<unsigned>{10, 100, 1000, 3000}) {
        bench_rescan(c, n, n >= 1000 ? scaled(n / 10) : o.reps);
      }
    }
    if (o.runs(L"create")) {
      for (unsigned n : o.quick ? std::vector<unsigned>{1, 10} : std::vector<unsigned>{1, 10, 100, 1000}) {
        bench_create(c, n, n >= 100 ? scaled(n / 5) : o.reps, o.reps);
      }
      store.resize(1);
      break_down_create(c);
    }
    if (o.runs(L"system")) {
      for (unsigned n : o.quick ? std::vector<unsigned>{1, 10} : std::vector<unsigned>{1, 10, 100}) {
        bench_system(c, n, n >= 10 ? scaled(n / 5) : o.reps);
      }
    }
    if (o.runs(L"trace")) note_trace_line_costs(c);
    store.resize(0);

    print_tables();
    if (!o.csv.empty()) write_csv(o.csv);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel_bench: %s\n", e.what());
    return 1;
  }
}
