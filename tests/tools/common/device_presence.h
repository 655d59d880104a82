// The test driver's interface taken away from every lister and given back, the driver itself
// untouched: Wine's SetupAPI lists an interface as present while its "Control\Linked" is a
// non-zero DWORD.
#pragma once
#include <windows.h>

#include <string>

namespace qeltest::tools {

// Writes Linked of the interface (a path "\\?\root#...") in the machine's device classes.
void set_interface_linked(const std::wstring& interface_path, DWORD linked);

}  // namespace qeltest::tools
