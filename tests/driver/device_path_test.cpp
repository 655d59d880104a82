// Device discovery with the test driver present, and the sharing of the process-wide device
// path between instances: each instance that found the device holds the path once, and the
// path goes only with the last hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/device_discovery.h"
#include "driver_fixture.h"

namespace {

using qel::com_ptr;
using qeltest::drv::core_driver_test;

std::wstring held_path() {
  std::wstring path;
  if (!qel::copy_device_path(L"", path)) return L"<none>";
  return path;
}

class DriverDevicePath : public core_driver_test {};

TEST_F(DriverDevicePath, DiscoveryHoldsTheDriversInterfacePathOncePerInstance) {
  ASSERT_EQ(qel::device_path_holds(), 0);
  ASSERT_EQ(qel::device_path_units(), 0u);

  auto first = make();
  ASSERT_TRUE(first);
  EXPECT_EQ(held_path(), env().device_interface());
  EXPECT_EQ(held_path(), testdriver::interface_path());
  // The text and exactly one terminator.
  EXPECT_EQ(qel::device_path_units(), env().device_interface().size() + 1);
  EXPECT_EQ(qel::device_path_holds(), 1);

  auto second = make({}, L"Radio2");
  ASSERT_TRUE(second);
  EXPECT_EQ(qel::device_path_holds(), 2);
  EXPECT_EQ(held_path(), env().device_interface());

  first.reset();
  EXPECT_EQ(qel::device_path_holds(), 1);
  EXPECT_EQ(held_path(), env().device_interface()) << "freed while an instance still holds it";

  second.reset();
  EXPECT_EQ(qel::device_path_holds(), 0);
  EXPECT_EQ(qel::device_path_units(), 0u);
  EXPECT_EQ(held_path(), L"<none>");
}

TEST_F(DriverDevicePath, TheSecondInstanceStillReachesTheDriverAfterTheFirstIsGone) {
  auto first = make();
  auto second = make({}, L"Radio2");
  ASSERT_TRUE(first && second);
  first.reset();

  env().clear_log();
  EXPECT_EQ(second->SetRadioState(DRS_SW_RADIO_OFF, 10), S_OK);
  EXPECT_EQ(store().read_dword(L"Radio2", L"RadioState"), 1u);
  EXPECT_EQ(env().states_sent(), std::vector<DWORD>{1}) << qeltest::drv::dump(env().simple_log());
}

TEST_F(DriverDevicePath, AFailedInitialisationDoesNotCutTheGoodInstanceOff) {
  auto good = make();
  ASSERT_TRUE(good);
  // A subkey without "Name": _Initialize fails, and the instance never holds the path.
  store().create_key(L"Nameless");
  store().set_dword(L"Nameless", L"RadioState", 0);
  com_ptr<IRadioInstance> bad;
  EXPECT_EQ(create(bad, L"Nameless"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(bad);
  EXPECT_EQ(qel::device_path_holds(), 1);
  EXPECT_EQ(held_path(), env().device_interface());

  env().clear_log();
  EXPECT_EQ(good->SetRadioState(DRS_SW_RADIO_OFF, 10), S_OK);
  EXPECT_EQ(env().states_sent(), std::vector<DWORD>{1}) << qeltest::drv::dump(env().simple_log());
}

}  // namespace
