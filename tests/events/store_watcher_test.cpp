// The manager's store watcher: subkeys of the radio store that other software adds, deletes or
// renames reach the sinks through the rescan, and the list follows.
#include <algorithm>

#include "tests/support/fault_injector.h"

#include "tests/events/events_fixture.h"
#include "tests/events/recreated_key.h"

namespace qeltest::events {
namespace {

class EventsStoreWatcher : public events_test {
 protected:
  // A manager over the store as it is now, with a sink advised that does not call back.
  void start() {
    m_manager = manager();
    m_sink = recording_sink::make();
    advise(m_manager.get(), m_sink.get());
  }
  // Waits until every pass that began before has ended: a marker radio is added, then deleted,
  // and its removal comes from a pass that began after the one that added it. Its name sorts
  // after every radio's, so neither step moves a radio under a pass still enumerating.
  void flush() {
    const std::wstring marker = L"zzmarker" + std::to_wstring(++m_markers);
    changes().publish(marker);
    ASSERT_TRUE(wait_for_event(m_sink, add_of(marker)));
    store().delete_key(marker);
    ASSERT_TRUE(wait_for_event(m_sink, remove_of(marker)));
  }
  // The events other than the markers'.
  std::vector<std::wstring> events_so_far() const {
    std::vector<std::wstring> out;
    for (auto& e : described(m_sink)) {
      if (e.find(path_of(L"zzmarker")) == std::wstring::npos) out.push_back(e);
    }
    return out;
  }

