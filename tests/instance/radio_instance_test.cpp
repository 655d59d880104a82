// The radio instance from its store key: creation, properties, radio state and its watcher,
// through the static library with a private store (so no proximity device is present).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/module_lock.h"
#include "core_fixture.h"
#include "driver/device_discovery.h"
#include "instance/fake_manager.h"
#include "instance/manager_link.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"
#include "support/trace_capture.h"

namespace {

using qel::com_ptr;
using qeltest::radio_values;

constexpr wchar_t kId[] = L"Radio1";
// Both the instance signature and the path in each watcher report are compared with this full key
// path, not with the bare key name.
const std::wstring kPath = std::wstring(qel::store::kRootPath) + L"\\" + kId;

// Ties each instance to a fake manager through a manager_link, so a test can count and inspect the
// watcher's reports. Tests go through create() or make() and then either call the instance or
// write its key directly and wait on m_manager.
class RadioInstance : public qeltest::core_test {
 protected:
  void SetUp() override {
    core_test::SetUp();
    m_link = qel::manager_link::create(&m_manager);
    ASSERT_NE(m_link, nullptr);
  }
  // The fixture gives up its link before the base teardown runs. Instances held by a test's local
  // com_ptr are gone by then, because the test body has already returned.
  void TearDown() override {
    m_link->release();
    core_test::TearDown();
  }

  // Passes on the result of the creation itself. The out pointer is filled only when an object
  // came back, so after a refusal an empty pointer stays empty. The internal interface's reference
  // ends with this call, and the caller keeps the one from QueryInterface.
  HRESULT create(com_ptr<IRadioInstance>& out, const wchar_t* id = kId) {
    com_ptr<ISampleRadioInstanceInternal> internal;
    const std::wstring path = std::wstring(qel::store::kRootPath) + L"\\" + id;
    const HRESULT hr = qel::CreateRadioInstance(path.c_str(), m_link, internal.put());
    if (internal) internal->QueryInterface(__uuidof(IRadioInstance), out.put_void());
    return hr;
  }
  // Writes the key first, since creation reads it. The check is EXPECT because ASSERT cannot be
  // used in a function that returns a value; after a failure the test goes on and the returned
  // pointer may be empty.
  com_ptr<IRadioInstance> make(const radio_values& values = {}) {
    store().add_radio(kId, values);
    com_ptr<IRadioInstance> instance;
    EXPECT_EQ(create(instance), S_FALSE);  // created, and no device in a private store
    return instance;
  }

