// nfcradio.exe as a user runs it: each subcommand as a child process against the prefix's real
// radio store and the test driver, checking its output, its --json shape and its exit code.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "testdriver_client.h"
#include "tests/tools/common/child_process.h"
#include "tests/tools/common/json_value.h"
#include "qel_product.h"

namespace qeltest::tools {
namespace {

using namespace std::chrono_literals;
using args = std::vector<std::wstring>;
using kind = json_value::kind;

// Upper bound on each wait for a child process. It has to stay well above the tool's own waits,
// which are 5 s for a call by default and up to 10 s more for a change still pending, or a slow
// but correct run would fail here.
constexpr auto kLimit = 30s;
// Adjacent literals join into one wide string, so the class id macro can stay a narrow literal and
// also serve as the expected JSON text in expect_instance. The path is relative to
// HKEY_LOCAL_MACHINE.
constexpr wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT;
// 0x80070002 is the HRESULT form of ERROR_FILE_NOT_FOUND. Tests look for this text inside stderr,
// so what stands before or after it does not matter.
const std::string kStoreMissing =
    "the radio store does not exist (0x80070002): run `nfcradio store init`";
// A radio's signature is this prefix followed by its id. The trailing backslash belongs to the
// prefix, so StoreInitCreatesTheRootOnce cuts off the last character to get the root's own path.
const std::string kSignaturePrefix =
    QEL_STORE_KEY_TEXT "\\";

// The built nfcradio.exe.
std::wstring nfcradio_exe() { return wine_path(QEL_NFCRADIO_UNIX_PATH); }

// Runs the tool to its end and returns the exit code, stdout and stderr together. A test that must
// act while the tool is still running, such as the watch or the held request, uses child_process
// directly instead.
run_result nfcradio(const args& a) { return run(nfcradio_exe(), a, kLimit); }

// For messages of which only a part is fixed. Where a test pins the whole output it compares with
// EXPECT_EQ, so that extra text fails too.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Text for SCOPED_TRACE: the command line as it was run, then the exit code and both streams, so a
// failure in a table of cases shows which case it was.
std::string describe(const args& a, const run_result& r) {
  std::string text = "nfcradio";
  // Narrows character by character, which is enough for a message to read. Expected values that
  // may hold other than ASCII text go through narrow() or are spelled as UTF-8 bytes.
  for (const auto& w : a) text += " " + std::string(w.begin(), w.end());
  return text + "\n--- exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The radio manager's view of radio states and flags, as every instance check wants them.
void expect_instance(const json_value& v, const std::string& id, const std::string& name,
                     int state, const std::string& state_text, bool multi_comm, bool associating) {
  // Comparing the vectors checks the order as well as the names, so a field that is added, dropped
  // or moved in the tool's JSON fails here and has to be changed in this list too.
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"id", "signature", "name", "state", "state_text",
                                                "manager_signature", "multi_comm", "associating"}));
  EXPECT_EQ(v["id"].text, id);
  EXPECT_EQ(v["signature"].text, kSignaturePrefix + id);
  EXPECT_EQ(v["name"].text, name);
  // The type is checked apart from the value: a state written as the string "0" would otherwise be
  // hard to tell from the number 0.
  EXPECT_EQ(v["state"].type, kind::number);
  EXPECT_EQ(v["state"].number, state);
  EXPECT_EQ(v["state_text"].text, state_text);
  EXPECT_EQ(v["manager_signature"].text, QEL_CLASS_ID_TEXT);
  EXPECT_EQ(v["multi_comm"].type, kind::boolean);
  EXPECT_EQ(v["multi_comm"].boolean, multi_comm);
  EXPECT_EQ(v["associating"].type, kind::boolean);
  EXPECT_EQ(v["associating"].boolean, associating);
}

// The prefix's real store and the test driver, both shared by the whole prefix: emptied and
// reset before and after each test.
class NfcradioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store sits in an optional so that it is created here and destroyed in TearDown, at known
    // points around the test body, rather than with the fixture object.
    m_store.emplace(store_kind::real_store);
    // A fatal failure in SetUp makes googletest skip the test body but still run TearDown, which
    // is why TearDown asks whether the driver is open.
    ASSERT_EQ(m_driver.open(), 0u) << "the test driver is not installed in this prefix";
    // driver_requests() returns what the driver has logged so far, and
    // SetSwitchesTheRadioAndTheDriverReceivesIt expects exactly one request, so entries from an
    // earlier test must be gone before the body starts.
    ASSERT_EQ(m_driver.reset(), 0u);
  }
  void TearDown() override {
    // Tests leave the driver in modes such as hold or immediate_error and do not switch it back
    // themselves. This reset keeps that from reaching whoever uses the prefix's driver next.
    if (m_driver.is_open()) m_driver.reset();
    m_store.reset();
  }

  // Valid between SetUp and TearDown only: outside them the optional is empty and dereferencing it
  // is undefined.
  radio_store& store() { return *m_store; }

  // Two radios: Radio1 on, Radio2 off by software, multi-comm and associating.
  void add_two_radios() {
    // Fields not named here keep add_radio's defaults. Radio2's name holds characters outside
    // ASCII on purpose: the tests expect U+00E8 as the UTF-8 bytes C3 A8 and U+20AC as E2 82 AC in
    // the tool's output.
    store().add_radio(L"Radio1", {.name = L"Front reader"});
    store().add_radio(L"Radio2", {.name = L"Lecteur arri\u00e8re \u20ac", .radio_state = 1,
                                  .is_multi_comm = 1, .is_associating_device = 1});
  }

  // The driver's radio state requests so far, as their 4-byte inputs.
  std::vector<std::vector<std::uint8_t>> driver_requests() {
    std::vector<testdriver::log_entry> log;
    // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and so
    // cannot stand in a function that returns one. If the log cannot be read, the caller gets
    // whatever was filled in and the failure is already recorded.
    EXPECT_EQ(m_driver.log(log), 0u);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const auto& e : log) {
      // Other log entries are passed over, so a caller can compare the radio state requests
      // exactly, in the order of the log. State 1 arrives as the bytes 1, 0, 0, 0, lowest byte
      // first.
      if (e.event == QELTESTNFC_EVENT_IOCTL && e.code == QELTESTNFC_IOCTL_RADIO_STATE) inputs.push_back(e.input);
    }
    return inputs;
  }

  std::optional<radio_store> m_store;
  testdriver::control m_driver;
};

