// Who may touch the radio store, against the prefix's real store: the rights `nfcradio store
// init` and `store add` give the keys (read back entry by entry with the platform's security
// functions), what `nfcradio doctor` concludes from a table of descriptors, what
// `store init --fix-access` mends, and what the shipped DLL does when the rights refuse it.
// Every process of the prefix runs as one user, a member of Administrators: the descriptors
// are enforced against that user, and Local Service is judged only from the entries.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "tests/tools/common/child_process.h"
#include "tests/tools/common/json_value.h"
#include "tests/tools/common/registry_dump.h"
#include "tests/tools/common/store_rights.h"

namespace qeltest::tools {
namespace {

using namespace std::chrono_literals;
using args = std::vector<std::wstring>;
using qel::com_ptr;

constexpr auto kLimit = 30s;
const std::string kRootText = "HKLM\\" + narrow(kStoreRoot);
const std::string kFix = "run `nfcradio store init --fix-access` from an elevated prompt";
constexpr DWORD kAll = 0xF003F;   // KEY_ALL_ACCESS, as the radio manager opens every store key
constexpr DWORD kRead = 0x20019;  // KEY_READ

std::wstring nfcradio_exe() { return wine_path(QEL_NFCRADIO_UNIX_PATH); }
run_result nfcradio(const args& a) { return run(nfcradio_exe(), a, kLimit); }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  check_last_error(ConvertSidToStringSidW(sid, &text), "ConvertSidToStringSidW");
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

// One access control entry as the tests compare it.
struct ace {
  BYTE type;
  BYTE flags;
  DWORD mask;
  std::string sid;
  bool operator==(const ace&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ace& a) {
  return os << "{type " << int(a.type) << ", flags 0x" << std::hex << int(a.flags) << ", mask 0x" << a.mask
            << std::dec << ", " << a.sid << "}";
}

// A key's owner, protection and entries, read with RegGetKeySecurity.
struct descriptor {
  std::string owner;
  bool protected_dacl = false;
  std::vector<ace> entries;
};

descriptor read_descriptor(std::wstring_view path) {
  const std::wstring full = radio_store::full_path(path);
  HKEY raw = nullptr;
  check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, READ_CONTROL, &raw), "open " + narrow(full));
  qel::unique_hkey key(raw);
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  RegGetKeySecurity(key.get(), what, nullptr, &size);
  std::vector<BYTE> sd(size);
  check_status(RegGetKeySecurity(key.get(), what, sd.data(), &size), "RegGetKeySecurity " + narrow(full));
  descriptor d;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  check_last_error(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted), "owner");
  d.owner = owner ? sid_text(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  check_last_error(GetSecurityDescriptorControl(sd.data(), &control, &revision), "control");
  d.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  PACL dacl = nullptr;
  check_last_error(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted), "dacl");
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    check_last_error(GetAce(dacl, i, &entry), "GetAce");
    const auto* a = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    d.entries.push_back({a->Header.AceType, a->Header.AceFlags, a->Mask, sid_text(const_cast<DWORD*>(&a->SidStart))});
  }
  return d;
}

// One doctor run with --json: its exit code and checks by name.
struct doctor_run {
  DWORD exit_code = 0;
  std::vector<json_value> checks;
  std::string shown;
  // A check by the text's name for it: "access", "access\\Radio1".
  const json_value* check(const std::string& label) const {
    for (const auto& c : checks) {
      if (doctor_label(c) == label) return &c;
    }
    return nullptr;
  }
};

doctor_run doctor() {
  const run_result r = nfcradio({L"doctor", L"--json"});
  doctor_run d;
  d.exit_code = r.exit_code;
  d.shown = "--- exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& line : lines_of(r.out)) d.checks.push_back(parse_json(line));
  return d;
}

