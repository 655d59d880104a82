// keep-store-rights: the radio store's rights kept in a file and written back from it. A Windows
// registry keeps every key's rights; a Wine prefix keeps them only while its server runs (its
// registry files hold no security descriptors), so ./nfcradio, which stands in for a Windows
// machine, saves them after each store command that sets rights and has them written back when
// the prefix's server starts again. Not part of the package: on Windows nothing needs it.
//
// Usage: keep-store-rights save FILE      the owner and access list of the store's root and of
//                                         every key below it, one line each: SDDL, tab, the
//                                         key's path below the root (empty for the root)
//        keep-store-rights restore FILE   each line's rights given to its key again, for the
//                                         keys that exist; a missing FILE restores nothing
// Exits 0 when everything was saved or written back, 1 when something was not (stderr says
// which), 2 on a usage error.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/unique_resource.h"
#include "store/radio_store.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/store/security.h"

namespace {

using nfcradio::to_utf8;
using nfcradio::to_wide;

constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

void complain(const std::wstring& what, DWORD error) {
  std::fprintf(stderr, "keep-store-rights: %s: error %lu\n", to_utf8(what).c_str(),
               static_cast<unsigned long>(error));
}

std::wstring full_path(const std::wstring& below) {
  return below.empty() ? std::wstring(qel::store::kRootPath)
                       : std::wstring(qel::store::kRootPath) + L"\\" + below;
}

// The key's owner and access list in SDDL.
DWORD rights_of(HKEY key, std::wstring& sddl) {
  std::vector<BYTE> descriptor;
  if (const LSTATUS status = nfcradio::security::read_descriptor(key, descriptor);
      status != ERROR_SUCCESS) {
    return static_cast<DWORD>(status);
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                            kParts, &text, nullptr)) {
    return GetLastError();
  }
  sddl = text;
  LocalFree(text);
  return ERROR_SUCCESS;
}

// The key below the root and every key below it, depth first, each as "SDDL\tpath".
bool save_tree(const std::wstring& below, std::string& lines) {
  qel::unique_hkey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full_path(below).c_str(), 0,
                                 READ_CONTROL | KEY_ENUMERATE_SUB_KEYS, key.put());
  if (status == ERROR_ACCESS_DENIED) {
    // Rights that refuse listing are kept all the same; what lies below stays unsaved.
    status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, full_path(below).c_str(), 0, READ_CONTROL, key.put());
  }
  if (status != ERROR_SUCCESS) {
    complain(L"cannot open HKLM\\" + full_path(below), static_cast<DWORD>(status));
    return false;
  }
  std::wstring sddl;
  if (const DWORD error = rights_of(key.get(), sddl); error != ERROR_SUCCESS) {
    complain(L"cannot read the rights of HKLM\\" + full_path(below), error);
    return false;
  }
  lines += to_utf8(sddl) + "\t" + to_utf8(below) + "\n";
  bool ok = true;
  const std::vector<std::wstring> names = nfcradio::security::subkey_names(key.get());
  for (const auto& name : names)
    ok = save_tree(below.empty() ? name : below + L"\\" + name, lines) && ok;
  return ok;
}

int save(const std::wstring& file) {
  std::string lines;
  bool ok = true;
  qel::unique_hkey root;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, qel::store::kRootPath, 0, READ_CONTROL, root.put()) ==
      ERROR_SUCCESS) {
    root.reset();
    ok = save_tree(L"", lines);
  }
  // Written whole, then moved over the old file, so a restore never reads half a record.
  const std::wstring part = file + L".part";
  qel::unique_file out(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!out ||
      !WriteFile(out.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) ||
      written != lines.size()) {
    complain(L"cannot write " + part, GetLastError());
    return 1;
  }
  out.reset();
  if (!MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    complain(L"cannot replace " + file, GetLastError());
    return 1;
  }
  return ok ? 0 : 1;
}

// Gives the key below the root the rights of sddl; a key that is gone is nothing to do.
bool restore_key(const std::wstring& below, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    complain(L"not a descriptor for HKLM\\" + full_path(below) + L": " + sddl, GetLastError());
    return false;
  }
  qel::unique_hkey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full_path(below).c_str(), 0,
                                 WRITE_DAC | WRITE_OWNER, key.put());
  if (status == ERROR_SUCCESS) status = RegSetKeySecurity(key.get(), kParts, descriptor);
  LocalFree(descriptor);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) {
    complain(L"cannot write the rights of HKLM\\" + full_path(below), static_cast<DWORD>(status));
    return false;
  }
  return true;
}

int restore(const std::wstring& file) {
  qel::unique_file in(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    complain(L"cannot read " + file, GetLastError());
    return 1;
  }
  std::string text;
  char buffer[4096];
  for (DWORD got = 0; ReadFile(in.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0;) {
    text.append(buffer, got);
  }
  bool ok = true;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ok = restore_key(to_wide(line.substr(tab + 1)), to_wide(line.substr(0, tab))) && ok;
  }
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"save") return save(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"restore") return restore(argv[2]);
  std::fprintf(stderr, "usage: keep-store-rights save FILE | keep-store-rights restore FILE\n");
  return 2;
}