// Each bad command line has to be refused before it touches the store. Radio1 exists during the
// run so that a command accepted by mistake would have something to change, which the checks after
// the loop would show.
TEST_F(NfcradioTest, BadArgumentsGiveTheUsageAndExitTwo) {
  // The accepted states are 0 to 4 and 6, with a gap at 5. That is why the cases try 5 as well as
  // 7 and 9: a plain check for a highest value would let 5 through.
  const std::string states =
      "a radio state is one of 0 on, 1 off (software), 2 off (hardware), 3 off (both), 4 on uncontrolled, 6 off "
      "(hardware) uncontrolled";
  // A case with an empty error still checks the "nfcradio: " prefix, the usage line and the help
  // hint; just the wording of the error is left open.
  const struct {
    args command;
    const char* usage;  // the usage line of the subcommand that was chosen
    std::string error;  // the first line after "nfcradio: ", when the case names it
  } cases[] = {
      {{}, "Usage: nfcradio [OPTIONS] SUBCOMMAND", ""},
      {{L"frobnicate"}, "Usage: nfcradio [OPTIONS] SUBCOMMAND", "unknown subcommand \"frobnicate\""},
      {{L"store", L"frob"}, "Usage: nfcradio store [OPTIONS] SUBCOMMAND", "unknown subcommand \"frob\""},
      {{L"list", L"--nope"}, "Usage: nfcradio list", "unknown option \"--nope\""},
      {{L"--nope", L"list"}, "Usage: nfcradio list", "unknown option \"--nope\""},
      {{L"store"}, "Usage: nfcradio store", ""},
      {{L"store", L"add"}, "Usage: nfcradio store add", ""},
      {{L"store", L"add", L"Radio1"}, "Usage: nfcradio store add", "--name is required"},
      {{L"store", L"add", L"a\\b", L"--name", L"x"}, "Usage: nfcradio store add", ""},
      {{L"store", L"add", std::wstring(128, L'x'), L"--name", L"x"}, "Usage: nfcradio store add", ""},
      {{L"store", L"add", L"Radio1", L"--name", std::wstring(128, L'n')}, "Usage: nfcradio store add",
       "--name: a Name has at most 127 characters"},
      {{L"store", L"add", L"Radio1", L"--name", L""}, "Usage: nfcradio store add",
       "--name: a Name must not be empty: the radio would have no name to show"},
      {{L"store", L"add", L"Radio1", L"--name", L"x", L"--state", L"-1"}, "Usage: nfcradio store add", ""},
      {{L"store", L"add", L"Radio1", L"--name", L"x", L"--state", L"5"}, "Usage: nfcradio store add",
       "--state: " + states},
      {{L"store", L"add", L"Radio1", L"--name", L"x", L"--state", L"9"}, "Usage: nfcradio store add",
       "--state: " + states},
      {{L"store", L"remove"}, "Usage: nfcradio store remove", ""},
      {{L"store", L"set", L"Radio1", L"RadioState"}, "Usage: nfcradio store set", ""},
      {{L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"1", L"--string", L"x"}, "Usage: nfcradio store set",
       ""},
      {{L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"one"}, "Usage: nfcradio store set", ""},
      // store set writes the values the radio manager reads as store add would.
      {{L"store", L"set", L"Radio1", L"Name", L"--string", std::wstring(128, L'n')}, "Usage: nfcradio store set",
       "a Name has at most 127 characters"},
      {{L"store", L"set", L"Radio1", L"name", L"--string", L""}, "Usage: nfcradio store set",
       "a Name must not be empty: the radio would have no name to show"},
      {{L"store", L"set", L"Radio1", L"Name", L"--dword", L"1"}, "Usage: nfcradio store set",
       "Name is a REG_SZ: give --string TEXT"},
      {{L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"5"}, "Usage: nfcradio store set",
       "RadioState 5: " + states},
      {{L"store", L"set", L"Radio1", L"PreviousRadioState", L"--dword", L"7"}, "Usage: nfcradio store set",
       "PreviousRadioState 7: " + states},
      {{L"store", L"set", L"Radio1", L"RadioState", L"--string", L"0"}, "Usage: nfcradio store set",
       "RadioState is a REG_DWORD: give --dword N"},
      {{L"store", L"set", L"Radio1", L"IsMultiComm", L"--dword", L"2"}, "Usage: nfcradio store set",
       "IsMultiComm is 0 or 1"},
      {{L"store", L"set", L"Radio1", L"IsAssociatingDevice", L"--string", L"1"}, "Usage: nfcradio store set",
       "IsAssociatingDevice is a REG_DWORD: give --dword 0 or 1"},
      {{L"get"}, "Usage: nfcradio get", ""},
      {{L"set", L"Radio1"}, "Usage: nfcradio set", ""},
      {{L"set", L"Radio1", L"maybe"}, "Usage: nfcradio set", ""},
      {{L"set", L"Radio1", L"on", L"--timeout", L"soon"}, "Usage: nfcradio set", ""},
      {{L"system"}, "Usage: nfcradio system", ""},
      {{L"system", L"off", L"extra"}, "Usage: nfcradio system", "unexpected argument \"extra\""},
      {{L"watch", L"--seconds", L"x"}, "Usage: nfcradio watch", ""},
      {{L"register", L"a.dll", L"b.dll"}, "Usage: nfcradio register", "unexpected argument \"b.dll\""},
      {{L"help", L"frob"}, "Usage: nfcradio help", "no subcommand \"nfcradio frob\" (`nfcradio --help` lists them)"},
      {{L"help", L"store", L"frob"}, "Usage: nfcradio help",
       "no subcommand \"nfcradio store frob\" (`nfcradio store --help` lists them)"},
  };
  // With no fields given, add_radio writes the name "NFC" and state 0, the values that are read
  // back after the loop.
  store().add_radio(L"Radio1");
  for (const auto& c : cases) {
    const run_result r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    // Exit code 2 means a wrong command line and 1 a failed operation, so a script can tell the
    // two apart. Neither kind of mistake in this table may leave anything on stdout.
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    // The error, the usage line and where the help is; not the whole help, which would bury the error.
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    EXPECT_EQ(lines[0].rfind("nfcradio: ", 0), 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0], "nfcradio: " + c.error);
    }
    EXPECT_EQ(lines[1].rfind(c.usage, 0), 0u);
    // "Usage: nfcradio store [OPTIONS] SUBCOMMAND" is the help of "nfcradio store".
    std::string chosen = std::string(c.usage).substr(std::string("Usage: ").size());
    // Traced: "Usage: nfcradio store [OPTIONS] SUBCOMMAND" loses its first 7 characters and is
    // then cut at " [", which leaves "nfcradio store". A usage without a bracket, such as
    // "nfcradio list", stays whole, because find gives npos and substr then takes everything.
    chosen = chosen.substr(0, chosen.find(" ["));
    EXPECT_EQ(lines[2], "see `" + chosen + " --help`");
  }
  // Nothing was written by any of them.
  EXPECT_EQ(store().list_radios(), std::vector<std::wstring>{L"Radio1"});
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 0u);
  // Three characters and the terminator, 4 units of 2 bytes. The table has cases that try to
  // overwrite this Name with a longer, an empty and a numeric one.
  EXPECT_EQ(store().read_value(L"Radio1", L"Name")->bytes.size(), 8u);  // "NFC", as add_radio wrote it
}

// Help that was asked for is a success: it goes to stdout with exit code 0 and an empty stderr,
// the reverse of the short usage text that a wrong command line gets.
TEST_F(NfcradioTest, EverySubcommandHasHelp) {
  const struct {
    args command;
    const char* usage;
  } cases[] = {
      {{L"--help"}, "Usage: nfcradio [OPTIONS] SUBCOMMAND"},
      {{L"register", L"--help"}, "Usage: nfcradio register [OPTIONS] [DLL]"},
      {{L"unregister", L"--help"}, "Usage: nfcradio unregister"},
      {{L"store", L"--help"}, "Usage: nfcradio store [OPTIONS] SUBCOMMAND"},
      {{L"store", L"init", L"--help"}, "Usage: nfcradio store init"},
      {{L"store", L"add", L"--help"}, "Usage: nfcradio store add [OPTIONS] ID"},
      {{L"store", L"remove", L"--help"}, "Usage: nfcradio store remove [OPTIONS] ID"},
      {{L"store", L"set", L"--help"}, "Usage: nfcradio store set [OPTIONS] ID VALUE"},
      {{L"store", L"show", L"--help"}, "Usage: nfcradio store show"},
      {{L"list", L"--help"}, "Usage: nfcradio list"},
      {{L"get", L"--help"}, "Usage: nfcradio get [OPTIONS] ID"},
      {{L"set", L"--help"}, "Usage: nfcradio set [OPTIONS] ID STATE"},
      {{L"system", L"--help"}, "Usage: nfcradio system [OPTIONS] STATE"},
      {{L"watch", L"--help"}, "Usage: nfcradio watch"},
      {{L"doctor", L"--help"}, "Usage: nfcradio doctor [OPTIONS]"},
  };
  // No radio is added first: help has to work whatever the store holds.
  for (const auto& c : cases) {
    const run_result r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_TRUE(contains(r.out, c.usage));
    EXPECT_EQ(r.err, "");
  }
}

// The subcommands a help lists, in its order: the first word of each line after "Subcommands:".
std::vector<std::string> listed_subcommands(const std::string& help) {
  // Reads the names out of the printed help, so the test that uses it follows the tool's own list
  // and covers a newly added subcommand without a change to its loop.
  std::vector<std::string> names;
  bool in_list = false;
  for (const auto& line : lines_of(help)) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      // A name starts exactly two spaces in; a line indented further is the continuation of a
      // description and is passed over. For "  list   text" the next space is at 6, so substr(2,
      // 4) gives "list". With no space after the name, npos - 2 is still longer than the line and
      // the rest of it is taken.
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_list && line.rfind("  ", 0) != 0) {
      // A line without the two-space indent, an empty one included, ends the list. Without this, a
      // later section such as the exit codes, with its line "  0  done", would add "0" as a
      // subcommand.
      in_list = false;
    }
  }
  return names;
}

