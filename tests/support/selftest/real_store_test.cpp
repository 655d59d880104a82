// The real store and the prepared prefix: what the driver tests rely on.
#include "tests/support/store_access.h"

#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/win_error.h"
#include "qel_product.h"

namespace qeltest {
namespace {

TEST(RealStore, IsTheUnredirectedStoreAndIsEmptiedAround) {
  {
    // The inner scope ends this store's life before the checks below, which expect its destructor
    // to have removed the root key along with the radio left in it.
    radio_store store(store_kind::real_store);
    EXPECT_FALSE(hklm_redirected());
    store.add_radio(L"Leftover", {.name = L"Old"});
  }
  HKEY key = nullptr;
  // On this expected failure no key is opened, so there is nothing to close.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, KEY_READ, &key));
  radio_store store(store_kind::real_store);
  EXPECT_TRUE(store.list_radios().empty());
  store.add_radio(L"Radio1", {.name = L"Real", .radio_state = 1});
  EXPECT_EQ(1u, store.read_dword(L"Radio1", L"RadioState"));
}

#ifdef QEL_DLL_PATH
TEST(PreparedPrefix, RegistersTheServerInTheMachineClasses) {
  wchar_t path[MAX_PATH] = {};
  // Counted in bytes, not characters, as RegGetValueW expects. The null value name below reads the
  // key's default value, which holds the server's path.
  DWORD size = sizeof path;
  const LSTATUS status = RegGetValueW(
      HKEY_LOCAL_MACHINE,
      L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT "\\InprocServer32", nullptr,
      RRF_RT_REG_SZ, nullptr, path, &size);
  ASSERT_EQ(ERROR_SUCCESS, status);
  EXPECT_STREQ(QEL_DLL_PATH, path);
  wchar_t model[32] = {};
  // Set again because the first call overwrote it with the byte count of the path it read.
  size = sizeof model;
  ASSERT_EQ(ERROR_SUCCESS,
            RegGetValueW(HKEY_LOCAL_MACHINE,
                         L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT "\\InprocServer32",
                         L"ThreadingModel", RRF_RT_REG_SZ, nullptr, model, &size));
  EXPECT_STREQ(L"Both", model);
}
#endif

#ifdef QEL_TESTDRIVER_INSTALLED
TEST(PreparedPrefix, ListsTheTestDevice) {
  const GUID proximity = QEL_DEVICE_INTERFACE_INIT;
  HDEVINFO set = SetupDiGetClassDevsW(&proximity, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(INVALID_HANDLE_VALUE, set);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // Index 0 asks for the first present interface only, so the test device must be the first one
  // listed.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &proximity, 0, &data)) << GetLastError();
  alignas(8) BYTE buffer[1024] = {};
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
  // The size of the fixed structure, not of the buffer, whose 1024 bytes are passed separately;
  // SetupAPI rejects other values here.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr, nullptr));
  std::wstring path = detail->DevicePath;
  // Lowercased so that the search below does not depend on the case in which the system reports
  // the path.
  std::transform(path.begin(), path.end(), path.begin(), ::towlower);
  EXPECT_NE(std::wstring::npos, path.find(L"qeltestnfc")) << narrow(path);
  SetupDiDestroyDeviceInfoList(set);
}
#endif

}  // namespace
}  // namespace qeltest
