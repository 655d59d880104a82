// driver's run: the radio under test and its stored state, the first line that says the radio
// is switched, the table's checks in order, the state the store holds sent back last, the
// outputs and the exit code; and the subcommand's options.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <algorithm>

#include "store/radio_store.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/conform/report.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/driver/driver.h"

namespace nfcradio::driver {
namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI on_console_control(DWORD) {
  // The checks stop at the next request; the state is still sent back.
  g_stop = true;
  return TRUE;
}

// The radio whose stored state is sent back at the end, as the store holds it.
struct radio_under_test {
  std::wstring id;                // empty: the store holds no radio
  std::optional<DWORD> state;     // its RadioState, when readable
  std::string problem;            // why there is no state to send
  std::vector<std::wstring> ids;  // every radio of the store, for a --radio that is not there
};

radio_under_test find_radio(const std::optional<std::wstring>& wanted) {
  radio_under_test found;
  HKEY raw = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, qel::store::kRootPath, 0, KEY_READ, &raw);
  qel::unique_hkey root(raw);
  if (opened != ERROR_SUCCESS) {
    found.problem = opened == ERROR_FILE_NOT_FOUND ? "the radio store does not exist"
                                                   : "the radio store cannot be read: " +
                                                         win32_text(static_cast<DWORD>(opened));
    return found;
  }
  // The DLL's own pass over the store, so the first radio is the one it lists first.
  qel::store::enumerate_instance_keys(root.get(), [&](const std::wstring& path) {
    const std::wstring id = last_component(path);
    found.ids.push_back(id);
    const bool chosen = wanted ? path_has_id(path, *wanted) : found.id.empty();
    if (!chosen || !found.id.empty()) return;
    found.id = id;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    const qel::unique_hkey instance(key);
    DWORD value = 0;
    if (status == ERROR_SUCCESS)
      status = qel::store::read_dword(key, qel::store::kRadioState, value);
    if (status == ERROR_SUCCESS) {
      found.state = value;
    } else {
      found.problem =
          to_utf8(id) + " has no readable RadioState: " + win32_text(static_cast<DWORD>(status));
    }
  });
  if (found.id.empty() && found.problem.empty()) found.problem = "the store holds no radio";
  return found;
}

std::string stored_text(DWORD state) {
  return "RadioState " + std::to_string(state) + " = " + state_words(state);
}

// What the end of the run sends, for the first line.
std::string plan_text(const radio_under_test& radio) {
  if (!radio.state) return radio.problem + ", so nothing is sent back at the end";
  return "at the end it sends back the state the store holds for " + to_utf8(radio.id) + ", " +
         stored_text(*radio.state);
}

// The run's closing line: the state the store holds for the radio under test, sent as the DLL
// sends it.
conform::result send_back(session& s, const radio_under_test& radio) {
  const conform::check_info& c = send_back_check();
  conform::result r{c.group, c.name, conform::status::pass, {}, 0};
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const std::string left = s.sent_any
                               ? "the driver was left with " + conform::state_name(s.last_sent) +
                                     ", the last state the checks sent"
                               : "no request of the checks reached it";
  if (s.interface_path.empty()) {
    r.seen = "nothing sent back: there is no interface";
  } else if (s.endpoint.empty()) {
    r.seen = "nothing sent back: the endpoint does not open";
  } else if (!radio.state) {
    r.outcome = radio.id.empty() ? conform::status::pass : conform::status::warn;
    r.seen = "nothing sent back: " + radio.problem + "; " + left;
  } else if ((*radio.state & 4u) != 0) {
    r.seen = "nothing sent back: " + to_utf8(radio.id) + "'s " + stored_text(*radio.state) +
             ": software does not control it, and the DLL sends no such state; " + left;
  } else {
    const std::string what = "sent " + stored_text(*radio.state) +
                             ", the state the store holds for " + to_utf8(radio.id);
    exchange x = s.send(state_input(*radio.state));
    if (!x.r) {
      r.outcome = conform::status::fail;
      r.seen = what + "? no: the endpoint did not open: " + win32_text(x.open_error);
    } else if (x.overdue()) {
      r.outcome = conform::status::fail;
      r.seen = what + ": no completion within the limit of " + std::to_string(s.limit_ms()) +
               " ms; " + s.settle(x, "the state sent back");
    } else if (!x.r->succeeded()) {
      r.outcome = conform::status::fail;
      r.seen = what + ": the driver failed it: " + completion_text(*x.r);
    } else {
      r.seen = what + ": completed with success in " + conform::ms_text(x.r->ms());
    }
  }
  r.ms = conform::elapsed_ms(start);
  return r;
}