// One table makes the parser, the help and the dispatch: `nfcradio help WORDS` is the help of
// `nfcradio WORDS --help` for every subcommand that the helps list; each says its exit codes,
// and the root's also the environment the tool reads.
TEST_F(NfcradioTest, HelpIsTheSameForEverySubcommandEitherWay) {
  const run_result root = nfcradio({L"help"});
  ASSERT_EQ(root.exit_code, 0u) << root.err;
  // `help` with no words and `--help` must print the same text, the root's case of the comparison
  // made below for the subcommands.
  EXPECT_EQ(root.out, nfcradio({L"--help"}).out);
  const std::vector<std::string> top = listed_subcommands(root.out);
  // The order is part of the check. A new top-level subcommand has to be added here, and it is
  // then run through the loop below by itself.
  EXPECT_EQ(top, (std::vector<std::string>{"help", "register", "unregister", "store", "list", "get", "set", "system",
                                           "watch", "doctor", "conform", "driver"}));
  for (const char* part : {"\nExit codes:\n  0  done", "\n  1  the operation failed", "\n  2  the command line was wrong\n",
                           "\nEnvironment:\n  NO_COLOR ", "\n  CLICOLOR_FORCE "}) {
    EXPECT_TRUE(contains(root.out, part)) << part << "\n" << root.out;
  }
  std::vector<std::vector<std::string>> all;
  for (const auto& name : top) {
    all.push_back({name});
    if (name == "store") {
      // store is the one group with subcommands of its own, so its help is parsed as well and
      // pairs such as {"store", "add"} join the list.
      for (const auto& sub : listed_subcommands(nfcradio({L"store", L"--help"}).out)) all.push_back({name, sub});
    }
  }
  // 12 top-level names and 5 below store make 17. The count guards the parsing: if
  // listed_subcommands found nothing in store's help, the loop would quietly cover less.
  EXPECT_EQ(all.size(), top.size() + 5);  // store's init, add, remove, set, show
  for (const auto& words : all) {
    // The same words go into two command lines: {"store", "add"} becomes `help store add` and
    // `store add --help`.
    args help{L"help"}, flag;
    for (const auto& w : words) {
      // Subcommand names are plain ASCII, so widening them one character at a time is exact.
      help.emplace_back(w.begin(), w.end());
      flag.emplace_back(w.begin(), w.end());
    }
    flag.push_back(L"--help");
    const run_result a = nfcradio(help);
    const run_result b = nfcradio(flag);
    SCOPED_TRACE(describe(help, a));
    EXPECT_EQ(a.exit_code, 0u);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, b.out);
    std::string command = "nfcradio";
    for (const auto& w : words) command += " " + w;
    EXPECT_TRUE(contains(a.out, "Usage: " + command)) << a.out;
    // A group's help lists its subcommands; every other help says its exit codes.
    if (words == std::vector<std::string>{"store"}) continue;
    // The one-line form, "Exit codes: 0 ...; 2 the command line was wrong.", differs from the
    // root's help, where the codes stand in a section with a line for each.
    EXPECT_TRUE(contains(a.out, "\nExit codes: 0 ")) << a.out;
    EXPECT_TRUE(contains(a.out, "; 2 the command line was wrong.")) << a.out;
    // The values are named for what they are, not for their type.
    EXPECT_FALSE(contains(a.out, " UINT")) << a.out;
    // store add's required --name is the accepted use of this phrase. A help that says " TEXT
    // REQUIRED" without having "--name TEXT REQUIRED" in it fails, which catches a required
    // argument still labelled by its type.
    EXPECT_FALSE(contains(a.out, " TEXT REQUIRED") && !contains(a.out, "--name TEXT REQUIRED")) << a.out;
  }
  // The label after an option names its value, and "=5" or "=50" is the default shown to the user.
  // A changed default in the tool therefore has to be changed here too.
  const struct {
    args command;
    std::vector<const char*> options;
  } named[] = {
      {{L"conform", L"--help"}, {"--junit FILE", "--clsid GUID", "--radio ID", "--rounds N=50", "--limit SECONDS=5"}},
      {{L"doctor", L"--help"}, {"--dll PATH", "--verbose", "--json"}},
      {{L"set", L"--help"}, {"--timeout SECONDS=5", "--json"}},
      {{L"system", L"--help"}, {"--timeout SECONDS=5", "--json"}},
      {{L"watch", L"--help"}, {"--seconds N"}},
      {{L"store", L"set", L"--help"}, {"--dword N", "--string TEXT", "--json"}},
      {{L"store", L"show", L"--help"}, {"--json"}},
      {{L"store", L"add", L"--help"}, {"--name TEXT", "--state N=0"}},
  };
  for (const auto& n : named) {
    const std::string help = nfcradio(n.command).out;
    // The two spaces in front and the space behind pin the whole label: "--seconds N" is not
    // satisfied by a longer word that merely begins the same way.
    for (const char* option : n.options) EXPECT_TRUE(contains(help, "  " + std::string(option) + " ")) << option << "\n" << help;
  }
}

TEST_F(NfcradioTest, StoreShowJsonHasEveryValueKnownOnesFirst) {
  // Radio1 is built value by value, in an order unlike the expected one, and without RadioState
  // and IsAssociatingDevice. This shows both the sorting and what the tool calls missing.
  store().create_key(L"Radio1");
  const BYTE blob[] = {0xAB, 0x01};
  store().set_value(L"Radio1", L"Extra", REG_BINARY, blob, sizeof(blob));
  store().set_dword(L"Radio1", L"IsMultiComm", 1);
  store().set_string(L"Radio1", L"Name", L"Front \u20ac");
  store().set_dword(L"Radio1", L"PreviousRadioState", 1);
  const wchar_t open_text[] = {L'a', L'b'};  // no terminator
  // sizeof gives 4 bytes, two characters and no terminator, which the registry stores as it is
  // given. The tool has to go by the stored size and not look for a zero at the end; value(4)
  // below expects the text "ab" with terminated false.
  store().set_value(L"Radio1", L"Note", REG_SZ, reinterpret_cast<const BYTE*>(open_text), sizeof(open_text));
  store().add_radio(L"Radio2", {.name = L"Back", .radio_state = 4});

  const run_result r = nfcradio({L"store", L"show", L"--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  // The document has to be one line, so that a reader which takes stdout line by line gets a whole
  // object.
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const json_value v = parse_json(r.out);
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"root", "count", "radios"}));
  EXPECT_EQ(v["root"].text, "HKLM\\" + narrow(kStoreRoot));
  EXPECT_EQ(v["count"].number, 2);
  ASSERT_EQ(v["radios"].items.size(), 2u);
  const json_value& one = v["radios"].items[0];
  EXPECT_EQ(one.keys(), (std::vector<std::string>{"id", "values", "missing"}));
  EXPECT_EQ(one["id"].text, "Radio1");
  std::vector<std::string> names;
  for (const auto& value : one["values"].items) names.push_back(value["name"].text);
  // The values the radio manager knows come first in a fixed order, whatever order they were
  // written in: IsMultiComm was set before Name but is listed after it. Extra and Note follow.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "PreviousRadioState", "IsMultiComm", "Extra", "Note"}));
  // at() throws when an index is past the end, so a list that is too short ends the test with a
  // failure instead of reading outside it. The spelled-out return type keeps the lambda from
  // copying the element.
  const auto value = [&one](size_t i) -> const json_value& { return one["values"].items.at(i); };
  EXPECT_EQ(value(0).keys(), (std::vector<std::string>{"name", "type", "data"}));
  EXPECT_EQ(value(0)["type"].text, "REG_SZ");
  EXPECT_EQ(value(0)["data"].text, "Front \xE2\x82\xAC");
  // state_text accompanies the values that hold a radio state. IsMultiComm, also a REG_DWORD, has
  // none, as the check of value(2) shows.
  EXPECT_EQ(value(1).keys(), (std::vector<std::string>{"name", "type", "data", "state_text"}));
  EXPECT_EQ(value(1)["data"].number, 1);
  EXPECT_EQ(value(1)["state_text"].text, "off (software)");
  EXPECT_EQ(value(2)["type"].text, "REG_DWORD");
  EXPECT_EQ(value(2)["data"].number, 1);
  EXPECT_EQ(value(2).keys(), (std::vector<std::string>{"name", "type", "data"}));
  EXPECT_EQ(value(3)["type"].text, "REG_BINARY");
  // A binary value has no text or number to give, so data is null and the content stands in bytes
  // as hexadecimal pairs.
  EXPECT_EQ(value(3)["data"].type, kind::null);
  EXPECT_EQ(value(3)["bytes"].text, "AB 01");
  EXPECT_EQ(value(4)["data"].text, "ab");
  EXPECT_EQ(value(4)["terminated"].type, kind::boolean);
  EXPECT_FALSE(value(4)["terminated"].boolean);
  // Just one entry, although IsAssociatingDevice is absent too: the list names what the radio
  // cannot do without, not each known value that is not there.
  ASSERT_EQ(one["missing"].items.size(), 1u);
  EXPECT_EQ(one["missing"].items[0].text, "RadioState");
  const json_value& two = v["radios"].items[1];
  // add_radio writes the five known values, PreviousRadioState among them, so nothing is missing
  // for Radio2.
  EXPECT_EQ(two["values"].items.size(), 5u);
  EXPECT_EQ(two["values"].items[1]["state_text"].text, "on, uncontrolled");
  // A radio with nothing missing must still have the field, as an empty array and not null, so
  // that readers can loop over it without a special case.
  EXPECT_EQ(two["missing"].type, kind::array);
  EXPECT_TRUE(two["missing"].items.empty());
}

