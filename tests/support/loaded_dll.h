// The built COM server loaded into the test process, with its four exports resolved.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <chrono>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "qel_product.h"

namespace qeltest {

// The manager's class: the product's, from the build's qel_product.h (the support library needs
// none of the system's code).
inline constexpr CLSID kManagerClsid = QEL_CLASS_ID_INIT;

// The Windows path of the built DLL (QEL_DLL_PATH of the test target); throws
// std::logic_error when the target was not given one.
const wchar_t* built_dll_path();
// Records the path; the header does this for every test target that has QEL_DLL_PATH.
bool register_built_dll_path(const wchar_t* path) noexcept;

// LoadLibraryW of the DLL for the object's lifetime. Throws win32_error when it does not load
// or lacks an export.
class loaded_dll {
 public:
  explicit loaded_dll(const wchar_t* path = built_dll_path());
  ~loaded_dll();
  loaded_dll(const loaded_dll&) = delete;
  loaded_dll& operator=(const loaded_dll&) = delete;

  HMODULE module() const noexcept { return m_module; }
  // Which mapping of the file this is: a new number whenever the DLL comes into the process
  // afresh (not loaded when this object loaded it), so that what a load's own runtime keeps
  // (see warm_up_dll_runtime) is brought about once per load, not once per process.
  unsigned image() const noexcept { return m_image; }

  // The exports, called as they are.
  HRESULT get_class_object(REFCLSID clsid, REFIID iid, void** out) const;
  HRESULT can_unload_now() const;
  HRESULT register_server() const;
  HRESULT unregister_server() const;

  // The manager's class object; throws on failure.
  qel::com_ptr<IClassFactory> class_factory() const;
  // A new manager from the class object; throws on failure.
  qel::com_ptr<IMediaRadioManager> create_manager() const;

  // Polls DllCanUnloadNow until S_OK, up to timeout; true when it gave S_OK.
  bool wait_can_unload(std::chrono::milliseconds timeout) const;

 private:
  using get_class_object_fn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using plain_fn = HRESULT(STDAPICALLTYPE*)();
  HMODULE m_module = nullptr;
  unsigned m_image = 0;
  get_class_object_fn m_get_class_object = nullptr;
  plain_fn m_can_unload_now = nullptr;
  plain_fn m_register_server = nullptr;
  plain_fn m_unregister_server = nullptr;
};

namespace detail {
// "Z:" + the Unix path with '\' for '/' is the Windows path.
constexpr bool same_dll_path(const wchar_t* windows, const wchar_t* unix_path) {
  if (windows[0] != L'Z' || windows[1] != L':') return false;
  windows += 2;
  for (;; ++windows, ++unix_path) {
    const wchar_t expected = *unix_path == L'/' ? L'\\' : *unix_path;
    if (*windows != expected) return false;
    if (*windows == 0) return true;
  }
}
}  // namespace detail

}  // namespace qeltest

#ifdef QEL_DLL_PATH
#ifdef QEL_DLL_UNIX_PATH
static_assert(qeltest::detail::same_dll_path(QEL_DLL_PATH, QEL_DLL_UNIX_PATH),
              "QEL_DLL_PATH does not name the file the build makes");
#endif
namespace qeltest::detail {
namespace {
[[maybe_unused]] const bool kBuiltDllPathRegistered = register_built_dll_path(QEL_DLL_PATH);
}
}  // namespace qeltest::detail
#endif
