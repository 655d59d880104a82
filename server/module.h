// The server module: the module object with its lock count and object map, the one cached class
// object, and the logic of the four entry points (the exports themselves are in exports.cpp).
#pragma once
#include <windows.h>
#include <unknwn.h>

namespace qel {

// DllGetClassObject: the cached class object for CLSID_SampleRadioManager, created once.
HRESULT module_get_class_object(REFCLSID clsid, REFIID iid, void** out) noexcept;
// DllCanUnloadNow: S_OK when the lock count is 0, else S_FALSE.
HRESULT module_can_unload_now() noexcept;
// DllRegisterServer / DllUnregisterServer: write nothing; unregistering runs the type-library
// step, which fails unless a ".tlb" of the library's name lies beside it.
HRESULT module_register_server() noexcept;
HRESULT module_unregister_server() noexcept;
// True when the module's critical sections or its thread-local slots could not be had at load.
bool module_init_failed() noexcept;

}  // namespace qel
