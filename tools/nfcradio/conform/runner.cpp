// conform's run: records every radio's state, runs the seven groups, restores what it found
// (after a failure and after Ctrl+C too) and reports; see conform.h.
#include <windows.h>

#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/conform/report.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/manager_host.h"

namespace nfcradio {
namespace conform {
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
  for (const auto& r : s.radios) {
    found_radio f;
    f.signature = r.signature;
    f.id = radio_id(r.signature);
    f.state_read = SUCCEEDED(read_state(r.instance.get(), f.state));
    ctx.found.push_back(std::move(f));
  }
  release_bounded(ctx, s);
}

// Turns the system-wide switch back on where the kit left it off, then sets every radio that
// differs from what was found back to its software state; the result is read back.
result restore(context& ctx) {
  result r{"restore", "states", status::pass, {}, 0};
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceCounter(&start);
  verdict v;
  if (ctx.found.empty()) {
    v.pass("the restore succeeded: no radio was found at the start, so none was changed");
  } else {
    session s = open_session(ctx.opt);
    if (!s.manager) {
      v.fail("the restore FAILED: no manager to restore with: " + s.failure);
    } else {
      if (ctx.system_off) {
        const timed_hr t = timed_system(ctx, s.manager.get(), SRS_RADIO_ENABLED);
        v.expect(!t.hung && SUCCEEDED(t.hr),
                 "the system-wide switch turned back on: " +
                     (t.hung ? std::string("no answer") : hr_text(t.hr)));
        ctx.system_off = false;
      }
      std::string states, wrong;
      for (const auto& f : ctx.found) {
        if (!f.state_read) continue;
        radio* now = s.find(f.signature);
        if (!now) {
          wrong += (wrong.empty() ? "" : ", ") + f.id + " is gone";
          continue;
        }
        DEVICE_RADIO_STATE state;
        HRESULT hr = read_state(now->instance.get(), state);
        if (SUCCEEDED(hr) && state != f.state && (f.state & 4u) == 0) {
          const timed_hr t =
              timed_set(ctx, now->instance.get(), static_cast<DEVICE_RADIO_STATE>(f.state & 1u));
          if (t.hung || FAILED(t.hr)) {
            v.warn("SetRadioState for " + f.id + " gave " +
                   (t.hung ? std::string("no answer") : hr_text(t.hr)));
          }
          hr = read_state(now->instance.get(), state);
        }
        if (FAILED(hr) || state != f.state) {
          wrong += (wrong.empty() ? "" : ", ") + f.id + " is " +
                   (FAILED(hr) ? "unreadable (" + hr_text(hr) + ")" : state_name(state)) +
                   ", found " + state_name(f.state);
        }
        states += (states.empty() ? "" : ", ") + f.id + " " + state_name(f.state);
      }
      if (wrong.empty()) {
        v.pass("the restore succeeded: every radio as found: " + states);
      } else {
        v.fail("the restore FAILED: " + wrong);
      }
    }
    release_bounded(ctx, s);
  }
  QueryPerformanceCounter(&end);
  QueryPerformanceFrequency(&frequency);
  r.outcome = v.outcome();
  r.seen = v.seen();
  r.ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
         static_cast<double>(frequency.QuadPart);
  return r;
}

}  // namespace
}  // namespace conform

int run_conform(const conform::options& opt) {
  using namespace conform;
  com_scope com;
  if (FAILED(com.result())) {
    console::err("nfcradio: COM cannot start: " +
                 hresult_sentence(com.result(), hr_context::general));
    return kExitFailed;
  }
  report out(opt.json);
  std::atomic<int> abandoned{0};
  context ctx;
  ctx.opt = opt;
  ctx.out = &out;
  ctx.stop = &g_stop;
  ctx.abandoned = &abandoned;
  SetConsoleCtrlHandler(on_console_control, TRUE);

  record_found(ctx);
  if (opt.radio) {
    for (const auto& f : ctx.found) {
      if (f.signature == *opt.radio || path_has_id(f.signature, *opt.radio)) {
        ctx.under_test.push_back(f.signature);
        break;
      }
    }
    if (ctx.under_test.empty()) {
      std::string ids;
      for (const auto& f : ctx.found) ids += (ids.empty() ? "" : ", ") + f.id;
      console::err("nfcradio: the radio manager has no radio " + to_utf8(*opt.radio) + " (it has " +
                   (ids.empty() ? std::string("none") : ids) + "); nothing was changed");
      return kExitFailed;
    }
  } else {
    for (const auto& f : ctx.found) {
      if (opt.quick && !ctx.under_test.empty()) break;
      ctx.under_test.push_back(f.signature);
    }
  }
  if (!opt.json) {
    std::string ids;
    for (const auto& s : ctx.under_test) ids += (ids.empty() ? "" : ", ") + radio_id(s);
    console::out("conform: class " + guid_string(opt.clsid) + ", " +
                 std::to_string(ctx.found.size()) +
                 " radios found, under test: " + (ids.empty() ? std::string("none") : ids) + "; " +
                 std::to_string(opt.quick ? std::min<std::uint32_t>(opt.rounds, 5) : opt.rounds) +
                 " rounds, limit " + std::to_string(opt.limit_sec) + " s");
  }

  using group_fn = void (*)(context&);
  const group_fn groups[] = {check_object, check_collection,  check_instance,  check_events,
                             check_rounds, check_persistence, check_robustness};
  for (const group_fn g : groups) {
    g(ctx);
    if (!ctx.under_test.empty() && !ctx.stopping()) put_back(ctx);
  }

  out.summary();
  out.restore(restore(ctx));
  SetConsoleCtrlHandler(on_console_control, FALSE);
  bool written = true;
  if (!opt.junit.empty()) written = out.write_junit(opt.junit);
  // A run cut short by Ctrl+C has not shown that the radio manager passes.
  const int code = out.failed() || !written || g_stop ? kExitFailed : kExitOk;
  if (g_stop) console::err("nfcradio: stopped by Ctrl+C; the checks after it were skipped");
  if (abandoned.load() > 0) {
    // A thread still hangs inside the radio manager: leaving through the usual unload could
    // hang on it too.
    console::err("nfcradio: " + std::to_string(abandoned.load()) +
                 " calls into the radio manager never returned; ending the process");
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  }
  return code;
}

}  // namespace nfcradio
