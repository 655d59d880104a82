#include "tests/support/loaded_dll.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/support/win_error.h"

namespace qeltest {
namespace {

// Constant-initialized, so a registration made from another file's static initializer is not
// overwritten later.
const wchar_t* g_built_dll_path = nullptr;

// The images of the DLLs that loaded_dll objects hold, each with the number of its mapping.
struct image_entry {
  HMODULE module;
  unsigned image;
};
SRWLOCK g_images_lock = SRWLOCK_INIT;
std::vector<image_entry> g_images;
unsigned g_last_image = 0;

unsigned image_of(HMODULE module, bool fresh) {
  AcquireSRWLockExclusive(&g_images_lock);
  auto it = std::find_if(g_images.begin(), g_images.end(),
                         [&](const image_entry& e) { return e.module == module; });
  if (fresh && it != g_images.end()) {
    g_images.erase(it);
    it = g_images.end();
  }
  if (it == g_images.end()) {
    g_images.push_back({module, ++g_last_image});
    it = g_images.end() - 1;
  }
  const unsigned image = it->image;
  ReleaseSRWLockExclusive(&g_images_lock);
  return image;
}

template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) throw_error(std::string("GetProcAddress(") + name + ")", static_cast<long>(GetLastError()));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace

const wchar_t* built_dll_path() {
  if (g_built_dll_path == nullptr) {
    throw std::logic_error("this test target has no QEL_DLL_PATH (qel_target_uses_built_dll)");
  }
  return g_built_dll_path;
}

bool register_built_dll_path(const wchar_t* path) noexcept {
  // Keeps the pointer, not a copy: the string must outlive every use of the path.
  g_built_dll_path = path;
  return true;
}

loaded_dll::loaded_dll(const wchar_t* path) {
  const bool fresh = GetModuleHandleW(path) == nullptr;
  m_module = LoadLibraryW(path);
  if (m_module == nullptr) throw_error("LoadLibraryW(" + narrow(path) + ")", static_cast<long>(GetLastError()));
  m_image = image_of(m_module, fresh);
  try {
    m_get_class_object = resolve<get_class_object_fn>(m_module, "DllGetClassObject");
    m_can_unload_now = resolve<plain_fn>(m_module, "DllCanUnloadNow");
    m_register_server = resolve<plain_fn>(m_module, "DllRegisterServer");
    m_unregister_server = resolve<plain_fn>(m_module, "DllUnregisterServer");
  } catch (...) {
    FreeLibrary(m_module);
    throw;
  }
}

// Objects obtained from the DLL must be released first, because their code may be unmapped here.
loaded_dll::~loaded_dll() { FreeLibrary(m_module); }

HRESULT loaded_dll::get_class_object(REFCLSID clsid, REFIID iid, void** out) const {
  return m_get_class_object(clsid, iid, out);
}

HRESULT loaded_dll::can_unload_now() const { return m_can_unload_now(); }

HRESULT loaded_dll::register_server() const { return m_register_server(); }

HRESULT loaded_dll::unregister_server() const { return m_unregister_server(); }

qel::com_ptr<IClassFactory> loaded_dll::class_factory() const {
  qel::com_ptr<IClassFactory> factory;
  check_hresult(get_class_object(kManagerClsid, __uuidof(IClassFactory), factory.put_void()),
                "DllGetClassObject(manager, IClassFactory)");
  return factory;
}

qel::com_ptr<IMediaRadioManager> loaded_dll::create_manager() const {
  qel::com_ptr<IMediaRadioManager> manager;
  // The temporary factory lives until the end of this statement, long enough for the call.
  check_hresult(class_factory()->CreateInstance(nullptr, __uuidof(IMediaRadioManager),
                                                manager.put_void()),
                "IClassFactory::CreateInstance(IMediaRadioManager)");
  return manager;
}

bool loaded_dll::wait_can_unload(std::chrono::milliseconds timeout) const {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    // Compared with S_OK itself because S_FALSE, the answer for a DLL still in use, also counts as
    // success. The test comes before the deadline check, so a zero timeout still asks once.
    if (can_unload_now() == S_OK) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

}  // namespace qeltest
