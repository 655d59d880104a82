// `nfcradio doctor` as a user runs it, against the prefix's real class registration, radio
// store and test driver: a healthy setup, then each broken step as one row of a table. Every
// row checks the words of its lines, the exit code, that --json says the same, and that the
// registry is exactly as it was before the run.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/trace_provider.h"
#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "testdriver_client.h"
#include "tests/tools/common/child_process.h"
#include "tests/tools/common/device_presence.h"
#include "tests/tools/common/json_value.h"
#include "tests/tools/common/registry_dump.h"
#include "tests/tools/common/store_rights.h"
#include "qel_product.h"

namespace qeltest::tools {
namespace {

using namespace std::chrono_literals;
using args = std::vector<std::wstring>;

// Every run() call in these tests passes this limit, the commands taken from the doctor's fixes
// included.
constexpr auto kLimit = 30s;
// QEL_CLASS_ID_TEXT is joined to wide literals here and to narrow ones in the expected texts, so
// it has to stay a literal without a prefix of its own. The constants below build on each other:
// kServerKey on kClassKey, kServerText on kServerKey. Initialization within one source file
// follows the order of definition, so moving one above the constant it uses would read an empty
// string.
const std::wstring kClassKey = L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT;
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
const std::wstring kDeviceClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" QEL_DEVICE_INTERFACE_TEXT;
const std::string kDll = narrow(QEL_DLL_PATH);
const std::string kServerText = "HKLM\\" + narrow(kServerKey);
const std::string kRootText = "HKLM\\" + narrow(kStoreRoot);
const std::string kRegister = "run `nfcradio register`";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A GUID in braces is 38 characters (32 hex digits, 4 hyphens, 2 braces), and the terminator makes
// 39. With a smaller buffer StringFromGUID2 writes nothing. The tests compare this text exactly,
// so the doctor has to print the GUID in the same form, with upper-case hex digits.
const std::string kProviderText = [] {
  wchar_t text[39] = {};
  StringFromGUID2(qel::kTraceProviderGuid, text, 39);
  return narrow(text);
}();

std::wstring nfcradio_exe() { return wine_path(QEL_NFCRADIO_UNIX_PATH); }

// Everything the doctor reads: none of it may differ after a run.
std::string registry_now() {
  // The dumps are joined into one string, so one comparison covers them all. The class key is
  // dumped under HKEY_CURRENT_USER too, as COM prefers a user's own registration to the machine's.
  // Some rows run with the class key or the store root deleted, so dump_key has to cope with a key
  // that is not there.
  return dump_key(HKEY_LOCAL_MACHINE, kClassKey) +
         dump_key(HKEY_LOCAL_MACHINE, kStoreRoot) +
         dump_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\RadioManagement") +
         dump_key(HKEY_LOCAL_MACHINE, kDeviceClassKey) +
         dump_key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\QELTESTNFC") +
         dump_key(HKEY_CURRENT_USER, kClassKey);
}

// A check as one line of the text: "fail  class: FOUND -- fix: FIX".
std::string line_text(const std::string& status, const std::string& name, const std::string& found,
                      const std::string& fix) {
  // Padding to six characters lines up the names: "ok" gets four spaces, "warn" and "fail" get
  // two. A status longer than six characters would be cut. With an empty fix the " -- fix: " part
  // is left out altogether.
  std::string word = status;
  word.resize(6, ' ');
  return word + name + ": " + found + (fix.empty() ? "" : " -- fix: " + fix);
}

// One run of the doctor with its text, and one with --json.
struct doctor_run {
  // Taken from the text run; doctor() checks that the --json run ended with the same code.
  DWORD exit_code = 0;
  std::vector<std::string> lines;   // the text, summary line last
  std::vector<json_value> checks;   // --json, one object per line, without the summary
  json_value summary;               // --json's last line
  std::string shown;                // both outputs, for failure messages

  // A check by the text's name for it: "class", "store\\Radio1".
  const json_value* check(const std::string& label) const {
    // The first check whose label matches is returned, as a pointer into this run's own vector, so
    // it is valid only while the doctor_run lives and its checks are not changed. An unknown label
    // gives nullptr, which expect_checks turns into a test failure.
    for (const auto& c : checks) {
      if (doctor_label(c) == label) return &c;
    }
    return nullptr;
  }
};

// One check the doctor must report: its status, and words its found and fix texts hold
// (fix "" for none).
struct expected {
  // Compared with what doctor_label gives for a check, so a radio's entry is written
  // "store\\Radio1". The same name may stand in one row more than once, to test two pieces of a
  // text with something variable between them, such as the version of a system DLL.
  std::string name;
  std::string status;
  // A part of the text is enough, anywhere in it.
  std::string found;
  // Empty demands that the check has no fix at all; it does not mean that any fix will do.
  std::string fix;
};

// One broken setup: what to do to the healthy one, the doctor's extra arguments, the checks to
// see and the exit code.
struct row {
  // Shown by run_rows with each failure, to tell which row it came from.
  std::string what;
  // Runs right after make_healthy, so it states just the difference from the healthy setup. An
  // empty lambda leaves the setup healthy, for rows that vary nothing but the arguments.
  std::function<void()> setup;
  args extra;
  std::vector<expected> checks;
  // The rows expect 1 as soon as one check fails; warnings alone leave it at 0.
  DWORD exit_code;
};

// Works on the prefix's single machine-wide class key, radio store and device interface, so two of
// these tests must not run in the same prefix at the same time. A test describes a setup as a
// change to the healthy one, runs doctor() on it and compares checks, and TearDown puts the shared
// state back.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current directory is saved before the first assertion, because a failed ASSERT leaves
    // SetUp early and skips the test body, but TearDown still runs and goes back to m_cwd.
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    m_cwd = cwd;
    ASSERT_EQ(m_driver.open(), 0u) << "the test driver is not installed in this prefix";
    ASSERT_EQ(m_driver.reset(), 0u);
    m_interface = testdriver::interface_path();
    // Rows take this interface away with set_linked, so the path must be known to be the test
    // driver's before any of them runs.
    ASSERT_TRUE(testdriver::is_test_driver_interface(m_interface)) << narrow(m_interface);
    make_healthy();
  }
  void TearDown() override {
    // The order matters. The directory comes first, as a row may have moved the process elsewhere.
    // The registration goes back to the built DLL before the copies it may name are deleted. Files
    // go before folders, since RemoveDirectoryW removes empty folders only.
    SetCurrentDirectoryW(m_cwd.c_str());
    restore_registration();
    // m_interface is still empty when SetUp stopped before finding the interface, and then there
    // is nothing to link again.
    if (!m_interface.empty()) set_linked(1);
    m_store.reset();
    for (const auto& f : m_files) DeleteFileW(f.c_str());
    // Backwards, so that inner folders go before the one that holds them: after two dll_copy calls
    // the list is the test's own folder, "old", "new", and the removal runs "new", "old", own
    // folder.
    for (auto d = m_folders.rbegin(); d != m_folders.rend(); ++d) RemoveDirectoryW(d->c_str());
    if (m_driver.is_open()) m_driver.reset();
  }