TEST_F(NfcradioTest, StoreSetJsonSaysWhatWasWritten) {
  store().add_radio(L"Radio1");
  const struct {
    args command;
    std::string type;
    // Decides which form of data is compared: a number when set, otherwise the text. An empty text
    // field alone could not tell the two apart.
    std::optional<double> number;
    std::string text;
  } cases[] = {
      {{L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"1", L"--json"}, "REG_DWORD", 1, ""},
      {{L"store", L"set", L"Radio1", L"Name", L"--string", L"Caf\u00e9", L"--json"}, "REG_SZ", std::nullopt,
       "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const run_result r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    ASSERT_EQ(r.exit_code, 0u);
    const json_value v = parse_json(r.out);
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"id", "value", "type", "data"}));
    EXPECT_EQ(v["id"].text, "Radio1");
    // Index 3 is the value name, after "store", "set" and the id, so the JSON must repeat the name
    // as it was typed.
    EXPECT_EQ(v["value"].text, narrow(c.command[3]));
    EXPECT_EQ(v["type"].text, c.type);
    if (c.number) {
      EXPECT_EQ(v["data"].number, *c.number);
    } else {
      EXPECT_EQ(v["data"].text, c.text);
    }
  }
  // The second case writes Name and must leave RadioState alone, so the 1 from the first case is
  // still there.
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 1u);
}

