// `nfcradio conform` against the faulty radio manager of the test tree: with no fault every
// check passes; with each fault exactly the checks that rule on it fail (the others pass, or
// skip where the fault leaves them nothing to check), the kit neither crashes nor hangs, and
// every radio is left as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/tools/conform/conform_run.h"
#include "tests/tools/conform/faulty_manager.h"
#include "tests/tools/common/child_process.h"
#include "tests/tools/common/json_value.h"

namespace qeltest::conform {
namespace {

using namespace std::chrono_literals;
using names = std::set<std::string>;

const wchar_t kClassKey[] =
    L"Software\\Classes\\CLSID\\" kQelFaultyRadioManagerClsidText L"\\InprocServer32";

void set_dword(HKEY key, const wchar_t* name, DWORD value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
}
void set_text(HKEY key, const wchar_t* name, const std::wstring& text) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            0);
}

// The class in the machine's classes (where Wine's COM runtime looks), and one configuration
// set of the fixture per test, so that the rows can run side by side.
class ConformFaultyManager : public ::testing::Test {
 protected:
  void configure(const std::wstring& set, const std::wstring& fault) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    set_text(key, nullptr, tools::wine_path(QEL_FAULTY_DLL_UNIX_PATH));
    set_text(key, L"ThreadingModel", L"Both");
    RegCloseKey(key);

    m_set = std::wstring(kQelFaultyConfigRoot) + L"\\" + set;
    RegDeleteTreeW(HKEY_CURRENT_USER, m_set.c_str());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_set.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    if (!fault.empty()) set_text(key, L"Fault", fault);
    RegCloseKey(key);
    add_radio(L"Radio1", L"Front reader", 0);
    add_radio(L"Radio2", L"Back reader", 1);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QEL_CONFORM_FIXTURE", set.c_str()));
  }
  void TearDown() override {
    if (!m_set.empty()) RegDeleteTreeW(HKEY_CURRENT_USER, m_set.c_str());
    SetEnvironmentVariableW(L"QEL_CONFORM_FIXTURE", nullptr);
  }

  void add_radio(const wchar_t* id, const wchar_t* name, DWORD state) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_set + L"\\" + id).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    set_text(key, L"Name", name);
    set_dword(key, L"State", state);
    set_dword(key, L"Previous", state);
    RegCloseKey(key);
  }
  // A value of a radio of the set; 0xFFFF when it is absent.
  DWORD stored(const wchar_t* id, const wchar_t* value) {
    DWORD data = 0xFFFF, size = 4;
    RegGetValueW(HKEY_CURRENT_USER, (m_set + L"\\" + id).c_str(), value, RRF_RT_REG_DWORD,
                 nullptr, &data, &size);
    return data;
  }

  run kit(const std::vector<std::wstring>& extra = {}) {
    std::vector<std::wstring> args{L"--clsid", kQelFaultyRadioManagerClsidText, L"--quick",
                                   L"--limit", L"1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_json(args, 90s);
  }

  std::wstring m_set;
};

struct row {
  const char* fault;
  names fails;          // exactly these fail (and the run exits 1; with none, 0)
  names skips;          // these skip (the fault leaves them nothing to check)
  bool kept = true;     // the fixture's store is as it was seeded afterwards
  // The check during which the fault crashes the process: its line names the crash, no check
  // runs after it, and the restore still does.
  const char* crash = nullptr;
  const char* exception = nullptr;  // how the crash line starts after "the process crashed: "
  const char* thread = nullptr;     // the thread, as the line names it
  names warns = {};                 // these warn (the vendor's choice)
};

const char kAccessViolation[] =
    "EXCEPTION_ACCESS_VIOLATION 0xC0000005 (writing address 0x0000000000000000) at 0x";

void PrintTo(const row& r, std::ostream* os) { *os << r.fault; }

const names kAfterNoManager = [] {
  names all(all_checks().begin(), all_checks().end());
  for (const char* stays :
       {"object.create_mta", "object.create_sta", "object.aggregation", "restore.states"}) {
    all.erase(stays);
  }
  return all;
}();

