// The system-wide radio switch on one instance (OnSysRadioChange), through the static library
// against the test driver: every combination of current state and saved state, and the
// sequences in which the saved state matters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using qel::com_ptr;
using qeltest::raw_value;
using qeltest::drv::core_driver_test;
using qeltest::drv::dump;
using qeltest::drv::kId;

constexpr wchar_t kState[] = L"RadioState";
// Disabling writes this value and enabling reads it; it lies beside the state in the radio's own
// subkey.
constexpr wchar_t kPrevious[] = L"PreviousRadioState";

// What "PreviousRadioState" holds before the call.
enum class saved { v0, v1, v2, v3, v7, missing, text, binary };

const char* name_of(saved s) {
  switch (s) {
    case saved::v0: return "saved 0";
    case saved::v1: return "saved 1";
    case saved::v2: return "saved 2";
    case saved::v3: return "saved 3";
    case saved::v7: return "saved 7";
    case saved::missing: return "nothing saved";
    case saved::text: return "saved REG_SZ \"1\"";
    case saved::binary: return "saved REG_BINARY 01 00 00 00";
  }
  return "?";
}

void write_saved(qeltest::radio_store& store, saved s) {
  // The same four bytes as the DWORD 1, stored under another type. The number 1 keeps the radio
  // off with S_OK, while these bytes give ERROR_INVALID_DATA and the radio is switched on, so the
  // type decides and not the content.
  static const BYTE kBinaryOne[] = {1, 0, 0, 0};
  switch (s) {
    case saved::v0: store.set_dword(kId, kPrevious, 0); break;
    case saved::v1: store.set_dword(kId, kPrevious, 1); break;
    case saved::v2: store.set_dword(kId, kPrevious, 2); break;
    case saved::v3: store.set_dword(kId, kPrevious, 3); break;
    case saved::v7: store.set_dword(kId, kPrevious, 7); break;
    case saved::missing: store.delete_value(kId, kPrevious); break;
    case saved::text: store.set_string(kId, kPrevious, L"1"); break;  // 4 bytes, wrong type
    case saved::binary: store.set_value(kId, kPrevious, REG_BINARY, kBinaryOne, 4); break;
  }
}

// Compares two raw reads by type and bytes, so the same bytes under another type count as a
// change, and two missing values are equal. After the first check both are present or both
// missing, so testing a alone is enough.
bool same(const std::optional<raw_value>& a, const std::optional<raw_value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->type == b->type && a->bytes == b->bytes);
}

class DriverSysRadioChange : public core_driver_test {
 protected:
  // OnSysRadioChange is called through the internal interface, which make does not return. The
  // pointer obtained here holds its own reference, so the object outlives the local one; if
  // creation failed, the result is empty and the test's ASSERT_TRUE stops it.
  com_ptr<ISampleRadioInstanceInternal> make_internal(const qeltest::radio_values& values = {}) {
    auto instance = make(values);
    com_ptr<ISampleRadioInstanceInternal> internal;
    if (instance) {
      instance->QueryInterface(__uuidof(ISampleRadioInstanceInternal), internal.put_void());
    }
    return internal;
  }
};