// The backquoted `nfcradio ...` of a fix as the words of a command line.
args command_of(const std::string& fix) {
  const size_t open = fix.find("`nfcradio ");
  const size_t close = fix.find('`', open + 1);
  if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("no command in " + fix);
  args words;
  const std::string command = fix.substr(open + 10, close - open - 10);
  for (size_t at = 0; at < command.size();) {
    const size_t end = std::min(command.find(' ', at), command.size());
    if (end > at) words.emplace_back(command.begin() + static_cast<std::ptrdiff_t>(at),
                                     command.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return words;
}

class StoreRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_store_rights(kOpenRights, kOpenRights);
    m_store.emplace(store_kind::real_store, false);
  }
  void TearDown() override {
    set_store_rights(kOpenRights, kOpenRights);
    m_store.reset();
  }

  radio_store& store() { return *m_store; }

  // The store as nfcradio makes it: the root and two radios with every value.
  void make_store() {
    for (const args& a : {args{L"store", L"init"}, args{L"store", L"add", L"Radio1", L"--name", L"Front"},
                          args{L"store", L"add", L"Radio2", L"--name", L"Back", L"--state", L"1", L"--multicomm"}}) {
      const run_result r = nfcradio(a);
      ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    }
  }

  std::optional<radio_store> m_store;
};

const std::vector<ace> kRootEntries{{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kAll, "S-1-5-18"},
                                    {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kAll, "S-1-5-32-544"},
                                    {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kAll, "S-1-5-19"},
                                    {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kRead, "S-1-5-32-545"}};

std::vector<ace> inherited(std::vector<ace> entries) {
  for (auto& e : entries) e.flags |= INHERITED_ACE;
  return entries;
}

void expect_intended(std::wstring_view path) {
  SCOPED_TRACE("rights of " + narrow(radio_store::full_path(path)));
  const descriptor d = read_descriptor(path);
  EXPECT_EQ(d.owner, "S-1-5-32-544");
  EXPECT_EQ(d.protected_dacl, path.empty());
  EXPECT_EQ(d.entries, path.empty() ? kRootEntries : inherited(kRootEntries));
}

TEST_F(StoreRightsTest, StoreInitAndAddGiveTheKeysTheIntendedRights) {
  make_store();
  expect_intended(L"");
  expect_intended(L"Radio1");
  expect_intended(L"Radio2");

  // The radio manager works on these rights, and the doctor finds them right.
  const run_result list = nfcradio({L"list"});
  EXPECT_EQ(list.exit_code, 0u) << list.out << list.err;
  EXPECT_TRUE(contains(list.out, "2 radio instances")) << list.out;
  const doctor_run d = doctor();
  ASSERT_NE(d.check("access"), nullptr) << d.shown;
  EXPECT_EQ((*d.check("access"))["status"].text, "ok") << d.shown;
  EXPECT_EQ((*d.check("access"))["found"].text,
            kRootText +
                ": Local Service, the radio manager service's account, gets the full access it asks for "
                "(KEY_ALL_ACCESS); no group that every user is in may change it; all 2 radio keys have the rights "
                "they inherit from it");
  EXPECT_EQ(d.check("access\\Radio1"), nullptr) << d.shown;

  // A second init keeps the store and its rights, and has nothing to say about them.
  const run_result again = nfcradio({L"store", L"init"});
  EXPECT_EQ(again.exit_code, 0u);
  EXPECT_EQ(again.out, "the radio store already exists: " + kRootText + "; its rights are kept\n");
  expect_intended(L"");
}

// One descriptor given to one key of a healthy store, and what the doctor must say of it.
struct access_row {
  std::string what;
  std::wstring key;   // L"" the root, or a radio
  std::wstring sddl;
  std::string status;
  std::vector<std::string> words;  // each in the found text of the key's access line
  DWORD exit_code;                  // the doctor's, for all its checks
};

