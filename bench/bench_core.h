// The benchmark's shared parts: the clock, statistics, interleaved repetitions of the system
// and its floors, and the output (one line per figure, the tables, the CSV).
#pragma once
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qelbench {

constexpr DWORD kWaitLimitMs = 30000;  // every wait of the benchmark has this limit

// ---- time ---------------------------------------------------------------------------------

void init_clock();
LONGLONG now() noexcept;
double us_between(LONGLONG from, LONGLONG to) noexcept;
double ticks_us(LONGLONG ticks) noexcept;

void wait_or_throw(HANDLE handle, const char* what);

std::string format(const char* fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// ---- statistics ---------------------------------------------------------------------------

struct stats {
  double min = 0, median = 0, max = 0;
  size_t count = 0;
};
stats summarize(std::vector<double> samples);
double median_of(std::vector<double> samples);

// ---- interleaved repetitions --------------------------------------------------------------

// The samples of one figure, in the order they were taken: sample i of each column comes
// from round i, so system[i] / floor[i] is the ratio of one interleaved pair.
struct columns {
  std::vector<double> system;  // the DLL
  std::vector<double> floor;   // the same platform calls, done directly
  std::vector<double> limit;   // the bare limit: the least the platform can do for it
};

// One sample in microseconds, for round r (warm-up rounds included, from 0).
using sample_fn = std::function<double(unsigned round)>;

// A sample ends when its result is in, while the threads that made it still go back to their
// waits (a watcher, a pool thread): this lets them finish, so that their last calls do not fall
// into the next sample, which is another column's.
void settle();

// warmup rounds, then reps kept rounds; each round takes system, then floor, then limit, so
// the machine's drift falls on all three alike; each sample is followed by settle(). An empty
// function leaves its column empty.
columns interleave(unsigned warmup, unsigned reps, const sample_fn& system,
                   const sample_fn& floor, const sample_fn& limit);

// ---- results ------------------------------------------------------------------------------

struct figure_result {
  std::string figure;
  unsigned n = 0;    // 0 where the figure has no N
  std::string unit;  // what one sample is
  columns samples;
  std::string extra;  // per-subkey cost, memory per instance, ...
};

// The name with its N, e.g. "rescan/100".
std::string result_name(const figure_result& r);

// Prints the figure's two machine-readable lines at once (so a run cut short still shows
// them) and keeps the result for the tables and the CSV:
//   bench NAME: system=X floor=Y ratio=R spread=MIN..MAX
//   bench NAME: design=X limit=Y ratio=R spread=MIN..MAX
void report(figure_result r);

// One line of "where the time goes", printed now and again below the tables.
void note(std::string text);

void print_tables();
void write_csv(const std::wstring& path);

}  // namespace qelbench