  // There is a store only after make_healthy has made one; before that, this would dereference an
  // empty optional.
  radio_store& store() { return *m_store; }

  // The built DLL registered as the harness registers it, the device present, and a store with
  // one radio.
  void make_healthy() {
    // Called by SetUp and again before each row, so it has to undo whatever a row may have
    // changed: the current directory, the registration, the interface and the store. A new kind of
    // change made by a row needs its reversal here and in TearDown.
    SetCurrentDirectoryW(m_cwd.c_str());
    restore_registration();
    set_linked(1);
    // The former store ends before the next one is made. Expected counts such as counted(2, 1)
    // include the one radio added below, so nothing of an earlier row may be left.
    m_store.reset();
    m_store.emplace(store_kind::real_store);
    store().add_radio(L"Radio1", {.name = L"Front reader"});
  }

  static void restore_registration() { register_class(QEL_DLL_PATH, L"Both"); }

  // InprocServer32 with the DLL's path (none: no default value) and ThreadingModel (none: no
  // such value).
  static void register_class(std::optional<std::wstring> dll, std::optional<std::wstring> model) {
    // Deleting the whole class key first is what makes an omitted value really absent: without it,
    // a row without a ThreadingModel would still find the "Both" written by make_healthy. The
    // result is ignored because the key may already be gone, for example after unregister_class.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey.c_str());
    HKEY raw = nullptr;
    // RegCreateKeyExW creates the missing parents as well, so the class key comes back together
    // with its InprocServer32 subkey.
    check_status(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &raw,
                                 nullptr),
                 "create InprocServer32");
    qel::unique_hkey key(raw);
    const auto set = [&key](const wchar_t* name, const std::wstring& text) {
      // The size is in bytes and includes the terminator, as REG_SZ data should: "Both" is written
      // as (4 + 1) * 2 = 10 bytes. A null name, as used for the DLL's path, writes the key's
      // default value.
      check_status(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                   "write InprocServer32");
    };
    if (dll) set(nullptr, *dll);
    if (model) set(L"ThreadingModel", *model);
  }
  static void unregister_class() {
    // Unlike the deletion in register_class, this one is checked, so the class key must exist when
    // it is called.
    check_status(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey.c_str()), "delete the class key");
  }

  // 0 takes the test driver's interface away from every lister, the driver itself untouched.
  void set_linked(DWORD linked) { set_interface_linked(m_interface, linked); }

  static std::wstring system_dll(const wchar_t* name) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system) + L"\\" + name;
  }

  // A path in a folder of this test's own, which is deleted with what it holds at the end.
  std::wstring own_path(const std::wstring& name) {
    // The folder is made on the first call and becomes the first entry of m_folders, which the
    // reverse removal in TearDown relies on. GetTempPathW ends its path with a backslash, so none
    // is added, and the process id keeps test processes that run side by side apart.
    if (m_folders.empty()) {
      wchar_t temp[MAX_PATH];
      GetTempPathW(MAX_PATH, temp);
      m_folders.push_back(std::wstring(temp) + L"qel-doctor-" + std::to_wstring(GetCurrentProcessId()));
      CreateDirectoryW(m_folders.front().c_str(), nullptr);
    }
    // This merely names a path. Whoever creates something there has to add it to m_files or
    // m_folders, or TearDown cannot delete it and the folder stays behind because it is not empty.
    return m_folders.front() + L"\\" + name;
  }
  // A copy of the built DLL, in a folder of its own, last written on 1 January of the year at
  // 10:00 local time.
  std::wstring dll_copy(const wchar_t* folder_name, WORD year) {
    const std::wstring folder = own_path(folder_name);
    check_last_error(CreateDirectoryW(folder.c_str(), nullptr), "create a folder");
    // Noted as soon as the folder exists, and after the test's own folder, so that TearDown
    // reaches it first.
    m_folders.push_back(folder);
    const std::wstring copy = folder + L"\\" QEL_DLL_FILE_TEXT;
    check_last_error(CopyFileW(QEL_DLL_PATH, copy.c_str(), FALSE), "copy the DLL");
    m_files.push_back(copy);
    // The fields run year, month, day of week, day, hour, so {2020, 1, 0, 1, 10} is 1 January
    // 2020, 10:00; the conversion ignores the day of week. File times are kept in UTC, so the
    // local time is converted first, and the expected "modified 2020-01-01 10:00" then holds in
    // whatever time zone the test runs.
    SYSTEMTIME local{year, 1, 0, 1, 10, 0, 0, 0}, utc{};
    FILETIME when{};
    check_last_error(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && SystemTimeToFileTime(&utc, &when),
                     "make the copy's time");
    HANDLE file = CreateFileW(copy.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    check_last_error(file != INVALID_HANDLE_VALUE, "open the copy");
    // The two null pointers leave the creation and access times alone; the last-write time is the
    // one the class check reports as "modified". The handle is closed before the result is
    // checked, so a failure does not keep the copy open.
    const BOOL set = SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
    check_last_error(set, "set the copy's time");
    return copy;
  }
  std::wstring file_with(const wchar_t* name, const std::vector<BYTE>& bytes) {
    const std::wstring path = own_path(name);
    // Noted before the file is created, so a file whose writing failed halfway is deleted as well.
    m_files.push_back(path);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    check_last_error(file != INVALID_HANDLE_VALUE, "create a file");
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    check_last_error(ok, "write a file");
    return path;
  }

  // Runs the doctor twice, as text and as --json, each time checking that the registry stayed
  // exactly as it was, and that both forms say the same.
  doctor_run doctor(const args& extra) {
    // The store's keys with the rights nfcradio gives them (store_rights_test.cpp tests others).
    set_store_rights(kIntendedRights, kInheritedRights);
    doctor_run r;
    // The extra arguments follow the doctor's own, so {L"--dll", path} becomes `doctor --dll path`
    // and `doctor --json --dll path`.
    args text{L"doctor"}, json{L"doctor", L"--json"};
    text.insert(text.end(), extra.begin(), extra.end());
    json.insert(json.end(), extra.begin(), extra.end());
    // Taken after the store's rights are set, so that this change is not blamed on the doctor.
    // Both runs are compared with this one dump.
    const std::string before = registry_now();
    const run_result t = run(nfcradio_exe(), text, kLimit);
    EXPECT_EQ(registry_now(), before) << "the doctor changed the registry";
    const run_result j = run(nfcradio_exe(), json, kLimit);
    EXPECT_EQ(registry_now(), before) << "the doctor --json changed the registry";
    r.shown = "--- exit " + std::to_string(t.exit_code) + "\n" + t.out + t.err + "--- --json\n" + j.out + j.err;
    r.exit_code = t.exit_code;
    r.lines = lines_of(t.out);
    // The error stream has to stay empty even for a broken setup: failed checks are findings,
    // reported on standard output and by the exit code.
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(j.err, "");
    EXPECT_EQ(j.exit_code, t.exit_code);
    // The summary is parsed as one more record here and taken off the end below.
    for (const auto& line : lines_of(j.out)) r.checks.push_back(parse_json(line));
    // The last record sums up as the text's last line does.
    EXPECT_FALSE(r.checks.empty()) << r.shown;
    // back() on an empty vector is undefined, so a run without output stops here. Its failure is
    // already recorded, and the caller gets a doctor_run without a summary.
    if (r.checks.empty() || r.lines.empty()) return r;
    r.summary = r.checks.back();
    r.checks.pop_back();
    // Vectors compare in order, so this fixes the order of the fields as well as their names.
    EXPECT_EQ(r.summary.keys(),
              (std::vector<std::string>{"name", "status", "checks", "failed", "warnings", "ok", "text"}));
    EXPECT_EQ(r.summary["name"].text, "summary");
    EXPECT_EQ(r.summary["text"].text, r.lines.back());
    int counted[3] = {};
    for (const auto& c : r.checks) {
      // Index 0 counts ok, 1 warn and 2 whatever else appears, so a misspelt status is counted as
      // a failure and then disagrees with the summary. The healthy setup with two radios gives {8,
      // 0, 0}.
      ++counted[c["status"].text == "ok" ? 0 : c["status"].text == "warn" ? 1 : 2];
    }
    EXPECT_EQ(r.summary["checks"].number, static_cast<double>(r.checks.size()));
    EXPECT_EQ(r.summary["ok"].number, counted[0]);
    EXPECT_EQ(r.summary["warnings"].number, counted[1]);
    EXPECT_EQ(r.summary["failed"].number, counted[2]);
    // The worst status wins: one failure makes the summary "fail" whatever else there is, and one
    // warning without a failure makes it "warn".
    EXPECT_EQ(r.summary["status"].text, counted[2] ? "fail" : counted[1] ? "warn" : "ok");
    // Each text line is the JSON object of the same check, in the same order; the ids are the
    // same on every run, and a radio's line names its radio in a field of its own.
    const std::vector<std::string> ids{"dll",    "class",        "creation", "store", "store.radio",
                                       "access", "access.radio", "device",   "driver"};
    // The one line more is the summary. The loop below is bounded by both sizes, so a difference
    // is reported here instead of reading past the shorter vector.
    EXPECT_EQ(r.lines.size(), r.checks.size() + 1) << r.shown;
    for (size_t i = 0; i < r.checks.size() && i < r.lines.size(); ++i) {
      const json_value& c = r.checks[i];
      EXPECT_EQ(c.keys(), (std::vector<std::string>{"name", "radio", "status", "found", "fix"}));
      EXPECT_NE(std::find(ids.begin(), ids.end(), c["name"].text), ids.end()) << c["name"].text;
      // "store.radio" and "access.radio" have to name their radio, while "store" and "access"
      // carry null. The suffix is six characters long, so the size test asks for something in
      // front of it.
      const bool per_radio = c["name"].text.size() > 6 && c["name"].text.ends_with(".radio");
      EXPECT_EQ(c["radio"].type, per_radio ? json_value::kind::string : json_value::kind::null) << r.lines[i];
      const bool ok = c["status"].text == "ok";
      // A fix is present exactly when the status is not ok: warnings need one too.
      EXPECT_EQ(c["fix"].type, ok ? json_value::kind::null : json_value::kind::string) << r.lines[i];
      // The text line is built again from the JSON fields and must match to the character, so a
      // wording changed in one form alone is caught here, whichever checks a row lists.
      EXPECT_EQ(r.lines[i], line_text(c["status"].text, doctor_label(c), c["found"].text, ok ? "" : c["fix"].text));
    }
    return r;
  }

  void expect_checks(const doctor_run& r, const std::vector<expected>& checks) {
    for (const auto& e : checks) {
      const json_value* c = r.check(e.name);
      // A missing check ends this function, since the pointer is used below. The entries after it
      // are not compared, but run_rows goes on with its next row.
      ASSERT_NE(c, nullptr) << "no check " << e.name;
      SCOPED_TRACE(e.name + ": " + c->operator[]("found").text);
      EXPECT_EQ((*c)["status"].text, e.status);
      EXPECT_NE((*c)["found"].text.find(e.found), std::string::npos) << "found lacks: " << e.found;
      if (e.fix.empty()) {
        EXPECT_EQ((*c)["fix"].type, json_value::kind::null);
      } else {
        EXPECT_NE((*c)["fix"].text.find(e.fix), std::string::npos) << "fix lacks: " << e.fix;
      }
      // Elevation is advised only where access was denied.
      if (e.fix.find("elevated") == std::string::npos) {
        // No entry in these tables expects a fix with "elevated", so for each check listed here
        // such advice is a failure.
        EXPECT_EQ((*c)["fix"].text.find("elevated"), std::string::npos) << (*c)["fix"].text;
      }
    }
  }

  void run_rows(const std::vector<row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // Each row starts from the healthy setup, so rows do not depend on their order and a failed
      // one does not spoil the next. Files made before run_rows stay, as they are deleted by
      // TearDown alone.
      make_healthy();
      r.setup();
      const doctor_run run = doctor(r.extra);
      // From here on, each failure of the row also shows both outputs of the doctor.
      SCOPED_TRACE(run.shown);
      EXPECT_EQ(run.exit_code, r.exit_code);
      expect_checks(run, r.checks);
    }
  }

  // The driver's log entries about Windows.Simple, once no handle on it is open any more
  // (Wine tells the driver of a close a little after CloseHandle).
  std::vector<testdriver::log_entry> simple_log() {
    // At most ten seconds, asked every 5 ms. Reading the log while a handle is still open could
    // miss its close entry and make the comparison of events fail by chance.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    for (;;) {
      QELTESTNFC_STATE s{};
      EXPECT_EQ(m_driver.state(s), 0u);
      if (s.open_simple == 0) break;
      if (GetTickCount64() >= deadline) {
        // Recorded without leaving the function, so the caller still gets the log read so far.
        ADD_FAILURE() << "a handle on Windows.Simple stays open";
        break;
      }
      Sleep(5);
    }
    std::vector<testdriver::log_entry> all, simple;
    EXPECT_EQ(m_driver.log(all), 0u);
    for (auto& e : all) {
      // Entries for other endpoints are dropped; the rest keep their order, which the probe test
      // compares.
      if (e.endpoint == QELTESTNFC_ENDPOINT_SIMPLE) simple.push_back(std::move(e));
    }
    return simple;
  }

  // Optional, so that make_healthy can replace the store for each row and TearDown can end it at a
  // chosen moment, before the files and the driver are dealt with.
  std::optional<radio_store> m_store;
  testdriver::control m_driver;
  std::wstring m_cwd;  // the children's current directory, unless a row changes it
  std::wstring m_interface;
  std::vector<std::wstring> m_folders;  // the test's own folder first
  std::vector<std::wstring> m_files;
};

