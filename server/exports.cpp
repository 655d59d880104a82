// The library's four entry points and DllMain.
#include <windows.h>

#include "common/pool_work.h"
#include "common/trace_provider.h"
#include "server/module.h"

extern "C" {

STDAPI DllCanUnloadNow() { return qel::module_can_unload_now(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return qel::module_get_class_object(clsid, iid, out);
}

STDAPI DllRegisterServer() { return qel::module_register_server(); }

STDAPI DllUnregisterServer() { return qel::module_unregister_server(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved) {
  // Runs under the loader lock: it refuses a load whose module initialisation failed, and
  // registers the trace provider (which calls nothing back into the library) for the others.
  if (reason == DLL_PROCESS_ATTACH) {
    if (qel::module_init_failed()) return FALSE;
    qel::trace_provider_register();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Freed by FreeLibrary. At process exit (reserved set) the other threads were stopped
    // wherever they were, maybe inside the platform's tracing or the teardowns' pool; the
    // process's end then drops the registration and the pool without us.
    qel::trace_provider_unregister();
    qel::close_teardown_pool();
  }
  return TRUE;
}

}  // extern "C"
