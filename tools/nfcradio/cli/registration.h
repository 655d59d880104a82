// Where the radio manager's COM class is registered, which DLL the tool means by default, and
// whether a file can serve the class; shared by register/unregister, doctor and the commands
// that create the manager.
#pragma once
#include <windows.h>

#include <optional>
#include <string>

#include "common/unique_resource.h"

namespace nfcradio {

struct module_traits {
  using type = HMODULE;
  static constexpr HMODULE invalid() noexcept { return nullptr; }
  static void close(HMODULE module) noexcept { FreeLibrary(module); }
};
// A reference on a loaded module, given back with FreeLibrary.
using unique_module = qel::unique_resource<module_traits>;

// The radio manager's class id in braces, as StringFromGUID2 writes it ("{XXXXXXXX-...}").
std::wstring clsid_text();

// The class's key below HKEY_LOCAL_MACHINE: "Software\Classes\CLSID\{...}".
std::wstring class_key();

// QelNfcRM.dll in the folder of this program.
std::wstring default_dll_path();

// The absolute Windows form of a path; under Wine a Unix path ("/home/me/QelNfcRM.dll") comes
// back as Wine names it ("Z:\home\me\QelNfcRM.dll"), from any current directory. Returns the
// Windows error, 0 on success.
DWORD full_path(const std::wstring& path, std::wstring& full);

// What a file is as the server of the radio manager's class, worst finding first.
enum class dll_fault {
  none,        // a 64-bit DLL that loads, has the four exports and makes the class object
  missing,     // no such file
  unreadable,  // it cannot be opened or read
  not_a_dll,   // no 64-bit DLL: no image, a program, another processor
  no_load,     // a 64-bit DLL that does not load
  not_ours     // a DLL without the four exports, or whose class object does not answer
};

struct dll_verdict {
  dll_fault fault = dll_fault::none;
  // What the file is, as far as the checks got: "a 64-bit DLL, version 1.0.0.0, loads, and has
  // the four exports", "it is a 32-bit (x86) DLL", "does not exist".
  std::string text;
  HRESULT hr = S_OK;  // the failed call's result, where one failed
};

// The checks that `register` makes before it writes and that doctor reports: reads the file's
// headers, loads it, looks for the four exports and asks DllGetClassObject for the class
// factory of the radio manager's class (released again; no radio manager is made).
dll_verdict inspect_dll(const std::wstring& path);

// The verdict as a predicate: "is not a DLL", "is not this radio manager", "does not load"...
const char* fault_words(dll_fault fault);

// "Z:\x\QelNfcRM.dll: a 64-bit DLL, ..." or "Z:\x\QelNfcRM.dll does not exist".
std::string describe(const std::wstring& path, const dll_verdict& verdict);

// The four numbers of a file's version resource, high to low, in one integer.
std::optional<ULONGLONG> version_number(const std::wstring& path);
// "1.0.0.0" from a file's version resource; empty when it has none.
std::string file_version(const std::wstring& path);

// The DLL the class registration names (its default value, expanded); nothing when the class
// is not registered or names no path.
std::optional<std::wstring> registered_dll();

}  // namespace nfcradio