TEST_F(StoreRightsTest, DoctorJudgesEachDescriptorAndItsFixMendsIt) {
  const std::wstring allowed = L"(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
  const std::string refused = "so the service's open of the key fails with 0x80070005 (access denied)";
  const std::string any_user = "any user may change the store";
  const std::vector<access_row> rows{
      {"the intended rights", L"", kIntendedRights, "ok",
       {"Local Service, the radio manager service's account, gets the full access it asks for (KEY_ALL_ACCESS)",
        "no group that every user is in may change it"}, 0},
      {"Local Service missing", L"", L"O:BAD:P" + allowed + L"(A;CI;KR;;;BU)", "fail",
       {"Local Service, the radio manager service's account, would get read (KEY_READ) of the full access it asks for "
        "(KEY_ALL_ACCESS 0x000F003F): no entry gives it set values, create subkeys, create links, delete, change the "
        "rights, take ownership (0x000D0026)",
        refused, "it cannot create the radio manager"}, 1},
      {"Local Service read-only", L"", L"O:BAD:P" + allowed + L"(A;CI;KR;;;LS)", "fail",
       {"would get read (KEY_READ) of the full access", refused}, 1},
      {"Local Service denied by an explicit entry", L"", L"O:BAD:P(D;CI;SD;;;LS)" + allowed + L"(A;CI;KA;;;LS)", "fail",
       {"the entry \"deny Local Service delete (0x00010000)\" refuses it delete (0x00010000)", refused}, 1},
      // An allow before a deny decides first; Wine agrees (the creation through COM works).
      {"a deny after the allow of the same right", L"",
       L"O:BAD:P" + allowed + L"(A;CI;KA;;;LS)(D;CI;SD;;;WD)(A;CI;KR;;;BU)", "ok",
       {"Local Service, the radio manager service's account, gets the full access it asks for"}, 0},
      {"Local Service only through an inherited entry that protection cuts off", L"Radio1",
       L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", "fail",
       {"other rights than the root's",
        "its rights are protected from inheritance, which cuts off the entries of the store's root that would give it "
        "that",
        refused, "it leaves this radio out"}, 1},
      {"Users may set values", L"", kIntendedRights + L"(A;CI;0x2;;;BU)", "fail",
       {any_user, "the entry \"allow Users set values (0x00000002)\" gives it set values (0x00000002)",
        "add a fake radio with any name or rewrite \"PreviousRadioState\""}, 1},
      {"Everyone may create subkeys", L"", kIntendedRights + L"(A;CI;0x4;;;WD)", "fail",
       {any_user, "allow Everyone create subkeys (0x00000004)"}, 1},
      {"Users may delete a radio", L"Radio1", kInheritedRights + L"(A;;SD;;;BU)", "fail",
       {"any user may change this radio", "allow Users delete (0x00010000)"}, 1},
      {"Everyone may change the rights", L"", kIntendedRights + L"(A;CI;WD;;;WD)", "fail",
       {any_user, "allow Everyone change the rights (0x00040000)"}, 1},
      {"Authenticated Users full control", L"", kIntendedRights + L"(A;CI;KA;;;AU)", "fail",
       {any_user, "allow Authenticated Users full control (KEY_ALL_ACCESS)"}, 1},
      {"Interactive may set values", L"", kIntendedRights + L"(A;CI;0x2;;;IU)", "fail", {any_user, "allow Interactive set values"}, 1},
      // A domain's group of all its users (S-1-5-21-...-513) holds every kind of signed-in user
      // of the domain: the finding holds for all of them, with no "(for ...)" of its own.
      {"a domain's users group may set values", L"", kIntendedRights + L"(A;CI;0x2;;;S-1-5-21-1111-2222-3333-513)",
       "fail",
       {any_user,
        "the entry \"allow the group of all the domain's users (S-1-5-21-1111-2222-3333-513) set values "
        "(0x00000002)\" gives it set values (0x00000002)), so anyone could switch"},
       1},
      // New radio keys get the root's inheritable entries, inherit-only ones included, whatever
      // the root's own entries give.
      {"Local Service on the root alone, not passed on", L"",
       L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;KA;;;LS)(A;CI;KR;;;BU)", "fail",
       {"Local Service, the radio manager service's account, gets the full access it asks for",
        "a radio key added from now on would inherit rights that refuse Local Service set values, create subkeys, "
        "create links, delete, change the rights, take ownership (0x000D0026), so the service would leave that "
        "radio out"},
       1},
      {"Users may set values of radio keys added later", L"", kIntendedRights + L"(A;CIIO;0x2;;;BU)", "fail",
       {"no group that every user is in may change it",
        "a radio key added from now on would inherit rights that give a user signed in at the machine set values "
        "(0x00000002)"},
       1},
      {"Local Service on the root by its own entry, on new radio keys by an inherit-only one", L"",
       L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;KA;;;LS)(A;CIIO;KA;;;LS)(A;CI;KR;;;BU)", "ok",
       {"gets the full access it asks for", "all 2 radio keys have the rights they inherit from it"}, 0},
      {"owned by Users", L"", L"O:BU" + kIntendedRights.substr(4), "fail",
       {any_user, "its owner Users (an owner may always change the rights) gives it change the rights (0x00040000)"}, 1},
      {"no entries at all", L"", L"O:BAD:P", "fail", {"would get nothing of the full access it asks for", refused}, 1},
      {"an extra named account with read", L"", kIntendedRights + L"(A;CI;KR;;;S-1-5-21-1111-2222-3333-1001)", "warn",
       {"it also lets in S-1-5-21-1111-2222-3333-1001: \"allow S-1-5-21-1111-2222-3333-1001 read (KEY_READ)\""}, 0},
      {"a radio key with an extra named account", L"Radio2", kInheritedRights + L"(A;;KR;;;S-1-5-21-1111-2222-3333-1001)",
       "warn", {"other rights than the root's", "it also lets in S-1-5-21-1111-2222-3333-1001"}, 0},
      {"Administrators without full control", L"", L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KA;;;LS)(A;CI;KR;;;BU)",
       "warn",
       {"the Administrators group gets only read, change the rights (0x00060019), not full control",
        "is refused set values, create subkeys, create links, delete, take ownership (0x00090026) (no entry gives it "
        "set values, create subkeys, create links, delete, take ownership (0x00090026)), so nfcradio's own creation "
        "of the radio manager (the creation line) fails with 0x80070005 for the same reason"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    set_store_rights(kOpenRights, kOpenRights);
    store().delete_root();
    make_store();
    set_rights(row.key, row.sddl);
    const std::string name = row.key.empty() ? "access" : "access\\" + narrow(row.key);
    const doctor_run d = doctor();
    SCOPED_TRACE(d.shown);
    const json_value* c = d.check(name);
    ASSERT_NE(c, nullptr) << "no line " << name;
    EXPECT_EQ((*c)["status"].text, row.status);
    for (const auto& w : row.words) EXPECT_TRUE(contains((*c)["found"].text, w)) << "found lacks: " << w;
    if (row.status == "ok") {
      EXPECT_EQ((*c)["fix"].type, json_value::kind::null);
      EXPECT_EQ(d.exit_code, row.exit_code);
      continue;
    }
    EXPECT_EQ((*c)["fix"].text, kFix);
    EXPECT_EQ(d.exit_code, row.exit_code);

    // The fix, run as it stands, brings the store back to the intended rights.
    const run_result fixed = nfcradio(command_of((*c)["fix"].text));
    EXPECT_EQ(fixed.exit_code, 0u) << fixed.out << fixed.err;
    EXPECT_TRUE(contains(fixed.out, (row.key.empty() ? kRootText : narrow(row.key)) + ": rights rewritten: "))
        << fixed.out;
    const doctor_run after = doctor();
    EXPECT_EQ(after.exit_code, 0u) << after.shown;
    ASSERT_NE(after.check("access"), nullptr) << after.shown;
    EXPECT_EQ((*after.check("access"))["status"].text, "ok") << after.shown;
    EXPECT_EQ(after.check(name == "access" ? "access\\Radio1" : name), nullptr) << after.shown;
    expect_intended(L"");
    expect_intended(L"Radio1");
    expect_intended(L"Radio2");
  }
}

