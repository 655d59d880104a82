// doctor's access check works a key's rights out from its entries; here its answer for this
// process is held against the system's own access check, which Wine enforces against the
// process's token (the prefix's one user: Everyone, Users, Authenticated Users, Interactive,
// LOCAL, Administrators, its primary group S-1-5-21-0-0-0-513). Each descriptor goes on a private
// store's root (HKLM redirected), so this also shows that rights work on redirected keys.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "tests/tools/common/store_rights.h"
#include "tools/nfcradio/store/security.h"

namespace qeltest::tools {
namespace {

namespace sec = nfcradio::security;

// The rows' keys are owned by SYSTEM, not by this process. Measured: Wine 8 treats an owner
// otherwise than Windows (it also gives it DELETE and WRITE_OWNER, and a request for nothing but
// its rights passes whatever the entries say), where Windows gives an owner READ_CONTROL and
// WRITE_DAC only; the worked-out rights follow Windows. The first entry lets this process read
// the rights and give the key back afterwards.
constexpr wchar_t kHead[] = L"O:SYD:P(A;;RCWD;;;BA)";

struct rights_row {
  const char* what;
  std::wstring entries;  // after kHead
};

TEST(RightsCheck, TheWorkedOutRightsOfThisProcessAreTheOnesTheSystemGrants) {
  radio_store store(store_kind::private_store);
  const rights_row rows[] = {
      {"the store's rights", L"(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;LS)(A;CI;KR;;;BU)"},
      {"nothing more", L""},
      {"a deny first refuses", L"(D;;KA;;;WD)(A;;KA;;;BA)"},
      {"an allow first grants, a later deny refuses the rest", L"(A;;KR;;;BA)(D;;KA;;;WD)(A;;KA;;;BA)"},
      {"a deny of one right after a full allow is too late", L"(A;;KA;;;BA)(D;;SD;;;WD)"},
      {"a deny of one right before a full allow", L"(D;;SD;;;BU)(A;;KA;;;BA)"},
      {"read through Users only", L"(A;;KR;;;BU)"},
      {"generic all, mapped as for keys", L"(A;;GA;;;BA)"},
      {"generic read and write", L"(A;;GRGW;;;IU)"},
      {"rights from several groups add up", L"(A;;KR;;;BU)(A;;0x2;;;IU)(A;;SD;;;AU)(A;;0x4;;;S-1-5-21-0-0-0-513)"},
      {"an entry for subkeys only does not count", L"(A;CIIO;KA;;;BA)(A;;KR;;;WD)"},
      {"an entry for another account does not count", L"(A;;KA;;;LS)(A;;KA;;;S-1-5-21-1-2-3-1001)(A;;KR;;;BU)"},
      {"an inherited entry counts", L"(A;ID;KA;;;BA)"},
  };
  const struct {
    const char* name;
    REGSAM access;
  } asks[] = {{"KEY_ALL_ACCESS", KEY_ALL_ACCESS}, {"KEY_READ", KEY_READ},         {"KEY_SET_VALUE", KEY_SET_VALUE},
              {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY}, {"DELETE", DELETE},     {"READ_CONTROL", READ_CONTROL},
              {"WRITE_DAC", WRITE_DAC},                   {"KEY_WRITE", KEY_WRITE},
              {"WRITE_OWNER", WRITE_OWNER},               {"DELETE | KEY_QUERY_VALUE", DELETE | KEY_QUERY_VALUE}};
  const sec::principal me = sec::this_process();
  ASSERT_FALSE(me.sids.empty());
  ASSERT_FALSE(me.has(sec::sid_of(L"SY"), false)) << "this process runs as SYSTEM: the rows would test its ownership";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    set_rights(L"", kHead + row.entries);
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, READ_CONTROL, &raw), ERROR_SUCCESS);
    sec::key_rights rights;
    const LSTATUS read = sec::read(raw, rights);
    RegCloseKey(raw);
    ASSERT_EQ(read, ERROR_SUCCESS);
    const sec::effective worked_out = sec::rights_of(rights, me);
    for (const auto& ask : asks) {
      const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, ask.access, &raw);
      if (opened == ERROR_SUCCESS) RegCloseKey(raw);
      EXPECT_TRUE(opened == ERROR_SUCCESS || opened == ERROR_ACCESS_DENIED) << opened;
      const bool predicted = (worked_out.granted & ask.access) == ask.access;
      EXPECT_EQ(predicted, opened == ERROR_SUCCESS) << ask.name << ": " << sec::describe(rights);
    }
    // The private store goes at exit: everyone may delete it again.
    set_rights(L"", kOpenRights);
  }
}

}  // namespace
}  // namespace qeltest::tools
