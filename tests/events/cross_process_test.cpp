// Store changes made by another process (Wine's reg.exe) reach the sinks. Another process does
// not see this process's HKLM redirection, so these run against the prefix's real store.
#include "tests/events/events_fixture.h"
#include "tests/events/recreated_key.h"
#include "tests/support/child_program.h"

namespace qeltest::events {
namespace {

// Runs reg.exe with args and waits for it, bounded; its exit code.
DWORD run_reg(const std::wstring& args) {
  return run_program(L"C:\\windows\\system32\\reg.exe", args);
}

std::wstring hklm_path(std::wstring_view id) { return L"\"HKLM\\" + path_of(id) + L"\""; }

// The real store, emptied before and after; the first child process is started before the leak
// baseline, since Wine keeps what it sets up for it.
struct real_store_holder {
  real_store_holder() {
    warm_up_thread_library();
    run_reg(L"query HKLM\\SYSTEM /ve");
  }
  radio_store m_store{store_kind::real_store};
};

class EventsCrossProcess : private real_store_holder, public leak_checked_test {
 protected:
  radio_store& store() noexcept { return m_store; }
};

TEST_F(EventsCrossProcess, SubkeysAndValuesChangedByAnotherProcessReachTheSinks) {
  store().add_radio(L"A");
  store().add_radio(L"G");
  // Holds the store watcher inside the removal of G: a subkey made meanwhile, "Name" and all,
  // is seen whole by the next pass.
  gate held;
  auto mgr = dll().create_manager();
  auto sink = recording_sink::make();
  sink->set_callback([&](const sink_event& e) {
    if (e.kind == sink_event_kind::remove) held.hold();
  });
  advise(mgr.get(), sink.get());

  ASSERT_EQ(0u, run_reg(L"delete " + hklm_path(L"G") + L" /f"));
  ASSERT_TRUE(held.wait_entered()) << "no removal of G";
  EXPECT_EQ(0u, run_reg(L"add " + hklm_path(L"X") + L" /v Name /t REG_SZ /d Remote /f"));
  EXPECT_EQ(0u, run_reg(L"add " + hklm_path(L"X") + L" /v RadioState /t REG_DWORD /d 0 /f"));
  held.open();
  ASSERT_TRUE(wait_for_event(sink, add_of(L"X")));
  EXPECT_EQ(paths({L"A", L"X"}), listed(mgr.get()));

  EXPECT_EQ(0u, run_reg(L"add " + hklm_path(L"A") + L" /v RadioState /t REG_DWORD /d 1 /f"));
  ASSERT_TRUE(wait_for_event(sink, change_of(L"A", 1)));
  EXPECT_EQ(0u, run_reg(L"add " + hklm_path(L"X") + L" /v RadioState /t REG_DWORD /d 5 /f"));
  ASSERT_TRUE(wait_for_event(sink, change_of(L"X", 4)));
  // reg.exe empties a key before it deletes it, and G's own watcher may report that.
  std::vector<std::wstring> events;
  for (auto& e : described(sink)) {
    if (e.rfind(L"change " + path_of(L"G") + L" ", 0) != 0) events.push_back(e);
  }
  EXPECT_EQ((std::vector<std::wstring>{remove_of(L"G"), add_of(L"X"), change_of(L"A", 1),
                                       change_of(L"X", 4)}),
            events);
  EXPECT_EQ(L"Remote", friendly_name_of(instances_of(collection_of(mgr.get()).get())[1].get()));
}

class EventsCrossProcessRecreate : public EventsCrossProcess,
                                   public testing::WithParamInterface<recreate_moment> {};

// A script that re-seeds the store deletes a radio key and makes it again with reg.exe.
TEST_P(EventsCrossProcessRecreate, RadioKeyMadeAgainIsANewInstance) {
  expect_recreated_key_followed(
      store(), dll(), GetParam(),
      [] { ASSERT_EQ(0u, run_reg(L"delete " + hklm_path(L"X") + L" /f")); },
      [] {
        ASSERT_EQ(0u, run_reg(L"add " + hklm_path(L"X") + L" /v Name /t REG_SZ /d Reborn /f"));
        ASSERT_EQ(0u,
                  run_reg(L"add " + hklm_path(L"X") + L" /v RadioState /t REG_DWORD /d 0 /f"));
      });
}

INSTANTIATE_TEST_SUITE_P(Events, EventsCrossProcessRecreate,
                         testing::Values(recreate_moment::between_passes,
                                         recreate_moment::during_a_pass),
                         [](const testing::TestParamInfo<recreate_moment>& info) {
                           return info.param == recreate_moment::between_passes
                                      ? "BetweenPasses"
                                      : "DuringAPass";
                         });

}  // namespace
}  // namespace qeltest::events