// set and system with --json: one object on stdout, also when the call fails (the advice goes to
// stderr and the exit code is 1).
TEST_F(NfcradioTest, SetAndSystemJsonGiveTheCallAndItsResult) {
  add_two_radios();
  // Results of set end with now and now_text, the state found after the call, because a call can
  // fail and still have changed the store. The order of the names is checked along with them.
  const std::vector<std::string> set_keys{"id",     "call", "state", "state_text", "timeout",
                                          "result", "hr",   "words", "now",        "now_text"};
  run_result r = nfcradio({L"set", L"Radio1", L"off", L"--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  json_value v = parse_json(r.out);
  EXPECT_EQ(v.keys(), set_keys);
  EXPECT_EQ(v["id"].text, "Radio1");
  EXPECT_EQ(v["call"].text, "SetRadioState");
  EXPECT_EQ(v["state"].number, 1);
  EXPECT_EQ(v["state_text"].text, "off (software)");
  // No --timeout was given, so this is the default of 5 seconds.
  EXPECT_EQ(v["timeout"].number, 5);
  EXPECT_EQ(v["result"].text, "S_OK");
  EXPECT_EQ(v["hr"].text, "0x00000000");
  EXPECT_EQ(v["words"].text, "done");
  EXPECT_EQ(v["now"].number, 1);
  EXPECT_EQ(v["now_text"].text, "off (software)");

  r = nfcradio({L"system", L"off", L"--timeout", L"7", L"--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  v = parse_json(r.out);
  // One system call covers the radios together, so its object has no id and no now fields.
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"call", "state", "state_text", "timeout", "result", "hr", "words"}));
  EXPECT_EQ(v["call"].text, "OnSystemRadioStateChange");
  EXPECT_EQ(v["state"].number, 1);
  // The same number means something else here: this is the system-wide radio state, printed by its
  // constant's name, and not a radio's own "off (software)".
  EXPECT_EQ(v["state_text"].text, "SRS_RADIO_DISABLED");
  EXPECT_EQ(v["timeout"].number, 7);
  EXPECT_EQ(v["result"].text, "S_OK");
  // add_radio leaves PreviousRadioState at 0 unless told otherwise, so the 1 found here was saved
  // by the system call from Radio2's own state.
  EXPECT_EQ(store().read_dword(L"Radio2", L"PreviousRadioState"), 1u);

  ASSERT_EQ(m_driver.set_mode(testdriver::mode::immediate_error), 0u);
  r = nfcradio({L"set", L"Radio1", L"on", L"--json"});
  // S_FALSE counts as success under COM's SUCCEEDED, but the tool exits with 1 because the driver
  // did not take the change. The JSON on stdout stays complete all the same.
  EXPECT_EQ(r.exit_code, 1u);
  v = parse_json(r.out);
  EXPECT_EQ(v["result"].text, "S_FALSE");
  EXPECT_EQ(v["hr"].text, "0x00000001");
  EXPECT_EQ(v["words"].text, "stored, but the NFC driver did not accept it");
  // Radio1 was off before this call, so 0 shows that the new state was stored even though the
  // driver answered with an error.
  EXPECT_EQ(v["now"].number, 0);
  EXPECT_TRUE(contains(r.err, "check that the NFC driver is installed and answers")) << r.err;
}

TEST_F(NfcradioTest, WithoutTheStoreEveryCommandSaysHowToCreateIt) {
  // Takes away the root that the fixture's store had set up. An empty store is another case, which
  // ListJsonIsOneObjectWithEveryInstance covers with a count of 0.
  store().delete_root();
  const args commands[] = {
      {L"list"}, {L"list", L"--json"}, {L"get", L"Radio1"}, {L"set", L"Radio1", L"off"},
      {L"system", L"off"}, {L"watch", L"--seconds", L"1"}, {L"store", L"show"},
      {L"store", L"add", L"Radio1", L"--name", L"x"}, {L"store", L"remove", L"Radio1"},
      {L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"1"},
  };
  for (const auto& command : commands) {
    const run_result r = nfcradio(command);
    SCOPED_TRACE(describe(command, r));
    EXPECT_EQ(r.exit_code, 1u);
    // Holds for `list --json` too: without a store there is no JSON on stdout, so a caller must
    // look at the exit code before parsing.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, kStoreMissing));
  }
  // Writing through a call that creates missing keys would bring the root back as a side effect.
  // Apart from store init, which is not in this list, the commands must leave it absent.
  EXPECT_FALSE(store().root_exists());
}

TEST_F(NfcradioTest, StoreInitCreatesTheRootOnce) {
  store().delete_root();
  run_result r = nfcradio({L"store", L"init"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "created the radio store HKLM\\" + kSignaturePrefix.substr(0, kSignaturePrefix.size() - 1) + "\n");
  EXPECT_TRUE(store().root_exists());
  // A second init is no error: it exits with 0 and says that the store is there, so a setup script
  // can run it again.
  r = nfcradio({L"store", L"init"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_TRUE(contains(r.out, "the radio store already exists"));
}

TEST_F(NfcradioTest, StoreAddWritesEveryValue) {
  const run_result r = nfcradio({L"store", L"add", L"Radio7", L"--name", L"Lecteur arri\u00e8re \u20ac",
                                 L"--state", L"3", L"--multicomm", L"--associating"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out,
            "added radio Radio7: Name \"Lecteur arri\xC3\xA8re \xE2\x82\xAC\", RadioState 3 = off (software and "
            "hardware), IsMultiComm 1, IsAssociatingDevice 1\n");
  const auto name = store().read_value(L"Radio7", L"Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, static_cast<DWORD>(REG_SZ));
  const std::wstring expected = L"Lecteur arri\u00e8re \u20ac";
  // The name has 17 characters, so with the terminator 18 units of 2 bytes, 36 in all. This has to
  // hold before the next line, where building the string from the pointer stops at the terminator.
  EXPECT_EQ(name->bytes.size(), (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(name->bytes.data())), expected);
  EXPECT_EQ(store().read_dword(L"Radio7", L"RadioState"), 3u);
  EXPECT_EQ(store().read_dword(L"Radio7", L"IsMultiComm"), 1u);
  EXPECT_EQ(store().read_dword(L"Radio7", L"IsAssociatingDevice"), 1u);
  // The tool's add leaves this value out, unlike the add_radio helper of these tests, which writes
  // it. It appears once a system change saves a state, as SystemOffSavesEachStateAndOnRestoresIt
  // shows.
  EXPECT_FALSE(store().read_value(L"Radio7", L"PreviousRadioState"));

  const run_result plain = nfcradio({L"store", L"add", L"Radio8", L"--name", L"Plain"});
  ASSERT_EQ(plain.exit_code, 0u) << plain.err;
  // Without options a new radio is on, and both flags are written as 0 rather than left out.
  EXPECT_EQ(store().read_dword(L"Radio8", L"RadioState"), 0u);
  EXPECT_EQ(store().read_dword(L"Radio8", L"IsMultiComm"), 0u);
  EXPECT_EQ(store().read_dword(L"Radio8", L"IsAssociatingDevice"), 0u);
}

TEST_F(NfcradioTest, StoreCommandsOnMissingOrExistingRadiosFailWithAdvice) {
  // The first case adds "radio1" while "Radio1" exists. Registry key names ignore case, so this is
  // the same key and must be refused with ERROR_ALREADY_EXISTS, 0xB7 inside the HRESULT.
  store().add_radio(L"Radio1", {.name = L"Kept"});
  const struct {
    args command;
    const char* error;
  } cases[] = {
      {{L"store", L"add", L"radio1", L"--name", L"New"}, "radio radio1 already exists (0x800700B7)"},
      {{L"store", L"remove", L"Radio9"}, "no radio Radio9 in the radio store: the key or value does not exist (0x80070002)"},
      {{L"store", L"set", L"Radio9", L"RadioState", L"--dword", L"1"}, "no radio Radio9 in the radio store"},
  };
  for (const auto& c : cases) {
    const run_result r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.error));
  }
  // Setting a value on Radio9 must not create the radio as a side effect, and the refused add must
  // not have touched Radio1.
  EXPECT_EQ(store().list_radios(), std::vector<std::wstring>{L"Radio1"});
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 0u);
}

TEST_F(NfcradioTest, StoreSetAndRemove) {
  store().add_radio(L"Radio1");
  // Numbers may be given in hexadecimal; the answer prints them in decimal. 6 is the one accepted
  // state above the gap at 5.
  run_result r = nfcradio({L"store", L"set", L"Radio1", L"RadioState", L"--dword", L"0x6"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "Radio1: RadioState = REG_DWORD 6\n");
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 6u);

  r = nfcradio({L"store", L"set", L"Radio1", L"Name", L"--string", L"Caf\u00e9"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "Radio1: Name = REG_SZ \"Caf\xC3\xA9\"\n");
  const auto name = store().read_value(L"Radio1", L"Name");
  ASSERT_TRUE(name);
  // Four characters and the terminator, 5 units of 2 bytes. The accented letter is one unit in the
  // registry, though it takes two bytes in the tool's UTF-8 output.
  EXPECT_EQ(name->bytes.size(), 10u);

  // The longest Name the radio manager reads; the value names as the registry compares them; a
  // value the radio manager does not read, as given.
  const struct {
    args command;
    std::string out;
  } accepted[] = {
      {{L"store", L"set", L"Radio1", L"Name", L"--string", std::wstring(127, L'n')},
       "Radio1: Name = REG_SZ \"" + std::string(127, 'n') + "\"\n"},
      {{L"store", L"set", L"Radio1", L"radiostate", L"--dword", L"4"}, "Radio1: radiostate = REG_DWORD 4\n"},
      {{L"store", L"set", L"Radio1", L"IsMultiComm", L"--dword", L"1"}, "Radio1: IsMultiComm = REG_DWORD 1\n"},
      {{L"store", L"set", L"Radio1", L"Vendor", L"--dword", L"99"}, "Radio1: Vendor = REG_DWORD 99\n"},
      {{L"store", L"set", L"Radio1", L"Vendor", L"--string", L""}, "Radio1: Vendor = REG_SZ \"\"\n"},
  };
  // The cases run one after the other on the same radio, so later ones see what earlier ones
  // wrote: Vendor first becomes a REG_DWORD and then an empty REG_SZ. The 127-character Name is
  // the longest accepted; BadArgumentsGiveTheUsageAndExitTwo has 128 refused.
  for (const auto& c : accepted) {
    r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, c.out);
  }
  // The value was 6 before the loop. The 4 was written under the name "radiostate", so this shows
  // that it reached the same value and did not make a second one.
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 4u);

  r = nfcradio({L"store", L"remove", L"Radio1"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "removed radio Radio1\n");
  EXPECT_TRUE(store().list_radios().empty());
}

TEST_F(NfcradioTest, StoreShowListsEveryValueKnownOnesFirst) {
  store().create_key(L"Radio1");
  const BYTE blob[] = {0xAB, 0x01};
  store().set_value(L"Radio1", L"Extra", REG_BINARY, blob, sizeof(blob));
  store().set_dword(L"Radio1", L"IsMultiComm", 1);
  store().set_string(L"Radio1", L"Name", L"Front reader");
  store().set_dword(L"Radio1", L"PreviousRadioState", 1);
  store().add_radio(L"Radio2", {.name = L"Back", .radio_state = 4});

  const run_result r = nfcradio({L"store", L"show"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  // The exact lines fix the column layout as well. RadioState, which Radio1 lacks, still gets a
  // line in its usual place, while the absent IsAssociatingDevice gets none.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "HKLM\\" QEL_STORE_KEY_TEXT ": 2 radios",
                "Radio1",
                "  Name                 REG_SZ     \"Front reader\"",
                "  RadioState           (missing; the radio needs it)",
                "  PreviousRadioState   REG_DWORD  1  off (software)",
                "  IsMultiComm          REG_DWORD  1",
                "  Extra                REG_BINARY (2 bytes: AB 01)",
                "Radio2",
                "  Name                 REG_SZ     \"Back\"",
                "  RadioState           REG_DWORD  4  on, uncontrolled",
                "  PreviousRadioState   REG_DWORD  0  on",
                "  IsMultiComm          REG_DWORD  0",
                "  IsAssociatingDevice  REG_DWORD  0",
            }));
}

TEST_F(NfcradioTest, ListShowsEveryInstance) {
  add_two_radios();
  const run_result r = nfcradio({L"list"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  // Each instance is its id followed by five indented lines, after one line with the count. Tests
  // that index into the lines of list or get rely on this shape.
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "2 radio instances",
                                 "Radio1",
                                 "  signature:   " + kSignaturePrefix + "Radio1",
                                 "  name:        \"Front reader\"",
                                 "  state:       on 0",
                                 "  multi-comm:  no",
                                 "  associating: no",
                                 "Radio2",
                                 "  signature:   " + kSignaturePrefix + "Radio2",
                                 "  name:        \"Lecteur arri\xC3\xA8re \xE2\x82\xAC\"",
                                 "  state:       off (software) 1",
                                 "  multi-comm:  yes",
                                 "  associating: yes",
                             }));
  EXPECT_EQ(r.err, "");
}

// A name is the store's text: a control character in it must not break the lines.
TEST_F(NfcradioTest, ListAndGetEscapeControlCharactersInNames) {
  store().add_radio(L"Radio1", {.name = L"Tab\there\nnew line\x01\x7F\"quoted\"\\"});
  const std::string shown = "  name:        \"Tab\\there\\nnew line\\u0001\x7F\\\"quoted\\\"\\\\\"";
  for (const args& command : {args{L"list"}, args{L"get", L"Radio1"}}) {
    const run_result r = nfcradio(command);
    SCOPED_TRACE(describe(command, r));
    ASSERT_EQ(r.exit_code, 0u);
    const std::vector<std::string> lines = lines_of(r.out);
    // list puts the count line in front of the instance, so it has 7 lines to get's 6 and the name
    // is at index 3 instead of 2. A newline left unescaped in the name would raise the count.
    ASSERT_EQ(lines.size(), command[0] == L"list" ? 7u : 6u);
    EXPECT_EQ(lines[command[0] == L"list" ? 3 : 2], shown);
  }
}

TEST_F(NfcradioTest, ListJsonIsOneObjectWithEveryInstance) {
  add_two_radios();
  const run_result r = nfcradio({L"list", L"--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const json_value v = parse_json(r.out);
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"count", "instances"}));
  EXPECT_EQ(v["count"].number, 2);
  // Fatal, because the next two lines index the items.
  ASSERT_EQ(v["instances"].items.size(), 2u);
  expect_instance(v["instances"].items[0], "Radio1", "Front reader", 0, "on", false, false);
  expect_instance(v["instances"].items[1], "Radio2", "Lecteur arri\xC3\xA8re \xE2\x82\xAC", 1,
                  "off (software)", true, true);

  // The radios go but the store's root stays, so an empty list is a success with count 0 and an
  // empty array, not the error for a store that does not exist.
  store().delete_key(L"Radio1");
  store().delete_key(L"Radio2");
  const json_value empty = parse_json(nfcradio({L"list", L"--json"}).out);
  EXPECT_EQ(empty["count"].number, 0);
  EXPECT_EQ(empty["instances"].type, kind::array);
  EXPECT_TRUE(empty["instances"].items.empty());
}

