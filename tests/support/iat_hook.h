// Replaces one imported function of one loaded module by patching the module's import address
// table, so calls the module makes to the platform reach the test's code.
#pragma once
#include <windows.h>

namespace qeltest {

// The import address table slot of module's import of function from dll (names compared
// case-insensitively for the dll, exactly for the function), or null when module does not
// import it by name.
void** find_import_slot(HMODULE module, const char* dll, const char* function) noexcept;

// Writes value into an import slot (usually read-only) and gives back what it held; throws
// std::runtime_error when the slot's protection cannot be changed.
void* exchange_import_slot(void** slot, void* value);

// Swaps one slot for the object's lifetime and puts the original back on destruction. Holds a
// reference on the module, so it cannot unload while patched.
class iat_hook {
 public:
  // Throws std::runtime_error when module does not import function from dll.
  iat_hook(HMODULE module, const char* dll, const char* function, void* replacement);
  // Patches a slot found with find_import_slot.
  iat_hook(HMODULE module, void** slot, void* replacement);
  ~iat_hook();
  iat_hook(const iat_hook&) = delete;
  iat_hook& operator=(const iat_hook&) = delete;

  // Hooks installed in the process now.
  static long live() noexcept;

  // What the slot held before: the platform's function.
  void* original() const noexcept { return m_original; }
  template <typename Fn>
  Fn original_as() const noexcept {
    return reinterpret_cast<Fn>(m_original);
  }

 private:
  void install(HMODULE module, void* replacement);
  HMODULE m_module_ref = nullptr;
  void** m_slot = nullptr;
  void* m_original = nullptr;
};

}  // namespace qeltest
