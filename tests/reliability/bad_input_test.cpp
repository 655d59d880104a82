// Bad input through the shipped DLL, where the other suites leave gaps: every kind of unusable
// value under each name the system reads, seen through every COM call that reads it, and the
// arguments a caller can get wrong on the manager's system switch, the radio switch and the
// connection point. Each gets its own result, and the store is left exactly as it was, but
// for the values the call is meant to write.
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/reliability/reliability_env.h"
#include "tests/support/leak_check.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"

namespace qeltest::rel {
namespace {

constexpr wchar_t kId[] = L"Radio1";
constexpr UINT32 kLimitSec = 10;

// The DLL hands registry errors on as HRESULTs, e.g. ERROR_FILE_NOT_FOUND (2) as 0x80070002.
HRESULT win(DWORD error) { return HRESULT_FROM_WIN32(error); }

// One way to store a value badly.
struct stored_value {
  const char* what;
  DWORD type;  // REG_NONE: the value is missing
  std::vector<BYTE> bytes;
};

// Lowest byte first, as REG_DWORD is stored: 0x80000000 becomes 00 00 00 80.
std::vector<BYTE> dword_bytes(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}
// Copies the UTF-16 units as raw bytes, so a case can leave the terminator out: "NFC" gives 8
// bytes with it and 6 without.
std::vector<BYTE> text_bytes(std::wstring_view text, bool terminated = true) {
  std::vector<BYTE> out(reinterpret_cast<const BYTE*>(text.data()),
                        reinterpret_cast<const BYTE*>(text.data() + text.size()));
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// Every value of the radio, as stored.
using snapshot = std::map<std::wstring, raw_value>;

// Lists the values by index until the call fails, which is how the end of the list shows. Both
// lengths are set anew on each pass because RegEnumValueW overwrites them with the actual sizes.
// Data has to fit 1024 bytes; the longest value the cases here store, 128 characters and a
// terminator, takes 258.
snapshot values_of(const radio_store& store, std::wstring_view id) {
  snapshot out;
  const auto key = store.open(id);
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    DWORD type = 0;
    BYTE data[1024];
    DWORD size = sizeof data;
    if (RegEnumValueW(key.get(), index, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
      break;
    }
    out[name] = raw_value{type, std::vector<BYTE>(data, data + size)};
  }
  return out;
}

// With equal counts, finding each value of a in b also rules out extra values in b, so one
// direction is enough.
bool same(const snapshot& a, const snapshot& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second.type != value.type || it->second.bytes != value.bytes) return false;
  }
  return true;
}

// Sets up a private store, the loaded DLL and a leak baseline, in that order, and checks for leaks
// at the end of each test. The members are declared in the same order, so they are destroyed in
// reverse: the leak check before the DLL, the DLL before the store.
class BadInput : public ::testing::Test {
 protected:
  // The private store exists before the leak baseline: its first redirection keeps a key open.
  BadInput() : m_store(store_kind::private_store) {
    m_dll.emplace();
    { SCOPED_TRACE("warm-up"); }  // GoogleTest's first trace starts a thread that keeps a handle
    // The baseline comes last, so that whatever the store, the DLL and the warm-up keep open is
    // already counted in it.
    m_leaks.emplace(&*m_dll);
  }
  // Runs after the test body has released its COM pointers and before the members go, so the DLL
  // is still loaded while it is checked.
  ~BadInput() override { EXPECT_TRUE(m_leaks->verify()); }

  radio_store& store() noexcept { return m_store; }
  com_ptr<IMediaRadioManager> manager() { return m_dll->create_manager(); }

  // The radio, with the value stored as given (or removed).
  void add_radio_with(const wchar_t* name, const stored_value& value) {
    // The radio is added whole first and then a single value is replaced or removed, so a result
    // can be traced to that value.
    store().add_radio(kId);
    if (value.type == REG_NONE) {
      store().delete_value(kId, name);
    } else {
      store().set_value(kId, name, value.type, value.bytes.data(),
                        static_cast<DWORD>(value.bytes.size()));
    }
  }