const row kRows[] = {
    {"mta_refused", {"object.create_mta"}, kAfterNoManager},
    {"sta_refused", {"object.create_sta"}, {"object.sta_radios"}},
    {"sta_no_radios", {"object.sta_radios"}, {}},
    {"identity", {"object.identity", "events.connection_point"}, {}},
    // A radio's IUnknown is a tear-off that its last release frees: the kit holds each IUnknown
    // it compares (a check that released it first crashed here).
    {"identity_tear_off", {"object.identity"}, {}},
    {"unknown_iid_not_null", {"object.unknown_interface"}, {}},
    {"null_out_accepted", {"object.null_out"}, {}},
    {"aggregation", {"object.aggregation"}, {}},
    {"sink_kept", {"object.references"}, {}},
    {"unload_while_alive", {"object.can_unload_now"}, {}},
    {"leak_instance", {"object.unload", "robustness.unload"}, {}},
    {"count_too_high", {"collection.indices", "robustness.threads"}, {}},
    {"past_end", {"collection.past_end"}, {}},
    // The off-by-one: only the index at the count answers.
    {"at_count", {"collection.past_end"}, {}},
    {"collection_null_out", {"collection.null_out"}, {}},
    {"collection_live", {"collection.snapshot"}, {}},
    {"wrong_signature", {"instance.manager_signature"}, {}},
    // Radio2's id changes with each manager: nothing can find it again, the restore neither.
    {"ids_change",
     {"object.sta_radios", "instance.ids", "persistence.system_off", "persistence.system_on",
      "restore.states"},
     {}},
    // Radio2 gives an empty id: the kit cannot find it again, and instance.ids says so.
    {"empty_id", {"instance.ids"}, {"instance.others_unchanged"}},
    {"no_name", {"instance.friendly_name"}, {}},
    {"null_name", {"instance.friendly_name"}, {}},
    {"bad_state", {"instance.state"}, {}},
    {"set_any_state", {"instance.invalid_args"}, {}},
    // A switch on of Radio1 switches Radio2 on too; the restore can still put Radio2 back.
    {"set_switches_on_others", {"instance.others_unchanged"}, {}},
    // Every switch switches both: the restore of one undoes the other's, and says so.
    {"set_switches_all", {"instance.others_unchanged", "restore.states"}, {}, false},
    {"find_cp_any", {"events.connection_point"}, {}},
    {"advise_non_sink", {"events.advise"}, {}},
    {"unadvise_unknown_ok", {"events.unadvise"}, {}},
    {"enum_connections_empty", {"events.enum_connections"}, {}},
    {"cookie_reuse", {"events.cookies"}, {}},
    {"no_events",
     {"events.reported", "rounds.calls", "persistence.system_off", "persistence.system_on"},
     {"events.once", "events.after_unadvise", "robustness.release_in_event"}},
    {"first_sink_only", {"events.reported"}, {}},
    {"wrong_event_id",
     {"events.reported", "rounds.calls", "persistence.system_off", "persistence.system_on"},
     {"events.once", "events.after_unadvise"}},
    {"event_twice", {}, {}, true, nullptr, nullptr, nullptr, {"events.once"}},
    {"event_on_no_change", {"events.no_change"}, {}},
    {"unadvise_ignored", {"events.unadvise", "events.after_unadvise"}, {}},
    {"slow_set", {"rounds.limit"}, {}},
    {"state_lost",
     {"persistence.recreate", "persistence.system_off", "persistence.system_on"},
     {},
     false},
    // Radio1 is neither switched off nor its state saved, so the switch back on loses it too.
    {"sys_off_partial", {"persistence.system_off", "persistence.system_on"}, {}},
    {"sys_no_restore", {"persistence.system_on"}, {}},
    {"sys_no_events", {"persistence.system_off", "persistence.system_on"}, {}},
    {"threads_busy", {"robustness.threads"}, {}},
    // A SetRadioState that hangs while collections are made on other threads, and then goes on
    // with its own object: the abandoned worker must still hold it (letting it go crashed).
    {"set_hangs_under_load", {"robustness.threads", "robustness.unload"}, {}},
    {"hang_release_in_event", {"robustness.release_in_event", "robustness.unload"}, {}},
    {"hang_release_during_switch", {"robustness.release_during_switch", "robustness.unload"}, {}},
    {"crash_main", {"instance.friendly_name"}, {}, true, "instance.friendly_name",
     kAccessViolation, "on the kit's main thread"},
    {"crash_worker", {"instance.others_unchanged"}, {}, true, "instance.others_unchanged",
     kAccessViolation, "on a worker thread of the kit started by instance.others_unchanged"},
    {"throw_event_thread", {"events.reported"}, {}, true, "events.reported",
     "a C++ exception of the GNU runtime 0x20474343 at 0x",
     "on a thread the kit did not start (the radio manager's own, or the platform's)"},
    {"abort_event_thread", {"events.reported"}, {}, true, "events.reported",
     "abort() was called (where an unhandled C++ exception ends, among others) from "
     "qel_faulty_rm.dll+0x",
     "on a thread the kit did not start (the radio manager's own, or the platform's)"},
};

