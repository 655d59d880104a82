/*
 * Reads the performance counter, turns samples taken in pairs into min/median/max figures, and
 * prints or saves them. interleave() fills the columns, report() prints a figure at once and
 * appends it to g_results, and print_tables() and write_csv() later walk that list, so they show
 * only what was reported before them. init_clock() has to run before any ticks are converted. The
 * lists are plain globals without a lock, so report() and note() belong on one thread.
 */
#include "bench/bench_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "tests/support/win_error.h"

namespace qelbench {
namespace {

// Microseconds per counter tick. Until init_clock() sets it, each interval converts to 0, and the
// loop in settle() would not end.
double g_us_per_tick = 0;
std::vector<figure_result> g_results;
std::vector<std::string> g_breakdown;

// The ratio of each interleaved pair, a[i] / b[i].
std::vector<double> pair_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  // Pairing is by index, so both columns must come from the same rounds; the tail of a longer
  // column is ignored.
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return ratios;
}

// A column compared with the system's: its statistics and those of the pair ratios.
struct comparison {
  stats column, ratio;
};
// The system is the numerator, so 12 against 10 gives 1.2. The median is taken over the rounds'
// ratios, not from the two medians: system 10, 20, 30 against 10, 5, 20 gives ratios 1, 4, 1.5 and
// so 1.5, where the medians would give 20 / 10 = 2. An empty column yields nullopt, which the
// callers show as a gap.
std::optional<comparison> compare(const columns& c, const std::vector<double>& column) {
  if (column.empty() || c.system.empty()) return std::nullopt;
  return comparison{summarize(column), summarize(pair_ratios(c.system, column))};
}

// The largest value picks the format for all three: 0.31, 3 and 12 print as 0.3/3.0/12.0.
std::string triple(const stats& s) {
  // Sub-microsecond figures (the snapshot's per-instance cost) keep two decimals.
  return s.max < 10 ? format("%.2f/%.2f/%.2f", s.min, s.median, s.max)
                    : format("%.1f/%.1f/%.1f", s.min, s.median, s.max);
}

std::string spread(const stats& ratio) { return format("%.2f..%.2f", ratio.min, ratio.max); }

}  // namespace

void init_clock() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  // The frequency is in ticks per second: 10,000,000 gives 0.1 us per tick. It is fixed while the
  // system runs, so one query is enough.
  g_us_per_tick = 1e6 / static_cast<double>(frequency.QuadPart);
}

