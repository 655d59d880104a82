/*
 * Wraps the registry calls behind the radio store, adding the checks of type and termination that
 * RegQueryValueExW leaves to its caller. Nothing is kept between calls; the caller holds the keys
 * and events.
 */
#include "store/radio_store.h"

#include <cwchar>
#include <new>

namespace qel::store {

LSTATUS open_key(const wchar_t* path, unique_hkey& key) noexcept {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.put());
}

LSTATUS read_dword(HKEY key, const wchar_t* name, DWORD& value) noexcept {
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS) return status;
  // The type is tested after the read, so a 4-byte REG_BINARY has already overwritten value when
  // ERROR_INVALID_DATA comes back.
  return type == REG_DWORD ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool read_flag(HKEY key, const wchar_t* name) noexcept {
  // Starts at 0 so that a REG_DWORD stored with fewer than 4 bytes leaves the rest clear.
  DWORD value = 0;
  return read_dword(key, name, value) == ERROR_SUCCESS && value != 0;
}

LSTATUS read_string(HKEY key, const wchar_t* name, wchar_t (&text)[kNameUnits]) noexcept {
  wchar_t buffer[kNameUnits] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof(buffer);
  const LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != ERROR_SUCCESS) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // Without this case the index below, size / 2 - 1, would wrap round and read outside buffer.
  if (size == 0) {
    text[0] = L'\0';
    return ERROR_SUCCESS;
  }
  // Termination is judged from the reported size alone: the registry may write a terminator
  // past the stored data.
  if (size % sizeof(wchar_t) != 0 || buffer[size / sizeof(wchar_t) - 1] != L'\0') {
    return ERROR_INVALID_DATA;
  }
  wmemcpy(text, buffer, kNameUnits);
  return ERROR_SUCCESS;
}

LSTATUS write_dword(HKEY key, const wchar_t* name, DWORD value) noexcept {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

LSTATUS arm_notification(HKEY key, DWORD filter, HANDLE event) noexcept {
  // The event has to be reset before this call, as the watcher does: a reset afterwards could wipe
  // out a change already signalled.
  return RegNotifyChangeKeyValue(key, FALSE, filter, event, TRUE);
}

HRESULT make_instance_path(const wchar_t* subkey_name, std::wstring& path) noexcept {
  try {
    path.assign(kRootPath);
    path += L'\\';
    path += subkey_name;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace qel::store
