/*
 * Builds the registry path of a device interface's Control key from the class GUID and the
 * interface path, and writes Linked there.
 */
#include "tests/tools/common/device_presence.h"

#include <objbase.h>

#include "tests/support/win_error.h"
#include "testdriver_client.h"

namespace qeltest::tools {

void set_interface_linked(const std::wstring& interface_path, DWORD linked) {
  wchar_t cls[40] = {};
  // The braced GUID takes 38 characters and a terminating null, so 40 units hold it.
  StringFromGUID2(testdriver::kInterfaceClass, cls, 40);
  // "\\?\root#..." is listed under the key "##?#root#...".
  const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                               std::wstring(cls) + L"\\##?#" + interface_path.substr(4) +
                               L"\\#\\Control";
  check_status(RegSetKeyValueW(HKEY_LOCAL_MACHINE, control.c_str(), L"Linked", REG_DWORD, &linked,
                               sizeof(linked)),
               "write Linked of " + narrow(control));
}

}  // namespace qeltest::tools
