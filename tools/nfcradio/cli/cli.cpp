// nfcradio's command line: one table of subcommands (their words, help lines, options, exit codes
// and what runs them) from which the parser, `nfcradio help`, the usage errors (exit 2) and the
// dispatch are all made; and the choice of where --trace lines go. The work itself is in the
// command files.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qel_product.h"
#include "store/radio_store.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/registration.h"
#include "tools/nfcradio/cli/trace_capture.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/driver/driver.h"

namespace nfcradio {
namespace {

// A radio's ID is the name of its subkey in the radio store.
const CLI::Validator kRadioId(
    [](std::string& value) -> std::string {
      // The length is counted in UTF-16 units after the conversion, not in UTF-8 bytes. As
      // everywhere with these validators, an empty result means the value is accepted and any
      // other text is the error shown.
      const std::wstring id = to_wide(value);
      if (id.empty()) return "an ID must not be empty";
      if (id.size() > 127) return "an ID has at most 127 characters";
      // The backslash separates keys in a registry path, so an ID such as a\b would mean a key b
      // below a key a instead of one radio's subkey.
      if (id.find(L'\\') != std::wstring::npos) return "an ID must not contain a backslash";
      return {};
    },
    "");

// A Name as the radio manager takes it: at most 127 characters are read, and an empty one
// leaves the radio without a name to show.
std::string name_problem(const std::string& value) {
  // Counts UTF-16 units: a character outside the basic plane takes two, so 64 emoji of that kind
  // make 128 units and are refused.
  const size_t units = to_wide(value).size();
  if (units == 0) return "a Name must not be empty: the radio would have no name to show";
  return units > 127 ? "a Name has at most 127 characters" : "";
}

// Wraps name_problem so that `store add --name` and `store set` for the value Name hold the text
// to one rule.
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
      // Compares the text itself, before it becomes a number, so "01" and "0x1" are refused
      // although they would mean 1. The list skips 5.
      for (const char* state : {"0", "1", "2", "3", "4", "6"}) {
        if (value == state) return {};
      }
      return "a radio state is one of " + std::string(kStatesHelp);
    },
    "");

// The match is exact in case, so "ON" is refused. The set and system commands depend on this: they
// test for "on" alone and take anything else as off. The empty description keeps the validator's
// own text out of the help.
const CLI::Validator kOnOff = CLI::IsMember({"on", "off"}).description("");

