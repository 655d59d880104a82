// `nfcradio conform` against the faulty radio manager of the test tree: with no fault every
// check passes; with each fault exactly the checks that rule on it fail (the others pass, or
// skip where the fault leaves them nothing to check), the kit neither crashes nor hangs, and
// every radio is left as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "tests/tools/conform/conform_run.h"
#include "tests/tools/conform/faulty_manager.h"
#include "tests/tools/common/child_process.h"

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
  names fails;          // exactly these fail
  names skips;          // these skip (the fault leaves them nothing to check)
  bool kept = true;     // the fixture's store is as it was seeded afterwards
};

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
    {"sta_refused", {"object.create_sta"}, {}},
    {"identity", {"object.identity", "events.connection_point"}, {}},
    {"unknown_iid_not_null", {"object.unknown_interface"}, {}},
    {"null_out_accepted", {"object.null_out"}, {}},
    {"aggregation", {"object.aggregation"}, {}},
    {"sink_kept", {"object.references"}, {}},
    {"leak_instance", {"object.unload", "robustness.unload"}, {}},
    {"count_too_high", {"collection.indices", "robustness.threads"}, {}},
    {"past_end", {"collection.past_end"}, {}},
    {"collection_null_out", {"collection.null_out"}, {}},
    {"collection_live", {"collection.snapshot"}, {}},
    {"wrong_signature", {"instance.manager_signature"}, {}},
    // Radio2's id changes with each manager: nothing can find it again, the restore neither.
    {"ids_change",
     {"instance.ids", "persistence.system_off", "persistence.system_on", "restore.states"},
     {}},
    {"no_name", {"instance.friendly_name"}, {}},
    {"bad_state", {"instance.state"}, {}},
    {"set_any_state", {"instance.invalid_args"}, {}},
    {"find_cp_any", {"events.connection_point"}, {}},
    {"advise_non_sink", {"events.advise"}, {}},
    {"unadvise_unknown_ok", {"events.unadvise"}, {}},
    {"enum_connections_empty", {"events.enum_connections"}, {}},
    {"no_events", {"events.reported", "rounds.calls", "persistence.system_off", "persistence.system_on"},
     {"events.after_unadvise", "robustness.release_in_event"}},
    {"first_sink_only", {"events.reported"}, {}},
    {"wrong_event_id", {"events.reported", "rounds.calls", "persistence.system_off", "persistence.system_on"},
     {"events.after_unadvise"}},
    {"event_on_no_change", {"events.no_change"}, {}},
    {"unadvise_ignored", {"events.unadvise", "events.after_unadvise"}, {}},
    {"slow_set", {"rounds.limit"}, {}},
    {"state_lost", {"persistence.recreate", "persistence.system_off", "persistence.system_on"}, {}, false},
    // Radio1 is neither switched off nor its state saved, so the switch back on loses it too.
    {"sys_off_partial", {"persistence.system_off", "persistence.system_on"}, {}},
    {"sys_no_restore", {"persistence.system_on"}, {}},
    {"sys_no_events", {"persistence.system_off", "persistence.system_on"}, {}},
    {"threads_busy", {"robustness.threads"}, {}},
    {"hang_release_in_event", {"robustness.release_in_event", "robustness.unload"}, {}},
    {"hang_release_during_switch", {"robustness.release_during_switch", "robustness.unload"}, {}},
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
  EXPECT_EQ(r.raw.exit_code, 1u) << describe(r);
  ASSERT_EQ(r.order, all_checks()) << describe(r);
  for (const auto& [name, c] : r.checks) {
    const char* want = p.fails.count(name) ? "fail" : p.skips.count(name) ? "skip" : "pass";
    EXPECT_EQ(c.status, want) << name << ": " << c.seen;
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
  for (const std::vector<std::wstring>& args :
       {std::vector<std::wstring>{L"conform", L"--clsid", L"nope"},
        {L"conform", L"--rounds", L"0"},
        {L"conform", L"--limit", L"0"},
        {L"conform", L"--junit"},
        {L"conform", L"extra"}}) {
    const auto r = tools::run(nfcradio_exe(), args, 30s);
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_NE(r.err.find("Usage: nfcradio conform"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qeltest::conform
