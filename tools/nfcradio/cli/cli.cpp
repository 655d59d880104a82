// nfcradio's command line: the subcommands, their options and help, usage errors (exit 2),
// and the choice of where --trace lines go. The work itself is in the *_commands.cpp files.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/driver/driver.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/trace_capture.h"

namespace nfcradio {
namespace {

// A radio's ID is the name of its subkey in the radio store.
const CLI::Validator kRadioId(
    [](std::string& value) -> std::string {
      const std::wstring id = to_wide(value);
      if (id.empty()) return "an ID must not be empty";
      if (id.size() > 127) return "an ID has at most 127 characters";
      if (id.find(L'\\') != std::wstring::npos) return "an ID must not contain a backslash";
      return {};
    },
    "");

// A Name as the radio manager takes it: at most 127 characters are read, and an empty one
// leaves the radio without a name to show.
std::string name_problem(const std::string& value) {
  const size_t units = to_wide(value).size();
  if (units == 0) return "a Name must not be empty: the radio would have no name to show";
  return units > 127 ? "a Name has at most 127 characters" : "";
}

const CLI::Validator kName(
    [](std::string& value) {
      return name_problem(value);
    },
    "");

// The radio states the radio manager knows, as the help lists them.
const char kStatesHelp[] =
    "0 on, 1 off (software), 2 off (hardware), 3 off (both), 4 on uncontrolled, 6 off (hardware) "
    "uncontrolled";
const CLI::Validator kState(
    [](std::string& value) -> std::string {
      for (const char* state : {"0", "1", "2", "3", "4", "6"}) {
        if (value == state) return {};
      }
      return "a radio state is one of " + std::string(kStatesHelp);
    },
    "");

// What `store set` may write into the values the radio manager reads: each in its type and
// range. Other values are written as given.
std::string store_set_problem(const std::wstring& value, std::optional<std::uint32_t> dword,
                              const std::optional<std::string>& text) {
  const auto is = [&value](const wchar_t* name) {
    return CompareStringOrdinal(value.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
  };
  const std::string name = to_utf8(value);
  if (is(L"Name")) return text ? name_problem(*text) : name + " is a REG_SZ: give --string TEXT";
  if (is(L"RadioState") || is(L"PreviousRadioState")) {
    if (!dword) return name + " is a REG_DWORD: give --dword N";
    std::string number = std::to_string(*dword);
    return kState(number).empty() ? "" : name + " " + number + ": " + kState(number);
  }
  if (is(L"IsMultiComm") || is(L"IsAssociatingDevice")) {
    if (!dword) return name + " is a REG_DWORD: give --dword 0 or 1";
    return *dword <= 1 ? "" : name + " is 0 or 1";
  }
  return {};
}

// The deepest subcommand the command line chose, for its usage text.
const CLI::App* chosen(const CLI::App& app) {
  const CLI::App* deepest = &app;
  for (;;) {
    const auto subs = deepest->get_subcommands();
    if (subs.empty()) return deepest;
    deepest = subs.front();
  }
}

// "nfcradio store" for the help of "store add": the words before the subcommand's own name.
std::string command_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// "Usage: nfcradio store add [OPTIONS] ID": the first line of the subcommand's help.
std::string usage_line(const CLI::App* app) {
  std::istringstream help(app->help(command_path(app)));
  for (std::string line; std::getline(help, line);) {
    if (line.rfind("Usage:", 0) == 0) return line;
  }
  return "Usage: " + command_path(app) + " " + app->get_name();
}

// What was wrong with the command line, naming the word the parser could not place.
std::string usage_error(const CLI::App& app, const CLI::App* where, const CLI::ParseError& e) {
  const std::vector<std::string> extra = app.remaining(true);
  if (extra.empty()) return e.what();
  const std::string& word = extra.front();
  if (word.size() > 1 && word[0] == '-') return "unknown option \"" + word + "\"";
  if (!where->get_subcommands({}).empty()) return "unknown subcommand \"" + word + "\"";
  return "unexpected argument \"" + word + "\"";
}

void print_stream(console::stream to, const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  if (!trimmed.empty()) console::line(to, trimmed);
}

int run(int argc, char** argv) {
  CLI::App app{"nfcradio: a host for QelNfcRM.dll, the NFC radio manager. It loads the DLL through "
               "COM as the platform's radio manager service does, and edits the radio store.",
               "nfcradio"};
  app.require_subcommand(1);
  app.fallthrough();  // --trace may follow the subcommand
  // A path such as /home/me/QelNfcRM.dll (Wine) is an argument, not a "/option".
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string(),
                       "Print nfcradio's version and that of QelNfcRM.dll next to it");
  bool trace = false;
  app.add_flag("--trace", trace,
               "Show the DLL's trace lines among the output, as \"[dll tid=0xTHREAD] text\" "
               "(control characters such as a trailing newline shown as \\n)");

  std::string dll_path;
  auto* reg = app.add_subcommand(
      "register", "Register the radio manager's COM class in HKLM\\Software\\Classes");
  reg->add_option("DLL", dll_path, "Path of QelNfcRM.dll (default: next to nfcradio.exe)");
  auto* unreg =
      app.add_subcommand("unregister", "Remove the radio manager's COM class registration");

  auto* store = app.add_subcommand(
      "store",
      "Edit the radio store "
      "(HKLM\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\NfcRadioManager)");
  store->require_subcommand(1);
  auto* store_init = store->add_subcommand(
      "init", "Create the radio store's root key, with the rights the radio manager needs");
  bool fix_access = false;
  store_init->add_flag("--fix-access", fix_access,
                       "Rewrite the rights of an existing store's root and radio keys");
  store_add_options add;
  std::string add_id, add_name;
  auto* store_add =
      store->add_subcommand("add", "Add a radio: a subkey with Name, RadioState and the two flags");
  store_add->add_option("ID", add_id, "The radio's subkey name")->required()->check(kRadioId);
  store_add->add_option("--name", add_name, "Its friendly name (at most 127 characters)")
      ->required()
      ->check(kName);
  store_add->add_option("--state", add.state, std::string("Its RadioState: ") + kStatesHelp)
      ->capture_default_str()
      ->check(kState);
  store_add->add_flag("--multicomm", add.multi_comm, "IsMultiComm = 1");
  store_add->add_flag("--associating", add.associating, "IsAssociatingDevice = 1");
  std::string remove_id;
  auto* store_remove = store->add_subcommand("remove", "Remove a radio's subkey");
  store_remove->add_option("ID", remove_id, "The radio's subkey name")->required()->check(kRadioId);
  std::string set_id, set_value, set_text;
  std::uint32_t set_dword = 0;
  auto* store_set = store->add_subcommand(
      "set", "Write one value of a radio: Name (REG_SZ, 1 to 127 characters), RadioState and "
             "PreviousRadioState (REG_DWORD, a radio state as `store add --state` lists them), "
             "IsMultiComm and IsAssociatingDevice (REG_DWORD 0 or 1); any other value as given");
  store_set->add_option("ID", set_id, "The radio's subkey name")->required()->check(kRadioId);
  store_set->add_option("VALUE", set_value, "The value's name, e.g. RadioState")->required();
  auto* dword_opt = store_set->add_option("--dword", set_dword, "Write it as REG_DWORD N");
  auto* string_opt = store_set->add_option("--string", set_text, "Write it as REG_SZ TEXT");
  dword_opt->excludes(string_opt);
  string_opt->excludes(dword_opt);
  auto* store_show =
      store->add_subcommand("show", "Show every radio in the store with all its values");

  bool json = false;
  auto* list = app.add_subcommand("list", "List the radio manager's instances");
  list->add_flag("--json", json, "One JSON object");
  std::string get_id;
  auto* get = app.add_subcommand("get", "Show one instance");
  get->add_option("ID", get_id, "The radio's subkey name")->required()->check(kRadioId);
  get->add_flag("--json", json, "One JSON object");

  std::uint32_t timeout = 5;
  std::string set_instance_id, on_off;
  auto* set = app.add_subcommand("set", "Switch one radio on or off (SetRadioState)");
  set->add_option("ID", set_instance_id, "The radio's subkey name")->required()->check(kRadioId);
  set->add_option("STATE", on_off, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  set->add_option("--timeout", timeout, "Seconds the DLL may take")->capture_default_str();
  auto* system = app.add_subcommand(
      "system",
      "Switch every radio as the system-wide radio switch does (OnSystemRadioStateChange)");
  system->add_option("STATE", on_off, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  system->add_option("--timeout", timeout, "Seconds the DLL may take")->capture_default_str();

  std::uint32_t seconds = 0;
  auto* watch =
      app.add_subcommand("watch", "Print the radio manager's events as they come, until Ctrl+C");
  auto* seconds_opt = watch->add_option("--seconds", seconds, "Stop after N seconds");
  bool until_eof = false;
  watch->add_flag("--until-eof", until_eof, "Also stop when standard input ends (for scripts)");
  watch->add_flag("--json", json, "One JSON object per line");

  std::string doctor_dll;
  bool probe_driver = false;
  auto* doctor = app.add_subcommand(
      "doctor", "Check the setup step by step (the DLL, its COM class, a creation through "
                "COM, the radio store, the NFC device) and say what to fix; changes nothing");
  doctor->add_option("--dll", doctor_dll,
                     "The QelNfcRM.dll to check (default: next to nfcradio.exe)");
  doctor->add_flag(
      "--probe-driver", probe_driver,
      "Also open and close the NFC driver's endpoint (a request to the driver; nothing is sent)");
  doctor->add_flag("--json", json, "One JSON object per check and line: name, status, found, fix");

  conform::options conform_opt;
  conform_opt.clsid = CLSID_SampleRadioManager;
  std::string conform_clsid, conform_radio, conform_junit;
  auto* conform = app.add_subcommand(
      "conform", "Check a radio manager through the platform's interfaces alone (COM rules, "
                 "collections, instances, events, switch rounds, persistence, robustness); every "
                 "radio is put back as found; exit 1 when a check failed");
  conform
      ->add_option("--clsid", conform_clsid,
                   "The radio manager's class id (default: this one's, "
                   "{BA0CCA99-A7A1-415C-9E5B-25C0A99DDBC3})")
      ->check([](const std::string& text) -> std::string {
        CLSID id;
        return FAILED(CLSIDFromString(to_wide(text).c_str(), &id)) ? "not a class id {...}" : "";
      });
  conform->add_option("--radio", conform_radio,
                      "The radio to switch: its ID or signature (default: each in turn; with "
                      "--quick the first)");
  conform->add_option("--rounds", conform_opt.rounds, "Rounds of off and on (--quick: at most 5)")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  conform->add_option("--limit", conform_opt.limit_sec, "Seconds a call may take")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  conform->add_flag("--quick", conform_opt.quick, "A short run: the first radio, 5 rounds");
  conform->add_flag("--json", conform_opt.json,
                    "One JSON object per check and line: group, name, status, seen, ms (with "
                    "--list: id, group, name, breaking, from, rule)");
  conform->add_option("--junit", conform_junit, "Also write the checks as JUnit XML to FILE");
  conform->add_flag("--list", conform_opt.list,
                    "Print the checks (id, fail or warn when broken, where the rule comes from, "
                    "the rule) and run nothing");
  const CLI::Validator check_word(
      [](std::string& word) {
        return conform::selection_problem(conform::infos_of(conform::conform_checks()),
                                          &conform::restore_check(), word);
      },
      "");
  conform
      ->add_option("--only", conform_opt.only,
                   "Run only these checks: ids (events.reported) or groups (events), "
                   "comma-separated or repeated")
      ->delimiter(',')
      ->check(check_word)
      ->type_name("ID|GROUP[,...]");
  conform
      ->add_option("--skip", conform_opt.skip, "Leave out these checks: ids or groups, as --only")
      ->delimiter(',')
      ->check(check_word)
      ->type_name("ID|GROUP[,...]");

  driver::options driver_opt;
  auto* driver_command = driver::add_command(app, driver_opt, kRadioId);

  try {
    app.parse(argc, argv);
    if (*store_set && !*dword_opt && !*string_opt) {
      throw CLI::RequiredError("--dword N or --string TEXT");
    }
    if (*conform && !conform_opt.list &&
        conform::selection(conform::infos_of(conform::conform_checks()), conform_opt.only,
                           conform_opt.skip)
                .picked() == 0) {
      throw CLI::ValidationError("--only and --skip leave no check to run");
    }
    if (*store_set) {
      const std::string problem = store_set_problem(
          to_wide(set_value), *dword_opt ? std::optional<std::uint32_t>(set_dword) : std::nullopt,
          *string_opt ? std::optional<std::string>(set_text) : std::nullopt);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
  } catch (const CLI::CallForVersion&) {
    return run_version();
  } catch (const CLI::CallForHelp&) {
    const CLI::App* where = chosen(app);
    print_stream(console::stream::out, where->help(command_path(where)));
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    print_stream(console::stream::out, app.help("", CLI::AppFormatMode::All));
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // The error, the usage line and where the help is: the whole help would bury the error.
    const CLI::App* where = chosen(app);
    const std::string name = (command_path(where) + " " + where->get_name());
    console::err("nfcradio: " + usage_error(app, where, e));
    console::err(usage_line(where));
    console::err("see `" + (where == &app ? std::string("nfcradio") : name) + " --help`");
    return kExitUsage;
  }

  if (trace) {
    start_trace_capture(json || conform_opt.json || driver_opt.json ? console::stream::err
                                                                    : console::stream::out);
  }

  if (*reg) return run_register(to_wide(dll_path));
  if (*unreg) return run_unregister();
  if (*store_init) return run_store_init(fix_access);
  if (*store_add) {
    add.id = to_wide(add_id);
    add.name = to_wide(add_name);
    return run_store_add(add);
  }
  if (*store_remove) return run_store_remove(to_wide(remove_id));
  if (*store_set) {
    store_set_options o{to_wide(set_id), to_wide(set_value), std::nullopt, std::nullopt};
    if (*dword_opt) o.dword = set_dword;
    else o.text = to_wide(set_text);
    return run_store_set(o);
  }
  if (*store_show) return run_store_show();
  if (*list) return run_list(json);
  if (*get) return run_get(to_wide(get_id), json);
  if (*set) return run_set(to_wide(set_instance_id), on_off == "on", timeout);
  if (*system) return run_system(on_off == "on", timeout);
  if (*conform) {
    if (!conform_clsid.empty()) CLSIDFromString(to_wide(conform_clsid).c_str(), &conform_opt.clsid);
    if (!conform_radio.empty()) conform_opt.radio = to_wide(conform_radio);
    conform_opt.junit = to_wide(conform_junit);
    return run_conform(conform_opt);
  }
  if (*doctor) return run_doctor(to_wide(doctor_dll), probe_driver, json);
  if (*driver_command) return driver::run(driver_opt);
  if (*watch) {
    return run_watch(*seconds_opt ? std::optional<std::uint32_t>(seconds) : std::nullopt, until_eof,
                     json);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace nfcradio

// The command line arrives as UTF-16 and goes to the parser as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(nfcradio::to_utf8(argv[i]));
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  try {
    return nfcradio::run(argc, pointers.data());
  } catch (const std::exception& e) {
    nfcradio::console::err(std::string("nfcradio: ") + e.what());
    return nfcradio::kExitFailed;
  }
}