int run_checks(const options& opt, const radio_under_test& radio) {
  conform::report out("driver", opt.json);
  session s;
  s.opt = opt;
  s.stop = &g_stop;
  conform::check_runner runner(out, &g_stop);
  const std::vector<conform::check_info> infos = conform::infos_of(checks());
  SetConsoleCtrlHandler(on_console_control, TRUE);
  conform::run_table<session>(checks(), conform::selection(infos, {}, {}), s, runner);
  out.summary();
  out.last(send_back(s, radio));
  SetConsoleCtrlHandler(on_console_control, FALSE);
  const bool written = opt.junit.empty() || out.write_junit(opt.junit);
  if (g_stop) console::err("nfcradio: stopped by Ctrl+C; the checks after it were skipped");
  const auto stuck =
      std::count_if(s.abandoned.begin(), s.abandoned.end(), [](const abandoned_request& a) {
        return !a.r->completed();
      });
  if (stuck > 0) {
    console::err("nfcradio: " + std::to_string(stuck) +
                 " requests were never completed by the driver; they stay with it");
  }
  return out.exit_code(!written || g_stop);
}

}  // namespace

int run(const options& opt) {
  if (opt.list) {
    conform::print_list(conform::infos_of(checks()), &send_back_check(), opt.json);
    return kExitOk;
  }
  const radio_under_test radio = find_radio(opt.radio);
  if (opt.radio && radio.id.empty()) {
    std::string ids;
    for (const auto& id : radio.ids) ids += (ids.empty() ? "" : ", ") + to_utf8(id);
    console::err("nfcradio: the radio store has no radio " + to_utf8(*opt.radio) + " (" +
                 (ids.empty() ? radio.problem : "it has " + ids) + "); nothing was sent");
    return kExitFailed;
  }
  // The first line, on stderr beside --json, whose output is one object per line.
  const std::string first = "driver: this switches the NFC radio: " + std::to_string(opt.rounds) +
                            (opt.rounds == 1 ? " round" : " rounds") +
                            " of off and on go straight to the NFC driver, limit " +
                            std::to_string(opt.limit_sec) + " s; " + plan_text(radio);
  console::line(opt.json ? console::stream::err : console::stream::out, first);
  return run_checks(opt, radio);
}

void add_options(CLI::App& command, options& opt, const CLI::Validator& radio_id) {
  command
      .add_option_function<std::string>(
          "--radio",
          [&opt](const std::string& id) {
            opt.radio = to_wide(id);
          },
          "The store's radio whose state is sent back at the end: its ID (default: the first)")
      ->check(radio_id)
      ->type_name("ID");
  command.add_option("--rounds", opt.rounds, "Rounds of off and on, 1 to 100000")
      ->check(CLI::Range(1u, 100000u).description(""))
      ->capture_default_str()
      ->type_name("N");
  command.add_option("--limit", opt.limit_sec, "Seconds a request may take, 1 to 3600")
      ->check(CLI::Range(1u, 3600u).description(""))
      ->capture_default_str()
      ->type_name("SECONDS");
  command.add_flag("--json", opt.json,
                   "One JSON object per check and line: group, name, status, seen, ms (with "
                   "--list: id, group, name, breaking, from, rule)");
  command
      .add_option_function<std::string>(
          "--junit",
          [&opt](const std::string& path) {
            opt.junit = to_wide(path);
          },
          "Also write the checks as JUnit XML to FILE")
      ->type_name("FILE");
  command.add_flag("--list", opt.list,
                   "Print the checks (id, fail or warn when broken, where the rule comes from, "
                   "the rule) and send nothing");
}

}  // namespace nfcradio::driver