TEST_F(DoctorTest, AHealthySetupIsAllOk) {
  // The accented letter tests the output's encoding: U+00E8 has to arrive as the UTF-8 bytes C3
  // A8. In the expected string the escape \xA8 ends by itself, because the "r" after it is no hex
  // digit.
  store().add_radio(L"Radio2", {.name = L"Lecteur arri\u00e8re", .radio_state = 1, .is_multi_comm = 1,
                                .is_associating_device = 1});
  const doctor_run r = doctor({});
  ASSERT_EQ(r.exit_code, 0u) << r.shown;
  // The whole output is compared, order included. The eight checks are dll, class, creation,
  // store, two radios, access and device. Radio keys that merely inherit their rights get no
  // access line of their own, and without --probe-driver there is no driver line.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "ok    dll: " + kDll + ": a 64-bit DLL, version 1.0.0.0, loads, and has the four exports; "
                         "its trace lines go to the event-tracing provider " + kProviderText,
                         "ok    class: registered in " + kServerText + " for the DLL above; ThreadingModel \"Both\"",
                         "ok    creation: created through COM from " + kDll +
                             ": 2 radio instances; after the release DllCanUnloadNow gives S_OK",
                         "ok    store: " + kRootText + ": 2 subkeys, 2 radios, as many as the radio manager made",
                         "ok    store\\Radio1: a radio: Name \"Front reader\"; RadioState 0 = on",
                         "ok    store\\Radio2: a radio: Name \"Lecteur arri\xC3\xA8re\"; RadioState 1 = off (software); "
                         "IsMultiComm 1; IsAssociatingDevice 1",
                         "ok    access: " + kRootText +
                             ": Local Service, the radio manager service's account, gets the full access it asks for "
                             "(KEY_ALL_ACCESS); no group that every user is in may change it; all 2 radio keys have "
                             "the rights they inherit from it",
                         "ok    device: 1 proximity device interface present; the DLL uses the first, " +
                             narrow(m_interface),
                         "nothing failed, 0 warnings, 8 checks ok",
                     }))
      << r.shown;
  // Without --probe-driver the driver is not asked anything.
  EXPECT_TRUE(simple_log().empty());
}