LONGLONG now() noexcept {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// Subtracting as integers first keeps the full precision of large counter values; only the small
// difference becomes a double.
double us_between(LONGLONG from, LONGLONG to) noexcept { return ticks_us(to - from); }
double ticks_us(LONGLONG ticks) noexcept { return static_cast<double>(ticks) * g_us_per_tick; }

void wait_or_throw(HANDLE handle, const char* what) {
  const DWORD waited = WaitForSingleObject(handle, kWaitLimitMs);
  // Anything but a signalled handle throws, a failed wait included. The wait's result goes along
  // as the code: 258 for a timeout, -1 for a failed wait.
  if (waited != WAIT_OBJECT_0) {
    qeltest::throw_error(std::string("timed out waiting for ") + what, static_cast<long>(waited));
  }
}

std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  // Text beyond 1023 characters is cut to fit the buffer, and the result is still terminated.
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// Takes its own copy because it sorts: the caller's column must keep its round order for
// pair_ratios().
stats summarize(std::vector<double> samples) {
  if (samples.empty()) throw std::logic_error("no samples");
  std::sort(samples.begin(), samples.end());
  stats s;
  s.count = samples.size();
  s.min = samples.front();
  s.max = samples.back();
  const size_t mid = samples.size() / 2;
  // An even count averages the two middle samples: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5, while 1,
  // 2, 10 gives samples[1] = 2.
  s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  return s;
}

double median_of(std::vector<double> samples) { return summarize(std::move(samples)).median; }

void settle() {
  // Yielding rather than sleeping keeps the CPU busy, so that it is not idle (and the virtual
  // CPU not given away by the host) when the next sample starts.
  const LONGLONG t0 = now();
  while (us_between(t0, now()) < 300) SwitchToThread();
}

columns interleave(unsigned warmup, unsigned reps, const sample_fn& system,
                   const sample_fn& floor, const sample_fn& limit) {
  columns c;
  // With warmup 1 and reps 200 this runs rounds 0 to 200 and keeps 200 samples per column.
  for (unsigned round = 0; round < warmup + reps; ++round) {
    for (auto [fn, column] : {std::pair{&system, &c.system}, std::pair{&floor, &c.floor},
                              std::pair{&limit, &c.limit}}) {
      if (!*fn) continue;
      const double sample = (*fn)(round);
      // Warm-up rounds still call the function and only its return value is dropped. A callback
      // that records values of its own has to discard the warm-up ones itself, as bench_create()
      // does.
      if (round >= warmup) column->push_back(sample);
      settle();
    }
  }
  return c;
}

std::string result_name(const figure_result& r) {
  return r.n ? format("%s/%u", r.figure.c_str(), r.n) : r.figure;
}

void report(figure_result r) {
  const std::string name = result_name(r);
  // The system column is required: summarize() throws when it is empty. Floor and limit are
  // optional.
  const stats system = summarize(r.samples.system);
  std::string line = format("bench %s: system=%.2f", name.c_str(), system.median);
  if (const auto f = compare(r.samples, r.samples.floor)) {
    line += format(" floor=%.2f ratio=%.2f spread=%s", f->column.median, f->ratio.median,
                   spread(f->ratio).c_str());
  }
  std::printf("%s\n", line.c_str());
  if (const auto l = compare(r.samples, r.samples.limit)) {
    std::printf("bench %s: design=%.2f limit=%.2f ratio=%.2f spread=%s\n", name.c_str(),
                system.median, l->column.median, l->ratio.median, spread(l->ratio).c_str());
  }
  std::fflush(stdout);
  // Moved last, since the samples are read up to here.
  g_results.push_back(std::move(r));
}

void note(std::string text) {
  std::printf("  %s\n", text.c_str());
  std::fflush(stdout);
  g_breakdown.push_back(std::move(text));
}

void print_tables() {
  std::printf(
      "\nimplementation overhead: the system against the same platform calls done directly\n"
      "(times in us, min/median/max; ratio: median of the interleaved pairs' ratios, with their "
      "spread)\n");
  std::printf("%-13s %5s %26s %26s %6s %12s  %s\n", "figure", "reps", "system", "floor",
              "ratio", "spread", "notes");
  for (const figure_result& r : g_results) {
    const auto f = compare(r.samples, r.samples.floor);
    // The strings made in these arguments live until the whole call ends, so their c_str()
    // pointers stay valid while printf reads them.
    std::printf("%-13s %5zu %26s %26s %6s %12s  %s\n", result_name(r).c_str(),
                r.samples.system.size(), triple(summarize(r.samples.system)).c_str(),
                f ? triple(f->column).c_str() : "-",
                f ? format("%.2f", f->ratio.median).c_str() : "-",
                f ? spread(f->ratio).c_str() : "-", r.extra.c_str());
  }
  std::printf("\ncost of the required design: the system against the bare limit\n");
  std::printf("%-13s %5s %26s %26s %6s %12s\n", "figure", "reps", "system", "limit", "ratio",
              "spread");
  for (const figure_result& r : g_results) {
    const auto l = compare(r.samples, r.samples.limit);
    // A figure without a limit has no row here, while the first table keeps its row and shows "-"
    // for a missing floor.
    if (!l) continue;
    std::printf("%-13s %5zu %26s %26s %6.2f %12s\n", result_name(r).c_str(),
                r.samples.system.size(), triple(summarize(r.samples.system)).c_str(),
                triple(l->column).c_str(), l->ratio.median, spread(l->ratio).c_str());
  }
  std::printf("\nwhere the time goes (medians, measured in this run):\n");
  for (const std::string& line : g_breakdown) std::printf("  %s\n", line.c_str());
}

void write_csv(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"w");
  if (file == nullptr) qeltest::throw_error("cannot write the CSV file", errno);
  std::fprintf(file,
               "figure,n,unit,reps,system_min_us,system_median_us,system_max_us,"
               "floor_min_us,floor_median_us,floor_max_us,ratio,ratio_min,ratio_max,"
               "limit_min_us,limit_median_us,limit_max_us,design_ratio,design_ratio_min,"
               "design_ratio_max,notes\n");
  for (const figure_result& r : g_results) {
    // Readers split the line on commas up to the quoted notes, the last column.
    if (r.unit.find(',') != std::string::npos) throw std::logic_error("a comma in a unit");
    const stats s = summarize(r.samples.system);
    std::fprintf(file, "%s,%u,%s,%zu,%.3f,%.3f,%.3f", r.figure.c_str(), r.n, r.unit.c_str(),
                 s.count, s.min, s.median, s.max);
    // Each pass writes six fields, in the header's order: 7 leading fields, 6 for the floor, 6 for
    // the limit and the notes make its 20 columns.
    for (const auto& column : {r.samples.floor, r.samples.limit}) {
      if (const auto c = compare(r.samples, column)) {
        std::fprintf(file, ",%.3f,%.3f,%.3f,%.4f,%.4f,%.4f", c->column.min, c->column.median,
                     c->column.max, c->ratio.median, c->ratio.min, c->ratio.max);
      } else {
        // Six commas stand for six empty fields, so the later columns keep their places.
        std::fprintf(file, ",,,,,,");
      }
    }
    std::fprintf(file, ",\"%s\"\n", r.extra.c_str());
  }
  std::fclose(file);
}

}  // namespace qelbench
