// The radio store: the registry subtree that lists the radio instances and holds their state.
// This is the one place that knows its layout; every other subsystem goes through it.
#pragma once
#include <windows.h>

#include <iterator>
#include <new>
#include <string>

#include "common/unique_resource.h"
#include "qel_product.h"

namespace qel::store {

// Below HKEY_LOCAL_MACHINE (the product's QEL_STORE_KEY); the instance keys are its direct
// subkeys.
inline constexpr wchar_t kRootPath[] = QEL_STORE_KEY_TEXT_W;

inline constexpr wchar_t kName[] = L"Name";
inline constexpr wchar_t kRadioState[] = L"RadioState";
inline constexpr wchar_t kPreviousRadioState[] = L"PreviousRadioState";
inline constexpr wchar_t kIsMultiComm[] = L"IsMultiComm";
inline constexpr wchar_t kIsAssociatingDevice[] = L"IsAssociatingDevice";

// Subkey names and "Name" texts: 127 UTF-16 units plus the terminator.
inline constexpr DWORD kNameUnits = 128;

// Notification filters: subkeys that come and go on the root key, values set on an instance key.
inline constexpr DWORD kWatchSubkeys = REG_NOTIFY_CHANGE_NAME;
inline constexpr DWORD kWatchValues = REG_NOTIFY_CHANGE_LAST_SET;
// Added to an arming made on a thread other than the watcher's: the registration then survives
// the end of that thread (REG_NOTIFY_THREAD_AGNOSTIC, Windows 8 and later).
inline constexpr DWORD kOutlivesArmingThread = 0x10000000;

// Opens HKLM\path with KEY_ALL_ACCESS; never creates it. Returns the Windows error.
LSTATUS open_key(const wchar_t* path, unique_hkey& key) noexcept;

// Reads a REG_DWORD into value (only the stored bytes are filled in when fewer than 4 are
// stored). 2 when missing, 234 when longer than 4 bytes, 13 when of another type.
LSTATUS read_dword(HKEY key, const wchar_t* name, DWORD& value) noexcept;

// Reads a capability flag: true only for a readable REG_DWORD other than 0.
bool read_flag(HKEY key, const wchar_t* name) noexcept;

// Reads a REG_SZ or REG_EXPAND_SZ (unexpanded) of at most 256 bytes with its terminator into
// text, cut at its first 0 unit. 13 for another type, an odd size or a missing terminator.
LSTATUS read_string(HKEY key, const wchar_t* name, wchar_t (&text)[kNameUnits]) noexcept;

// Writes a REG_DWORD, creating the value when it is missing.
LSTATUS write_dword(HKEY key, const wchar_t* name, DWORD value) noexcept;

// Arms a one-shot asynchronous change notification on key itself (not its subtree).
LSTATUS arm_notification(HKEY key, DWORD filter, HANDLE event) noexcept;

// Forms the instance key path "root\name". E_OUTOFMEMORY when it cannot be stored.
HRESULT make_instance_path(const wchar_t* subkey_name, std::wstring& path) noexcept;

// Enumerates the instance keys of the open root key in the registry's order, calling
// visit(const std::wstring& path) for each. The pass ends at the first index that gives any
// error (259 at the end, 234 at a name of 128 units or more). A subkey whose path cannot be
// formed is skipped.
template <typename Visit>
void enumerate_instance_keys(HKEY root, Visit&& visit) {
  wchar_t name[kNameUnits];
  // One path for the whole pass: the root path and a backslash, then each name in turn.
  constexpr size_t kPrefix = std::size(kRootPath);  // the terminator's place takes the '\'
  std::wstring path;
  for (DWORD index = 0;; ++index) {
    DWORD length = kNameUnits;
    FILETIME written;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, &written) !=
        ERROR_SUCCESS) {
      return;
    }
    try {
      if (path.empty()) {
        path.assign(kRootPath);
        path += L'\\';
      }
      path.resize(kPrefix);
      path.append(name, length);
    } catch (const std::bad_alloc&) {
      path.clear();
      continue;
    }
    visit(path);
  }
}

}  // namespace qel::store