TEST_F(DoctorTest, ProbeDriverOpensAndClosesTheEndpointAndSendsNothing) {
  const doctor_run r = doctor({L"--probe-driver"});
  ASSERT_EQ(r.exit_code, 0u) << r.shown;
  expect_checks(r, {{"driver", "ok", "opened and closed the driver's endpoint " + narrow(m_interface) +
                                         QEL_DRIVER_ENDPOINT_TEXT, ""}});
  // Eight again, by another sum than in the test before: one radio fewer, and the driver check
  // added.
  EXPECT_EQ(r.lines.back(), "nothing failed, 0 warnings, 8 checks ok");
  // One open and one close for each of the two runs, and no request.
  std::vector<std::uint32_t> events;
  // The events alone are kept. A request sent to the driver would show up as one more entry
  // between an open and its close.
  for (const auto& e : simple_log()) events.push_back(e.event);
  EXPECT_EQ(events, (std::vector<std::uint32_t>{QELTESTNFC_EVENT_OPEN, QELTESTNFC_EVENT_CLOSE, QELTESTNFC_EVENT_OPEN,
                                                QELTESTNFC_EVENT_CLOSE}));
}

// The dll line names the trace provider on every run; how to capture its lines only when asked.
TEST_F(DoctorTest, VerboseAddsHowToCaptureTheTraceLines) {
  const doctor_run r = doctor({L"--verbose"});
  ASSERT_EQ(r.exit_code, 0u) << r.shown;
  expect_checks(r, {{"dll", "ok",
                     "has the four exports; its trace lines go to the event-tracing provider " + kProviderText +
                         "; capture them on Windows with `logman start " QEL_DLL_NAME_TEXT " -p " + kProviderText +
                         " 0 5 -o " QEL_DLL_NAME_TEXT ".etl -ets`, reproduce, `logman stop " QEL_DLL_NAME_TEXT " -ets`",
                     ""}});
  // --verbose lengthens the dll line but adds no check: dll, class, creation, store, one radio,
  // access and device make seven.
  EXPECT_EQ(r.lines.back(), "nothing failed, 0 warnings, 7 checks ok");
}