  // Held by value: its Release only counts down and deletes nothing, so a test can still read
  // refs() after the last reference has been given back and expect 0.
  qeltest::fake_manager m_manager;
  qel::manager_link* m_link = nullptr;
};

TEST_F(RadioInstance, RefusedWhenTheKeyOrItsNameIsUnusable) {
  struct name_case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    bool present;
    HRESULT expected;
  };
  // 129 wide characters make 258 bytes; zeroing bytes 256 and 257 turns the last one into the
  // terminator. That leaves 128 characters of text, which is refused as too long rather than cut.
  std::vector<BYTE> name128((128 + 1) * 2, 'n');
  name128[256] = name128[257] = 0;
  // Each row spoils the name in one way. The odd size is 3 bytes, so the last character is half
  // there; the row without terminator has 4 bytes, two whole characters and no zero after them.
  const std::vector<name_case> cases = {
      {"no Name", REG_SZ, {}, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"Name of 128 characters", REG_SZ, name128, true, HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
      {"Name as REG_DWORD", REG_DWORD, {1, 0, 0, 0}, true, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"Name of odd size", REG_SZ, {'a', 0, 0}, true, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"Name without terminator", REG_SZ, {'a', 0, 'b', 0}, true,
       HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
  };
  com_ptr<IRadioInstance> instance;
  EXPECT_EQ(create(instance), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << "no subkey";
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is made afresh so that no value of the previous row survives, and it gets a valid
    // RadioState so that the name is the only possible reason for the refusal.
    store().delete_key(kId);
    store().create_key(kId);
    store().set_dword(kId, L"RadioState", 0);
    // A missing value and a value of zero bytes are different cases: the first is refused here,
    // while the second is accepted as an empty name in a later test.
    if (c.present) {
      store().set_value(kId, L"Name", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    }
    EXPECT_EQ(create(instance), c.expected);
    EXPECT_FALSE(instance);
    EXPECT_EQ(qel::module_lock_count(), 0);
  }
  // The link is still alive at this point, so the zero shows that neither the refused creations
  // nor the link itself holds a counted reference on the manager.
  EXPECT_EQ(m_manager.refs(), 0);
}

TEST_F(RadioInstance, IdentityAndProperties) {
  qeltest::trace_capture traces;
  // The stored multi-comm value is 2, yet IsMultiComm must give exactly TRUE, which is 1: a
  // nonzero number is turned into a BOOL and not handed through.
  auto instance = make({.name = L"Reader %TEMP%", .is_multi_comm = 2});

  GUID signature{};
  EXPECT_EQ(instance->GetRadioManagerSignature(&signature), S_OK);
  EXPECT_TRUE(IsEqualGUID(signature, CLSID_SampleRadioManager));

  BSTR text = nullptr;
  ASSERT_EQ(instance->GetInstanceSignature(&text), S_OK);
  EXPECT_EQ(std::wstring(text, SysStringLen(text)), kPath);
  SysFreeString(text);
  // Two different locales must give the same text, as the name comes from the store as it is. Each
  // call returns a new BSTR that the caller frees.
  for (LCID locale : {LCID{0x409}, LCID{0x407}}) {
    ASSERT_EQ(instance->GetFriendlyName(locale, &text), S_OK);
    EXPECT_EQ(std::wstring(text, SysStringLen(text)), L"Reader %TEMP%") << "stored unexpanded";
    SysFreeString(text);
  }

  // The multi-comm flag is read once; the associating flag at every call.
  EXPECT_EQ(instance->IsMultiComm(), TRUE);
  store().set_dword(kId, L"IsMultiComm", 0);
  EXPECT_EQ(instance->IsMultiComm(), TRUE);
  EXPECT_EQ(instance->IsAssociatingDevice(), FALSE);
  store().set_dword(kId, L"IsAssociatingDevice", 1);
  EXPECT_EQ(instance->IsAssociatingDevice(), TRUE);
  // The text "1" is not a number to this flag: a value of the wrong type reads as FALSE, even
  // though the call before it gave TRUE.
  store().set_string(kId, L"IsAssociatingDevice", L"1");
  EXPECT_EQ(instance->IsAssociatingDevice(), FALSE);

  // Filtering by these texts keeps out lines of other methods. IsAssociatingDevice was called
  // three times, so three pairs are expected, the last one for the read that met the wrong type:
  // that path must write its closing line too.
  EXPECT_EQ(traces.matching({"GetRadioManagerSignature (IN)", "GetRadioManagerSignature (OUT)",
                             "IsAssociatingDevice (IN)", "IsAssociatingDevice (OUT)"}),
            (std::vector<std::string>{"GetRadioManagerSignature (IN)",
                                      "GetRadioManagerSignature (OUT)",
                                      "IsAssociatingDevice (IN)", "IsAssociatingDevice (OUT)",
                                      "IsAssociatingDevice (IN)", "IsAssociatingDevice (OUT)",
                                      "IsAssociatingDevice (IN)", "IsAssociatingDevice (OUT)"}));
}

TEST_F(RadioInstance, MultiCommMissingAndEmptyNameAndQueryInterface) {
  store().create_key(kId);
  // A zero-byte name has no terminator either, but it counts as an empty name. IsMultiComm is left
  // out on purpose, and a missing flag reads as FALSE without failing the creation.
  store().set_value(kId, L"Name", REG_SZ, nullptr, 0);
  store().set_dword(kId, L"RadioState", 0);
  com_ptr<IRadioInstance> instance;
  ASSERT_EQ(create(instance), S_FALSE);
  EXPECT_EQ(instance->IsMultiComm(), FALSE);
  BSTR name = nullptr;
  ASSERT_EQ(instance->GetFriendlyName(0, &name), S_OK);
  EXPECT_EQ(SysStringLen(name), 0u);
  SysFreeString(name);

  com_ptr<IUnknown> unknown;
  com_ptr<ISampleRadioInstanceInternal> internal;
  com_ptr<IRadioInstanceCollection> other;
  EXPECT_EQ(instance->QueryInterface(__uuidof(IUnknown), unknown.put_void()), S_OK);
  // COM identity rests on the IUnknown pointer, so it must be the same for an object whichever
  // interface is asked. Here it also equals the IRadioInstance pointer.
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(instance.get()));
  EXPECT_EQ(instance->QueryInterface(__uuidof(ISampleRadioInstanceInternal), internal.put_void()),
            S_OK);
  EXPECT_EQ(instance->QueryInterface(__uuidof(IRadioInstanceCollection), other.put_void()),
            E_NOINTERFACE);
  EXPECT_FALSE(other);
  EXPECT_EQ(instance->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
}

TEST_F(RadioInstance, NullOutPointersWriteOnlyTheInLine) {
  auto instance = make();
  // The capture starts after make(), so lines written by the creation call do not get into the
  // exact list compared below.
  qeltest::trace_capture traces;
  EXPECT_EQ(instance->GetRadioManagerSignature(nullptr), E_INVALIDARG);
  EXPECT_EQ(instance->GetInstanceSignature(nullptr), E_INVALIDARG);
  EXPECT_EQ(instance->GetFriendlyName(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(instance->GetRadioState(nullptr), E_INVALIDARG);
  EXPECT_EQ(traces.texts(),
            (std::vector<std::string>{"GetRadioManagerSignature (IN)", "GetInstanceSignature (IN)",
                                      "GetFriendlyName (IN)", "GetRadioState (IN)"}));
}

TEST_F(RadioInstance, GetRadioStateMapsEveryStoredValue) {
  auto instance = make();
  struct state_case {
    DWORD stored;
    DEVICE_RADIO_STATE reported;
  };
  // The values 0 to 3, 4 and 6 come back as themselves. All others tested fall back to 4, on and
  // uncontrolled, including 5, which is the number of DRS_RADIO_INVALID, so a caller does not get
  // the invalid state from a stored number.
  const std::vector<state_case> cases = {
      {0, DRS_RADIO_ON}, {1, DRS_SW_RADIO_OFF}, {2, DRS_HW_RADIO_OFF},
      {3, DRS_SW_HW_RADIO_OFF}, {4, DRS_HW_RADIO_ON_UNCONTROLLED},
      {5, DRS_HW_RADIO_ON_UNCONTROLLED}, {6, DRS_HW_RADIO_OFF_UNCONTROLLED},
      {7, DRS_HW_RADIO_ON_UNCONTROLLED}, {8, DRS_HW_RADIO_ON_UNCONTROLLED},
      {9, DRS_HW_RADIO_ON_UNCONTROLLED}, {0xFFFFFFFF, DRS_HW_RADIO_ON_UNCONTROLLED},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.stored);
    store().set_dword(kId, L"RadioState", c.stored);
    // Starts from a state that no row expects, so a call that returned S_OK without writing its
    // result would be noticed.
    DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
    EXPECT_EQ(instance->GetRadioState(&state), S_OK);
    EXPECT_EQ(state, c.reported);
  }
  struct bad_case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    HRESULT expected;
  };
  // Size decides before type: data over 4 bytes gives ERROR_MORE_DATA whether it is text or a
  // REG_QWORD, and only data that fits the 4 bytes gets as far as ERROR_INVALID_DATA for its type.
  const std::vector<bad_case> bad = {
      {"REG_BINARY", REG_BINARY, {1, 0, 0, 0}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"REG_SZ of 4 bytes", REG_SZ, {'1', 0, 0, 0}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"REG_SZ of 6 bytes", REG_SZ, {'1', 0, '2', 0, 0, 0}, HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
      {"REG_QWORD", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
  };
  for (const bad_case& c : bad) {
    SCOPED_TRACE(c.what);
    store().set_value(kId, L"RadioState", c.type, c.bytes.data(),
                      static_cast<DWORD>(c.bytes.size()));
    DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
    EXPECT_EQ(instance->GetRadioState(&state), c.expected);
    // A failed read still writes the out value, and what it writes is DRS_RADIO_ON. Only the
    // HRESULT tells this from a radio that is really on.
    EXPECT_EQ(state, DRS_RADIO_ON);
    // The setter must know the present state before it can change it. It does not pass on the
    // read's error but gives E_FAIL for each of these.
    EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 5), E_FAIL);
  }
  store().delete_value(kId, L"RadioState");
  DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
  EXPECT_EQ(instance->GetRadioState(&state), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(state, DRS_RADIO_ON);
  EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 5), E_FAIL);
}

TEST_F(RadioInstance, SetRadioStateRules) {
  // Wine wakes no watcher for a write of unchanged data, so start from a state no case uses.
  auto instance = make({.radio_state = 9});
  struct set_case {
    DWORD stored;
    DEVICE_RADIO_STATE wanted;
    HRESULT expected;  // no device: a written change gives S_FALSE
    DWORD after;
  };
  // Software off adds 1 to the stored state and on takes it away, leaving the hardware part alone:
  // 2 becomes 3, and 3 goes back to 2. A state that already has the wanted software part gives
  // S_OK without a write, the uncontrolled states 4 to 6 give E_FAIL, and a wanted state other
  // than these two gives E_INVALIDARG.
  const std::vector<set_case> cases = {
      {0, DRS_SW_RADIO_OFF, S_FALSE, 1}, {1, DRS_RADIO_ON, S_FALSE, 0},
      {2, DRS_SW_RADIO_OFF, S_FALSE, 3}, {3, DRS_RADIO_ON, S_FALSE, 2},
      {1, DRS_SW_RADIO_OFF, S_OK, 1},    {0, DRS_RADIO_ON, S_OK, 0},
      {3, DRS_SW_RADIO_OFF, S_OK, 3},    {4, DRS_RADIO_ON, E_FAIL, 4},
      {5, DRS_SW_RADIO_OFF, E_FAIL, 5},  {6, DRS_RADIO_ON, E_FAIL, 6},
      {0, static_cast<DEVICE_RADIO_STATE>(2), E_INVALIDARG, 0},
      {1, static_cast<DEVICE_RADIO_STATE>(3), E_INVALIDARG, 1},
  };
  for (const set_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " -> " << c.wanted);
    // Let the report of the preparing write go by first (Wine reports changed data only).
    const bool changes = store().read_dword(kId, L"RadioState") != c.stored;
    // Counted before the write; taken after it, the count could already include the report, and
    // the wait for one more would run out.
    const size_t before = m_manager.count();
    store().set_dword(kId, L"RadioState", c.stored);
    if (changes) ASSERT_TRUE(m_manager.wait_beyond(before));
    const size_t reports = m_manager.count();
    EXPECT_EQ(instance->SetRadioState(c.wanted, 10), c.expected);
    EXPECT_EQ(store().read_dword(kId, L"RadioState"), c.after);
    // In each row that writes, the new state differs from the prepared one, so the report of the
    // preparing write cannot satisfy the wait for the last state.
    if (c.expected == S_FALSE) {
      // The watcher reports the written state, with or without a device.
      EXPECT_TRUE(m_manager.wait_last(static_cast<DEVICE_RADIO_STATE>(c.after)));
    } else {
      // Nothing was written, so nothing is reported (bounded look).
      EXPECT_FALSE(m_manager.wait_beyond(reports, std::chrono::milliseconds(200)));
    }
  }
}

TEST_F(RadioInstance, ZeroTimeLimitReturnsPendingAndTheChangeStillHappens) {
  auto instance = make();
  // A limit whose product with 1000 passes 32 bits wraps to a short wait, not an endless one:
  // 4294968 s x 1000 = 2^32 + 704 ms.
  EXPECT_EQ(instance->SetRadioState(DRS_SW_RADIO_OFF, 4294968), S_FALSE);
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 1u);

