// For tests of the system's code linked statically: a private radio store, and at the end of each
// test no live object (module lock count 0) and no handle left behind.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/module_lock.h"
#include "support/handle_count.h"
#include "support/leak_check.h"
#include "support/store_access.h"

namespace qeltest {

class core_test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = std::make_unique<radio_store>(store_kind::private_store);
    warm_up_platform();  // what Wine creates lazily and keeps must not count as a leak
    // GoogleTest's first SCOPED_TRACE makes the thread-library keep a handle of this thread.
    { SCOPED_TRACE("warm-up"); }
    m_handles_before = process_handles();
  }
  void TearDown() override {
    // Objects may still be going away on thread-pool threads: give them a bounded while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((qel::module_lock_count() != 0 || process_handles().size() > m_handles_before.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(qel::module_lock_count(), 0) << "objects still alive";
    const auto after = process_handles();
    EXPECT_LE(after.size(), m_handles_before.size())
        << "handles left: " << describe_new_handles(m_handles_before, after);
    m_store.reset();
  }
  radio_store& store() { return *m_store; }

 private:
  std::unique_ptr<radio_store> m_store;
  std::vector<handle_entry> m_handles_before;
};

}  // namespace qeltest
