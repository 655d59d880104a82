// `nfcradio conform` against the shipped DLL with the test driver and the prefix's real radio
// store: every check passes, twice in a row, and the store is left byte for byte as it was; the
// driver's failure and hold modes make the rounds fail with the HRESULT named and the limit
// fail.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "tests/tools/conform/conform_run.h"
#include "tests/support/store_access.h"
#include "tests/tools/common/registry_dump.h"
#include "testdriver_client.h"

namespace qeltest::conform {
namespace {

using namespace std::chrono_literals;

// Reads the driver's log while a run goes on, so that its ring of 256 entries loses nothing.
class log_reader {
 public:
  explicit log_reader(testdriver::control& control) : m_control(control) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        poll();
        Sleep(5);
      }
      poll();
    });
  }
  ~log_reader() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // The radio states the driver was sent, in order.
  std::vector<DWORD> states() const {
    std::vector<DWORD> out;
    for (const auto& e : m_entries) {
      if (e.event == QELTESTNFC_EVENT_IOCTL && e.code == QELTESTNFC_IOCTL_RADIO_STATE &&
          e.input.size() == 4) {
        out.push_back(e.input[0] | e.input[1] << 8 | e.input[2] << 16 |
                      static_cast<DWORD>(e.input[3]) << 24);
      }
    }
    return out;
  }
  std::uint32_t lost() const { return m_lost; }

 private:
  void poll() {
    std::vector<testdriver::log_entry> more;
    std::uint32_t lost = 0;
    if (m_control.log(more, m_last, &lost) != 0) return;
    for (auto& e : more) {
      if (e.seq != m_last + 1 && m_last != 0) m_lost += e.seq - m_last - 1;
      m_last = e.seq;
      m_entries.push_back(std::move(e));
    }
  }
  testdriver::control& m_control;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::uint32_t m_last = 0;
  std::uint32_t m_lost = 0;
  std::vector<testdriver::log_entry> m_entries;
};

class ConformShippedDll : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store.emplace(store_kind::real_store);
    ASSERT_EQ(m_driver.open(), 0u) << "the test driver is not installed in this prefix";
    ASSERT_EQ(m_driver.reset(), 0u);
    // What the system switch saves is what each radio holds, as after an earlier switch.
    m_store->add_radio(L"Radio1", {.name = L"Front reader", .radio_state = 0});
    m_store->add_radio(L"Radio2",
                       {.name = L"Back reader", .radio_state = 1, .previous_radio_state = 1});
    m_before = tools::dump_key(HKEY_LOCAL_MACHINE, kStoreRoot);
  }
  void TearDown() override {
    if (m_driver.is_open()) {
      m_driver.reset();
      m_driver.wait_idle(10000);
    }
    m_store.reset();
  }
  void expect_store_as_before() {
    EXPECT_EQ(tools::dump_key(HKEY_LOCAL_MACHINE, kStoreRoot), m_before);
  }

  std::optional<radio_store> m_store;
  testdriver::control m_driver;
  std::string m_before;
};

TEST_F(ConformShippedDll, EveryCheckPassesTwiceInARowAndTheStoreIsLeftAsItWas) {
  log_reader log(m_driver);
  // The one full run: every radio in turn, 20 rounds each.
  const run full = run_json({L"--rounds", L"20"}, 240s);
  log.stop();
  EXPECT_EQ(full.raw.exit_code, 0u) << describe(full);
  EXPECT_EQ(full.order, all_checks()) << describe(full);
  for (const auto& [name, c] : full.checks) EXPECT_EQ(c.status, "pass") << name << ": " << c.seen;
  EXPECT_NE(full.checks.at("rounds.calls").seen.find("Radio1: 40 calls"), std::string::npos);
  EXPECT_NE(full.checks.at("rounds.calls").seen.find("Radio2: 40 calls"), std::string::npos);
  // The rounds reached the driver: 40 requests in a row alternating off and on, for each radio.
  EXPECT_EQ(log.lost(), 0u);
  const auto sent = log.states();
  size_t longest = 0, run_length = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    run_length = (i > 0 && sent[i] <= 1 && sent[i - 1] <= 1 && sent[i] != sent[i - 1]) ? run_length + 1 : 1;
    longest = std::max(longest, run_length);
  }
  EXPECT_GE(longest, 80u) << sent.size() << " requests";
  expect_store_as_before();

  const run quick = run_json({L"--quick"}, 120s);
  EXPECT_EQ(quick.raw.exit_code, 0u) << describe(quick);
  for (const auto& [name, c] : quick.checks) EXPECT_EQ(c.status, "pass") << name << ": " << c.seen;
  expect_store_as_before();
}

TEST_F(ConformShippedDll, DriverFailuresFailTheRoundsWithTheResultNamed) {
  ASSERT_EQ(m_driver.set_mode(testdriver::mode::immediate_error), 0u);
  const run r = run_json({L"--quick"}, 120s);
  EXPECT_EQ(r.raw.exit_code, 1u) << describe(r);
  const check& rounds = r.checks.at("rounds.calls");
  EXPECT_EQ(rounds.status, "fail");
  EXPECT_NE(rounds.seen.find("round 1 off: SetRadioState gave S_FALSE 0x00000001 (stored, but the "
                             "NFC driver did not accept it)"),
            std::string::npos)
      << rounds.seen;
  EXPECT_EQ(r.checks.at("rounds.limit").status, "pass") << r.checks.at("rounds.limit").seen;
  EXPECT_EQ(r.checks.at("restore.states").status, "pass") << describe(r);
  expect_store_as_before();
}

TEST_F(ConformShippedDll, AHeldRequestFailsTheLimit) {
  ASSERT_EQ(m_driver.set_mode(testdriver::mode::hold), 0u);
  const run r = run_json({L"--quick", L"--limit", L"1"}, 170s);
  EXPECT_EQ(r.raw.exit_code, 1u) << describe(r);
  const check& limit = r.checks.at("rounds.limit");
  EXPECT_EQ(limit.status, "fail");
  EXPECT_NE(limit.seen.find("Radio1: round 1 off took"), std::string::npos) << limit.seen;
  EXPECT_NE(limit.seen.find("over the limit of 1000 ms (RPC_S_CALLPENDING 0x80010115); the rounds "
                            "stopped there"),
            std::string::npos)
      << limit.seen;
  EXPECT_EQ(r.checks.at("restore.states").status, "pass") << describe(r);
  // The held requests went to the driver after the values were written.
  expect_store_as_before();
}

}  // namespace
}  // namespace qeltest::conform
