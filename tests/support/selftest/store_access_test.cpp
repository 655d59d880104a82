/*
 * Tests the registry store that radio tests write to, mostly in its private form, where
 * HKEY_LOCAL_MACHINE is redirected to a key of this process. Each test builds its own store,
 * writes through it and reads back through the store, the plain registry API or the test DLL. The
 * destructor removes the root, so every test starts empty. Together they fix what callers may rely
 * on: exact bytes, quiet handling of absent values and errors for unusable ones.
 */
#include "tests/support/store_access.h"

#include <gtest/gtest.h>

#include "tests/support/selftest/selftest_dll.h"
#include "tests/support/win_error.h"

namespace qeltest {
namespace {

using read_dword_fn = LSTATUS (*)(const wchar_t*, const wchar_t*, DWORD*);
using count_interfaces_fn = int (*)(DWORD*);

// Null with size 0 gives an empty vector, which the Empty case below relies on.
std::vector<BYTE> bytes_of(const void* data, size_t size) {
  const auto* p = static_cast<const BYTE*>(data);
  return std::vector<BYTE>(p, p + size);
}

TEST(PrivateStore, WritesLandInThePerProcessKey) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"Radio1");
  ASSERT_TRUE(hklm_redirected());
  // The private path is relative to HKEY_CURRENT_USER, so opening it from there shows where the
  // write really landed.
  const std::wstring below_hkcu = private_hklm_path() + L"\\" + kStoreRoot + L"\\Radio1";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, below_hkcu.c_str(), 0, KEY_READ, &key));
  RegCloseKey(key);
}

TEST(PrivateStore, DllInTheProcessSeesTheSameStore) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"Radio1", {.name = L"Tag", .radio_state = 3});
  const auto read = selftest::target_fn<read_dword_fn>("target_read_dword");
  DWORD value = 0;
  const std::wstring path = radio_store::full_path(L"Radio1");
  // The DLL opens HKEY_LOCAL_MACHINE with its own registry calls, so finding the value shows that
  // the redirection covers the whole process and not just the test's code.
  ASSERT_EQ(ERROR_SUCCESS, read(path.c_str(), L"RadioState", &value));
  EXPECT_EQ(3u, value);
}

TEST(PrivateStore, RedirectedProcessSeesNoDevice) {
  radio_store store(store_kind::private_store);
  DWORD error = 0;
  EXPECT_EQ(0, selftest::target_fn<count_interfaces_fn>("target_count_interfaces")(&error));
  // Tells an empty list from a failed one: the enumeration ended at index 0, whereas failing to
  // get the device set would have returned -1.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), error);
}

TEST(PrivateStore, AddRadioWritesTheUsualValues) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"R", {.name = L"NFC one",
                         .radio_state = 1,
                         .previous_radio_state = 6,
                         .is_multi_comm = 1,
                         .is_associating_device = 0});
  const auto name = store.read_value(L"R", L"Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), name->type);
  // Seven characters and the terminator make 8 * 2 = 16 bytes, so the stored string includes its
  // null.
  EXPECT_EQ(bytes_of(L"NFC one", 16), name->bytes);
  EXPECT_EQ(1u, store.read_dword(L"R", L"RadioState"));
  EXPECT_EQ(6u, store.read_dword(L"R", L"PreviousRadioState"));
  EXPECT_EQ(1u, store.read_dword(L"R", L"IsMultiComm"));
  EXPECT_EQ(0u, store.read_dword(L"R", L"IsAssociatingDevice"));
}

