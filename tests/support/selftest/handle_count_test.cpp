/*
 * Checks the handle counter and the handle listing against handles whose number is known. Each
 * test takes a starting count, opens and closes events or registry keys, and expects exact totals,
 * so nothing else in the process may open or close a handle meanwhile.
 */
#include "tests/support/handle_count.h"

#include <gtest/gtest.h>

#include "common/unique_resource.h"

namespace qeltest {
namespace {

TEST(HandleCount, FollowsEventsOpenedAndClosed) {
  const ULONG start = process_handle_count();
  EXPECT_GT(start, 0u);
  const auto before = process_handles();
  {
    std::vector<qel::unique_handle> events;
    for (int i = 0; i < 100; ++i) events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(start + 100, process_handle_count());
    const std::string text = describe_new_handles(before, process_handles());
    EXPECT_NE(std::string::npos, text.find("Event")) << text;
  }
  // The vector has closed its 100 events here, so count and listing must both be back at the
  // start.
  EXPECT_EQ(start, process_handle_count());
  EXPECT_EQ("none", describe_new_handles(before, process_handles()));
}

TEST(HandleCount, FindsAHandleAboveAGap) {
  const ULONG start = process_handle_count();
  std::vector<HANDLE> events;
  for (int i = 0; i < 600; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // One handle stays open behind 599 freed ones, so a scan that stopped at the first free slot
  // would miss it.
  for (int i = 0; i < 599; ++i) CloseHandle(events[i]);
  EXPECT_EQ(start + 1, process_handle_count());
  CloseHandle(events.back());
  EXPECT_EQ(start, process_handle_count());
}

TEST(HandleCount, CountsRegistryKeys) {
  HKEY key = nullptr;
  // The first use of a predefined key opens and keeps a handle for it.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key));
  RegCloseKey(key);
  // Taken after the warm-up open, so that the second open adds one handle, not two.
  const ULONG start = process_handle_count();
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key));
  EXPECT_EQ(start + 1, process_handle_count());
  RegCloseKey(key);
  EXPECT_EQ(start, process_handle_count());
}

}  // namespace
}  // namespace qeltest
