// conform's run: records every radio's state, runs the chosen checks of the table in order,
// restores what it found (after a failure, after Ctrl+C and after a crash too) and reports; see
// conform.h.
#include <windows.h>

#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/manager_host.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/conform/crash_guard.h"
#include "tools/nfcradio/conform/report.h"

namespace nfcradio {
namespace conform {

const std::vector<check<context>>& conform_checks() {
  static const std::vector<check<context>> table = [] {
    std::vector<check<context>> all;
    for (auto group : {object_checks, collection_checks, instance_checks, events_checks,
                       rounds_checks, persistence_checks, robustness_checks}) {
      for (auto& c : group()) all.push_back(c);
    }
    return all;
  }();
  return table;
}

const check_info& restore_check() {
  static const check_info info{
      "restore", "states", origin::platform, severity::fail,
      "Always runs, last: every radio is set back to the state it was found in and then every "
      "radio is read again; what a radio manager saves for the system-wide switch cannot be "
      "set back through the interfaces, and the line says so when the switch was used"};
  return info;
}

namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI on_console_control(DWORD) {
  // The checks stop at the next step; the restore still runs.
  g_stop = true;
  return TRUE;
}

// Every radio's state before anything is changed.
void record_found(context& ctx) {
  session s = open_session(ctx.opt);
  if (s.manager) note_server(ctx, s.manager.get());
  for (const auto& r : s.radios) {
    found_radio f;
    f.signature = r.signature;
    f.id = radio_id(r.signature);
    f.state_read = SUCCEEDED(read_state(r.instance.get(), f.state));
    ctx.found.push_back(std::move(f));
  }
  release_bounded(ctx, s);
}

// The radios the checks switch: --radio's, or each (--quick: the first). false, and a message,
// when --radio names none of them.
bool choose_under_test(context& ctx) {
  if (!ctx.opt.radio) {
    for (const auto& f : ctx.found) {
      if (ctx.opt.quick && !ctx.under_test.empty()) break;
      ctx.under_test.push_back(f.signature);
    }
    return true;
  }
  for (const auto& f : ctx.found) {
    if (f.signature == *ctx.opt.radio || path_has_id(f.signature, *ctx.opt.radio)) {
      ctx.under_test.push_back(f.signature);
      return true;
    }
  }
  std::string ids;
  for (const auto& f : ctx.found) ids += (ids.empty() ? "" : ", ") + f.id;
  console::err("nfcradio: the radio manager has no radio " + to_utf8(*ctx.opt.radio) + " (it has " +
               (ids.empty() ? std::string("none") : ids) + "); nothing was changed");
  return false;
}

void print_header(const context& ctx, const selection& pick) {
  if (ctx.opt.json) return;
  std::string ids;
  for (const auto& s : ctx.under_test) ids += (ids.empty() ? "" : ", ") + radio_id(s);
  const std::uint32_t rounds =
      ctx.opt.quick ? std::min<std::uint32_t>(ctx.opt.rounds, 5) : ctx.opt.rounds;
  console::out(
      "conform: class " + guid_string(ctx.opt.clsid) + ", " + std::to_string(ctx.found.size()) +
      " radios found, under test: " + (ids.empty() ? std::string("none") : ids) + "; " +
      std::to_string(rounds) + " rounds, limit " + std::to_string(ctx.opt.limit_sec) + " s" +
      (pick.everything()
           ? std::string()
           : "; " + std::to_string(pick.picked()) + " of " +
                 std::to_string(conform_checks().size()) + " checks (" + pick.text() + ")"));
}

// The summary, the restore line and the JUnit file; the exit code. note: why the run ended
// early, for the summary.
int finish(context& ctx, report& out, const std::string& note) {
  out.summary(note);
  verdict v;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  restore_states(ctx, v);
  const check_info& c = restore_check();
  out.last({c.group, c.name, v.outcome(), v.seen(), elapsed_ms(start)});
  crash_guard::closed();
  SetConsoleCtrlHandler(on_console_control, FALSE);
  const bool written = ctx.opt.junit.empty() || out.write_junit(ctx.opt.junit);
  // A run cut short by Ctrl+C or a crash has not shown that the radio manager passes.
  const int code = out.exit_code(!written || g_stop);
  if (g_stop) console::err("nfcradio: stopped by Ctrl+C; the checks after it were skipped");
  if (abandoned_workers() > 0) {
    // A thread still hangs inside the radio manager: leaving through the usual unload could
    // hang on it too.
    console::err("nfcradio: " + std::to_string(abandoned_workers()) +
                 " calls into the radio manager never returned; ending the process");
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  }
  return code;
}

}  // namespace
}  // namespace conform

int run_conform(const conform::options& opt) {
  using namespace conform;
  const std::vector<check_info> infos = infos_of(conform_checks());
  if (opt.list) {
    print_list(infos, &restore_check(), opt.json);
    return kExitOk;
  }
  com_scope com;
  if (FAILED(com.result())) {
    console::err("nfcradio: COM cannot start: " +
                 hresult_sentence(com.result(), hr_context::general));
    return kExitFailed;
  }
  report out("conform", opt.json);
  context ctx;
  ctx.opt = opt;
  ctx.stop = &g_stop;
  check_runner runner(out, &g_stop);
  const selection pick(infos, opt.only, opt.skip);
  SetConsoleCtrlHandler(on_console_control, TRUE);
  // After a crash: the checks' thread has a deadline's time to stop, the restore a deadline
  // per radio and two more.
  const DWORD finish_ms = 30000u + ctx.deadline_ms() * 4u;
  crash_guard guard(
      runner, restore_check(),
      [&ctx, &out, &pick](const std::string& note) {
        size_t reported = 0;
        for (const auto& r : out.results()) reported += r.group != "kit";
        const size_t not_run = pick.picked() - std::min(pick.picked(), reported);
        return finish(ctx, out,
                      note + (not_run ? ": " + std::to_string(not_run) + " checks not run" : ""));
      },
      ctx.deadline_ms() * 2u, finish_ms);

  record_found(ctx);
  if (!choose_under_test(ctx)) return kExitFailed;
  print_header(ctx, pick);
  run_table<context>(conform_checks(), pick, ctx, runner, [](context& c) {
    if (!c.under_test.empty() && !c.stopping()) put_back(c);
  });
  guard.closing();
  return finish(ctx, out, {});
}

}  // namespace nfcradio