TEST_F(StoreRightsTest, FixAccessRewritesWrongRightsAndChangesNoValue) {
  make_store();
  store().create_key(L"Radio1\\Below");  // a key below a radio plays no part and keeps its rights
  store().set_dword(L"Radio1", L"PreviousRadioState", 1);
  const std::string values = dump_key(HKEY_LOCAL_MACHINE, kStoreRoot);
  // The root refuses the administrator everything: only the owner's implicit right to read and
  // change the rights is left. The radios: open to everyone, and closed to everyone.
  set_rights(L"", L"O:BAD:P");
  set_rights(L"Radio1", L"O:BAD:P(A;CI;KA;;;WD)");
  set_rights(L"Radio2", L"O:BAD:P(D;;KA;;;WD)");
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, KEY_READ, &raw), ERROR_ACCESS_DENIED)
      << "Wine no longer enforces the rights against this process";

  // Without --fix-access the rights stay as they are.
  const run_result kept = nfcradio({L"store", L"init"});
  EXPECT_EQ(kept.exit_code, 0u) << kept.err;
  EXPECT_EQ(kept.out, "the radio store already exists: " + kRootText +
                          "; its rights are kept, though they are not nfcradio's (`nfcradio store init --fix-access` "
                          "rewrites them)\n");
  EXPECT_TRUE(read_descriptor(L"").entries.empty());

  const run_result r = nfcradio({L"store", L"init", L"--fix-access"});
  ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                kRootText + ": rights rewritten: added: allow SYSTEM full control (KEY_ALL_ACCESS), allow Administrators "
                            "full control (KEY_ALL_ACCESS), allow Local Service full control (KEY_ALL_ACCESS), allow "
                            "Users read (KEY_READ)",
                "Radio1: rights rewritten: no longer protected from inheritance; removed: allow Everyone full control "
                "(KEY_ALL_ACCESS); added: allow SYSTEM full control (KEY_ALL_ACCESS) (inherited), allow Administrators "
                "full control (KEY_ALL_ACCESS) (inherited), allow Local Service full control (KEY_ALL_ACCESS) "
                "(inherited), allow Users read (KEY_READ) (inherited)",
                "Radio2: rights rewritten: no longer protected from inheritance; removed: deny Everyone full control "
                "(KEY_ALL_ACCESS); added: allow SYSTEM full control (KEY_ALL_ACCESS) (inherited), allow Administrators "
                "full control (KEY_ALL_ACCESS) (inherited), allow Local Service full control (KEY_ALL_ACCESS) "
                "(inherited), allow Users read (KEY_READ) (inherited)",
            }));
  expect_intended(L"");
  expect_intended(L"Radio1");
  expect_intended(L"Radio2");
  EXPECT_EQ(dump_key(HKEY_LOCAL_MACHINE, kStoreRoot), values) << "a value of the store changed";
  const doctor_run d = doctor();
  EXPECT_EQ(d.exit_code, 0u) << d.shown;
  EXPECT_EQ((*d.check("access"))["status"].text, "ok") << d.shown;

  // Run again, it changes nothing and says so.
  const run_result again = nfcradio({L"store", L"init", L"--fix-access"});
  EXPECT_EQ(again.exit_code, 0u);
  EXPECT_EQ(lines_of(again.out), (std::vector<std::string>{kRootText + ": rights as intended, unchanged",
                                                           "Radio1: rights as intended, unchanged",
                                                           "Radio2: rights as intended, unchanged"}));
}