TEST_F(NfcradioTest, GetFindsTheInstanceByItsId) {
  add_two_radios();
  // Radio22 begins with "Radio2", so a lookup that compared just the beginning of the id, or the
  // end of the signature loosely, could pick the wrong one.
  store().add_radio(L"Radio22", {.name = L"Not this one"});
  run_result r = nfcradio({L"get", L"radio2", L"--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  // The id was typed as "radio2" and the answer gives it as stored, "Radio2": case is ignored in
  // the lookup and kept in the output.
  expect_instance(parse_json(r.out), "Radio2", "Lecteur arri\xC3\xA8re \xE2\x82\xAC", 1, "off (software)", true, true);

  r = nfcradio({L"get", L"Radio1"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(lines_of(r.out)[0], "Radio1");
  EXPECT_EQ(lines_of(r.out).size(), 6u);

  // "Radio" is the beginning of all three ids and must match none of them.
  r = nfcradio({L"get", L"Radio"});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "the radio manager has no instance Radio (3 instances)"));
}

TEST_F(NfcradioTest, SetSwitchesTheRadioAndTheDriverReceivesIt) {
  add_two_radios();
  run_result r = nfcradio({L"set", L"Radio1", L"off"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "Radio1: SetRadioState(off (software) 1, 5 s): S_OK 0x00000000: done",
                                 "Radio1 is now off (software) 1"}));
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 1u);
  // Read before the second set, because the log keeps growing: after that set there would be a
  // further request in it.
  EXPECT_EQ(driver_requests(), (std::vector<std::vector<std::uint8_t>>{{1, 0, 0, 0}}));

  r = nfcradio({L"set", L"Radio1", L"on", L"--timeout", L"10"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(lines_of(r.out)[0], "Radio1: SetRadioState(on 0, 10 s): S_OK 0x00000000: done");
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 0u);
}

TEST_F(NfcradioTest, FailedSetsAreExplainedAndExitOne) {
  add_two_radios();
  // State 4 is "on, uncontrolled", which software may not change. This gives a call that fails
  // outright, next to Radio1's call, which stores the state and then meets the driver's error.
  store().add_radio(L"Radio3", {.name = L"Fixed", .radio_state = 4});
  ASSERT_EQ(m_driver.set_mode(testdriver::mode::immediate_error), 0u);
  const struct {
    args command;
    const char* result;  // on stdout
    const char* advice;  // on stderr
  } cases[] = {
      {{L"set", L"Radio3", L"off"}, "Radio3: SetRadioState(off (software) 1, 5 s): E_FAIL 0x80004005",
       "the radio's state is unreadable or not controlled by software (0x80004005): look at its RadioState"},
      {{L"set", L"Radio1", L"off"}, "Radio1: SetRadioState(off (software) 1, 5 s): S_FALSE 0x00000001",
       "stored, but the NFC driver did not accept it (0x00000001): check that the NFC driver"},
  };
  for (const auto& c : cases) {
    const run_result r = nfcradio(c.command);
    SCOPED_TRACE(describe(c.command, r));
    EXPECT_EQ(r.exit_code, 1u);
    // The call and its result go to stdout and the advice to stderr, so a failed call still leaves
    // its result line for whoever reads the output.
    EXPECT_TRUE(contains(r.out, c.result));
    EXPECT_TRUE(contains(r.err, c.advice));
  }
  // E_FAIL leaves the stored state as it was, whereas S_FALSE on the next line comes with the new
  // state written.
  EXPECT_EQ(store().read_dword(L"Radio3", L"RadioState"), 4u);
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 1u);  // stored all the same
}

TEST_F(NfcradioTest, ASetThatRunsOutOfTimeWaitsForTheChangeBeforeLeaving) {
  add_two_radios();
  // In this mode the driver keeps the request without completing it, so with a time limit of 0 the
  // call must come back as pending.
  ASSERT_EQ(m_driver.set_mode(testdriver::mode::hold), 0u);
  child_process child(nfcradio_exe(), {L"set", L"Radio1", L"off", L"--timeout", L"0"});
  // Seeing this text proves that the tool has returned from the call and is now waiting by itself.
  // From here the request has to be released within those 10 s, or the tool would give up before
  // the change finishes.
  ASSERT_TRUE(child.wait_for_output("waiting up to 10 s for the change to finish", kLimit)) << child.out() << child.err();
  EXPECT_TRUE(contains(child.out(), "Radio1: SetRadioState(off (software) 1, 0 s): RPC_S_CALLPENDING 0x80010115"));
  // The request has to have reached the driver before it can be released; releasing first would
  // leave it held.
  ASSERT_EQ(m_driver.wait_held(1, 10000), 0u);
  ASSERT_EQ(m_driver.release_held(0), 0u);
  ASSERT_TRUE(child.wait(kLimit));
  // The change did finish, but the call the user asked for ran out of time, so the exit code
  // reports that.
  EXPECT_EQ(child.exit_code(), 1u);
  EXPECT_TRUE(contains(child.out(), "the change has finished"));
  EXPECT_TRUE(contains(child.err(), "the time limit ran out; the change goes on in the background (0x80010115)"));
}