// What the failing line of a row says, where the words are the point: the cause, not a code.
const std::map<std::string, std::pair<std::string, std::string>> kSays = {
    {"null_name",
     {"instance.friendly_name",
      "Radio1: GetFriendlyName gave S_OK 0x00000000 but no name: a null BSTR"}},
    {"at_count", {"collection.past_end", "GetAt(2) of 2 succeeded: S_OK 0x00000000"}},
    {"empty_id",
     {"instance.ids",
      "the instance at 1 gave no id: GetInstanceSignature gave S_OK 0x00000000 but an empty id"}},
    {"cookie_reuse", {"events.cookies", ", held by another sink at the time"}},
    {"sta_no_radios",
     {"object.sta_radios", "0 radios from a single-threaded apartment (none), 2 from the "
                           "multithreaded apartment (Radio1, Radio2)"}},
    {"unload_while_alive",
     {"object.can_unload_now", "DllCanUnloadNow gave S_OK 0x00000000 while a manager lives"}},
    {"set_switches_on_others",
     {"instance.others_unchanged",
      "switching Radio1 on also switched Radio2 from DRS_SW_RADIO_OFF (1) to DRS_RADIO_ON (0)"}},
    {"set_switches_all",
     {"restore.states", "the restore FAILED: read again after every radio was set back: Radio1 "
                        "is DRS_SW_RADIO_OFF (1), found DRS_RADIO_ON (0)"}},
    {"identity_tear_off",
     {"object.identity", "Radio1: IUnknown, asked twice, gives two different objects"}},
    {"set_hangs_under_load", {"robustness.threads", "1 threads never ended"}},
};

TEST_F(ConformFaultyManager, WithoutAFaultEveryCheckPassesAndTheRadiosAreLeftAsFound) {
  configure(L"none", L"");
  const run r = kit();
  EXPECT_EQ(r.raw.exit_code, 0u) << describe(r);
  EXPECT_EQ(r.order, all_checks()) << describe(r);
  for (const auto& [name, c] : r.checks) EXPECT_EQ(c.status, "pass") << name << ": " << c.seen;
  EXPECT_EQ(stored(L"Radio1", L"State"), 0u);
  EXPECT_EQ(stored(L"Radio2", L"State"), 1u);
  // --quick tests the first radio alone: the second is switched only by the system switch.
  EXPECT_GT(stored(L"Radio1", L"Sets"), 20u);
  EXPECT_EQ(stored(L"Radio2", L"Sets"), 0xFFFFu) << "SetRadioState was called on Radio2";
  // A second run in a row finds the same and passes too.
  const run again = kit();
  EXPECT_EQ(again.raw.exit_code, 0u) << describe(again);
}