  // With a limit of zero the work item may or may not finish before the caller looks, so both
  // results are right. Waiting for the report first makes sure the write has happened before the
  // store is read.
  const HRESULT hr = instance->SetRadioState(DRS_RADIO_ON, 0);
  EXPECT_TRUE(hr == RPC_S_CALLPENDING || hr == S_FALSE) << std::hex << hr;
  EXPECT_TRUE(m_manager.wait_last(DRS_RADIO_ON));
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 0u);

  // Released at once after a pending return: the work item keeps the instance alive and still
  // writes; the leak check then finds everything gone.
  const HRESULT again = instance->SetRadioState(DRS_SW_RADIO_OFF, 0);
  EXPECT_TRUE(again == RPC_S_CALLPENDING || again == S_FALSE) << std::hex << again;
  instance.reset();
  // Waits at most 500 x 10 ms, about 5 seconds. Once the count is 0 the work item has let go of
  // the instance, so its write is done and the store can be read.
  for (int i = 0; i < 500 && qel::module_lock_count() != 0; ++i) Sleep(10);
  EXPECT_EQ(qel::module_lock_count(), 0);
  EXPECT_EQ(store().read_dword(kId, L"RadioState"), 1u);
}

TEST_F(RadioInstance, WatcherReportsEveryValueWritten) {
  auto instance = make();

  struct write_case {
    const char* what;
    void (*write)(qeltest::radio_store&);
    DEVICE_RADIO_STATE reported;
  };
  // The rows build on each other. The watcher reads RadioState again whichever value was written,
  // so the 5 stored by the second row is why the next two, which write other values, also report
  // the uncontrolled state.
  const std::vector<write_case> cases = {
      {"RadioState 2", [](qeltest::radio_store& s) { s.set_dword(kId, L"RadioState", 2); },
       DRS_HW_RADIO_OFF},
      {"RadioState 5 reads 4", [](qeltest::radio_store& s) { s.set_dword(kId, L"RadioState", 5); },
       DRS_HW_RADIO_ON_UNCONTROLLED},
      {"another value", [](qeltest::radio_store& s) { s.set_dword(kId, L"Other", 7); },
       DRS_HW_RADIO_ON_UNCONTROLLED},
      {"IsAssociatingDevice",
       [](qeltest::radio_store& s) { s.set_dword(kId, L"IsAssociatingDevice", 1); },
       DRS_HW_RADIO_ON_UNCONTROLLED},
      {"RadioState 0", [](qeltest::radio_store& s) { s.set_dword(kId, L"RadioState", 0); },
       DRS_RADIO_ON},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.what);
    // One write may bring more than one report, so the test waits for the count to pass this mark
    // and then looks at the newest report only.
    const size_t seen = m_manager.count();
    c.write(store());
    ASSERT_TRUE(m_manager.wait_beyond(seen));
    const auto last = m_manager.reports().back();
    EXPECT_EQ(last.path, kPath);
    EXPECT_EQ(last.state, c.reported);
  }

  // A deleted "RadioState" makes no report, and the watcher goes on.
  size_t seen = m_manager.count();
  store().delete_value(kId, L"RadioState");
  EXPECT_FALSE(m_manager.wait_beyond(seen, std::chrono::milliseconds(300)));
  // A key below the instance key wakes nobody.
  store().create_key(std::wstring(kId) + L"\\Child");
  EXPECT_FALSE(m_manager.wait_beyond(seen, std::chrono::milliseconds(300)));
  // Writing the value again proves that the watcher outlived both the failed read and the silent
  // child key.
  store().set_dword(kId, L"RadioState", 1);
  EXPECT_TRUE(m_manager.wait_last(DRS_SW_RADIO_OFF));

  // A burst of writes ends with a report of the final state.
  for (DWORD i = 0; i < 40; ++i) store().set_dword(kId, L"RadioState", i % 4);
  // The loop ends with 39 % 4 = 3, so this write of 2 really changes the data. Close writes may
  // share a wake-up, which is why only the final state is checked and not the number of reports.
  store().set_dword(kId, L"RadioState", 2);
  EXPECT_TRUE(m_manager.wait_last(DRS_HW_RADIO_OFF));
}

