// The radio store's reads, writes and enumeration against a private registry per process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/radio_store.h"
#include "support/store_access.h"

namespace {

using qeltest::radio_store;
using qeltest::store_kind;

// A wstring's c_str() has a zero unit after its text, so copying one unit more than size() stays
// in bounds. With 2-byte units, L"Reader" gives 14 bytes with its terminator and 12 without.
std::vector<BYTE> utf16_bytes(const std::wstring& text, bool terminator) {
  std::vector<BYTE> bytes((text.size() + (terminator ? 1 : 0)) * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  return bytes;
}

struct string_case {
  const char* what;
  DWORD type;
  std::vector<BYTE> bytes;
  LSTATUS expected;
  std::wstring text;  // when expected is 0
};

// Each row is one raw registry value and what read_string must make of it. The length limit is
// pinned from both sides: 127 units and a terminator (256 bytes) must be read, 128 and a
// terminator (258 bytes) must give ERROR_MORE_DATA.
std::vector<string_case> string_cases() {
  const std::wstring n127(127, L'n');
  std::vector<BYTE> odd = utf16_bytes(L"abc", true);
  // "abc" with its terminator is 8 bytes; the ninth leaves half a unit at the end.
  odd.push_back(0);
  // The explicit length 5 keeps the zero and "cd" in the string; built from the pointer alone, it
  // would stop after "ab".
  std::vector<BYTE> embedded = utf16_bytes(std::wstring(L"ab\0cd", 5), true);
  return {
      {"REG_SZ", REG_SZ, utf16_bytes(L"Reader", true), ERROR_SUCCESS, L"Reader"},
      {"REG_EXPAND_SZ unexpanded", REG_EXPAND_SZ, utf16_bytes(L"%SystemRoot%", true),
       ERROR_SUCCESS, L"%SystemRoot%"},
      {"size 0", REG_SZ, {}, ERROR_SUCCESS, L""},
      {"127 units and terminator", REG_SZ, utf16_bytes(n127, true), ERROR_SUCCESS, n127},
      {"128 units and terminator", REG_SZ, utf16_bytes(n127 + L"x", true), ERROR_MORE_DATA, L""},
      {"no terminator", REG_SZ, utf16_bytes(L"Reader", false), ERROR_INVALID_DATA, L""},
      {"odd size", REG_SZ, odd, ERROR_INVALID_DATA, L""},
      {"size 2, only a terminator", REG_SZ, {0, 0}, ERROR_SUCCESS, L""},
      {"embedded 0 cuts the text", REG_SZ, embedded, ERROR_SUCCESS, L"ab"},
      {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, ERROR_INVALID_DATA, L""},
      {"REG_BINARY", REG_BINARY, {'a', 0, 0, 0}, ERROR_INVALID_DATA, L""},
      {"REG_QWORD", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, ERROR_INVALID_DATA, L""},
  };
}

// One key handle serves the whole table: every round overwrites the same value through the store
// and reads it back through that handle.
TEST(RadioStore, ReadStringJudgesTypeSizeAndTerminator) {
  radio_store store(store_kind::private_store);
  store.create_key(L"r");
  const qel::unique_hkey key = store.open(L"r");
  for (const string_case& c : string_cases()) {
    SCOPED_TRACE(c.what);
    store.set_value(L"r", L"Name", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    wchar_t text[qel::store::kNameUnits];
    // The mark shows whether read_string wrote anything. The size 0 row expects an empty text,
    // which a buffer left alone would not give.
    text[0] = L'?';
    EXPECT_EQ(qel::store::read_string(key.get(), L"Name", text), c.expected);
    // On failure only the status is checked; the table makes no promise about the buffer then.
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(std::wstring(text), c.text);
    }
  }
  wchar_t text[qel::store::kNameUnits];
  store.delete_value(L"r", L"Name");
  EXPECT_EQ(qel::store::read_string(key.get(), L"Name", text), ERROR_FILE_NOT_FOUND);
}

// A value longer than 4 bytes is expected to give ERROR_MORE_DATA whatever its type, as the
// REG_QWORD and 8-byte REG_SZ rows show; a wrong type gives ERROR_INVALID_DATA only when the data
// fits. read_flag must turn each such failure into false, even where the stored bytes are not
// zero.
TEST(RadioStore, ReadDwordAndFlags) {
  struct dword_case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    LSTATUS expected;
    DWORD value;
    bool flag;
  };
  const std::vector<dword_case> cases = {
      {"REG_DWORD 9", REG_DWORD, {9, 0, 0, 0}, ERROR_SUCCESS, 9, true},
      {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, ERROR_SUCCESS, 0, false},
      {"REG_DWORD 2 bytes fills only those", REG_DWORD, {1, 0}, ERROR_SUCCESS, 1, true},
      {"REG_DWORD 0 bytes", REG_DWORD, {}, ERROR_SUCCESS, 0, false},
      {"REG_BINARY of 4 bytes", REG_BINARY, {1, 0, 0, 0}, ERROR_INVALID_DATA, 0, false},
      {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, ERROR_INVALID_DATA, 0, false},
      {"REG_SZ \"1\"", REG_SZ, {'1', 0, 0, 0}, ERROR_INVALID_DATA, 0, false},
      {"REG_QWORD", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, ERROR_MORE_DATA, 0, false},
      {"REG_SZ of 8 bytes", REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0}, ERROR_MORE_DATA, 0, false},
  };
  radio_store store(store_kind::private_store);
  store.create_key(L"r");
  const qel::unique_hkey key = store.open(L"r");
  for (const dword_case& c : cases) {
    SCOPED_TRACE(c.what);
    store.set_value(L"r", L"IsMultiComm", c.type, c.bytes.data(),
                    static_cast<DWORD>(c.bytes.size()));
    // The zero matters for the short rows: {1, 0} fills just the low two bytes, so the result is 1
    // only if the upper two were 0 before the call.
    DWORD value = 0;
    EXPECT_EQ(qel::store::read_dword(key.get(), L"IsMultiComm", value), c.expected);
    if (c.expected == ERROR_SUCCESS) EXPECT_EQ(value, c.value);
    EXPECT_EQ(qel::store::read_flag(key.get(), L"IsMultiComm"), c.flag);
  }
  DWORD value = 0;
  EXPECT_EQ(qel::store::read_dword(key.get(), L"Missing", value), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(qel::store::read_flag(key.get(), L"Missing"));
}

// The value is read back raw, so the type and byte order are checked without relying on
// read_dword: 3 must be stored as the little-endian bytes 3, 0, 0, 0.
TEST(RadioStore, WriteDwordCreatesTheValue) {
  radio_store store(store_kind::private_store);
  store.create_key(L"r");
  const qel::unique_hkey key = store.open(L"r");
  ASSERT_EQ(qel::store::write_dword(key.get(), L"PreviousRadioState", 3), ERROR_SUCCESS);
  const auto raw = store.read_value(L"r", L"PreviousRadioState");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(raw->bytes, (std::vector<BYTE>{3, 0, 0, 0}));
}

// With no root key made beforehand, a root that exists after open_key could only have been created
// by that call.
TEST(RadioStore, OpenKeyNeverCreates) {
  radio_store store(store_kind::private_store, /*create_root=*/false);
  qel::unique_hkey key;
  EXPECT_EQ(qel::store::open_key(qel::store::kRootPath, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(store.root_exists());
}

std::vector<std::wstring> enumerate(HKEY root) {
  std::vector<std::wstring> paths;
  qel::store::enumerate_instance_keys(root, [&](const std::wstring& p) { paths.push_back(p); });
  return paths;
}

// The pass is given an open handle, yet must report full paths: kRootPath, a backslash and the
// subkey's name. The steps build on each other, as keys made early stay for the later checks.
TEST(RadioStore, EnumerationFormsPathsAndStopsAtALongName) {
  radio_store store(store_kind::private_store);
  const std::wstring root = qel::store::kRootPath;
  const qel::unique_hkey key = store.open(L"");
  EXPECT_TRUE(enumerate(key.get()).empty());

  // The registry lists subkeys sorted without regard to case.
  const std::wstring n127 = L"b" + std::wstring(126, L'x');
  // The first letters a, b, c and d fix the listing order, so the 128-unit name made later falls
  // between the longest accepted name and "d".
  store.create_key(L"a");
  store.create_key(n127);
  store.create_key(L"d");
  EXPECT_EQ(enumerate(key.get()),
            (std::vector<std::wstring>{root + L"\\a", root + L"\\" + n127, root + L"\\d"}));

  // A name of 128 units ends the pass: "d", after it, is not seen.
  store.create_key(L"c" + std::wstring(127, L'x'));
  EXPECT_EQ(enumerate(key.get()),
            (std::vector<std::wstring>{root + L"\\a", root + L"\\" + n127}));

  // Keys below an instance key play no part.
  store.create_key(L"a\\child");
  // Still 2: the child adds no path, and the overlong name still hides "d".
  EXPECT_EQ(enumerate(key.get()).size(), 2u);
}

}  // namespace
