#include "server/module.h"

#include <oleauto.h>

#include <atomic>
#include <cwchar>
#include <utility>

#include "common/critical_section.h"
#include "common/hresult.h"
#include "common/interfaces.h"
#include "common/module_lock.h"
#include "common/thread_annotations.h"
#include "manager/radio_manager.h"
#include "server/class_factory.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this library's own module handle

namespace qel {
namespace {

// One per process: built at load before DllMain, destroyed at unload.
class CSampleRadioModule {
 public:
  CSampleRadioModule() noexcept
      : m_init_failed(!m_object_map_lock.initialize() || !m_module_lock.initialize()) {}
  CSampleRadioModule(const CSampleRadioModule&) = delete;
  CSampleRadioModule& operator=(const CSampleRadioModule&) = delete;
  ~CSampleRadioModule() {
    m_shut_down.store(true);
    m_published.store(nullptr);
    // The cached class object's count drops to 0 here.
    if (IUnknown* cached = std::exchange(m_cached, nullptr)) cached->Release();
  }

  bool init_failed() const noexcept { return m_init_failed; }
  bool shut_down() const noexcept { return m_shut_down.load(); }

  // The cached class object, created under the object-map lock on first use. Once made it is
  // published for lock-free reads.
  HRESULT class_object(IUnknown** cached) noexcept QEL_EXCLUDES(m_object_map_lock) {
    *cached = m_published.load(std::memory_order_acquire);
    if (*cached != nullptr) return S_OK;
    cs_guard guard(m_object_map_lock);
    if (m_cached == nullptr) {  // else another thread was first
      HRESULT hr = S_OK;
      CComClassFactory* factory = CComClassFactory::create(&CNfcProximityRadioManager::Create, &hr);
      if (factory == nullptr) return hr;
      // The object map's own reference.
      factory->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&m_cached));
      m_published.store(m_cached, std::memory_order_release);
    }
    *cached = m_cached;
    return S_OK;
  }

 private:
  critical_section m_object_map_lock;
  critical_section m_module_lock;
  bool m_init_failed = false;
  std::atomic<bool> m_shut_down{false};
  IUnknown* m_cached QEL_GUARDED_BY(m_object_map_lock) = nullptr;
  std::atomic<IUnknown*> m_published{nullptr};  // m_cached, once it is made
};

CSampleRadioModule g_module;

// Keeps the thread's locale across registration and restores it, as registration runs in the
// system locale.
class [[nodiscard]] system_locale_scope {
 public:
  system_locale_scope() noexcept : m_saved(GetThreadLocale()) {
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  }
  system_locale_scope(const system_locale_scope&) = delete;
  system_locale_scope& operator=(const system_locale_scope&) = delete;
  ~system_locale_scope() { SetThreadLocale(m_saved); }

 private:
  LCID m_saved;
};

// Unregisters the type library found in the library's own file or in a ".tlb" beside it.
HRESULT unregister_type_library() noexcept {
  constexpr DWORD kMaxPath = MAX_PATH;
  wchar_t path[kMaxPath];
  const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, kMaxPath);
  if (length == 0) return hresult_from_last_error();
  if (length >= kMaxPath) return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);

  ITypeLib* library = nullptr;
  HRESULT hr = LoadTypeLib(path, &library);
  if (FAILED(hr)) {
    // The same name with ".tlb" in place of the extension after the last backslash.
    wchar_t* const slash = wcsrchr(path, L'\\');
    wchar_t* dot = wcsrchr(slash ? slash : path, L'.');
    if (dot == nullptr) dot = path + length;
    constexpr wchar_t kExtension[] = L".tlb";
    if (static_cast<size_t>(dot - path) + wcslen(kExtension) + 1 > kMaxPath) return E_FAIL;
    wcscpy(dot, kExtension);
    hr = LoadTypeLib(path, &library);
    if (FAILED(hr)) return hr;
  }
  TLIBATTR* attributes = nullptr;
  hr = library->GetLibAttr(&attributes);
  if (SUCCEEDED(hr)) {
    hr = UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                           attributes->lcid, attributes->syskind);
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return hr;
}

}  // namespace

HRESULT module_get_class_object(REFCLSID clsid, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (g_module.shut_down()) return E_UNEXPECTED;
  if (!IsEqualCLSID(clsid, CLSID_SampleRadioManager)) return CLASS_E_CLASSNOTAVAILABLE;
  IUnknown* cached = nullptr;
  QEL_RETURN_IF_FAILED(g_module.class_object(&cached));
  const HRESULT hr = cached->QueryInterface(iid, out);
  if (*out == nullptr && hr == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
  return hr;
}

HRESULT module_can_unload_now() noexcept { return module_lock_count() == 0 ? S_OK : S_FALSE; }

HRESULT module_register_server() noexcept {
  system_locale_scope locale;
  // The class's registry update writes nothing, and it has no component categories.
  return S_OK;
}

HRESULT module_unregister_server() noexcept {
  system_locale_scope locale;
  const HRESULT hr = unregister_type_library();
  return SUCCEEDED(hr) ? S_OK : hr;
}

bool module_init_failed() noexcept { return g_module.init_failed(); }

}  // namespace qel
