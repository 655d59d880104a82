/*
 * Applies SDDL strings to the store's keys through the registry security calls. The root is
 * changed first, then its subkeys are listed and changed one by one through the same function.
 */
#include "tests/tools/common/store_rights.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "common/unique_resource.h"
#include "tests/support/store_access.h"
#include "tests/support/win_error.h"

namespace qeltest::tools {

void set_rights(std::wstring_view path, const std::wstring& sddl) {
  const std::wstring full = radio_store::full_path(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  check_last_error(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr),
                   "SDDL " + narrow(sddl));
  HKEY raw = nullptr;
  // Failures from here on are carried in status instead of being raised at once, so that the
  // descriptor is freed before check_status can throw.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, WRITE_DAC, &raw);
  if (status == ERROR_SUCCESS) {
    status = RegSetKeySecurity(raw, DACL_SECURITY_INFORMATION, sd);
    RegCloseKey(raw);
    // Wine 8 takes the owner from the descriptor even when only the list is set (the token's
    // default owner when it has none); Windows needs WRITE_OWNER, which the new list may give.
    if (status == ERROR_SUCCESS) status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, WRITE_OWNER, &raw);
    if (status == ERROR_SUCCESS) {
      status = RegSetKeySecurity(raw, OWNER_SECURITY_INFORMATION, sd);
      RegCloseKey(raw);
    }
  }
  LocalFree(sd);
  check_status(status, "set the rights of " + narrow(full) + " to " + narrow(sddl));
}

void set_store_rights(const std::wstring& root_sddl, const std::wstring& radio_sddl) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, READ_CONTROL, &raw) != ERROR_SUCCESS) return;
  RegCloseKey(raw);
  set_rights(L"", root_sddl);
  // This open is judged by the root's new rights, so root_sddl must let this process list subkeys.
  check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, KEY_ENUMERATE_SUB_KEYS, &raw), "list the store");
  qel::unique_hkey root(raw);
  std::vector<std::wstring> names;
  // A registry key name has at most 255 characters, so 256 units hold it with its null.
  std::vector<wchar_t> name(256);
  for (DWORD i = 0;; ++i) {
    // Set again on each pass because the call overwrites it with the length of the name found.
    DWORD units = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(root.get(), i, name.data(), &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name.data(), units);
  }
  for (const auto& n : names) set_rights(n, radio_sddl);
}

}  // namespace qeltest::tools