TEST_F(RadioInstance, NoReportAfterTheLinkIsDetached) {
  auto instance = make();
  store().set_dword(kId, L"RadioState", 1);
  ASSERT_TRUE(m_manager.wait_last(DRS_SW_RADIO_OFF));
  // Detached while the instance and its watcher are still alive. The watcher goes on waking for
  // writes, but the manager must hear of none of them.
  m_link->detach();
  qeltest::trace_capture traces;
  const size_t seen = m_manager.count();
  store().set_dword(kId, L"RadioState", 0);
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", std::chrono::seconds(5)));
  EXPECT_EQ(m_manager.count(), seen);
}

TEST_F(RadioInstance, TeardownStopsTheWatcher) {
  qeltest::trace_capture traces;
  auto instance = make();
  // A report shows the watcher inside its loop (a stop before that ends it without "(OUT)").
  store().set_dword(kId, L"RadioState", 1);
  ASSERT_TRUE(m_manager.wait_last(DRS_SW_RADIO_OFF));
  // The report has returned: the watcher calls nobody any more.
  ASSERT_TRUE(traces.wait_for_text("_OnInstanceUpdate (OUT)", std::chrono::seconds(10)));
  instance.reset();
  // The thread has ended by the time the last release returns.
  EXPECT_EQ(traces.count("s_ThreadInstanceChange (OUT)"), 1u);
  // References taken on the manager while reporting have been given back, although the link is
  // still attached.
  EXPECT_EQ(m_manager.refs(), 0);
}

}  // namespace