TEST_F(NfcradioTest, SystemOffSavesEachStateAndOnRestoresIt) {
  add_two_radios();
  run_result r = nfcradio({L"system", L"off"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "OnSystemRadioStateChange(SRS_RADIO_DISABLED 1, 5 s): S_OK 0x00000000: done\n");
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 1u);
  EXPECT_EQ(store().read_dword(L"Radio1", L"PreviousRadioState"), 0u);
  // Radio2 was already off, and that is what gets saved. Switching the system back on must
  // therefore leave it off, which the last check of this test confirms.
  EXPECT_EQ(store().read_dword(L"Radio2", L"PreviousRadioState"), 1u);

  r = nfcradio({L"system", L"on", L"--timeout", L"7"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "OnSystemRadioStateChange(SRS_RADIO_ENABLED 0, 7 s): S_OK 0x00000000: done\n");
  // Radio1 goes back to its saved 0, so both radios end in the states they had before the system
  // was switched off.
  EXPECT_EQ(store().read_dword(L"Radio1", L"RadioState"), 0u);
  EXPECT_EQ(store().read_dword(L"Radio2", L"RadioState"), 1u);
}

TEST_F(NfcradioTest, TraceShowsTheDllLinesInOrderAndMarked) {
  add_two_radios();
  run_result r = nfcradio({L"system", L"off", L"--trace"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // Finds the first line that ends with the text, because trace lines begin with a thread id that
  // changes from run to run. Returns -1 when there is none.
  const auto index_of = [&lines](const std::string& tail) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&tail](const std::string& l) {
      // The size is compared first: for a line shorter than the text the unsigned subtraction
      // would wrap round to a huge position and compare would throw.
      return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  const int in = index_of("] OnSystemRadioStateChange (IN)");
  const int out = index_of("] OnSystemRadioStateChange (OUT)");
  const int result = index_of("OnSystemRadioStateChange(SRS_RADIO_DISABLED 1, 5 s): S_OK 0x00000000: done");
  EXPECT_GE(in, 0) << r.out;
  // Also covers a missing line: if (OUT) were not found it would be -1, which cannot be greater
  // than an index of 0 or more. The same goes for the result line below.
  EXPECT_LT(in, out) << r.out;
  EXPECT_LT(out, result) << r.out;
  // The DLL's line ends in a newline, which the tool prints as a backslash and an n, so that one
  // trace message stays on one line.
  EXPECT_GE(index_of("] SRS_RADIO_DISABLED\\n"), 0) << r.out;  // its trailing newline shown
  for (const auto& line : lines) {
    // The result line is the tool's own and carries no mark. The rest of stdout has to be marked
    // as coming from the DLL, so a reader can separate the two.
    if (line.rfind("OnSystemRadioStateChange(", 0) == 0) continue;
    EXPECT_EQ(line.rfind("[dll tid=0x", 0), 0u) << line;
  }

  // With --json the trace goes to stderr, so stdout stays one JSON document.
  r = nfcradio({L"list", L"--json", L"--trace"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  // Parsing the whole of stdout is the check: a trace line mixed into it would not be JSON.
  EXPECT_EQ(parse_json(r.out)["count"].number, 2);
  EXPECT_TRUE(contains(r.err, "] GetRadioInstances (IN)\n")) << r.err;

  r = nfcradio({L"list"});
  EXPECT_FALSE(contains(r.out, "[dll"));
}

TEST_F(NfcradioTest, WatchPrintsEachEventAsOneJsonLine) {
  store().add_radio(L"Radio1", {.name = L"Front reader"});
  child_process watch(nfcradio_exe(), {L"watch", L"--json"});
  // The changes below must wait for this first event. One made before the tool is listening would
  // raise no event, and the wait for it would run out.
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"watching\"", kLimit)) << watch.err();

  // Other processes change the store: a radio's state, a new radio, a removed radio.
  store().set_dword(L"Radio1", L"RadioState", 1);
  // Each change waits for its event before the next is made. This keeps Radio2 from being deleted
  // before the tool has seen it appear.
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"OnInstanceRadioChange\"", kLimit)) << watch.out();
  // Through the tool: it writes Name last, so the new instance sees IsMultiComm.
  const run_result added = nfcradio({L"store", L"add", L"Radio2", L"--name", L"Desk", L"--multicomm"});
  ASSERT_EQ(added.exit_code, 0u) << added.err;
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"OnInstanceAdd\"", kLimit)) << watch.out();
  store().delete_key(L"Radio2");
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"OnInstanceRemove\"", kLimit)) << watch.out();
  // Started without --seconds, the tool would run on. The output read so far stays available from
  // the object after the process has ended.
  watch.terminate();

  std::vector<json_value> events;
  for (const auto& line : lines_of(watch.out())) events.push_back(parse_json(line));
  // At least four, not exactly: a change may be reported more than once, so the tests below look
  // events up by name rather than by position.
  ASSERT_GE(events.size(), 4u) << watch.out();
  for (const auto& e : events) {
    EXPECT_EQ(e["time"].type, kind::string);
    // 10 characters of date, the T, and 12 of time with milliseconds make 23.
    EXPECT_EQ(e["time"].text.size(), 23u) << e["time"].text;  // 2025-01-31T12:34:56.789
  }
  EXPECT_EQ(events[0]["event"].text, "watching");
  // Returns a reference into events, which stays valid because the vector is not changed after
  // this point. A missing event throws, which googletest reports as a failure of the test, since a
  // function that returns a reference cannot use ASSERT.
  const auto find = [&events](const std::string& name) -> const json_value& {
    for (const auto& e : events) {
      if (e["event"].text == name) return e;
    }
    throw std::runtime_error("no " + name);
  };
  const json_value& change = find("OnInstanceRadioChange");
  EXPECT_EQ(change.keys(), (std::vector<std::string>{"time", "event", "id", "signature", "state", "state_text"}));
  EXPECT_EQ(change["id"].text, "Radio1");
  EXPECT_EQ(change["signature"].text, kSignaturePrefix + "Radio1");
  EXPECT_EQ(change["state"].number, 1);
  EXPECT_EQ(change["state_text"].text, "off (software)");
  const json_value& add = find("OnInstanceAdd");
  EXPECT_EQ(add.keys(), (std::vector<std::string>{"time", "event", "instance"}));
  // The nested object has the same shape as an entry of list. multi_comm being true shows that the
  // instance was read after its flags had been written.
  expect_instance(add["instance"], "Radio2", "Desk", 0, "on", true, false);
  const json_value& remove = find("OnInstanceRemove");
  // The radio is gone by then, so this event can give its id and signature but no state.
  EXPECT_EQ(remove.keys(), (std::vector<std::string>{"time", "event", "id", "signature"}));
  EXPECT_EQ(remove["id"].text, "Radio2");
}

TEST_F(NfcradioTest, WatchStopsWhenItsTimeIsUp) {
  store().add_radio(L"Radio1");
  const run_result r = nfcradio({L"watch", L"--seconds", L"1"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // Just the start and the stop line: adding the radio before the watch began must not count as an
  // event.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(contains(lines[0], "  watching the radio manager's events for 1 s (Ctrl+C stops)"));
  EXPECT_TRUE(contains(lines[1], "  stopped (time is up) after 0 events"));
}

// The class registration is global to the prefix: whatever a test does, the harness's
// registration of the built DLL is put back.
struct restore_registration {
  // An object of this type declared at the top of a test puts the registration back when the test
  // ends, also when a fatal assertion returns early. Copying is off because each copy's destructor
  // would write the registration again.
  restore_registration() = default;
  restore_registration(const restore_registration&) = delete;
  restore_registration& operator=(const restore_registration&) = delete;
  ~restore_registration() { set(QEL_DLL_PATH); }
  // InprocServer32 naming dll, with ThreadingModel "Both".
  static void set(const std::wstring& dll) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kClassKey) + L"\\InprocServer32";
    // RegCreateKeyExW opens the key or creates it along with missing parents, so this also works
    // after a test has unregistered the class and the whole class key is gone.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == 0) {
      // A null name is the key's default value, where COM looks for the DLL's path. The size is in
      // bytes and includes the terminator.
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                     static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
      // 10 bytes are the four letters of "Both" and the terminator at 2 bytes each.
      RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"Both"), 10);
      RegCloseKey(key);
    }
  }
};

// Reads a value of InprocServer32; nullptr asks for the default one, the DLL's path. An empty
// result covers a missing key, a missing value and one that is not a REG_SZ, so it serves as "not
// registered" in the tests.
std::optional<std::wstring> registered(const wchar_t* name) {
  wchar_t data[1024] = {};
  // One character less than the zeroed buffer holds, so the text stays terminated whatever was
  // stored.
  DWORD size = sizeof(data) - sizeof(wchar_t);
  const std::wstring path = std::wstring(kClassKey) + L"\\InprocServer32";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != 0) {
    return std::nullopt;
  }
  return std::wstring(data);
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  // Windows paths ignore case, so the tool may write the path with other capitals than the build
  // did. This compares the text alone: two different spellings of one file, such as a short name,
  // count as different.
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring system_dll(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  // The directory comes without a backslash at its end, so one is added before the name.
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\" + name;
}

// "1.0.0.0" from a file's version resource.
std::string file_version(const std::wstring& path) {
  DWORD ignored = 0;
  // The size is 0 for a file without a version resource, which leaves info empty and gives "none"
  // below.
  std::vector<BYTE> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (info.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()) ||
      !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
    return "none";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
         "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// The version is written once, in CMake's project(): both resources and --version carry it.
TEST_F(NfcradioTest, VersionIsTheProjectsInTheToolTheDllAndTheirResources) {
  // A version resource has four numbers and the project's version is extended with ".0" to match;
  // the tool's own line prints it without the fourth.
  const std::string four_numbers = std::string(QEL_PROJECT_VERSION) + ".0";
  EXPECT_EQ(file_version(nfcradio_exe()), four_numbers);
  EXPECT_EQ(file_version(QEL_DLL_PATH), four_numbers);
  restore_registration restore;
  run_result r = nfcradio({L"--version"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  // Two lines, because the DLL registered now is the same file as the one next to the tool. A
  // third appears further down, once another file is registered.
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 std::string("nfcradio ") + QEL_PROJECT_VERSION,
                                 QEL_DLL_FILE_TEXT " " + four_numbers + ": " + narrow(QEL_DLL_PATH) + " (next to nfcradio.exe)",
                             }));
  // The one COM would load, when it is another file.
  const std::wstring kernel32 = system_dll(L"kernel32.dll");
  // Any other DLL with a version resource would do; kernel32 is present on each system and its
  // version is read from the file rather than written here.
  restore_registration::set(kernel32);
  r = nfcradio({L"--version"});
  ASSERT_EQ(lines_of(r.out).size(), 3u) << r.out;
  EXPECT_EQ(lines_of(r.out)[2], QEL_DLL_FILE_TEXT " " + file_version(kernel32) + ": " + narrow(kernel32) + " (registered)");
}

