// register / unregister: the radio manager's COM class in the machine's classes
// (HKLM\Software\Classes), where COM looks for an in-process server.
#include <windows.h>

#include <string>

#include "common/interfaces.h"
#include "common/unique_resource.h"
#include "tools/nfcradio/commands.h"
#include "tools/nfcradio/console.h"
#include "tools/nfcradio/format.h"
#include "tools/nfcradio/registration.h"

namespace nfcradio {

// Builds the registry key path of one COM class from its CLSID, then creates or deletes that key.
// Registering first turns the DLL path into an absolute one and checks that a file is there, so a
// wrong path leaves the registry untouched. Both commands take the key from class_key(), so
// unregistering deletes the key that registering filled.
std::wstring clsid_text() {
  wchar_t text[40] = {};
  StringFromGUID2(CLSID_SampleRadioManager, text, 40);
  return text;
}

std::wstring class_key() { return L"Software\\Classes\\CLSID\\" + clsid_text(); }

std::wstring default_dll_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A full buffer means the path was cut off: the call then returns the buffer's size, so 260 of
    // 260 doubles it to 520 and tries again.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  // Keeps the slash: in C:\tools\nfcradio.exe it is at 8, so the first 9 characters stay. Without
  // a slash the bare DLL name is returned.
  return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + L"QelNfcRM.dll";
}

DWORD full_path(const std::wstring& given, std::wstring& full) {
  full.assign(MAX_PATH, L'\0');
  DWORD length =
      GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success the length excludes the terminator; when the buffer is too small it includes it. A
  // path of 300 characters first returns 301, and the second call then returns 300.
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0) return GetLastError();
  full.resize(length);
  return ERROR_SUCCESS;
}

namespace {

int fail(const std::string& what, LSTATUS status) {
  console::err(
      "nfcradio: " + what + ": " +
      hresult_sentence(HRESULT_FROM_WIN32(static_cast<DWORD>(status)), hr_context::registry));
  return kExitFailed;
}

LSTATUS set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
  // The registry wants bytes with the terminator counted: "Both" is stored as 10.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

int run_register(const std::wstring& dll_path) {
  const std::wstring given = dll_path.empty() ? default_dll_path() : dll_path;
  // COM loads the DLL by this path from any current directory: store it absolute.
  std::wstring full;
  if (const DWORD error = full_path(given, full); error != ERROR_SUCCESS) {
    return fail("cannot make a full path of " + to_utf8(given), static_cast<LSTATUS>(error));
  }
  const DWORD attributes = GetFileAttributesW(full.c_str());
  // A directory has attributes too, but cannot be loaded as a DLL.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    console::err("nfcradio: the DLL " + to_utf8(full) + " does not exist (" +
                 hex32(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) +
                 "): build it, or give its path: `nfcradio register PATH`");
    return kExitFailed;
  }

  qel::unique_hkey key;
  const std::wstring server_key = class_key() + L"\\InprocServer32";
  // Creates missing parent keys and opens an existing key, so registering again overwrites the
  // earlier path.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, server_key.c_str(), 0, nullptr, 0, KEY_WRITE,
                                   nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return fail("cannot create HKLM\\" + to_utf8(server_key), status);
  // A null name writes the key's default value, where COM reads the DLL path.
  status = set_string(key.get(), nullptr, full);
  if (status == ERROR_SUCCESS) status = set_string(key.get(), L"ThreadingModel", L"Both");
  if (status != ERROR_SUCCESS) return fail("cannot write HKLM\\" + to_utf8(server_key), status);
  console::out("registered the radio manager class " + to_utf8(clsid_text()) + ":");
  console::out("  HKLM\\" + to_utf8(server_key) + " = " + to_utf8(full) +
               ", ThreadingModel = Both");
  return kExitOk;
}

int run_unregister() {
  const std::wstring key = class_key();
  // Deletes the subkeys as well; RegDeleteKeyW would refuse while InprocServer32 exists.
  const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  // An absent class counts as success, so unregistering can be repeated.
  if (status == ERROR_FILE_NOT_FOUND) {
    console::out("the radio manager class " + to_utf8(clsid_text()) + " was not registered");
    return kExitOk;
  }
  if (status != ERROR_SUCCESS) return fail("cannot delete HKLM\\" + to_utf8(key), status);
  console::out("unregistered the radio manager class " + to_utf8(clsid_text()));
  return kExitOk;
}

}  // namespace nfcradio