class ConformFaultyManagerRow : public ConformFaultyManager, public ::testing::WithParamInterface<row> {};

TEST_P(ConformFaultyManagerRow, ExactlyTheChecksThatRuleOnTheFaultFail) {
  const row& p = GetParam();
  configure(std::wstring(p.fault, p.fault + strlen(p.fault)),
            std::wstring(p.fault, p.fault + strlen(p.fault)));
  const run r = kit();
  // Neither crashed nor hung: it ended with its usual code and its restore line.
  EXPECT_EQ(r.raw.exit_code, p.fails.empty() ? 0u : 1u) << describe(r);
  std::vector<std::string> order = all_checks();
  if (p.crash) {
    // The checks up to the crash's, then the restore.
    order.erase(std::find(order.begin(), order.end(), p.crash) + 1, order.end() - 1);
  }
  ASSERT_EQ(r.order, order) << describe(r);
  for (const auto& [name, c] : r.checks) {
    const char* want = p.fails.count(name)   ? "fail"
                       : p.skips.count(name) ? "skip"
                       : p.warns.count(name) ? "warn"
                                             : "pass";
    EXPECT_EQ(c.status, want) << name << ": " << c.seen;
  }
  if (const auto says = kSays.find(p.fault); says != kSays.end()) {
    const auto& [check, text] = says->second;
    ASSERT_EQ(r.checks.count(check), 1u) << check;
    EXPECT_NE(r.checks.at(check).seen.find(text), std::string::npos)
        << check << ": " << r.checks.at(check).seen;
  }
  if (p.crash) {
    const std::string& seen = r.checks.at(p.crash).seen;
    EXPECT_EQ(seen.rfind(std::string("the process crashed: ") + p.exception, 0), 0u) << seen;
    EXPECT_NE(seen.find("qel_faulty_rm.dll+0x"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(", ") + p.thread + "; the checks after it were not run"),
              std::string::npos)
        << seen;
  }
  if (HasFailure()) ADD_FAILURE() << "the run:\n" << describe(r);
  if (p.kept) {
    EXPECT_EQ(stored(L"Radio1", L"State"), 0u);
    EXPECT_EQ(stored(L"Radio2", L"State"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConformFaultyManagerRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<row>& row_info) {
                           return std::string(row_info.param.fault);
                         });

TEST_F(ConformFaultyManager, AMissingRadioIsAFailureAndChangesNothing) {
  configure(L"missing", L"");
  const auto r = tools::run(nfcradio_exe(),
                            {L"conform", L"--clsid", kQelFaultyRadioManagerClsidText, L"--radio",
                             L"Radio9"},
                            60s);
  EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
  EXPECT_NE(r.err.find("has no radio Radio9 (it has Radio1, Radio2); nothing was changed"),
            std::string::npos)
      << r.err;
}

TEST_F(ConformFaultyManager, BadOptionsAreUsageErrors) {
  const struct {
    std::vector<std::wstring> args;
    const char* says;
  } cases[] = {
      {{L"conform", L"--clsid", L"nope"}, "not a class id"},
      {{L"conform", L"--rounds", L"0"}, "--rounds"},
      {{L"conform", L"--limit", L"0"}, "--limit"},
      {{L"conform", L"--junit"}, "--junit"},
      {{L"conform", L"extra"}, "unexpected argument \"extra\""},
      {{L"conform", L"--only", L"events.nope"}, "no check or group \"events.nope\""},
      {{L"conform", L"--only", L"events,Events"}, "no check or group \"Events\""},
      {{L"conform", L"--skip", L"nope"}, "no check or group \"nope\""},
      {{L"conform", L"--skip", L"restore.states"}, "restore.states always runs"},
      {{L"conform", L"--only", L"events", L"--skip", L"events"}, "leave no check to run"},
  };
  for (const auto& c : cases) {
    const auto r = tools::run(nfcradio_exe(), c.args, 30s);
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: nfcradio conform"), std::string::npos) << r.err;
  }
}

// --list shows the table and runs nothing: the same ids in the order of a run, each with what
// breaking it gives, where its rule comes from and the rule; the restore last.
TEST_F(ConformFaultyManager, ListShowsEveryCheckAndRunsNothing) {
  configure(L"list", L"");
  const auto text = tools::run(nfcradio_exe(), {L"conform", L"--list"}, 30s);
  const auto json = tools::run(nfcradio_exe(), {L"conform", L"--list", L"--json"}, 30s);
  ASSERT_EQ(text.exit_code, 0u) << text.out << text.err;
  ASSERT_EQ(json.exit_code, 0u) << json.out << json.err;
  std::vector<std::string> ids_text, ids_json;
  for (const auto& line : tools::lines_of(text.out)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string id, breaking, from;
    words >> id >> breaking >> from;
    ids_text.push_back(id);
    EXPECT_TRUE(breaking == "fail" || breaking == "warn") << line;
    EXPECT_TRUE(from == "COM" || from == "platform" || from == "vendor") << line;
  }
  for (const auto& line : tools::lines_of(json.out)) {
    if (line.empty()) continue;
    const tools::json_value v = tools::parse_json(line);
    EXPECT_EQ(v.keys(),
              (std::vector<std::string>{"id", "group", "name", "breaking", "from", "rule"}))
        << line;
    EXPECT_EQ(v["id"].text, v["group"].text + "." + v["name"].text);
    EXPECT_FALSE(v["rule"].text.empty()) << line;
    EXPECT_NE(text.out.find(v["rule"].text), std::string::npos) << v["rule"].text;
    ids_json.push_back(v["id"].text);
  }
  EXPECT_EQ(ids_text, all_checks());
  EXPECT_EQ(ids_json, all_checks());
  EXPECT_EQ(stored(L"Radio1", L"Sets"), 0xFFFFu) << "--list switched a radio";
}

// --only and --skip pick checks by id and by group; the others are not run at all, and the
// restore still closes the run.
TEST_F(ConformFaultyManager, OnlyAndSkipPickTheChecksThatRun) {
  configure(L"pick", L"cookie_reuse");
  const run picked = kit({L"--only", L"events.cookies,instance", L"--skip", L"instance.ids",
                          L"--only", L"rounds.limit"});
  EXPECT_EQ(picked.order,
            (std::vector<std::string>{"instance.manager_signature", "instance.friendly_name",
                                      "instance.state", "instance.invalid_args",
                                      "instance.others_unchanged", "events.cookies",
                                      "rounds.limit", "restore.states"}))
      << describe(picked);
  EXPECT_EQ(picked.raw.exit_code, 1u) << describe(picked);
  EXPECT_EQ(picked.checks.at("events.cookies").status, "fail") << describe(picked);
  EXPECT_EQ(picked.checks.at("rounds.limit").status, "pass") << describe(picked);
  // No system-wide switch, so nothing it saves was changed; the full run says what it left.
  const char* const note = "not as found: what each radio saved for the system-wide switch";
  EXPECT_EQ(picked.checks.at("restore.states").seen.find(note), std::string::npos);
  // Without the check that rules on the fault, the run passes.
  const run skipped = kit({L"--skip", L"events.cookies"});
  EXPECT_EQ(skipped.raw.exit_code, 0u) << describe(skipped);
  EXPECT_EQ(skipped.order.size(), all_checks().size() - 1) << describe(skipped);
  EXPECT_EQ(skipped.checks.count("events.cookies"), 0u);
  EXPECT_NE(skipped.checks.at("restore.states").seen.find(note), std::string::npos)
      << skipped.checks.at("restore.states").seen;
  EXPECT_EQ(stored(L"Radio1", L"State"), 0u);
  EXPECT_EQ(stored(L"Radio2", L"State"), 1u);
}

}  // namespace
}  // namespace qeltest::conform