// What `store set` may write into the values the radio manager reads: each in its type and
// range. Other values are written as given.
std::string store_set_problem(const std::wstring& value, std::optional<std::uint32_t> dword,
                              const std::optional<std::string>& text) {
  // Registry value names ignore case, so the comparison does too; otherwise "radiostate" would
  // reach the same value without its type and range being checked.
  const auto is = [&value](const wchar_t* name) {
    return CompareStringOrdinal(value.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
  };
  const std::string name = to_utf8(value);
  // The right type comes first, then the content: with --dword the text is absent and the answer
  // is the hint to use --string.
  if (is(L"Name")) return text ? name_problem(*text) : name + " is a REG_SZ: give --string TEXT";
  if (is(L"RadioState") || is(L"PreviousRadioState")) {
    if (!dword) return name + " is a REG_DWORD: give --dword N";
    // Turned back into text to reuse the rule of `store add --state`. A dword of 5 gives
    // "RadioState 5: a radio state is one of ...", while 2 gives an empty result and passes.
    std::string number = std::to_string(*dword);
    return kState(number).empty() ? "" : name + " " + number + ": " + kState(number);
  }
  if (is(L"IsMultiComm") || is(L"IsAssociatingDevice")) {
    if (!dword) return name + " is a REG_DWORD: give --dword 0 or 1";
    return *dword <= 1 ? "" : name + " is 0 or 1";
  }
  // An empty result is no problem: a value name not listed above is accepted with either type.
  return {};
}

// Everything the command line can set; each subcommand's options write into their part.
struct command_line {
  // The parser that fills this struct; run_help clears it and walks its tree to find the
  // subcommand asked for.
  CLI::App* root = nullptr;
  bool trace = false;
  // Shared by the subcommands that use json_flag. The conform and driver commands keep a flag of
  // their own in their options, so code that asks whether the output is JSON must look at all
  // three.
  bool json = false;
  std::string id;   // the radio's ID: store add, remove, set; get; set
  std::string dll;  // register DLL; doctor --dll PATH
  bool fix_access = false;
  store_add_options add;
  std::string name;
  std::string value, text;
  std::uint32_t dword = 0;
  // Kept to tell an option that was given from one that was not, which the number alone cannot do:
  // `--dword 0` leaves dword at 0, just as no option does. The pointers are set while the parser's
  // tree is built, before the parse.
  CLI::Option* dword_opt = nullptr;
  CLI::Option* string_opt = nullptr;
  std::string on_off;
  // Used by set and system; the help takes its default from this initial value.
  std::uint32_t timeout = 5;
  std::uint32_t seconds = 0;
  CLI::Option* seconds_opt = nullptr;
  bool until_eof = false;
  doctor_options doctor;
  conform::options conform_opt;
  // The UTF-8 text as typed. The conform entry converts it into conform_opt after the parse, just
  // before the run.
  std::string conform_clsid, conform_radio, conform_junit;
  driver::options driver_opt;
  std::vector<std::string> help_words;
};

// One subcommand: the words that choose it, its line in the help, its arguments and options, what
// runs it (none for a group, which needs one of its own subcommands) and its exit codes when they
// are not the usual ones.
struct subcommand {
  // The words are separated by one space. A group must come earlier in the table than its
  // subcommands, because run looks for the parent among the entries already made.
  std::string path;
  std::string summary;
  // May be null for a subcommand without arguments. It runs while the tree is built, so it may
  // bind fields of the command line but cannot read parsed values outside a callback.
  std::function<void(CLI::App&, command_line&)> options;
  std::function<int(command_line&)> run;
  // Empty means the usual text, kExits. A group's text is not shown, as a group has no run.
  std::string exits;
};

const char kExits[] =
    "Exit codes: 0 done; 1 the operation failed (the message says why and what to do); 2 the "
    "command line was wrong.";
const char kCheckExits[] =
    "Exit codes: 0 no check failed (warnings allowed); 1 a check failed; 2 the command line was "
    "wrong.";

// Has the signature of a table entry's options, so `store remove`, which takes nothing else, names
// it directly. "ID" has no dashes, which makes it a positional argument.
void radio_id(CLI::App& app, command_line& cl) {
  app.add_option("ID", cl.id, "The radio's subkey name")
      ->required()
      ->check(kRadioId)
      ->type_name("");
}
void json_flag(CLI::App& app, command_line& cl, const std::string& what) {
  app.add_flag("--json", cl.json, what);
}
// The default shown in the help is the value seconds holds at this moment, so it must be set
// before the call. The parser writes into the same variable later, which therefore has to outlive
// the parse.
CLI::Option* seconds_option(CLI::App& app, std::uint32_t& seconds, const std::string& what) {
  return app.add_option("--timeout", seconds, what)->capture_default_str()->type_name("SECONDS");
}

// Declared here because the table names it, while its body needs the help and usage functions
// further down.
int run_help(command_line& cl);

// The whole table, in the order of the help. Each entry's options and run see only its own part
// of the command line.
const std::vector<subcommand>& subcommands() {
  // Built on the first call and kept for the life of the process. run stores pointers to these
  // entries, so the vector must not change afterwards.
  static const std::vector<subcommand> table = [] {
    const std::string root_text = "HKLM\\" + to_utf8(qel::store::kRootPath);
    return std::vector<subcommand>{
        {"help", "Show the help of nfcradio, or of a subcommand: `nfcradio help store add`",
         [](CLI::App& app, command_line& cl) {
           app.add_option("SUBCOMMAND", cl.help_words, "The subcommand's words")->type_name("");
         },
         run_help, ""},
        {"register", "Register the radio manager's COM class in HKLM\\Software\\Classes",
         [](CLI::App& app, command_line& cl) {
           app.add_option("DLL", cl.dll,
                          "Path of " QEL_DLL_FILE_TEXT " (default: next to nfcradio.exe)")
               ->type_name("");
         },
         [](command_line& cl) {
           return run_register(to_wide(cl.dll));
         },
         ""},
        {"unregister", "Remove the radio manager's COM class registration", nullptr,
         [](command_line&) {
           return run_unregister();
         },
         ""},
        {"store", "Edit the radio store (" + root_text + ")", nullptr, nullptr, ""},
        {"store init", "Create the radio store's root key, with the rights the radio manager needs",
         [](CLI::App& app, command_line& cl) {
           app.add_flag("--fix-access", cl.fix_access,
                        "Rewrite the rights of an existing store's root and radio keys");
         },
         [](command_line& cl) {
           return run_store_init(cl.fix_access);
         },
         ""},
        {"store add", "Add a radio: a subkey with Name, RadioState and the two flags",
         [](CLI::App& app, command_line& cl) {
           radio_id(app, cl);
           app.add_option("--name", cl.name, "Its friendly name (at most 127 characters)")
               ->required()
               ->check(kName);
           app.add_option("--state", cl.add.state, std::string("Its RadioState: ") + kStatesHelp)
               ->capture_default_str()
               ->check(kState)
               ->type_name("N");
           app.add_flag("--multicomm", cl.add.multi_comm, "IsMultiComm = 1");
           app.add_flag("--associating", cl.add.associating, "IsAssociatingDevice = 1");
         },
         [](command_line& cl) {
           // The parser works in UTF-8 and the command files take UTF-16, so the text is converted
           // here, once the parse has accepted it.
           cl.add.id = to_wide(cl.id);
           cl.add.name = to_wide(cl.name);
           return run_store_add(cl.add);
         },
         ""},
        {"store remove", "Remove a radio's subkey", radio_id,
         [](command_line& cl) {
           return run_store_remove(to_wide(cl.id));
         },
         ""},
        {"store set",
         "Write one value of a radio: Name (REG_SZ, 1 to 127 characters), RadioState and "
         "PreviousRadioState (REG_DWORD, a radio state as `store add --state` lists them), "
         "IsMultiComm and IsAssociatingDevice (REG_DWORD 0 or 1); any other value as given",
         [](CLI::App& app, command_line& cl) {
           radio_id(app, cl);
           app.add_option("VALUE", cl.value, "The value's name, e.g. RadioState")
               ->required()
               ->type_name("");
           cl.dword_opt =
               app.add_option("--dword", cl.dword, "Write it as REG_DWORD N")->type_name("N");
           cl.string_opt = app.add_option("--string", cl.text, "Write it as REG_SZ TEXT");
           // Giving both options is a usage error raised by the parser, so the callback below
           // needs to handle only none or one.
           cl.dword_opt->excludes(cl.string_opt);
           cl.string_opt->excludes(cl.dword_opt);
           json_flag(app, cl, "One JSON object: id, value, type, data");
           // After the requirements above: the value's type and range.
           app.callback([&cl] {
             // The dereferenced option is true when it appeared on the command line, whatever its
             // value, so `--dword 0` counts as given.
             if (!*cl.dword_opt && !*cl.string_opt) {
               throw CLI::RequiredError("--dword N or --string TEXT");
             }
             // The option not given is passed as nullopt, which is how store_set_problem sees that
             // the type does not fit the value's name.
             const std::string problem = store_set_problem(
                 to_wide(cl.value),
                 *cl.dword_opt ? std::optional<std::uint32_t>(cl.dword) : std::nullopt,
                 *cl.string_opt ? std::optional<std::string>(cl.text) : std::nullopt);
             if (!problem.empty()) throw CLI::ValidationError(problem);
           });
         },
         [](command_line& cl) {
           // The order is id, value name, dword, text. The last two start empty and exactly one is
           // filled below; the else branch can take the text without a test because the callback
           // refused a command line with neither option.
           store_set_options o{to_wide(cl.id), to_wide(cl.value), std::nullopt, std::nullopt};
           if (*cl.dword_opt) {
             o.dword = cl.dword;
           } else {
             o.text = to_wide(cl.text);
           }
           return run_store_set(o, cl.json);
         },
         ""},
        {"store show", "Show every radio in the store with all its values",
         [](CLI::App& app, command_line& cl) {
           json_flag(app, cl, "One JSON object: the root, and each radio with its values");
         },
         [](command_line& cl) {
           return run_store_show(cl.json);
         },
         ""},
        {"list", "List the radio manager's instances",
         [](CLI::App& app, command_line& cl) {
           json_flag(app, cl, "One JSON object");
         },
         [](command_line& cl) {
           return run_list(cl.json);
         },
         ""},
        {"get", "Show one instance",
         [](CLI::App& app, command_line& cl) {
           radio_id(app, cl);
           json_flag(app, cl, "One JSON object");
         },
         [](command_line& cl) {
           return run_get(to_wide(cl.id), cl.json);
         },
         ""},
        {"set", "Switch one radio on or off (SetRadioState)",
         [](CLI::App& app, command_line& cl) {
           radio_id(app, cl);
           app.add_option("STATE", cl.on_off, "on or off")
               ->required()
               ->check(kOnOff)
               ->type_name("");
           seconds_option(app, cl.timeout, "Seconds the DLL may take");
           json_flag(app, cl, "One JSON object: the call, its result and the state after it");
         },
         [](command_line& cl) {
           return run_set(to_wide(cl.id), cl.on_off == "on", cl.timeout, cl.json);
         },
         "Exit codes: 0 done; 1 the switch failed, S_FALSE included (stored, but the NFC driver "
         "did not accept it), or the time ran out; 2 the command line was wrong."},
        {"system",
         "Switch every radio as the system-wide radio switch does (OnSystemRadioStateChange)",
         [](CLI::App& app, command_line& cl) {
           app.add_option("STATE", cl.on_off, "on or off")
               ->required()
               ->check(kOnOff)
               ->type_name("");
           seconds_option(app, cl.timeout, "Seconds the DLL may take");
           json_flag(app, cl, "One JSON object: the call and its result");
         },
         [](command_line& cl) {
           return run_system(cl.on_off == "on", cl.timeout, cl.json);
         },
         ""},
        {"watch", "Print the radio manager's events as they come, until Ctrl+C",
         [](CLI::App& app, command_line& cl) {
           cl.seconds_opt =
               app.add_option("--seconds", cl.seconds, "Stop after N seconds")->type_name("N");
           app.add_flag("--until-eof", cl.until_eof,
                        "Also stop when standard input ends (for scripts)");
           json_flag(app, cl, "One JSON object per line");
         },
         [](command_line& cl) {
           // Without --seconds the time is nullopt rather than 0, so run_watch can tell no limit
           // given from a limit of 0.
           return run_watch(
               *cl.seconds_opt ? std::optional<std::uint32_t>(cl.seconds) : std::nullopt,
               cl.until_eof, cl.json);
         },
         "Exit codes: 0 stopped as asked (Ctrl+C, the time, the end of input); 1 the radio "
         "manager could not be watched; 2 the command line was wrong."},
        {"doctor",
         "Check the setup step by step (the DLL, its COM class, a creation through COM, the "
         "radio store and its rights, the NFC device) and say what to fix; changes nothing",
         [](CLI::App& app, command_line& cl) {
           app.add_option("--dll", cl.dll,
                          "The " QEL_DLL_FILE_TEXT " to check (default: next to nfcradio.exe)")
               ->type_name("PATH");
           app.add_flag("--probe-driver", cl.doctor.probe_driver,
                        "Also open and close the NFC driver's endpoint (a request to the driver; "
                        "nothing is sent)");
           app.add_flag("--verbose", cl.doctor.verbose,
                        "Also say how to capture the DLL's trace lines on Windows");
           json_flag(app, cl,
                     "One JSON object per check and line (name, radio, status, found, fix), then "
                     "the summary (name \"summary\")");
         },
         [](command_line& cl) {
           // The path and the JSON flag are parsed into the shared fields and copied into doctor's
           // options here; the other two flags are bound to them directly.
           cl.doctor.dll = to_wide(cl.dll);
           cl.doctor.json = cl.json;
           return run_doctor(cl.doctor);
         },
         kCheckExits},
        {"conform",
         "Check a radio manager through the platform's interfaces alone (COM rules, "
         "collections, instances, events, switch rounds, persistence, robustness); every radio "
         "is put back as found",
         [](CLI::App& app, command_line& cl) {
           conform::options& conform_opt = cl.conform_opt;
           auto* conform = &app;
           // The default is set while the tree is built and is replaced before the run only if
           // --clsid was given.
           conform_opt.clsid = CLSID_SampleRadioManager;
           conform
               ->add_option("--clsid", cl.conform_clsid,
                            "The radio manager's class id (default: this one's, " +
                                to_utf8(clsid_text()) + ")")
               ->check([](const std::string& text) -> std::string {
                 CLSID id;
                 return FAILED(CLSIDFromString(to_wide(text).c_str(), &id)) ? "not a class id {...}"
                                                                            : "";
               })
               ->type_name("GUID");
           conform
               ->add_option("--radio", cl.conform_radio,
                            "The radio to switch: its ID or signature (default: each in turn; "
                            "with --quick the first)")
               ->type_name("ID");
           conform
               ->add_option("--rounds", conform_opt.rounds,
                            "Rounds of off and on, 1 to 100000 (--quick: at most 5)")
               ->check(CLI::Range(1u, 100000u).description(""))
               ->capture_default_str()
               ->type_name("N");
           conform
               ->add_option("--limit", conform_opt.limit_sec, "Seconds a call may take, 1 to 3600")
               ->check(CLI::Range(1u, 3600u).description(""))
               ->capture_default_str()
               ->type_name("SECONDS");
           conform->add_flag("--quick", conform_opt.quick,
                             "A short run: the first radio, 5 rounds");
           conform->add_flag("--json", conform_opt.json,
                             "One JSON object per check and line: group, name, status, seen, ms "
                             "(with --list: id, group, name, breaking, from, rule)");
           conform
               ->add_option("--junit", cl.conform_junit,
                            "Also write the checks as JUnit XML to FILE")
               ->type_name("FILE");
           conform->add_flag("--list", conform_opt.list,
                             "Print the checks (id, fail or warn when broken, where the rule "
                             "comes from, the rule) and run nothing");
           // Checks one word at a time: with the comma as delimiter, `--only
           // events.reported,events` is split first and each part tested. The restore check is
           // handed over separately from the list of checks, so the rule for words can take it
           // into account.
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
               ->add_option("--skip", conform_opt.skip,
                            "Leave out these checks: ids or groups, as --only")
               ->delimiter(',')
               ->check(check_word)
               ->type_name("ID|GROUP[,...]");
           // After the options above: a selection that leaves nothing to run.
           app.callback([&conform_opt] {
             if (!conform_opt.list &&
                 conform::selection(conform::infos_of(conform::conform_checks()), conform_opt.only,
                                    conform_opt.skip)
                         .picked() == 0) {
               throw CLI::ValidationError("--only and --skip leave no check to run");
             }
           });
         },
         [](command_line& cl) {
           if (!cl.conform_clsid.empty()) {
             // The result is not tested because the option's check has already converted the same
             // text successfully.
             CLSIDFromString(to_wide(cl.conform_clsid).c_str(), &cl.conform_opt.clsid);
           }
           // Left unset without --radio, which the help describes as each radio in turn, or the
           // first with --quick.
           if (!cl.conform_radio.empty()) cl.conform_opt.radio = to_wide(cl.conform_radio);
           cl.conform_opt.junit = to_wide(cl.conform_junit);
           return run_conform(cl.conform_opt);
         },
         kCheckExits},
        {"driver",
         "Check the NFC driver on its own, talking to it exactly as the DLL does (interface, "
         "endpoint, requests and their times, cancel, bad input, two handles, close); this "
         "switches the radio, and sends back the state the store holds for it at the end",
         [](CLI::App& app, command_line& cl) {
           // The driver part adds its own options and binds them to driver_opt; the ID rule is
           // handed in so that both sides accept the same IDs.
           driver::add_options(app, cl.driver_opt, kRadioId);
         },
         [](command_line& cl) {
           return driver::run(cl.driver_opt);
         },
         kCheckExits},
    };
  }();
  return table;
}

// The deepest subcommand the command line chose, for its usage text.
const CLI::App* chosen(const CLI::App& app) {
  const CLI::App* deepest = &app;
  for (;;) {
    // Without an argument this gives the subcommands found by the parse, not those declared.
    // `store add` goes from the root to store to add; a bare `store` stops at the group, so its
    // error shows the group's usage.
    const auto subs = deepest->get_subcommands();
    if (subs.empty()) return deepest;
    deepest = subs.front();
  }
}

// "nfcradio store" for the help of "store add": the words before the subcommand's own name.
std::string command_path(const CLI::App* app) {
  std::string path;
  // Walks upwards and puts each name in front: for "store add" the path is first "store", then
  // "nfcradio store". The root has no parent and gives an empty path.
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// "nfcradio store add": the whole command.
std::string full_name(const CLI::App* app) {
  const std::string before = command_path(app);
  return before.empty() ? app->get_name() : before + " " + app->get_name();
}

// "Usage: nfcradio store add [OPTIONS] ID": the first line of the subcommand's help.
std::string usage_line(const CLI::App* app) {
  // The line is taken from the parser's own help text, so it follows the options in the table
  // without a second copy to maintain. If no line starts with "Usage:", the full name of the
  // command is used.
  std::istringstream help(app->help(command_path(app)));
  for (std::string line; std::getline(help, line);) {
    if (line.rfind("Usage:", 0) == 0) return line;
  }
  return "Usage: " + full_name(app);
}

// What was wrong with the command line, naming the word the parser could not place.
std::string usage_error(const CLI::App& app, const CLI::App* where, const CLI::ParseError& e) {
  // Looks for words left over at any level before using the parser's message. For `nfcradio stroe`
  // the useful answer is unknown subcommand "stroe", not that a subcommand is required.
  const std::vector<std::string> extra = app.remaining(true);
  if (extra.empty()) return e.what();
  const std::string& word = extra.front();
  // A lone "-" is not treated as an option and falls through to the tests below.
  if (word.size() > 1 && word[0] == '-') return "unknown option \"" + word + "\"";
  // The empty filter asks for the declared subcommands, unlike the call in chosen. A group or the
  // root has some, so the stray word was meant as a subcommand; for the others it is one argument
  // too many.
  if (!where->get_subcommands({}).empty()) return "unknown subcommand \"" + word + "\"";
  return "unexpected argument \"" + word + "\"";
}

// Cuts the newlines at the end of the text and prints nothing if no text is left, so a help text
// does not end in blank lines.
void print_stream(console::stream to, const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  if (!trimmed.empty()) console::line(to, trimmed);
}

void print_help(const CLI::App* app) {
  print_stream(console::stream::out, app->help(command_path(app)));
}

// The error, the usage line and where the help is: the whole help would bury the error.
int usage(const CLI::App* where, const std::string& error) {
  // The three lines go to the error stream, so output read by a script stays free of them. The
  // exit code is returned so that callers can report and leave in one statement.
  console::err("nfcradio: " + error);
  console::err(usage_line(where));
  console::err("see `" + full_name(where) + " --help`");
  return kExitUsage;
}

// `nfcradio help store add`: the help of the subcommand those words choose.
int run_help(command_line& cl) {
  // A help shows the subcommand the parse chose ("help" itself): forget that parse first.
  const std::vector<std::string> words = cl.help_words;
  cl.root->clear();
  const CLI::App* app = cl.root;
  // Each word goes one level down among the declared subcommands. With no words the loop is
  // skipped and the root's help is printed.
  for (const std::string& word : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      const CLI::App* help = cl.root->get_subcommand_ptr("help").get();
      // The message names the level reached: `help store ad` reports no subcommand "nfcradio store
      // ad" and points to `nfcradio store --help`. The usage line shown is that of help itself,
      // the command that was mistyped.
      return usage(help, "no subcommand \"" + full_name(app) + " " + word + "\" (`" +
                             full_name(app) + " --help` lists them)");
    }
    app = next;
  }
  print_help(app);
  return kExitOk;
}

// The root's help ends with what every subcommand shares.
const char kRootFooter[] =
    "`nfcradio help SUBCOMMAND` or `nfcradio SUBCOMMAND --help` shows a subcommand's options.\n"
    "\n"
    "Exit codes:\n"
    "  0  done; doctor, conform and driver: no check failed (warnings allowed)\n"
    "  1  the operation failed, the message on stderr says why and what to do (set and system:\n"
    "     S_FALSE too, stored but not accepted by the NFC driver); doctor, conform and driver: a\n"
    "     check failed\n"
    "  2  the command line was wrong\n"
    "\n"
    "Environment:\n"
    "  NO_COLOR        set, and not empty: no colours\n"
    "  CLICOLOR_FORCE  set, and not 0: the verdict words (ok, pass, warn, fail) in colour even\n"
    "                  when the output is not a console; a wrapper that hands nfcradio files for\n"
    "                  its output sets it when its own output is a terminal (./nfcradio, under\n"
    "                  Wine)\n"
    "Without either, the verdict words are in colour at a console only.";

int run(int argc, char** argv) {
  CLI::App app{"nfcradio: a host for " QEL_DLL_FILE_TEXT
               ", the NFC radio manager. It loads the DLL through "
               "COM as the platform's radio manager service does, and edits the radio store.",
               "nfcradio"};
  // Exactly one subcommand: a bare `nfcradio` is a usage error with exit 2, not a request for
  // help.
  app.require_subcommand(1);
  // Subcommands take this setting and the one for Windows-style options from their parent when
  // they are created, so both must be set before the loop that builds the tree.
  app.fallthrough();  // --trace may follow the subcommand
  // A path such as /home/me/QelNfcRM.dll (Wine) is an argument, not a "/option".
  app.allow_windows_style_options(false);
  // The version text is empty because it is not printed: the flag only raises CallForVersion, and
  // run_version does the output.
  app.set_version_flag("--version", std::string(),
                       "Print nfcradio's version and that of " QEL_DLL_FILE_TEXT " next to it");
  // The options hold references to the fields of this object, and the entry's run reads them after
  // the parse, so it must stay in place until the command has returned.
  command_line cl;
  cl.root = &app;
  app.add_flag("--trace", cl.trace,
               "Show the DLL's trace lines among the output, as \"[dll tid=0xTHREAD] text\" "
               "(control characters such as a trailing newline shown as \\n)");
  app.footer(kRootFooter);

  // The table made into the parser's tree; each subcommand remembers its entry.
  std::vector<std::pair<const CLI::App*, const subcommand*>> entries;
  // The reference matters: the address of each entry is kept, and it has to point into the static
  // table, not at a copy.
  for (const subcommand& s : subcommands()) {
    CLI::App* parent = &app;
    std::string name = s.path;
    // Splits at the last space: "store add" becomes the parent path "store" and the name "add". A
    // path without a space goes directly under the root.
    if (const size_t space = s.path.rfind(' '); space != std::string::npos) {
      for (const auto& [made, entry] : entries) {
        // The cast is valid because this loop created the object as non-const; the list holds it
        // as const only because its other uses just compare it.
        if (entry->path == s.path.substr(0, space)) parent = const_cast<CLI::App*>(made);
      }
      name = s.path.substr(space + 1);
    }
    CLI::App* sub = parent->add_subcommand(name, s.summary);
    // A new subcommand inherits its parent's footer, so it is always replaced, even by an empty
    // one for a group; otherwise the root's long footer would be repeated there.
    sub->footer(!s.run ? "" : s.exits.empty() ? kExits : s.exits);
    // A group has nothing to run, so `nfcradio store` alone must fail in the parse.
    if (!s.run) sub->require_subcommand(1);
    // Binds the options to cl now; the values arrive with the parse.
    if (s.options) s.options(*sub, cl);
    entries.emplace_back(sub, &s);
  }

  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one; otherwise --help would be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion&) {
    return run_version();
  } catch (const CLI::CallForHelp&) {
    // The subcommands met before the --help flag are already recorded, so `nfcradio store add
    // --help` shows the help of add.
    print_help(chosen(app));
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    print_stream(console::stream::out, app.help("", CLI::AppFormatMode::All));
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const CLI::App* where = chosen(app);
    return usage(where, usage_error(app, where, e));
  }

  const CLI::App* where = chosen(app);
  // Finds the table entry by the address of the parser node that was chosen, not by its name, so
  // equal names under different groups could not be mixed up.
  for (const auto& [made, entry] : entries) {
    if (made != where) continue;
    if (cl.trace) {
      // The capture starts before the command runs, so it is in place for the command's first
      // work. With JSON output the trace lines go to the error stream; mixed into the output they
      // would break it for a program that parses it.
      start_trace_capture(cl.json || cl.conform_opt.json || cl.driver_opt.json
                              ? console::stream::err
                              : console::stream::out);
    }
    // A group never gets here, since the parser requires one of its subcommands, so the function
    // called is not empty. Its result becomes the exit code of the process.
    return entry->run(cl);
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
  // The pointers are taken only after args is complete: adding a string may move the earlier ones,
  // and a short string keeps its characters inside the object, so an earlier pointer would dangle.
  // The strings must also outlive the call to run.
  for (auto& a : args) pointers.push_back(a.data());
  // Usage errors are handled inside run. What arrives here is an exception from building the table
  // or from a command, which is reported as a failure with its message instead of ending the
  // process abruptly.
  try {
    return nfcradio::run(argc, pointers.data());
  } catch (const std::exception& e) {
    nfcradio::console::err(std::string("nfcradio: ") + e.what());
    return nfcradio::kExitFailed;
  }
}