TEST(PrivateStore, RawValuesKeepTheirExactBytes) {
  radio_store store(store_kind::private_store);
  store.create_key(L"R");
  // No terminator: 6 bytes must come back as 6, without a null being added.
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  const wchar_t embedded[] = {L'a', 0, L'b', 0};
  // Three bytes are one and a half characters, so a store that worked in whole characters would
  // lose or add a byte.
  const BYTE odd[] = {0x41, 0x00, 0x42};
  const ULONGLONG qword = 0x1122334455667788ull;
  const BYTE binary[] = {1, 2, 3, 4};
  // Two bytes stored as REG_DWORD, to give a value whose type and size disagree.
  const WORD short_dword = 7;
  struct {
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD size;
  } const cases[] = {
      {L"Unterminated", REG_SZ, unterminated, sizeof unterminated},
      {L"Embedded", REG_SZ, embedded, sizeof embedded},
      {L"Odd", REG_SZ, odd, sizeof odd},
      {L"Qword", REG_QWORD, &qword, sizeof qword},
      {L"Binary", REG_BINARY, binary, sizeof binary},
      {L"ShortDword", REG_DWORD, &short_dword, sizeof short_dword},
      {L"Empty", REG_SZ, nullptr, 0},
      {L"Expand", REG_EXPAND_SZ, L"%WINDIR%", 18},
  };
  for (const auto& c : cases) store.set_value(L"R", c.name, c.type, c.data, c.size);
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    const auto value = store.read_value(L"R", c.name);
    ASSERT_TRUE(value);
    EXPECT_EQ(c.type, value->type);
    // Compares with the size written: the Expand case is 9 characters with its null, so 18 bytes,
    // and %WINDIR% must come back unexpanded.
    EXPECT_EQ(bytes_of(c.data, c.size), value->bytes);
  }
  // The type is right but the size is 2 instead of 4, so read_dword throws instead of returning a
  // partly filled number.
  EXPECT_THROW(store.read_dword(L"R", L"ShortDword"), std::runtime_error);
  EXPECT_THROW(store.read_dword(L"R", L"Qword"), std::runtime_error);
}

TEST(PrivateStore, DefaultValueAndDeletion) {
  radio_store store(store_kind::private_store);
  store.create_key(L"R");
  // A null name means the key's default value.
  store.set_dword(L"R", nullptr, 9);
  EXPECT_EQ(9u, store.read_dword(L"R", nullptr));
  store.set_dword(L"R", L"RadioState", 2);
  store.delete_value(L"R", L"RadioState");
  EXPECT_FALSE(store.read_value(L"R", L"RadioState"));
  store.delete_value(L"R", L"RadioState");  // absent: no error
  // A missing key reads as no value, just like a missing value in an existing key; neither throws.
  EXPECT_FALSE(store.read_value(L"Missing", L"RadioState"));
  EXPECT_FALSE(store.read_dword(L"R", L"Missing"));
}

TEST(PrivateStore, KeysAreListedSortedAndDeletedRecursively) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"b");
  store.add_radio(L"C");
  store.add_radio(L"a");
  store.create_key(L"b\\Child\\Grandchild");
  // The order ignores case: by character code, C (0x43) would come before a (0x61).
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"C"}), store.list_radios());
  // Only direct children are listed, so Grandchild does not appear.
  EXPECT_EQ((std::vector<std::wstring>{L"Child"}), store.list_keys(L"b"));
  store.delete_key(L"b");
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"C"}), store.list_radios());
  store.delete_key(L"b");  // absent: no error
  // Unlike reading or deleting, opening an absent key is an error.
  EXPECT_THROW(store.open(L"b"), win32_error);
}

TEST(PrivateStore, RootComesAndGoes) {
  {
    // With false the store starts without its root key, so a test can watch the root being
    // created.
    radio_store store(store_kind::private_store, false);
    EXPECT_FALSE(store.root_exists());
    store.create_root();
    EXPECT_TRUE(store.root_exists());
    store.add_radio(L"R");
    store.delete_root();
    EXPECT_FALSE(store.root_exists());
    // Adding must also work after the root was deleted, and it leaves the destructor something to
    // remove.
    store.add_radio(L"R");
  }
  // The destructor removed it; a new store starts empty.
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, KEY_READ, &key));
  radio_store again(store_kind::private_store);
  EXPECT_TRUE(again.list_radios().empty());
}

TEST(PrivateStore, RealStoreIsRefusedOnceRedirected) {
  radio_store store(store_kind::private_store);
  // With the redirection in place, a real store would reach the private key instead, so
  // construction fails.
  EXPECT_THROW(radio_store{store_kind::real_store}, std::logic_error);
}

}  // namespace
}  // namespace qeltest
