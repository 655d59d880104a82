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
#include "support/driver_env.h"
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

constexpr std::chrono::seconds kWait{10};
constexpr wchar_t kId[] = L"Radio1";

inline std::wstring instance_path(const wchar_t* id) {
  return std::wstring(qel::store::kRootPath) + L"\\" + id;
}

// The driver's log entries about the endpoint the system opens.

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
