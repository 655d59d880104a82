// Where the radio manager's COM class is registered and which DLL the tool means by default;
// shared by register/unregister and doctor.
#pragma once
#include <windows.h>

#include <string>

namespace nfcradio {

// "{BA0CCA99-A7A1-415C-9E5B-25C0A99DDBC3}".
std::wstring clsid_text();

// The class's key below HKEY_LOCAL_MACHINE: "Software\Classes\CLSID\{...}".
std::wstring class_key();

// QelNfcRM.dll in the folder of this program.
std::wstring default_dll_path();

// The absolute form of a path; returns the Windows error, 0 on success.
DWORD full_path(const std::wstring& given, std::wstring& full);

}  // namespace nfcradio