  com_ptr<IMediaRadioManager> m_manager;
  com_ptr<recording_sink> m_sink;
  int m_markers = 0;
};

TEST_F(EventsStoreWatcher, AddedSubkeyGivesOneAddAndComesLastInTheList) {
  store().add_radio(L"A");
  store().add_radio(L"C");
  start();
  changes().publish(L"B");
  ASSERT_TRUE(wait_for_event(m_sink, add_of(L"B")));
  flush();
  EXPECT_EQ(std::vector<std::wstring>{add_of(L"B")}, events_so_far());
  const auto events = m_sink->events();
  EXPECT_EQ(S_OK, events[0].signature_result);

  // The instance announced is the one listed, after those found at construction.
  const auto listed_now = instances_of(collection_of(m_manager.get()).get());
  ASSERT_EQ(3u, listed_now.size());
  EXPECT_EQ(paths({L"A", L"C", L"B"}),
            signatures_of(collection_of(m_manager.get()).get()));
  com_ptr<IUnknown> announced, last;
  events[0].instance->QueryInterface(IID_IUnknown, announced.put_void());
  listed_now[2]->QueryInterface(IID_IUnknown, last.put_void());
  EXPECT_EQ(announced.get(), last.get());
}

TEST_F(EventsStoreWatcher, DeletedSubkeyGivesOneRemoveWithTheInstanceSignature) {
  store().add_radio(L"A");
  store().add_radio(L"B");
  start();
  auto before = collection_of(m_manager.get());
  store().delete_key(L"B");
  ASSERT_TRUE(wait_for_event(m_sink, remove_of(L"B")));
  flush();
  EXPECT_EQ(std::vector<std::wstring>{remove_of(L"B")}, events_so_far());

  const auto held = instances_of(before.get());
  ASSERT_EQ(2u, held.size());
  EXPECT_EQ(path_of(L"B"), signature_of(held[1].get()));
  EXPECT_EQ(paths({L"A"}), listed(m_manager.get()));
  EXPECT_EQ(paths({L"A", L"B"}), signatures_of(before.get()));
}

TEST_F(EventsStoreWatcher, SubkeysAddedTogetherComeInEnumerationOrder) {
  store().add_radio(L"M");
  start();
  // The pass that adds a first radio, which sorts before every other, is held inside that
  // add while three more are made whole: the same pass meets them all when it goes on.
  gate held;
  m_sink->set_callback([&](const sink_event& e) {
    if (e.kind == sink_event_kind::add && e.id == path_of(L"0first")) held.hold();
  });
  changes().publish(L"0first");
  ASSERT_TRUE(held.wait_entered()) << "no OnInstanceAdd of the first radio";
  for (const wchar_t* id : {L"Z", L"B", L"k"}) store().add_radio(id);
  held.open();
  ASSERT_TRUE(m_sink->wait_for_count(sink_event_kind::add, 4, kWait));
  // Sorted without regard to case, as the registry enumerates them.
  EXPECT_EQ((std::vector<std::wstring>{add_of(L"0first"), add_of(L"B"), add_of(L"k"),
                                       add_of(L"Z")}),
            described(m_sink));
  EXPECT_EQ(paths({L"M", L"0first", L"B", L"k", L"Z"}), listed(m_manager.get()));
}

TEST_F(EventsStoreWatcher, RenameSeenByOnePassAddsTheNewThenRemovesTheOld) {
  store().add_radio(L"A");
  store().add_radio(L"Old");
  start();
  changes().rename(L"Old", L"New");
  changes().nudge();
  ASSERT_TRUE(m_sink->wait_for_count(sink_event_kind::remove, 1, kWait));
  EXPECT_EQ((std::vector<std::wstring>{add_of(L"New"), remove_of(L"Old")}), described(m_sink));
  EXPECT_EQ(paths({L"A", L"New"}), listed(m_manager.get()));
}

// Paths are compared unit by unit: a name that changes only in case is another instance.
TEST_F(EventsStoreWatcher, CaseOnlyRenameIsOneRemovalAndOneAddition) {
  store().add_radio(L"radio");
  start();
  // The registry refuses a rename that changes only the case: delete, then add anew.
  store().delete_key(L"radio");
  changes().publish(L"RADIO");
  ASSERT_TRUE(wait_for_event(m_sink, add_of(L"RADIO")));
  flush();
  const auto events = events_so_far();
  EXPECT_EQ(2u, events.size()) << testing::PrintToString(events);
  EXPECT_EQ(1, std::count(events.begin(), events.end(), remove_of(L"radio")));
  EXPECT_EQ(1, std::count(events.begin(), events.end(), add_of(L"RADIO")));
  EXPECT_EQ(paths({L"RADIO"}), listed(m_manager.get()));
}

// Without its "Name" the instance cannot be made; writing "Name" later wakes no rescan.
TEST_F(EventsStoreWatcher, SubkeyCreatedBeforeItsNameIsAddedAtTheNextSubkeyChange) {
  start();
  fault_injector faults(dll().module());  // counts only
  store().create_key(L"N");
  // The pass tries the new subkey, then ends at the next index: two enumeration calls.
  ASSERT_TRUE(eventually([&] {
    return faults.count(call::RegQueryValueExW) > 0 && faults.count(call::RegEnumKeyExW) >= 2;
  })) << "no rescan tried the new subkey";
  store().set_string(L"N", L"Name", L"late");
  store().set_dword(L"N", L"RadioState", 0);
  faults.reset_counts();
  Sleep(std::chrono::milliseconds(kQuiet).count());
  EXPECT_EQ(0u, faults.count(call::RegEnumKeyExW)) << "a value write ran a rescan";
  EXPECT_EQ(0u, m_sink->size());

  changes().nudge();
  ASSERT_TRUE(wait_for_event(m_sink, add_of(L"N")));
  EXPECT_EQ(std::vector<std::wstring>{add_of(L"N")}, described(m_sink));
  EXPECT_EQ(paths({L"N"}), listed(m_manager.get()));
}

// Only subkeys that come and go wake the store watcher.
TEST_F(EventsStoreWatcher, ValueChangesRunNoRescan) {
  store().add_radio(L"A");
  start();
  fault_injector faults(dll().module());
  struct change {
    const wchar_t* key;
    const wchar_t* value;
  };
  for (const change& c : {change{L"", L"Anything"}, change{L"A", L"IsAssociatingDevice"},
                          change{L"A", L"Name"}}) {
    // (No SCOPED_TRACE: its first use on a thread makes GoogleTest keep a thread handle.)
    faults.reset_counts();
    store().set_dword(c.key, c.value, 7);
    Sleep(std::chrono::milliseconds(kQuiet).count());
    EXPECT_EQ(0u, faults.count(call::RegEnumKeyExW))
        << "key '" << narrow(c.key) << "', value " << narrow(c.value);
  }
  // The instance's own watcher did see its values.
  EXPECT_TRUE(m_sink->wait_for_count(sink_event_kind::radio_change, 2, kWait));
  EXPECT_EQ(2u, m_sink->size());
}

TEST_F(EventsStoreWatcher, NameOf128CharactersEndsThePassAndLaterInstancesAreRemoved) {
  store().add_radio(L"A");
  store().add_radio(L"Q");
  store().add_radio(L"Z");
  start();
  store().create_key(std::wstring(128, L'M'));
  ASSERT_TRUE(m_sink->wait_for_count(sink_event_kind::remove, 2, kWait));
  Sleep(std::chrono::milliseconds(kQuiet).count());
  EXPECT_EQ((std::vector<std::wstring>{remove_of(L"Q"), remove_of(L"Z")}), described(m_sink));
  EXPECT_EQ(paths({L"A"}), listed(m_manager.get()));

  // Gone from the registry, the long name no longer hides the others.
  store().delete_key(std::wstring(128, L'M'));
  ASSERT_TRUE(m_sink->wait_for_count(sink_event_kind::add, 2, kWait));
  EXPECT_EQ(paths({L"A", L"Q", L"Z"}), listed(m_manager.get()));
}

// A failure for one subkey concerns that subkey alone.
TEST_F(EventsStoreWatcher, PassMeetingAFailingNewTwoKnownAndANewKeepsTheKnown) {
  store().add_radio(L"B");
  store().add_radio(L"C");
  start();
  store().create_key(L"A");  // no "Name": cannot be made
  changes().publish(L"D");
  ASSERT_TRUE(wait_for_event(m_sink, add_of(L"D")));
  flush();
  EXPECT_EQ(std::vector<std::wstring>{add_of(L"D")}, events_so_far());
  EXPECT_EQ(paths({L"B", L"C", L"D"}), listed(m_manager.get()));
}

// A pass walks the subkeys by index, so a subkey that another program adds before the pass's
// position shifts the rest and the pass meets one name twice. Here every pass is shifted: each
// index after the first answers with the name one place earlier.
struct shifted_enumeration {
  static inline call_fn<call::RegEnumKeyExW> original = nullptr;
  static LSTATUS WINAPI enumerate(HKEY key, DWORD index, LPWSTR name, LPDWORD length,
                                  LPDWORD reserved, LPWSTR class_name, LPDWORD class_length,
                                  PFILETIME written) {
    return original(key, index == 0 ? 0 : index - 1, name, length, reserved, class_name,
                    class_length, written);
  }
};

class EventsNameSeenTwice : public EventsStoreWatcher,
                            public testing::WithParamInterface<bool> {};

// One instance per radio key, however often a pass meets its name: no churn at later passes,
// and the system switch saves and restores each radio once.
TEST_P(EventsNameSeenTwice, MakesOneInstancePerKey) {
  const bool from_construction = GetParam();
  fault_injector faults(dll().module());
  shifted_enumeration::original = faults.original<call::RegEnumKeyExW>();
  store().add_radio(L"A");
  store().add_radio(L"B");
  if (from_construction) {
    store().add_radio(L"C");
    faults.replace<call::RegEnumKeyExW>(shifted_enumeration::enumerate);
    start();
  } else {
    start();
    faults.replace<call::RegEnumKeyExW>(shifted_enumeration::enumerate);
    changes().publish(L"C");
    ASSERT_TRUE(wait_for_event(m_sink, add_of(L"C")));
  }
  for (int pass = 0; pass < 3; ++pass) flush();
  EXPECT_EQ(paths({L"A", L"B", L"C"}), listed(m_manager.get()));
  EXPECT_EQ(from_construction ? std::vector<std::wstring>{}
                              : std::vector<std::wstring>{add_of(L"C")},
            events_so_far());

  EXPECT_EQ(S_OK, m_manager->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 10));
  EXPECT_EQ(S_OK, m_manager->OnSystemRadioStateChange(SRS_RADIO_ENABLED, 10));
  for (const wchar_t* id : {L"A", L"B", L"C"}) {
    EXPECT_EQ(0u, store().read_dword(id, L"RadioState")) << narrow(id);
    EXPECT_EQ(0u, store().read_dword(id, L"PreviousRadioState")) << narrow(id);
  }
  faults.unreplace(call::RegEnumKeyExW);
}

INSTANTIATE_TEST_SUITE_P(Events, EventsNameSeenTwice, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AtConstruction" : "InARescan";
                         });

radio_values reborn_values() {
  radio_values values;
  values.name = L"Reborn";
  return values;
}

TEST_F(EventsStoreWatcher, RadioKeyMadeAgainBetweenPassesIsANewInstance) {
  expect_recreated_key_followed(
      store(), dll(), recreate_moment::between_passes, [&] { store().delete_key(L"X"); },
      [&] { store().add_radio(L"X", reborn_values()); });
}

TEST_F(EventsStoreWatcher, RadioKeyMadeAgainDuringAPassIsANewInstance) {
  expect_recreated_key_followed(
      store(), dll(), recreate_moment::during_a_pass, [&] { store().delete_key(L"X"); },
      [&] { store().add_radio(L"X", reborn_values()); });
}

}  // namespace
}  // namespace qeltest::events
