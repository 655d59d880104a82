// What every test against the test driver shares: the prefix's real radio store, emptied
// before and after each test, and the test driver reset before and after each test. The
// driver and the real store are global to the prefix, so these tests run one at a time.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/com_ptr.h"
#include "common/module_lock.h"
#include "driver/device_discovery.h"
#include "instance/fake_manager.h"
#include "instance/manager_link.h"
#include "instance/radio_instance.h"
#include "store/radio_store.h"
#include "support/handle_count.h"
#include "support/leak_check.h"
#include "support/store_access.h"
#include "support/trace_capture.h"
#include "testdriver_client.h"

namespace qeltest::drv {

// Under Wine, OutputDebugStringA with nobody taking the exception can stall its thread for
// seconds; a last-in-line handler takes every trace line that no capture is recording.
inline LONG CALLBACK swallow_trace_lines(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C ? EXCEPTION_CONTINUE_EXECUTION
                                                                      : EXCEPTION_CONTINUE_SEARCH;
}
inline void* const kTraceSwallower = AddVectoredExceptionHandler(0, swallow_trace_lines);

constexpr DWORD kDriverWaitMs = 10000;
constexpr std::chrono::seconds kWait{10};
constexpr wchar_t kId[] = L"Radio1";

inline std::wstring instance_path(const wchar_t* id) {
  return std::wstring(qel::store::kRootPath) + L"\\" + id;
}

// The driver's log entries about the endpoint the system opens.
using entries = std::vector<testdriver::log_entry>;

inline std::string dump(const entries& log) {
  std::string text;
  for (const auto& e : log) text += testdriver::to_string(e) + "\n";
  return text;
}

inline std::vector<std::uint32_t> events_of(const entries& log) {
  std::vector<std::uint32_t> out;
  for (const auto& e : log) out.push_back(e.event);
  return out;
}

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
  std::uint32_t open_simple() {
    QELTESTNFC_STATE s{};
    EXPECT_EQ(m_control.state(s), 0u);
    return s.open_simple;
  }

 private:
  static void check(DWORD error, const char* what) {
    if (error != 0) throw std::runtime_error(std::string(what) + ": " + std::to_string(error));
  }

  radio_store m_store;
  testdriver::control m_control;
  std::wstring m_interface;
};

// GoogleTest's first scoped trace on a thread opens a handle to that thread and keeps it: take
// it before a handle baseline. As a first base class it runs before leak_checked_test's.
struct gtest_warm_up {
  gtest_warm_up() { SCOPED_TRACE("warm-up"); }
};

// Tests of the system's code linked statically, against the real store and the test driver;
// each ends with no live object (module lock count 0), no device path held and no handle left.
class core_driver_test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<driver_env>();
    m_link = qel::manager_link::create(&m_manager);
    ASSERT_NE(m_link, nullptr);
    warm_up_platform();
    gtest_warm_up{};
    m_handles_before = process_handles();
  }
  void TearDown() override {
    m_env.reset();  // releases held requests, so the work items can end
    // Objects may still be going away on thread-pool threads: give them a bounded while.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((qel::module_lock_count() != 0 || process_handles().size() > m_handles_before.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(qel::module_lock_count(), 0) << "objects still alive";
    EXPECT_EQ(qel::device_path_holds(), 0);
    const auto after = process_handles();
    EXPECT_LE(after.size(), m_handles_before.size())
        << "handles left: " << describe_new_handles(m_handles_before, after);
    if (m_link) m_link->release();
  }

  driver_env& env() { return *m_env; }
  radio_store& store() { return m_env->store(); }

  // Creates the instance of the radio subkey id (which the test has made).
  HRESULT create(qel::com_ptr<IRadioInstance>& out, const wchar_t* id = kId) {
    qel::com_ptr<ISampleRadioInstanceInternal> internal;
    const HRESULT hr = qel::CreateRadioInstance(instance_path(id).c_str(), m_link, internal.put());
    out.reset();
    if (internal) internal->QueryInterface(__uuidof(IRadioInstance), out.put_void());
    return hr;
  }
  // Adds the radio subkey id with values and creates its instance, which finds the device.
  qel::com_ptr<IRadioInstance> make(const radio_values& values = {}, const wchar_t* id = kId) {
    store().add_radio(id, values);
    qel::com_ptr<IRadioInstance> instance;
    EXPECT_EQ(create(instance, id), S_OK);
    return instance;
  }

  fake_manager m_manager;
  qel::manager_link* m_link = nullptr;

 private:
  std::unique_ptr<driver_env> m_env;
  std::vector<handle_entry> m_handles_before;
};

// The lines that thread wrote, taken from the thread that wrote first_line.
inline std::vector<std::string> lines_of_thread_writing(const trace_capture& traces,
                                                        const std::string& first_line) {
  for (const auto& line : traces.lines()) {
    if (line.text == first_line) return traces.texts_of_thread(line.thread);
  }
  return {};
}

}  // namespace qeltest::drv