// Disabling saves the stored state and sets its low bit; enabling clears that bit unless the saved
// value is the number 1. So disabling turns 2 into 3 and saves 2, and enabling then turns 3 back
// into 2. A stored state above 3, or none, is left alone.
TEST_F(DriverSysRadioChange, EveryCurrentAndSavedStateGivesItsOutcome) {
  auto instance = make_internal();
  ASSERT_TRUE(instance);

  const std::vector<saved> kAll = {saved::v0, saved::v1,      saved::v2,   saved::v3,
                                   saved::v7, saved::missing, saved::text, saved::binary};
  // These numbers, 7 included, lead to the same outcome as a saved 0: the radio is switched on.
  const std::vector<saved> kOtherNumbers = {saved::v0, saved::v2, saved::v3, saved::v7};
  const std::vector<saved> kWrongType = {saved::text, saved::binary};
  // Returned even though the radio is switched on: a failed read of the saved state is reported
  // but does not stop the change.
  const HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const HRESULT kInvalid = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  constexpr auto kDisabled = SRS_RADIO_DISABLED;
  constexpr auto kEnabled = SRS_RADIO_ENABLED;
  constexpr std::optional<DWORD> kNoValue;  // "RadioState" missing, or no change made

  struct outcome_case {
    SYSTEM_RADIO_STATE system;
    std::optional<DWORD> stored;  // "RadioState" before; none: missing
    std::vector<saved> saved_states;
    std::optional<DWORD> after;   // written and sent; none: nothing written, nothing sent
    bool saves;                   // "PreviousRadioState" becomes the stored state
    HRESULT expected;
  };
  // Saving does not depend on a change: disabling with 1 or 3 stored writes no new state and sends
  // nothing, yet the stored state still replaces the saved one.
  const std::vector<outcome_case> cases = {
      {kDisabled, 0, kAll, 1, true, S_OK},
      {kDisabled, 1, kAll, kNoValue, true, S_OK},
      {kDisabled, 2, kAll, 3, true, S_OK},
      {kDisabled, 3, kAll, kNoValue, true, S_OK},
      {kEnabled, 0, kAll, kNoValue, false, S_OK},
      {kEnabled, 2, kAll, kNoValue, false, S_OK},
      {kEnabled, 1, {saved::v1}, kNoValue, false, S_OK},
      {kEnabled, 1, kOtherNumbers, 0, false, S_OK},
      {kEnabled, 1, {saved::missing}, 0, false, kMissing},
      {kEnabled, 1, kWrongType, 0, false, kInvalid},
      {kEnabled, 3, {saved::v1}, kNoValue, false, S_OK},
      {kEnabled, 3, kOtherNumbers, 2, false, S_OK},
      {kEnabled, 3, {saved::missing}, 2, false, kMissing},
      {kEnabled, 3, kWrongType, 2, false, kInvalid},
      // Uncontrolled (stored 4, 5, 6 and above) and unreadable: nothing at all, either way.
      {kDisabled, 4, kAll, kNoValue, false, S_OK},
      {kDisabled, 5, kAll, kNoValue, false, S_OK},
      {kDisabled, 6, kAll, kNoValue, false, S_OK},
      {kDisabled, 9, kAll, kNoValue, false, S_OK},
      {kDisabled, kNoValue, kAll, kNoValue, false, S_OK},
      {kEnabled, 4, kAll, kNoValue, false, S_OK},
      {kEnabled, 5, kAll, kNoValue, false, S_OK},
      {kEnabled, 6, kAll, kNoValue, false, S_OK},
      {kEnabled, 9, kAll, kNoValue, false, S_OK},
      {kEnabled, kNoValue, kAll, kNoValue, false, S_OK},
      // Not a system radio state.
      {static_cast<SYSTEM_RADIO_STATE>(2), 0, {saved::v1}, kNoValue, false, E_INVALIDARG},
  };

  for (const outcome_case& c : cases) {
    for (const saved s : c.saved_states) {
      SCOPED_TRACE(testing::Message()
                   << (c.system == kDisabled ? "disabled" : c.system == kEnabled ? "enabled" : "2")
                   << ", RadioState "
                   << (c.stored ? std::to_string(*c.stored) : std::string("missing")) << ", "
                   << name_of(s));
      if (c.stored) {
        store().set_dword(kId, kState, *c.stored);
      } else {
        store().delete_value(kId, kState);
      }
      write_saved(store(), s);
      // Read raw and after the set-up, so the snapshots show what the call itself finds, missing
      // and wrongly typed values included.
      const auto state_before = store().read_value(kId, kState);
      const auto saved_before = store().read_value(kId, kPrevious);
      env().clear_log();

      EXPECT_EQ(instance->OnSysRadioChange(c.system), c.expected);

      if (c.after) {
        EXPECT_EQ(store().read_dword(kId, kState), *c.after);
        EXPECT_EQ(env().states_sent(), std::vector<DWORD>{*c.after}) << dump(env().simple_log());
      } else {
        EXPECT_TRUE(same(store().read_value(kId, kState), state_before)) << "RadioState written";
        // An empty log means that the driver was not even opened.
        EXPECT_TRUE(env().simple_log().empty()) << dump(env().simple_log());
      }
      if (c.saves) {
        // The rows that save all have a stored state, so there is a value to dereference.
        EXPECT_EQ(store().read_dword(kId, kPrevious), *c.stored);
      } else {
        EXPECT_TRUE(same(store().read_value(kId, kPrevious), saved_before))
            << "PreviousRadioState touched";
      }
    }
  }
}

// The store is not reset between steps, so what one step saves steers the next. Disabling twice
// from 0 saves 0 and then 1, and that 1 keeps the following enable from switching the radio on.
TEST_F(DriverSysRadioChange, SequencesWhereTheSavedStateDecides) {
  struct step {
    SYSTEM_RADIO_STATE system;
    DWORD state_after;
    DWORD saved_after;
    std::vector<DWORD> sent;
  };
  struct sequence {
    const char* what;
    DWORD state;
    DWORD saved;
    std::vector<step> steps;
  };
  // In the last sequence disabling finds the low bit already set and only saves 3; enabling then
  // reads a saved 3, which is not 1, and clears the bit, giving 2.
  const std::vector<sequence> sequences = {
      {"on, disabled, enabled: back on, 0 stays saved", 0, 3,
       {{SRS_RADIO_DISABLED, 1, 0, {1}}, {SRS_RADIO_ENABLED, 0, 0, {0}}}},
      {"off by software throughout", 1, 0,
       {{SRS_RADIO_DISABLED, 1, 1, {}}, {SRS_RADIO_ENABLED, 1, 1, {}}}},
      {"disabled twice: the second saves 1, so it stays off", 0, 3,
       {{SRS_RADIO_DISABLED, 1, 0, {1}},
        {SRS_RADIO_DISABLED, 1, 1, {}},
        {SRS_RADIO_ENABLED, 1, 1, {}}}},
      {"enabled with a stale saved 0: switched on", 1, 0, {{SRS_RADIO_ENABLED, 0, 0, {0}}}},
      {"state 3: nothing sent at disabling, 2 at enabling", 3, 0,
       {{SRS_RADIO_DISABLED, 3, 3, {}}, {SRS_RADIO_ENABLED, 2, 3, {2}}}},
  };
  for (const sequence& q : sequences) {
    SCOPED_TRACE(q.what);
    // Removes what the previous sequence left, before make_internal adds the subkey again with
    // this sequence's starting values.
    store().delete_key(kId);
    auto instance = make_internal({.radio_state = q.state, .previous_radio_state = q.saved});
    ASSERT_TRUE(instance);
    for (size_t i = 0; i < q.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i + 1);
      const step& s = q.steps[i];
      // Cleared at each step, so the states compared below are those of this step alone.
      env().clear_log();
      // The saved value is a number at each of these steps, so enabling has no read error to
      // report.
      EXPECT_EQ(instance->OnSysRadioChange(s.system), S_OK);
      EXPECT_EQ(store().read_dword(kId, kState), s.state_after);
      EXPECT_EQ(store().read_dword(kId, kPrevious), s.saved_after);
      EXPECT_EQ(env().states_sent(), s.sent) << dump(env().simple_log());
    }
  }
}

}  // namespace
