// The check table's words, the verdict, the choice of checks, the listing and the runner; see
// checks.h.
#include "tools/nfcradio/conform/checks.h"

#include <algorithm>

#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/conform/report.h"

namespace nfcradio::conform {

const char* status_word(status s) {
  switch (s) {
    case status::pass: return "pass";
    case status::warn: return "warn";
    case status::fail: return "fail";
    case status::skip: return "skip";
  }
  // The switch covers all four statuses, so this is reached only by a value outside the enum.
  return "?";
}

const char* origin_word(origin o) {
  switch (o) {
    case origin::com: return "COM";
    case origin::platform: return "platform";
    case origin::vendor: return "vendor";
    case origin::dll: return "DLL";
  }
  return "?";
}

const char* severity_word(severity s) { return s == severity::fail ? "fail" : "warn"; }

namespace {
// How bad each status is: a fail outweighs a warn, a warn a pass; a skip only stands alone.
int weight(status s) {
  switch (s) {
    case status::skip: return 0;
    case status::pass: return 1;
    case status::warn: return 2;
    case status::fail: return 3;
  }
  // A value outside the enum weighs as little as a skip, so it never replaces a status already
  // held.
  return 0;
}
}  // namespace

// The first finding always sets the outcome, since m_outcome starts as pass and a lone skip
// (weight 0) could not replace it by weight. After that only a heavier one does: skip then pass
// ends as pass, warn then pass stays warn. A verdict given nothing reads as pass.
void verdict::add(status level, std::string fact) {
  if (!m_any || weight(level) > weight(m_outcome)) m_outcome = level;
  m_any = true;
  // An empty fact still counts towards the status above; it only adds no text.
  if (!fact.empty()) m_facts.push_back(std::move(fact));
}

std::string verdict::seen() const {
  std::string text;
  for (const auto& f : m_facts) text += (text.empty() ? "" : "; ") + f;
  return text;
}

double elapsed_ms(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  // Both counts become doubles before the division, so parts of a millisecond survive: 25,000
  // ticks at 10,000,000 per second give 2.5 ms.
  return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 /
         static_cast<double>(frequency.QuadPart);
}

// ---- Choosing checks ------------------------------------------------------------------------

std::string selection_problem(const std::vector<check_info>& table, const check_info* closing,
                              const std::string& word) {
  for (const auto& c : table) {
    // A group's bare name or a full id matches; a check's name without its group does not.
    if (word == c.group || word == c.id()) return {};
  }
  if (closing && (word == closing->group || word == closing->id())) {
    return closing->id() + " always runs, last, and cannot be chosen or skipped";
  }
  return "no check or group \"" + word + "\" (`--list` shows them)";
}

selection::selection(const std::vector<check_info>& table, std::vector<std::string> only,
                     std::vector<std::string> skip)
    : m_only(std::move(only)), m_skip(std::move(skip)), m_total(table.size()) {
  // picks() reads m_only and m_skip, so the count has to wait until the initializers above have
  // filled both.
  for (const auto& c : table) m_picked += picks(c) ? 1 : 0;
}

bool selection::names(const std::vector<std::string>& words, const check_info& c) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return w == c.group || w == c.id();
  });
}

bool selection::picks(const check_info& c) const {
  // An empty m_only picks the whole table, and m_skip is applied last, so a check named by both
  // lists does not run.
  return (m_only.empty() || names(m_only, c)) && !names(m_skip, c);
}

std::string selection::text() const {
  const auto join = [](const char* option, const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : ",") + w;
    return text.empty() ? text : std::string(option) + " " + text;
  };
  const std::string only = join("--only", m_only), skip = join("--skip", m_skip);
  // The space goes in only when both options have words.
  return only + (only.empty() || skip.empty() ? "" : " ") + skip;
}

void print_list(const std::vector<check_info>& table, const check_info* closing, bool json) {
  std::vector<check_info> all = table;
  if (closing) all.push_back(*closing);
  size_t width = 0;
  // The width is settled over all ids, the closing check's included, before the first line goes
  // out, so the columns line up.
  for (const auto& c : all) width = std::max(width, c.id().size());
  for (const auto& c : all) {
    if (json) {
      console::out("{\"id\":" + json_string(c.id()) + ",\"group\":" + json_string(c.group) +
                   ",\"name\":" + json_string(c.name) +
                   ",\"breaking\":" + json_string(severity_word(c.breaking)) + ",\"from\":" +
                   json_string(origin_word(c.from)) + ",\"rule\":" + json_string(c.rule) + "}");
      continue;
    }
    std::string id = c.id(), from = origin_word(c.from);
    // The two extra characters keep a gap after the longest id. The severity words need no
    // padding, as both have four letters.
    id.resize(width + 2, ' ');
    from.resize(10, ' ');
    console::out(id + severity_word(c.breaking) + "  " + from + c.rule);
  }
}

// ---- Running ---------------------------------------------------------------------------------

namespace {
// Written by the thread in check_runner::run and atomic because other threads read them. The
// pointer refers to the caller's check_info, which must outlive the run.
std::atomic<const check_info*> g_current{nullptr};
std::atomic<LONGLONG> g_started{0};  // a QueryPerformanceCounter reading
}  // namespace

const check_info* check_runner::current() { return g_current.load(); }

double check_runner::current_ms() {
  LARGE_INTEGER start;
  start.QuadPart = g_started.load();
  // Between checks g_started still holds the last check's start, so 0 is given instead of a time
  // that goes on growing.
  return g_current.load() ? elapsed_ms(start) : 0;
}

void check_runner::run(const check_info& c, const std::function<void(verdict&)>& body) {
  // Held here, a sealed report gets no further check started; the same call at the end covers a
  // report sealed while the body ran.
  hold_if_sealed();
  verdict v;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  g_started = start.QuadPart;
  g_current = &c;
  // After a stop each remaining check still passes through here, so it is recorded as a skip and
  // counted in m_ran.
  if (stopping()) {
    v.skip("stopped by Ctrl+C");
  } else {
    try {
      body(v);
    } catch (const std::exception& e) {
      // The verdict lives outside the try block, so facts added before the exception stay in the
      // result, and the fail outweighs them.
      v.fail(std::string("the kit could not finish the check: ") + e.what());
    }
  }
  g_current = nullptr;
  m_out.add({c.group, c.name, v.outcome(), v.seen(), elapsed_ms(start)});
  ++m_ran;
  hold_if_sealed();
}

void check_runner::hold_if_sealed() const {
  if (!m_out.sealed()) return;
  // The run ends on the crash guard's thread; this one must call the radio manager no more.
  SetEvent(m_held.get());
  // The event is manual-reset and stays signalled, so a thread that waits on held() later still
  // gets through.
  for (;;) Sleep(INFINITE);
}

}  // namespace nfcradio::conform
