// The check table: each check of a command registered once, with a stable id ("events.reported"),
// its rule in one sentence, where the rule comes from and whether breaking it fails or warns;
// the choice of checks by --only and --skip, the listing (--list), and the run of the chosen
// checks into a report (report.h). conform's checks are one such table; another command that
// checks something in the same form registers a table of its own, over a context of its own,
// and gets the same listing, selection, outputs and exit codes: a std::vector<check<its_context>>
// (each entry a check_info and a function), a report for the command's name and --json, a
// check_runner, a selection from its --only and --skip (checked with selection_problem), then
// run_table, the report's summary and closing line, and report::exit_code; --list is print_list
// of infos_of(table); crash_guard.h keeps the run's end in hand when foreign code crashes.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_resource.h"

namespace nfcradio::conform {

enum class status { pass, warn, fail, skip };
const char* status_word(status s);

// Where a check's rule comes from.
enum class origin {
  com,       // COM's rules for objects, connection points and in-process servers
  platform,  // the platform's radio-management interfaces, as its service relies on them
  vendor,    // a choice the vendor may make otherwise: breaking the rule warns
  dll,       // what the DLL relies on from the NFC driver, as it sends each radio state
};
const char* origin_word(origin o);  // "COM", "platform", "vendor", "DLL"

// What breaking a check's rule gives.
enum class severity { fail, warn };
const char* severity_word(severity s);  // "fail", "warn"

// A check as the table lists it; the texts are static.
struct check_info {
  const char* group;
  const char* name;
  origin from;
  severity breaking;
  const char* rule;  // one sentence
  std::string id() const { return std::string(group) + "." + name; }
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
  // fail when bad, else pass: for a rule the platform or COM fixes.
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

// A check of a command's table: its entry and the function that runs it on the command's
// context. The function judges into the verdict and records nothing itself.
template <typename Context>
struct check {
  check_info info;
  void (*run)(Context& ctx, verdict& v);
};

template <typename Context>
std::vector<check_info> infos_of(const std::vector<check<Context>>& table) {
  std::vector<check_info> out;
  for (const auto& c : table) out.push_back(c.info);
  return out;
}

// ---- Choosing checks: --only and --skip ------------------------------------------------------

// What is wrong with one word of --only or --skip: "" for an id or a group of the table (or of
// its closing check, which always runs and cannot be chosen).
std::string selection_problem(const std::vector<check_info>& table, const check_info* closing,
                              const std::string& word);

// The checks of a table that run: those --only names (all when it names none), less those
// --skip names. The words have passed selection_problem.
class selection {
 public:
  selection(const std::vector<check_info>& table, std::vector<std::string> only,
            std::vector<std::string> skip);
  bool picks(const check_info& c) const;
  size_t picked() const { return m_picked; }
  bool everything() const { return m_picked == m_total; }
  // "--only events --skip events.reported", or "" for every check.
  std::string text() const;

 private:
  static bool names(const std::vector<std::string>& words, const check_info& c);
  std::vector<std::string> m_only, m_skip;
  size_t m_picked = 0, m_total = 0;
};

// --list: one line per check (id, what breaking it gives, where its rule comes from, the
// rule), or one JSON object per line; the closing check, when there is one, last.
void print_list(const std::vector<check_info>& table, const check_info* closing, bool json);

// ---- Running checks ---------------------------------------------------------------------------

class report;

// Milliseconds since a QueryPerformanceCounter reading.
double elapsed_ms(const LARGE_INTEGER& start);

// Runs checks one at a time into a report: times each, turns an exception of the kit's own into
// a fail, skips after a stop (Ctrl+C). Knows which check runs, for worker threads and for the
// crash guard. Once a crash has sealed the report, the thread that runs the checks is held at
// the next check's end (and at hold_if_sealed) for the rest of the process's life.
class check_runner {
 public:
  check_runner(report& out, const std::atomic<bool>* stop) : m_out(out), m_stop(stop) {}
  void run(const check_info& c, const std::function<void(verdict&)>& body);
  bool stopping() const { return m_stop && m_stop->load(); }
  // Never returns when the report is sealed; sets held() first.
  void hold_if_sealed() const;
  // Signalled once the checks' thread is held.
  HANDLE held() const { return m_held.get(); }
  // The check running now in this process, or null between checks, and its time so far.
  static const check_info* current();
  static double current_ms();
  report& out() const { return m_out; }
  size_t ran() const { return m_ran; }

 private:
  report& m_out;
  const std::atomic<bool>* m_stop;
  size_t m_ran = 0;
  qel::unique_handle m_held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Runs the checks of the table that the selection picks, in the table's order; after_group (when
// set) runs after each group of which a check ran.
template <typename Context>
void run_table(const std::vector<check<Context>>& table, const selection& pick, Context& ctx,
               check_runner& runner, const std::function<void(Context&)>& after_group = {}) {
  for (size_t first = 0, end = 0; first < table.size(); first = end) {
    bool group_ran = false;
    for (end = first;
         end < table.size() && std::string(table[end].info.group) == table[first].info.group;
         ++end) {
      const check<Context>& c = table[end];
      if (!pick.picks(c.info)) continue;
      runner.run(c.info, [&](verdict& v) {
        c.run(ctx, v);
      });
      group_ran = true;
    }
    if (group_ran && after_group && !runner.stopping()) after_group(ctx);
  }
}

}  // namespace nfcradio::conform
