// The library's four entry points and DllMain.
#include <windows.h>

#include "server/module.h"

extern "C" {

STDAPI DllCanUnloadNow() { return qel::module_can_unload_now(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return qel::module_get_class_object(clsid, iid, out);
}

STDAPI DllRegisterServer() { return qel::module_register_server(); }

STDAPI DllUnregisterServer() { return qel::module_unregister_server(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  // Runs under the loader lock: it only refuses a load whose module initialisation failed.
  return reason == DLL_PROCESS_ATTACH && qel::module_init_failed() ? FALSE : TRUE;
}

}  // extern "C"
