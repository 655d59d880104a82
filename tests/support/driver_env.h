// The prefix's real radio store and the test driver, both global to the prefix, for the suites
// that need the driver (they run one at a time): emptied and reset before and after each use.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store_access.h"
#include "testdriver_client.h"
#include "win_error.h"

namespace qeltest {

constexpr DWORD kDriverWaitMs = 10000;
// The driver's log entries.
using entries = std::vector<testdriver::log_entry>;

// The store and the driver of one test.
class driver_env {
 public:
  driver_env() : m_store(store_kind::real_store) {
    const auto paths = testdriver::interface_paths();
    if (paths.size() != 1 || !testdriver::is_test_driver_interface(paths[0])) {
      throw std::runtime_error("the prefix must hold exactly the test driver's interface");
    }
    m_interface = paths[0];
    check(m_control.open(m_interface), "open the driver's Control endpoint");
    check(m_control.reset(), "reset the test driver");
  }
  ~driver_env() {
    // Held requests complete first, so every work item can end.
    EXPECT_EQ(m_control.reset(), 0u);
    EXPECT_EQ(m_control.wait_idle(kDriverWaitMs), 0u);
  }
  driver_env(const driver_env&) = delete;
  driver_env& operator=(const driver_env&) = delete;

  radio_store& store() { return m_store; }
  testdriver::control& control() { return m_control; }
  const std::wstring& device_interface() const { return m_interface; }

  // Under Wine the driver hears of a closed handle a little after CloseHandle has returned,
  // in its host process: wait (bounded) until no handle on Windows.Simple remains open.
  bool wait_simple_closed() {
    const ULONGLONG deadline = GetTickCount64() + kDriverWaitMs;
    for (;;) {
      QELTESTNFC_STATE s{};
      if (m_control.state(s) != 0) return false;
      if (s.open_simple == 0) return true;
      if (GetTickCount64() >= deadline) return false;
      Sleep(5);
    }
  }

  // The log entries about Windows.Simple since the last clear, once every handle is closed.
  entries simple_log() {
    EXPECT_TRUE(wait_simple_closed()) << "a handle on Windows.Simple stays open";
    entries all;
    std::uint32_t lost = 0;
    EXPECT_EQ(m_control.log(all, 0, &lost), 0u);
    EXPECT_EQ(lost, 0u) << "the driver's log ring lost entries";
    entries out;
    for (auto& e : all) {
      if (e.endpoint == QELTESTNFC_ENDPOINT_SIMPLE) out.push_back(std::move(e));
    }
    return out;
  }
  // The states the driver received, in order.
  std::vector<DWORD> states_sent() {
    std::vector<DWORD> out;
    for (const auto& e : simple_log()) {
      if (e.event != QELTESTNFC_EVENT_IOCTL || e.input.size() != 4) continue;
      out.push_back(e.input[0] | e.input[1] << 8 | e.input[2] << 16 |
                    static_cast<DWORD>(e.input[3]) << 24);
    }
    return out;
  }
  void clear_log() { check(m_control.clear_log(), "clear the driver's log"); }
  void set_mode(testdriver::mode m, std::uint32_t delay_ms = 0) {
    check(m_control.set_mode(m, 0, delay_ms), "set the driver's mode");
  }
  // Handles open on Windows.Simple now (closes may still be on their way).
  std::uint32_t open_simple() { return state().open_simple; }
  QELTESTNFC_STATE state() {
    QELTESTNFC_STATE s{};
    check(m_control.state(s), "read the driver's state");
    return s;
  }
  // Held requests released, nothing pending and no endpoint left open; false on time-out.
  bool wait_idle(DWORD timeout_ms) {
    m_control.release_held(0);
    if (m_control.wait_idle(timeout_ms) != 0) return false;
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (state().open_simple != 0) {
      if (GetTickCount64() >= deadline) return false;
      Sleep(5);
    }
    return true;
  }

  static void check(DWORD error, const char* what) {
    if (error != 0) throw_error(what, static_cast<long>(error));
  }

 private:

  radio_store m_store;
  testdriver::control m_control;
  std::wstring m_interface;
};

}  // namespace qeltest