  // Returns a null pointer when the collection is empty, which lets a test check both the absence
  // of a radio and the count.
  static com_ptr<IRadioInstance> first_radio(IMediaRadioManager* manager, UINT32* count = nullptr) {
    com_ptr<IRadioInstanceCollection> collection;
    EXPECT_EQ(S_OK, manager->GetRadioInstances(collection.put()));
    UINT32 n = 0;
    if (collection) collection->GetCount(&n);
    if (count) *count = n;
    com_ptr<IRadioInstance> radio;
    if (n > 0) collection->GetAt(0, radio.put());
    return radio;
  }

 private:
  radio_store m_store;
  std::optional<loaded_dll> m_dll;
  std::optional<leak_check> m_leaks;
};

// Each row makes the name unusable in one way: absent, wrong type, no terminator, a size that is
// no whole number of characters, or too long. In each case the radio must vanish from the
// collection while its key stays as stored.
TEST_F(BadInput, UnusableNameLeavesTheSubkeyOutAndTheStoreAlone) {
  const std::vector<stored_value> cases = {
      {"missing", REG_NONE, {}},
      {"REG_DWORD", REG_DWORD, dword_bytes(1)},
      {"REG_MULTI_SZ", REG_MULTI_SZ, {'N', 0, 0, 0, 0, 0}},
      {"REG_BINARY", REG_BINARY, text_bytes(L"NFC")},
      {"without its terminator", REG_SZ, text_bytes(L"NFC", false)},
      {"of odd size", REG_SZ, {'N', 0, 0}},
      {"of 128 characters", REG_SZ, text_bytes(std::wstring(128, L'n'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_radio_with(L"Name", c);
    const snapshot before = values_of(store(), kId);
    {
      auto m = manager();
      UINT32 count = 99;
      EXPECT_FALSE(first_radio(m.get(), &count));
      EXPECT_EQ(0u, count);
      // With its only radio left out, the manager has nothing to switch and still succeeds.
      EXPECT_EQ(S_OK, m->OnSystemRadioStateChange(SRS_RADIO_DISABLED, kLimitSec));
    }
    EXPECT_TRUE(same(before, values_of(store(), kId)));
    // The next row starts from a fresh key, without leftovers of this one.
    store().delete_key(kId);
  }
}

// A radio with an unusable state stays listed, unlike one with an unusable name. Reading it gives
// either an error along with DRS_RADIO_ON, or success with an uncontrolled state; in both cases
// switching is refused.
TEST_F(BadInput, UnusableRadioStateIsReportedAndNeverOverwritten) {
  struct row {
    stored_value value;
    HRESULT get;              // GetRadioState
    DEVICE_RADIO_STATE read;  // its out value
  };
  // Size and type fail differently. "1" with its terminator fills exactly 4 bytes, so only its
  // type is wrong: ERROR_INVALID_DATA. "00" takes 6 bytes and a REG_QWORD 8, more than a DWORD
  // holds: ERROR_MORE_DATA. Among the numbers, 6 is DRS_HW_RADIO_OFF_UNCONTROLLED itself, while 5,
  // 7 and 0xFFFFFFFF come back as DRS_HW_RADIO_ON_UNCONTROLLED.
  const std::vector<row> rows = {
      {{"missing", REG_NONE, {}}, win(ERROR_FILE_NOT_FOUND), DRS_RADIO_ON},
      {{"REG_SZ \"1\"", REG_SZ, text_bytes(L"1")}, win(ERROR_INVALID_DATA), DRS_RADIO_ON},
      {{"REG_SZ \"00\"", REG_SZ, text_bytes(L"00")}, win(ERROR_MORE_DATA), DRS_RADIO_ON},
      {{"REG_BINARY of 4 bytes", REG_BINARY, dword_bytes(0)}, win(ERROR_INVALID_DATA), DRS_RADIO_ON},
      {{"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, dword_bytes(0)}, win(ERROR_INVALID_DATA), DRS_RADIO_ON},
      {{"REG_QWORD", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}}, win(ERROR_MORE_DATA), DRS_RADIO_ON},
      {{"5", REG_DWORD, dword_bytes(5)}, S_OK, DRS_HW_RADIO_ON_UNCONTROLLED},
      {{"6", REG_DWORD, dword_bytes(6)}, S_OK, DRS_HW_RADIO_OFF_UNCONTROLLED},
      {{"7", REG_DWORD, dword_bytes(7)}, S_OK, DRS_HW_RADIO_ON_UNCONTROLLED},
      {{"0xFFFFFFFF", REG_DWORD, dword_bytes(0xFFFFFFFF)}, S_OK, DRS_HW_RADIO_ON_UNCONTROLLED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.what);
    add_radio_with(L"RadioState", r.value);
    const snapshot before = values_of(store(), kId);
    {
      auto m = manager();
      auto radio = first_radio(m.get());
      ASSERT_TRUE(radio);
      // No row expects this starting value, so an out parameter left unwritten fails the test.
      DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
      EXPECT_EQ(r.get, radio->GetRadioState(&state));
      EXPECT_EQ(r.read, state);
      // Neither switch nor the system switch touches a radio whose state is unusable.
      EXPECT_EQ(E_FAIL, radio->SetRadioState(DRS_SW_RADIO_OFF, kLimitSec));
      // Refused even though a failed read reports this very state: the request isn't taken as
      // already fulfilled.
      EXPECT_EQ(E_FAIL, radio->SetRadioState(DRS_RADIO_ON, kLimitSec));
      EXPECT_EQ(S_OK, m->OnSystemRadioStateChange(SRS_RADIO_DISABLED, kLimitSec));
      EXPECT_EQ(S_OK, m->OnSystemRadioStateChange(SRS_RADIO_ENABLED, kLimitSec));
    }
    // The snapshot holds all values of the radio, so a PreviousRadioState written by the system
    // switch would show up here as well.
    EXPECT_TRUE(same(before, values_of(store(), kId)));
    store().delete_key(kId);
  }
}

// When the saved state can't be used, the radio is switched on all the same. A read error is
// returned to the caller, whereas a DWORD that is merely out of range, such as 3, gives S_OK.
TEST_F(BadInput, UnusableSavedStateSwitchesOnAndIsReportedButKept) {
  struct row {
    stored_value value;
    HRESULT enabled;  // OnSystemRadioStateChange(SRS_RADIO_ENABLED) on a radio switched off
  };
  const std::vector<row> rows = {
      {{"missing", REG_NONE, {}}, win(ERROR_FILE_NOT_FOUND)},
      {{"REG_SZ \"1\"", REG_SZ, text_bytes(L"1")}, win(ERROR_INVALID_DATA)},
      {{"REG_BINARY 1", REG_BINARY, dword_bytes(1)}, win(ERROR_INVALID_DATA)},
      {{"REG_QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, win(ERROR_MORE_DATA)},
      {{"3", REG_DWORD, dword_bytes(3)}, S_OK},
      {{"0xFFFFFFFF", REG_DWORD, dword_bytes(0xFFFFFFFF)}, S_OK},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.what);
    add_radio_with(L"PreviousRadioState", r.value);
    // The radio has to be off, or enabling would have nothing to restore. The snapshot is taken
    // after this write so that it includes it.
    store().set_dword(kId, L"RadioState", DRS_SW_RADIO_OFF);
    snapshot expected = values_of(store(), kId);
    // RadioState is the one value allowed to change; the bad PreviousRadioState must survive with
    // its type and bytes.
    expected[L"RadioState"] = raw_value{REG_DWORD, dword_bytes(DRS_RADIO_ON)};
    {
      auto m = manager();
      EXPECT_EQ(r.enabled, m->OnSystemRadioStateChange(SRS_RADIO_ENABLED, kLimitSec));
    }
    EXPECT_TRUE(same(expected, values_of(store(), kId)));
    store().delete_key(kId);
  }
}

TEST_F(BadInput, UnusableFlagsReadAsFalse) {
  // The type decides first: a 1 stored as anything but REG_DWORD reads as FALSE. The last two rows
  // are usable. The two bytes 1, 0 read as 1, and 0x80000000 counts because it is not zero; the
  // result must be exactly TRUE, not the stored number.
  const std::vector<std::pair<stored_value, BOOL>> cases = {
      {{"missing", REG_NONE, {}}, FALSE},
      {{"REG_SZ \"1\"", REG_SZ, text_bytes(L"1")}, FALSE},
      {{"REG_BINARY 1", REG_BINARY, dword_bytes(1)}, FALSE},
      {{"REG_DWORD_BIG_ENDIAN 1", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}}, FALSE},
      {{"REG_QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, FALSE},
      {{"REG_DWORD of 2 bytes", REG_DWORD, {1, 0}}, TRUE},
      {{"0x80000000", REG_DWORD, dword_bytes(0x80000000)}, TRUE},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.what);
    for (const wchar_t* flag : {L"IsMultiComm", L"IsAssociatingDevice"}) {
      SCOPED_TRACE(narrow(flag));
      add_radio_with(flag, value);
      const snapshot before = values_of(store(), kId);
      {
        auto m = manager();
        auto radio = first_radio(m.get());
        ASSERT_TRUE(radio);
        // The wstring makes this a comparison of characters, not of pointers.
        EXPECT_EQ(expected, std::wstring(flag) == L"IsMultiComm" ? radio->IsMultiComm()
                                                                 : radio->IsAssociatingDevice());
      }
      EXPECT_TRUE(same(before, values_of(store(), kId)));
      store().delete_key(kId);
    }
  }
}

// Both switches take just 0 and 1. The refused numbers include 2 to 6, which are valid as states
// to read but not to ask for.
TEST_F(BadInput, OutOfRangeSwitchArgumentsChangeNothing) {
  store().add_radio(kId);
  store().add_radio(L"Radio2");
  const snapshot before = values_of(store(), kId);
  {
    auto m = manager();
    auto radio = first_radio(m.get());
    ASSERT_TRUE(radio);
    for (DWORD state : {2u, 3u, 4u, 5u, 6u, 7u, 0x80000000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(state);
      EXPECT_EQ(E_INVALIDARG, radio->SetRadioState(static_cast<DEVICE_RADIO_STATE>(state), kLimitSec));
      // The first instance refuses it, so the walk stops there.
      EXPECT_EQ(E_INVALIDARG,
                m->OnSystemRadioStateChange(static_cast<SYSTEM_RADIO_STATE>(state), kLimitSec));
    }
  }
  EXPECT_TRUE(same(before, values_of(store(), kId)));
  // Both radios go, so that the manager created next finds no instance.
  store().delete_key(kId);
  store().delete_key(L"Radio2");
  // With no instance there is nobody to refuse it.
  auto m = manager();
  EXPECT_EQ(S_OK, m->OnSystemRadioStateChange(static_cast<SYSTEM_RADIO_STATE>(2), kLimitSec));
}

TEST_F(BadInput, TheDllsOwnObjectsAreNoSinks) {
  store().add_radio(kId);
  auto m = manager();
  auto point = sink_connection_point(m.get());
  com_ptr<IRadioInstanceCollection> collection;
  ASSERT_EQ(S_OK, m->GetRadioInstances(collection.put()));
  auto radio = first_radio(m.get());
  ASSERT_TRUE(radio);
  com_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, m->QueryInterface(__uuidof(IConnectionPointContainer), container.put_void()));
  // These are all live COM objects, so a refusal has to come from what they implement, not from a
  // bad pointer.
  IUnknown* const wrong[] = {m.get(), collection.get(), radio.get(), point.get(), container.get()};
  for (IUnknown* object : wrong) {
    // Release returns the remaining count, so this pair reads the count without changing it.
    const ULONG refs_before = (object->AddRef(), object->Release());
    DWORD cookie = 77;
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(object, &cookie));
    // The 77 must be overwritten: a refused call hands out cookie 0.
    EXPECT_EQ(0u, cookie);
    EXPECT_EQ(refs_before, (object->AddRef(), object->Release())) << "a reference was kept";
  }
  // Nothing was advised, so no cookie names a connection.
  for (DWORD cookie : {0u, 1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie));
  com_ptr<IEnumConnections> connections;
  ASSERT_EQ(S_OK, point->EnumConnections(connections.put()));
  CONNECTDATA data{};
  ULONG fetched = 9;
  // S_FALSE means fewer connections than requested. The count starts at 9 to show that the call
  // really writes the 0.
  EXPECT_EQ(S_FALSE, connections->Next(1, &data, &fetched));
  EXPECT_EQ(0u, fetched);
}

}  // namespace
}  // namespace qeltest::rel
