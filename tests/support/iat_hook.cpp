#include "tests/support/iat_hook.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qeltest {
namespace {

std::atomic<long> g_live_hooks{0};

}  // namespace

long iat_hook::live() noexcept { return g_live_hooks.load(); }

void* exchange_import_slot(void** slot, void* value) {
  DWORD old_protection = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old_protection)) {
    throw std::runtime_error("VirtualProtect of an import slot failed: " +
                             std::to_string(GetLastError()));
  }
  // Other threads may be calling through the slot, so the swap is atomic: they get either the old
  // pointer or the new one.
  void* previous = InterlockedExchangePointer(slot, value);
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof(void*), old_protection, &ignored);
  return previous;
}

void** find_import_slot(HMODULE module, const char* dll, const char* function) noexcept {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // A module without imports has no directory to walk.
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    // The search goes on after a descriptor without a match, since a module can have several for
    // the same dll.
    if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
    // The names are in the lookup table; the address table holds the bound pointers.
    if (descriptor->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    // Both tables run in parallel: the name at index 3 belongs to the slot at index 3. A zero
    // entry ends the names.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

iat_hook::iat_hook(HMODULE module, const char* dll, const char* function, void* replacement)
    : m_slot(find_import_slot(module, dll, function)) {
  if (m_slot == nullptr) {
    throw std::runtime_error(std::string("the module does not import ") + dll + "!" + function);
  }
  install(module, replacement);
}

iat_hook::iat_hook(HMODULE module, void** slot, void* replacement) : m_slot(slot) {
  if (m_slot == nullptr) throw std::invalid_argument("iat_hook: null slot");
  install(module, replacement);
}

void iat_hook::install(HMODULE module, void* replacement) {
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(module), &m_module_ref)) {
    throw std::runtime_error("GetModuleHandleExW of the hooked module failed");
  }
  try {
    m_original = exchange_import_slot(m_slot, replacement);
  } catch (...) {
    FreeLibrary(m_module_ref);
    throw;
  }
  ++g_live_hooks;
}

iat_hook::~iat_hook() {
  --g_live_hooks;
  try {
    exchange_import_slot(m_slot, m_original);
  } catch (...) {
    // The slot stays patched; the module reference is kept so it never points at freed code.
    return;
  }
  FreeLibrary(m_module_ref);
}

}  // namespace qeltest