// register makes doctor's checks of the DLL first and writes nothing for a file that cannot
// serve the class, saying why; a run of the radio manager against such a registration (made
// some other way) says the same and advises registering, not elevation.
TEST_F(NfcradioTest, RegisterRefusesAFileThatCannotServeTheClass) {
  restore_registration restore;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id in the name keeps two test runs at the same time from writing to one file.
  const std::wstring text_file = std::wstring(temp) + L"qel-nfcradio-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  {
    HANDLE file = CreateFileW(text_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "hello\n", 6, &written, nullptr);
    CloseHandle(file);
  }
  // Deletes the file when the test ends, on an early return too. It is declared after restore and
  // so destroyed before it.
  struct remove_file {
    std::wstring path;
    ~remove_file() { DeleteFileW(path.c_str()); }
  } remove{text_file};
  // The files fail at different stages: no executable header, a program instead of a DLL, a DLL
  // without the four exports, and one that has the exports but not this class. A null list_error
  // skips the second half of the loop for that case.
  const struct {
    std::wstring file;
    std::string error;  // after "nfcradio: " and the path
    const char* list_error;  // what `list` says with the file registered
  } cases[] = {
      {text_file, " is not a DLL: it is not a Windows DLL (no executable header). Nothing was registered",
       ", as the registered file " /* path */},
      {nfcradio_exe(), " is not a DLL: it is a 64-bit program, not a DLL. Nothing was registered", nullptr},
      {system_dll(L"kernel32.dll"),
       " is not this radio manager: a 64-bit DLL, version " + file_version(system_dll(L"kernel32.dll")) +
           ", loads, but lacks the export DllCanUnloadNow, DllGetClassObject, DllRegisterServer, DllUnregisterServer. "
           "Nothing was registered",
       "COM could not load the registered DLL or find its DllGetClassObject (0x800401F8), as the registered file "},
      {system_dll(L"comcat.dll"),
       " is not this radio manager: a 64-bit DLL, version 10.0.0.0, loads and has the four exports, but makes no class "
       "object for the radio manager's class " QEL_CLASS_ID_TEXT ": DllGetClassObject gives "
       "CLASS_E_CLASSNOTAVAILABLE 0x80040111. Nothing was registered",
       ", as the registered file "},
  };
  store().add_radio(L"Radio1");
  for (const auto& c : cases) {
    run_result r = nfcradio({L"register", c.file});
    SCOPED_TRACE(describe({L"register", c.file}, r));
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nfcradio: " + narrow(c.file) + c.error +
                         ": give the path of the 64-bit " QEL_DLL_FILE_TEXT ", `nfcradio register PATH`\n");
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(registered(nullptr));
    // A refused file must leave the earlier registration in place, not just avoid writing its own
    // path.
    EXPECT_TRUE(same_path(*registered(nullptr), QEL_DLL_PATH)) << narrow(*registered(nullptr));
    if (c.list_error == nullptr) continue;

    // Puts the unsuitable file in place behind the tool's back, to see how a command that loads
    // the class through COM explains it.
    restore_registration::set(c.file);
    r = nfcradio({L"list"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_TRUE(contains(r.err, c.list_error + narrow(c.file) + (c.file == text_file ? " is not a DLL" : " is not this radio manager") +
                                    ": run `nfcradio register`\n"))
        << r.err;
    // Running with more rights would not help against a wrong file, so the message must not send
    // the user that way.
    EXPECT_FALSE(contains(r.err, "elevated")) << r.err;
    // The next case starts by checking that the built DLL is still registered, so it has to be put
    // back here and not just at the end of the test.
    restore_registration::set(QEL_DLL_PATH);
  }
}

// A 64-bit DLL built for another processor: refused by its header, which names the processor,
// before any attempt to load it.
TEST_F(NfcradioTest, RegisterRefusesADllForAnotherProcessorByItsHeader) {
  restore_registration restore;
  std::vector<BYTE> image;
  {
    HANDLE file = CreateFileW(QEL_DLL_PATH, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The whole file is read, because the copies below are to differ from the built DLL in nothing
    // but the processor.
    image.resize(GetFileSize(file, nullptr));
    DWORD got = 0;
    ReadFile(file, image.data(), static_cast<DWORD>(image.size()), &got, nullptr);
    CloseHandle(file);
    ASSERT_EQ(got, image.size());
  }
  // The four bytes at 0x3C of a DOS header give the offset of the PE header.
  const LONG pe = *reinterpret_cast<const LONG*>(image.data() + 0x3C);
  // The machine field comes right after the 4-byte "PE" signature. The file header is 20 bytes
  // long, so the optional header and its magic number start at 4 + 20 = 24.
  const size_t machine = static_cast<size_t>(pe) + 4, magic = static_cast<size_t>(pe) + 24;
  // 0x20B marks a 64-bit image. Finding it also confirms that the offsets are right before bytes
  // are overwritten by them.
  ASSERT_EQ(image[magic] | (image[magic + 1] << 8), 0x20B) << "the built DLL is no PE32+ image";
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring base = std::wstring(temp) + L"qel-nfcradio-" + std::to_wstring(GetCurrentProcessId());
  const struct {
    const wchar_t* suffix;
    BYTE machine[2];
    std::string words;
  } cases[] = {
      {L"-arm64.dll", {0x64, 0xAA}, "it is a 64-bit DLL for ARM64 (machine 0xAA64), not for x64"},
      {L"-ia64.dll", {0x00, 0x02}, "it is a 64-bit DLL for Itanium (machine 0x0200), not for x64"},
  };
  for (const auto& c : cases) {
    const std::wstring path = base + c.suffix;
    std::vector<BYTE> copy = image;
    // The field is stored lowest byte first, so 0x64, 0xAA reads as machine 0xAA64. The magic is
    // left alone: the file still counts as a 64-bit DLL and is refused for its processor alone.
    copy[machine] = c.machine[0];
    copy[machine + 1] = c.machine[1];
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, copy.data(), static_cast<DWORD>(copy.size()), &written, nullptr);
    CloseHandle(file);
    const run_result r = nfcradio({L"register", path});
    // Deleted before the checks, so that a failing one leaves no file behind. The checks need just
    // the path and the captured output.
    DeleteFileW(path.c_str());
    SCOPED_TRACE(describe({L"register", path}, r));
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nfcradio: " + narrow(path) + " is not a DLL: " + c.words +
                         ". Nothing was registered: give the path of the 64-bit " QEL_DLL_FILE_TEXT ", `nfcradio register PATH`\n");
    ASSERT_TRUE(registered(nullptr));
    EXPECT_TRUE(same_path(*registered(nullptr), QEL_DLL_PATH)) << narrow(*registered(nullptr));
  }
}

TEST_F(NfcradioTest, RegisterAndUnregisterTheClass) {
  // Declared before the first change, because the class is taken out of the registry at once and
  // an assertion may end the test at any point after that.
  restore_registration restore;

  run_result r = nfcradio({L"unregister"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "unregistered the radio manager class " QEL_CLASS_ID_TEXT "\n");
  EXPECT_FALSE(registered(nullptr));
  // Unregistering twice is no error; the output tells the user that there was nothing to remove.
  r = nfcradio({L"unregister"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_TRUE(contains(r.out, "was not registered"));
  r = nfcradio({L"list"});
  EXPECT_EQ(r.exit_code, 1u);
  // 0x80040154 is COM's "class not registered", a different case from a registered file that
  // cannot be loaded, though the advice is the same.
  EXPECT_TRUE(contains(r.err, "the radio manager's COM class is not registered (0x80040154): run `nfcradio register`"));

  r = nfcradio({L"register", L"Z:\\nowhere\\" QEL_DLL_FILE_TEXT});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_TRUE(contains(r.err, "does not exist (0x80070002)"));
  // The class was unregistered above, so a path that does not exist must not have left a
  // registration behind.
  EXPECT_FALSE(registered(nullptr));

  // A Unix path, as a user of the Wine wrapper types it, is the file Wine gives it, also from a
  // current directory on another drive than Z: (where "/x" would be "C:\x").
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  // A child process inherits its parent's current directory unless it is given one, so the test
  // moves itself to C: for the length of this run.
  SetCurrentDirectoryW(L"C:\\windows");
  r = nfcradio({L"register", QEL_DLL_UNIX_PATH});
  // Put back before the assertions: a fatal one would return and leave the later tests in another
  // directory.
  SetCurrentDirectoryW(cwd);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(registered(nullptr));
  EXPECT_TRUE(same_path(*registered(nullptr), QEL_DLL_PATH)) << narrow(*registered(nullptr));
  // The registration made just now already names the expected DLL. Without removing it, the next
  // check would pass even if a plain `register` did nothing.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey), 0);

  // By default, the DLL next to nfcradio.exe: the built one.
  r = nfcradio({L"register"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(registered(nullptr));
  EXPECT_TRUE(same_path(*registered(nullptr), QEL_DLL_PATH));
  // COM reads the threading model from this value, and the tool has to write it along with the
  // path; restore_registration sets the same one.
  EXPECT_EQ(registered(L"ThreadingModel"), L"Both");
  store().add_radio(L"Radio1");
  r = nfcradio({L"list"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  // With the class registered again a real call works, and a single radio is counted as
  // "instance", not "instances".
  EXPECT_EQ(lines_of(r.out)[0], "1 radio instance");
}

}  // namespace
}  // namespace qeltest::tools