// ok, warn and fail in their colours only when the output shows colours: a console, or
// CLICOLOR_FORCE; never with NO_COLOR, never in JSON, never into a pipe by default.
TEST_F(DoctorTest, VerdictWordsAreInColourOnlyWhereColoursAreShown) {
  // The missing class gives a failure, the absent interface a warning, and the dll check stays ok,
  // so one output holds all three words.
  unregister_class();
  set_linked(0);
  // These runs go past doctor(), whose comparison of text and JSON expects plain output and would
  // not match a coloured line.
  const auto text_of = [](const args& a) { return run(nfcradio_exe(), a, kLimit).out; };
  const std::string plain = text_of({L"doctor"});
  // The leading line break ties the word to the start of a line. This output is the reference for
  // the comparisons below, so the test stops if it is not as expected.
  ASSERT_TRUE(contains(plain, "\nwarn  device: ")) << plain;
  EXPECT_FALSE(contains(plain, "\x1b")) << plain;
  {
    // Held in a block of its own, so that the variable is put back before the last case sets it to
    // 0.
    scoped_environment force(L"CLICOLOR_FORCE", L"1");
    const std::string coloured = text_of({L"doctor"});
    // rfind with position 0 tests whether the text starts with this. The reset code comes directly
    // after the word, ahead of the padding, so the spaces are uncoloured and the columns stay as
    // they were.
    EXPECT_EQ(coloured.rfind("\x1b[32mok\x1b[0m    dll: ", 0), 0u) << coloured;
    EXPECT_TRUE(contains(coloured, "\n\x1b[31mfail\x1b[0m  class: ")) << coloured;
    EXPECT_TRUE(contains(coloured, "\n\x1b[33mwarn\x1b[0m  device: ")) << coloured;
    // Without the colours, the same text.
    std::string stripped = coloured;
    for (const char* code : {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"}) {
      // Each pass erases one occurrence, and the search starts again until the code is gone.
      for (size_t at; (at = stripped.find(code)) != std::string::npos;) stripped.erase(at, std::strlen(code));
    }
    EXPECT_EQ(stripped, plain);
    EXPECT_FALSE(contains(text_of({L"doctor", L"--json"}), "\x1b"));
    // CLICOLOR_FORCE is still 1 here, so this shows that NO_COLOR wins when both are set.
    scoped_environment no_color(L"NO_COLOR", L"1");
    EXPECT_EQ(text_of({L"doctor"}), plain);
  }
  // A value of 0 does not force colours: it is the variable's value that counts, not its presence.
  scoped_environment off(L"CLICOLOR_FORCE", L"0");
  EXPECT_EQ(text_of({L"doctor"}), plain);
}

TEST_F(DoctorTest, EachBrokenRegistrationIsFoundWithItsFix) {
  // The years lie on either side of the built DLL's own date. All copies have the same contents,
  // so the date alone makes the doctor call one older and the other newer.
  const std::wstring older = dll_copy(L"old", 2020);
  const std::wstring newer = dll_copy(L"new", 2099);
  const std::wstring text_file = file_with(L"notadll.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::wstring kernel32 = system_dll(L"kernel32.dll");
  const std::wstring comcat = system_dll(L"comcat.dll");
  // A missing class key and a missing DLL path give COM the same error, 0x80040154, so the class
  // check has to tell them apart. With "Apartment", COM puts the object in another apartment than
  // this multithreaded caller and would need to marshal the interface, which ends in 0x80004002. A
  // copy of the right DLL is a mere warning, as creation still works through it.
  run_rows({
      {"class not registered", [] { unregister_class(); }, {},
       {{"class", "fail",
         "the radio manager's class is not registered: " + kServerText +
             " does not exist (regsvr32 does not register it: it reports success, but the DLL's DllRegisterServer "
             "writes nothing, on purpose)",
         kRegister},
        {"creation", "fail", "the radio manager's COM class is not registered (0x80040154)", kRegister},
        {"store", "ok", "1 subkey, 1 radio", ""}},
       1},
      {"registered path missing", [] { register_class(L"Z:\\nowhere\\" QEL_DLL_FILE_TEXT, L"Both"); }, {},
       {{"class", "fail", "the registered DLL Z:\\nowhere\\" QEL_DLL_FILE_TEXT " does not exist", kRegister},
        {"creation", "fail", "as the registered DLL does not exist", kRegister}},
       1},
      {"no path registered", [] { register_class(std::nullopt, L"Both"); }, {},
       {{"class", "fail", kServerText + " has no default value (the DLL's path)", kRegister},
        {"creation", "fail", "the radio manager's COM class is not registered (0x80040154)", kRegister}},
       1},
      {"wrong threading model", [] { register_class(QEL_DLL_PATH, L"Apartment"); }, {},
       {{"class", "fail", "ThreadingModel is \"Apartment\"; it must be \"Both\"", kRegister},
        {"creation", "fail",
         "COM cannot hand the manager to this multithreaded caller, as happens when the class is not registered "
         "with ThreadingModel \"Both\" (0x80004002)",
         kRegister}},
       1},
      {"no threading model", [] { register_class(QEL_DLL_PATH, std::nullopt); }, {},
       {{"class", "fail", "there is no ThreadingModel", kRegister}},
       1},
      // COM reads the value without regard to case.
      {"threading model in lower case", [] { register_class(QEL_DLL_PATH, L"both"); }, {},
       {{"class", "ok", "ThreadingModel \"both\"", ""}, {"creation", "ok", "1 radio instance", ""}},
       0},
      {"threading model in upper case", [] { register_class(QEL_DLL_PATH, L"BOTH"); }, {},
       {{"class", "ok", "ThreadingModel \"BOTH\"", ""}, {"creation", "ok", "1 radio instance", ""}},
       0},
      // The runtime's results are far from the cause (Wine: E_ACCESSDENIED for a text file): the
      // class check names it, and the fix is a registration, not elevation.
      {"a text file registered", [&] { register_class(text_file, L"Both"); }, {},
       {{"class", "fail",
         "the registered file " + narrow(text_file) + " is not a DLL: it is not a Windows DLL (no executable header)",
         kRegister},
        {"creation", "fail", "as the registered file is not a DLL", kRegister}},
       1},
      {"a system DLL registered", [&] { register_class(kernel32, L"Both"); }, {},
       {{"class", "fail",
         "the registered DLL " + narrow(kernel32) + " is not this radio manager: a 64-bit DLL, version ",
         kRegister},
        {"class", "fail", "loads, but lacks the export DllCanUnloadNow, DllGetClassObject", kRegister},
        {"creation", "fail",
         "COM could not load the registered DLL or find its DllGetClassObject (0x800401F8), as the registered DLL "
         "is not this radio manager",
         kRegister}},
       1},
      {"a COM server of other classes registered", [&] { register_class(comcat, L"Both"); }, {},
       {{"class", "fail",
         "is not this radio manager: a 64-bit DLL, version 10.0.0.0, loads and has the four exports, but makes no "
         "class object for the radio manager's class " QEL_CLASS_ID_TEXT ": DllGetClassObject "
         "gives CLASS_E_CLASSNOTAVAILABLE 0x80040111",
         kRegister},
        {"creation", "fail", "as the registered DLL is not this radio manager", kRegister}},
       1},
      {"an older copy registered", [&] { register_class(older, L"Both"); }, {},
       {{"class", "warn", "the class is registered for an older copy, " + narrow(older) +
                              " (version 1.0.0.0, modified 2020-01-01 10:00), not for the DLL above",
         kRegister + " to register the DLL above"},
        {"creation", "ok", "created through COM from " + narrow(older) + ": 1 radio instance", ""}},
       0},
      {"a newer copy registered", [&] { register_class(newer, L"Both"); }, {},
       {{"class", "warn", "registered for a newer copy, " + narrow(newer), kRegister}},
       0},
      {"the fix names the DLL given", [] { unregister_class(); }, {L"--dll", QEL_DLL_PATH},
       {{"class", "fail", "is not registered", "run `nfcradio register \"" + kDll + "\"`"}},
       1},
  });
}

TEST_F(DoctorTest, EachUnusableDllFileIsFound) {
  // Shared by the rows whose file is no usable 64-bit DLL. The two loadable DLLs that belong to
  // something else get a different fix, starting with "this is not".
  const std::string get_one = "copy the 64-bit " QEL_DLL_FILE_TEXT " next to nfcradio.exe, or name it with --dll PATH";
  // The first 4096 bytes of the file are enough, as the verdict expected below comes from the
  // headers and not from loading the DLL.
  std::vector<BYTE> x86(4096);
  {
    // The built DLL with its machine field made x86's.
    HANDLE file = CreateFileW(QEL_DLL_PATH, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ReadFile(file, x86.data(), static_cast<DWORD>(x86.size()), &got, nullptr);
    CloseHandle(file);
    // In the PE format, the four bytes at 0x3C give the offset of the "PE" signature. The machine
    // field follows that four-byte signature, hence + 4, and holds 0x014C for x86, low byte first:
    // 0x4C, then 0x01.
    const LONG pe = *reinterpret_cast<const LONG*>(x86.data() + 0x3C);
    x86[static_cast<size_t>(pe) + 4] = 0x4C;
    x86[static_cast<size_t>(pe) + 5] = 0x01;
  }
  const std::wstring x86_dll = file_with(L"x86.dll", x86);
  const std::wstring text_file = file_with(L"notes.dll", {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::wstring kernel32 = system_dll(L"kernel32.dll");
  const std::wstring comcat = system_dll(L"comcat.dll");
  // The registration stays the built DLL's, and is judged for itself.
  const expected class_ok{"class", "ok", "registered in " + kServerText + " for " + kDll, ""};
  // Almost all rows leave the setup healthy and vary --dll alone. The class check then names the
  // registered DLL by its path, since "the DLL above" is another file. In the last row --dll leads
  // to the registered file itself, and the wording changes back to "the DLL above".
  run_rows({
      {"missing", [] {}, {L"--dll", L"Z:\\nowhere\\" QEL_DLL_FILE_TEXT},
       {{"dll", "fail", "Z:\\nowhere\\" QEL_DLL_FILE_TEXT " does not exist", get_one}, class_ok},
       1},
      {"a program", [] {}, {L"--dll", nfcradio_exe()},
       {{"dll", "fail", narrow(nfcradio_exe()) + ": it is a 64-bit program, not a DLL", get_one}, class_ok},
       1},
      {"a 32-bit DLL", [] {}, {L"--dll", x86_dll},
       {{"dll", "fail", narrow(x86_dll) + ": it is a 32-bit (x86) DLL", get_one}, class_ok},
       1},
      {"no image at all", [] {}, {L"--dll", text_file},
       {{"dll", "fail", "it is not a Windows DLL (no executable header)", get_one}, class_ok},
       1},
      {"another DLL", [] {}, {L"--dll", kernel32},
       {{"dll", "fail",
         "loads, but lacks the export DllCanUnloadNow, DllGetClassObject, DllRegisterServer, DllUnregisterServer",
         "this is not " QEL_DLL_FILE_TEXT},
        class_ok},
       1},
      {"a COM server of other classes", [] {}, {L"--dll", comcat},
       {{"dll", "fail",
         "loads and has the four exports, but makes no class object for the radio manager's class "
         QEL_CLASS_ID_TEXT ": DllGetClassObject gives CLASS_E_CLASSNOTAVAILABLE 0x80040111",
         "this is not " QEL_DLL_FILE_TEXT},
        class_ok},
       1},
      // A Unix path, as a user of the Wine wrapper types it, is the file Wine gives it, also
      // from a current directory on another drive than Z: (where "/x" would be "C:\x").
      {"a Unix path", [] { SetCurrentDirectoryW(L"C:\\windows"); }, {L"--dll", QEL_DLL_UNIX_PATH},
       {{"dll", "ok", kDll + ": a 64-bit DLL", ""},
        {"class", "ok", "registered in " + kServerText + " for the DLL above", ""}},
       0},
  });
}

// A DLL that passes every other check, the registration's too, but keeps an object alive after
// the last release: COM could never unload it.
TEST_F(DoctorTest, ADllThatKeepsAnObjectAliveFailsTheCreationCheck) {
  // The same DLL is registered and given with --dll, so the dll and class checks agree on it and
  // the creation check is left as the one that fails.
  const std::wstring dll = wine_path(QEL_KEEPS_OBJECT_UNIX_PATH);
  // An in-process server answers S_OK from DllCanUnloadNow when it may be unloaded. S_FALSE after
  // the last release means it still counts an object, though creating the manager went well and
  // gave 0 radio instances.
  run_rows({
      {"registered and checked", [&] { register_class(dll, L"Both"); }, {L"--dll", dll},
       {{"dll", "ok", narrow(dll) + ": a 64-bit DLL, without a version, loads, and has the four exports", ""},
        {"class", "ok", "registered in " + kServerText + " for the DLL above", ""},
        {"creation", "fail",
         "created through COM from " + narrow(dll) +
             ": 0 radio instances; after the last release DllCanUnloadNow gives S_FALSE 0x00000001: the DLL keeps "
             "objects alive and would never be unloaded",
         "use a " QEL_DLL_FILE_TEXT " of a current build"}},
       1},
  });
}

TEST_F(DoctorTest, EachSubkeyIsJudgedAsTheRadioManagerJudgesIt) {
  // Both fixes name the subkey "Bad", which is why the rows that use them give their radio that
  // name.
  const std::string set_name = "run `nfcradio store set Bad Name --string TEXT` (at most 127 characters)";
  const std::string set_state = "run `nfcradio store set Bad RadioState --dword 0` (0 on, 1 off)";
  const std::string cannot_switch = ": it cannot be read or switched (SetRadioState gives E_FAIL)";
  // Each row's store line: the doctor's count of radios is the one the radio manager made.
  const auto counted = [](int subkeys, int radios) {
    // counted(2, 1) gives "2 subkeys, 1 radio, as many as the radio manager made". The status is
    // ok even when a subkey fails, because this line compares the doctor's count with the
    // manager's; the subkey has a line of its own.
    return expected{"store", "ok",
                    std::to_string(subkeys) + (subkeys == 1 ? " subkey, " : " subkeys, ") + std::to_string(radios) +
                        (radios == 1 ? " radio" : " radios") + ", as many as the radio manager made",
                    ""};
  };
  const auto bad = [this](const wchar_t* value, DWORD type, std::vector<BYTE> bytes) {
    // Starts from a complete radio and overwrites one value with raw bytes of the given type, so a
    // row differs from a good radio in that value alone. An empty vector writes a value of size 0.
    store().add_radio(L"Bad", {.name = L"Bad"});
    store().set_value(L"Bad", value, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  };
  const auto text = [](const std::wstring& s, size_t units) {
    // The size is given in UTF-16 units, not taken from the string, so a row decides whether a
    // terminator is stored: text(L"Bad", 3) is 6 bytes without one, while 127 characters in 128
    // units end with a zero. Copying the smaller of the two lengths keeps memcpy inside both
    // buffers.
    std::vector<BYTE> bytes(units * sizeof(wchar_t), 0);
    std::memcpy(bytes.data(), s.data(), std::min(s.size(), units) * sizeof(wchar_t));
    return bytes;
  };
  // The number 1 as a little-endian DWORD. Stored as REG_BINARY it is still read as 0 (false): the
  // type decides, not the bytes.
  const std::vector<BYTE> dword_1{1, 0, 0, 0};
  // One character more than the 127 that the radio manager reads.
  const std::wstring long_id(128, L'M');
  // The counts show what each defect costs. Without a usable Name the subkey is no radio, as in
  // counted(2, 1). With a bad RadioState it remains a radio, counted(2, 2), but fails because it
  // cannot be switched. A wrong type in one of the flags or in PreviousRadioState is a warning,
  // and the exit code stays 0.
  run_rows({
      {"no Name",
       [this] {
         // The key is made by hand, as add_radio would also write a Name. RadioState is set so
         // that the missing Name is the one defect.
         store().create_key(L"Bad");
         store().set_dword(L"Bad", L"RadioState", 0);
       },
       {},
       {{"store\\Bad", "fail", "skipped, not a radio: it has no \"Name\"", set_name}, counted(2, 1)},
       1},
      {"Name a REG_DWORD", [&] { bad(L"Name", REG_DWORD, dword_1); }, {},
       {{"store\\Bad", "fail", "skipped, not a radio: its \"Name\" is a REG_DWORD, not a REG_SZ", set_name},
        counted(2, 1)},
       1},
      {"Name of 128 characters", [&] { bad(L"Name", REG_SZ, text(std::wstring(128, L'n'), 129)); }, {},
       {{"store\\Bad", "fail", "skipped, not a radio: its \"Name\" has 128 characters; at most 127 are read", set_name},
        counted(2, 1)},
       1},
      {"Name of 127 characters", [&] { bad(L"Name", REG_SZ, text(std::wstring(127, L'n'), 128)); }, {},
       {{"store\\Bad", "ok", "a radio: Name \"" + std::string(127, 'n') + "\"; RadioState 0 = on", ""},
        counted(2, 2)},
       0},
      {"Name not terminated", [&] { bad(L"Name", REG_SZ, text(L"Bad", 3)); }, {},
       {{"store\\Bad", "fail", "its \"Name\" is not terminated", set_name}, counted(2, 1)},
       1},
      {"Name of odd size", [&] { bad(L"Name", REG_SZ, {'B', 0, 'a', 0, 0, 0, 0}); }, {},
       {{"store\\Bad", "fail", "its \"Name\" has an odd size (7 bytes)", set_name}, counted(2, 1)},
       1},
      {"Name empty", [&] { bad(L"Name", REG_SZ, {}); }, {},
       {{"store\\Bad", "warn", "a radio: Name \"\", which is empty", "run `nfcradio store set Bad Name --string TEXT`"},
        counted(2, 2)},
       0},
      {"Name a REG_EXPAND_SZ", [&] { bad(L"Name", REG_EXPAND_SZ, text(L"%SystemRoot%", 13)); }, {},
       {{"store\\Bad", "ok", "a radio: Name \"%SystemRoot%\" (REG_EXPAND_SZ, taken unexpanded)", ""}, counted(2, 2)},
       0},
      {"no RadioState",
       [this] {
         // add_radio writes a RadioState by itself, so it has to be deleted again.
         store().add_radio(L"Bad");
         store().delete_value(L"Bad", L"RadioState");
       },
       {},
       {{"store\\Bad", "fail", "it has no \"RadioState\"" + cannot_switch, set_state}, counted(2, 2)},
       1},
      {"RadioState a REG_BINARY", [&] { bad(L"RadioState", REG_BINARY, {0, 0, 0, 0}); }, {},
       {{"store\\Bad", "fail", "its \"RadioState\" is a REG_BINARY, not a REG_DWORD" + cannot_switch, set_state},
        counted(2, 2)},
       1},
      {"RadioState a REG_QWORD", [&] { bad(L"RadioState", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}); }, {},
       {{"store\\Bad", "fail", "its \"RadioState\" is a REG_QWORD of 8 bytes, not a 4-byte REG_DWORD", set_state},
        counted(2, 2)},
       1},
      {"RadioState 9", [&] { bad(L"RadioState", REG_DWORD, {9, 0, 0, 0}); }, {},
       {{"store\\Bad", "warn",
         "RadioState 9 is no radio state: the radio manager reads it as 4 = on, uncontrolled, so it cannot be switched",
         set_state},
        counted(2, 2)},
       0},
      {"RadioState 6", [&] { bad(L"RadioState", REG_DWORD, {6, 0, 0, 0}); }, {},
       {{"store\\Bad", "ok", "RadioState 6 = off (hardware), uncontrolled", ""}, counted(2, 2)},
       0},
      {"IsMultiComm a REG_SZ", [&] { bad(L"IsMultiComm", REG_SZ, text(L"1", 2)); }, {},
       {{"store\\Bad", "warn", "its \"IsMultiComm\" is a REG_SZ, not a REG_DWORD: read as 0 (false)",
         "run `nfcradio store set Bad IsMultiComm --dword 0` (or 1)"},
        counted(2, 2)},
       0},
      {"IsAssociatingDevice a REG_BINARY", [&] { bad(L"IsAssociatingDevice", REG_BINARY, dword_1); }, {},
       {{"store\\Bad", "warn", "its \"IsAssociatingDevice\" is a REG_BINARY, not a REG_DWORD: read as 0 (false)",
         "run `nfcradio store set Bad IsAssociatingDevice --dword 0` (or 1)"},
        counted(2, 2)},
       0},
      {"PreviousRadioState a REG_SZ", [&] { bad(L"PreviousRadioState", REG_SZ, text(L"0", 2)); }, {},
       {{"store\\Bad", "warn", "turning the system's radios on again stops at this radio",
         "run `nfcradio store set Bad PreviousRadioState --dword 0`"},
        counted(2, 2)},
       0},
      {"a subkey name with a space, in the fix as one word",
       [this] {
         // The fix must put this name in quotes, or the command line would split it into two
         // words.
         store().create_key(L"My radio");
         store().set_dword(L"My radio", L"RadioState", 0);
       },
       {},
       {{"store\\My radio", "fail", "it has no \"Name\"", "run `nfcradio store set \"My radio\" Name --string TEXT`"},
        counted(2, 1)},
       1},
      {"a subkey name of 127 characters", [this] { store().add_radio(std::wstring(127, L'M')); }, {},
       {{"store\\" + std::string(127, 'M'), "ok", "a radio", ""}, counted(2, 2)},
       0},
      {"a subkey name of 128 characters ends the pass",
       [&] {
         // The pass goes in the order of names: Able is read, the long name ends the pass, and
         // Radio1 is never reached although nothing is wrong with it. That gives three subkeys and
         // one radio, counted(3, 1).
         store().add_radio(L"Able");
         store().add_radio(long_id);  // sorts between Able and Radio1
       },
       {},
       {{"store\\Able", "ok", "a radio", ""},
        {"store\\" + narrow(long_id), "fail",
         "its name has 128 characters; the radio manager reads at most 127, so its pass over the store ends here: "
         "this subkey and the subkey after it are no radios",
         "rename it to at most 127 characters: delete it (`reg delete \"" + kRootText + "\\" + narrow(long_id) +
             "\" /f`)"},
        {"store\\Radio1", "fail",
         "hidden, not a radio: the radio manager's pass over the store ends before it, at the subkey "
         "MMMMMMMMMMMMMMMMMMMMMMMM... whose name has 128 characters",
         "rename MMMMMMMMMMMMMMMMMMMMMMMM... to at most 127 characters"},
        counted(3, 1)},
       1},
      {"no store", [this] { store().delete_root(); }, {},
       {{"store", "fail", "the radio store " + kRootText + " does not exist", "run `nfcradio store init`"},
        {"creation", "fail", "the radio store does not exist (0x80070002)", "run `nfcradio store init`"}},
       1},
      {"an empty store", [this] { store().delete_key(L"Radio1"); }, {},
       {{"store", "warn", "0 subkeys, 0 radios: the radio manager has nothing to manage",
         "run `nfcradio store add ID --name TEXT`"},
        {"creation", "ok", "0 radio instances", ""}},
       0},
  });
}

// The fixes are commands a user can run as they stand: running them makes the setup healthy.
TEST_F(DoctorTest, RunningTheFixesGivenMakesTheSetupHealthy) {
  // Four separate defects: no class, a radio without a Name, one without a RadioState, and one
  // whose IsMultiComm has the wrong type. "No name" contains a space, so the quoting in the fixes
  // is tested as well.
  unregister_class();
  store().create_key(L"No name");
  store().set_dword(L"No name", L"RadioState", 1);
  store().add_radio(L"NoState", {.name = L"No state"});
  store().delete_value(L"NoState", L"RadioState");
  store().add_radio(L"Flag", {.name = L"Flag"});
  store().set_string(L"Flag", L"IsMultiComm", L"1");
  const doctor_run broken = doctor({});
  ASSERT_EQ(broken.exit_code, 1u) << broken.shown;

  // Every `nfcradio ...` in a fix, once, with the word TEXT as a name.
  std::vector<args> commands;
  for (const auto& c : broken.checks) {
    const std::string fix = c["fix"].text;
    // The search is for a backquote together with "nfcradio ", so a closing backquote is not taken
    // for the start of another command. A fix may hold several commands; a check without a fix
    // adds none.
    for (size_t open = fix.find("`nfcradio "); open != std::string::npos; open = fix.find("`nfcradio ", open + 1)) {
      const size_t close = fix.find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << fix;
      args words;
      // "`nfcradio " is ten characters long, so the command starts at open + 10 and ends just
      // before the closing backquote.
      const std::string command = fix.substr(open + 10, close - open - 10);
      for (size_t at = 0; at < command.size();) {
        if (command[at] == ' ') {
          ++at;
          continue;
        }
        // A word in quotes ends at the next quote, another at the next space. `store set "No name"
        // Name --string TEXT` becomes store, set, No name, Name, --string, Fixed.
        const bool in_quotes = command[at] == '"';
        const size_t end = in_quotes ? command.find('"', at + 1) : command.find(' ', at);
        // No end found means the last word, which runs to the end of the command. For a quoted
        // word, the extra 1 leaves the opening quote out of both the start and the length.
        std::string word = command.substr(at + (in_quotes ? 1 : 0), (end == std::string::npos ? command.size() : end) - at - (in_quotes ? 1 : 0));
        if (word == "TEXT") word = "Fixed";
        // Widens character by character, which is right for ASCII, as in the commands met here.
        words.emplace_back(word.begin(), word.end());
        at = end == std::string::npos ? command.size() : end + 1;
      }
      // The class and creation checks both advise the same registration; it is kept once, at its
      // first place.
      if (std::find(commands.begin(), commands.end(), words) == commands.end()) commands.push_back(words);
    }
  }
  // The four are register, Name for "No name", RadioState for "NoState" and IsMultiComm for
  // "Flag".
  EXPECT_EQ(commands.size(), 4u) << broken.shown;  // register, and one per radio
  for (const auto& command : commands) {
    const run_result r = run(nfcradio_exe(), command, kLimit);
    EXPECT_EQ(r.exit_code, 0u) << narrow(command[0]) << " " << (command.size() > 1 ? narrow(command[1]) : "") << "\n"
                               << r.out << r.err;
  }
  const doctor_run fixed = doctor({});
  EXPECT_EQ(fixed.exit_code, 0u) << fixed.shown;
  // Ten checks: dll, class, creation, store, four radios, access and device. The expected line has
  // no warnings either, so the flag's repair is tested too, not just the failures.
  EXPECT_EQ(fixed.lines.back(), "nothing failed, 0 warnings, 10 checks ok") << fixed.shown;
}

TEST_F(DoctorTest, NoDeviceIsAWarning) {
  // The text has to say what a missing device means for the user: switching a radio still works
  // and is stored, but does not reach a device.
  const std::string no_device = "no device interface of the proximity class " QEL_DEVICE_INTERFACE_TEXT " "
                                "is present: radio switches will be stored but not passed on (S_FALSE)";
  const std::string install = "install the NFC driver";
  // Without an interface the manager can still be created, so this stays a warning with exit code
  // 0. When the probe was asked for, the driver check still appears and says why nothing was
  // opened, instead of being left out.
  run_rows({
      {"interface absent", [this] { set_linked(0); }, {},
       {{"device", "warn", no_device, install}, {"creation", "ok", "1 radio instance", ""}},
       0},
      {"interface absent, probe asked for", [this] { set_linked(0); }, {L"--probe-driver"},
       {{"device", "warn", no_device, install},
        {"driver", "warn", "not probed: there is no device interface to open", install}},
       0},
  });
  // The driver itself is still running while its interface is hidden, so an empty log shows that
  // neither row opened the endpoint, not even the one with --probe-driver.
  EXPECT_TRUE(simple_log().empty());
}

}  // namespace
}  // namespace qeltest::tools