// The shipped DLL, loaded directly and through the COM runtime, on a store whose rights refuse
// this process (as every process here, the one user of the prefix) a part of full access.
HRESULT create_directly(const loaded_dll& dll, com_ptr<IMediaRadioManager>& manager) {
  com_ptr<IClassFactory> factory = dll.class_factory();
  return factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void());
}

TEST_F(StoreRightsTest, TheDllOnRightsThatRefuseItsUserAndTheDoctorAgreeOnWhy) {
  make_store();
  check_hresult(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx");
  const loaded_dll dll;
  const auto created_through_com = [] {
    com_ptr<IMediaRadioManager> manager;
    return CoCreateInstance(kManagerClsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMediaRadioManager),
                            manager.put_void());
  };
  // Everyone is refused delete on the root: the radio manager's open with KEY_ALL_ACCESS fails.
  set_rights(L"", L"O:BAD:P(D;;SD;;;WD)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;LS)(A;CI;KR;;;BU)");
  EXPECT_EQ(created_through_com(), E_ACCESSDENIED);
  {
    com_ptr<IMediaRadioManager> manager;
    EXPECT_EQ(create_directly(dll, manager), E_ACCESSDENIED);
    EXPECT_FALSE(manager);
  }
  doctor_run d = doctor();
  SCOPED_TRACE(d.shown);
  EXPECT_EQ(d.exit_code, 1u);
  ASSERT_NE(d.check("creation"), nullptr);
  EXPECT_EQ((*d.check("creation"))["found"].text,
            "the radio manager cannot be created through COM: access denied (0x80070005)");
  EXPECT_EQ((*d.check("creation"))["fix"].text,
            "run `nfcradio store init --fix-access` from an elevated prompt (the radio store's rights must give this "
            "account full access)");
  const std::string& access = (*d.check("access"))["found"].text;
  EXPECT_EQ((*d.check("access"))["status"].text, "fail");
  EXPECT_TRUE(contains(access, "the entry \"deny Everyone delete (0x00010000)\" refuses it delete (0x00010000); so the "
                               "service's open of the key fails with 0x80070005 (access denied) and it cannot create "
                               "the radio manager"))
      << access;
  EXPECT_TRUE(contains(access, "is refused delete (0x00010000) (the entry \"deny Everyone delete (0x00010000)\" refuses "
                               "it delete (0x00010000)), so nfcradio's own creation of the radio manager (the creation "
                               "line) fails with 0x80070005 for the same reason"))
      << access;
  EXPECT_TRUE(contains((*d.check("store"))["found"].text, "cannot open " + kRootText + " with full access: access "
                                                          "denied (0x80070005)"));

  // A radio key that refuses it: the manager is made without that radio, and the lines say why.
  set_rights(L"", kIntendedRights);
  set_rights(L"Radio1", L"O:BAD:(D;;0x2;;;WD)" + kInheritedRights.substr(6));
  {
    com_ptr<IMediaRadioManager> manager;
    ASSERT_EQ(create_directly(dll, manager), S_OK);
    com_ptr<IRadioInstanceCollection> collection;
    ASSERT_EQ(manager->GetRadioInstances(collection.put()), S_OK);
    UINT32 count = 0;
    EXPECT_EQ(collection->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
  }
  d = doctor();
  EXPECT_TRUE(contains((*d.check("creation"))["found"].text, "1 radio instance")) << d.shown;
  EXPECT_TRUE(contains((*d.check("store\\Radio1"))["found"].text,
                       "skipped, not a radio: the radio manager cannot open it with full access: access denied "
                       "(0x80070005)"))
      << d.shown;
  const json_value* radio = d.check("access\\Radio1");
  ASSERT_NE(radio, nullptr) << d.shown;
  EXPECT_TRUE(contains((*radio)["found"].text, "it leaves this radio out")) << d.shown;
  EXPECT_TRUE(contains((*radio)["found"].text, "nfcradio cannot open it as the radio manager does (its store line)"))
      << d.shown;
  CoUninitialize();
}

}  // namespace
}  // namespace qeltest::tools
