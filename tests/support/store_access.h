// The radio store as tests see it: a private copy per test process (HKEY_LOCAL_MACHINE
// redirected) or the prefix's real store (for tests that use the test driver, which a
// redirected process cannot see), with helpers to shape and read it.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_resource.h"
#include "qel_product.h"

namespace qeltest {

// Below HKEY_LOCAL_MACHINE (the product's); each direct subkey is one radio.
inline constexpr wchar_t kStoreRoot[] = QEL_STORE_KEY_TEXT_W;

// Redirects HKEY_LOCAL_MACHINE, for the rest of the process and every thread and DLL in it, to
// a fresh non-volatile key HKCU\Software\QelNfcRMTests\<pid>, deleted at process exit (keys
// of dead processes are removed too). SetupAPI is redirected as well, so such a process sees
// no device. Idempotent. Throws win32_error.
void redirect_hklm_for_process();
// True once redirect_hklm_for_process() has run in this process.
bool hklm_redirected() noexcept;
// The redirected key below HKEY_CURRENT_USER, e.g. L"Software\\QelNfcRMTests\\52".
std::wstring private_hklm_path();

enum class store_kind {
  private_store,  // HKLM redirected for the process; parallel processes do not meet
  real_store,     // the prefix's store; shared, so such tests run one at a time
};

// The usual values of one radio subkey.
struct radio_values {
  std::wstring name = L"NFC";
  DWORD radio_state = 0;
  DWORD previous_radio_state = 0;
  DWORD is_multi_comm = 0;
  DWORD is_associating_device = 0;
};

// One value exactly as stored.
struct raw_value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// The store of one test. Paths are relative to the store root: L"" is the root itself,
// L"Radio1" a radio, L"Radio1\\Child" a key below it. Every method throws win32_error when
// the registry refuses, so a broken setup fails the test with the call that failed.
class radio_store {
 public:
  // Empties the store: the root is deleted with all below it, then created again unless
  // create_root is false. A private store redirects the process first; a real store throws
  // in a redirected process.
  explicit radio_store(store_kind kind, bool create_root = true);
  ~radio_store();  // deletes the root again
  radio_store(const radio_store&) = delete;
  radio_store& operator=(const radio_store&) = delete;

  store_kind kind() const noexcept { return m_kind; }

  void create_root();
  void delete_root();  // the root and everything below it; no error when absent
  bool root_exists() const;

  // Creates the radio subkey id with Name (REG_SZ) and the four REG_DWORD values.
  void add_radio(std::wstring_view id, const radio_values& values = {});
  // Creates a key (and missing parents) below the root.
  void create_key(std::wstring_view path);
  // Deletes a key and everything below it; no error when absent.
  void delete_key(std::wstring_view path);
  // The root's direct subkeys, in the registry's order (sorted, case-insensitively).
  std::vector<std::wstring> list_radios() const;
  std::vector<std::wstring> list_keys(std::wstring_view path) const;

  // Writes a value of any type with exactly these bytes, also an unterminated string (size 0
  // allowed; data may be null then). name null or empty: the key's default value. The key
  // must exist.
  void set_value(std::wstring_view path, const wchar_t* name, DWORD type, const void* data,
                 DWORD size);
  void set_dword(std::wstring_view path, const wchar_t* name, DWORD value);
  // REG_SZ of text plus one terminating 0.
  void set_string(std::wstring_view path, const wchar_t* name, std::wstring_view text);
  // No error when the value is absent.
  void delete_value(std::wstring_view path, const wchar_t* name);

  // The value as stored; nullopt when the key or the value is absent.
  std::optional<raw_value> read_value(std::wstring_view path, const wchar_t* name) const;
  // A 4-byte REG_DWORD; nullopt when absent; throws when it is stored otherwise.
  std::optional<DWORD> read_dword(std::wstring_view path, const wchar_t* name) const;

  // Opens a key below the root with KEY_ALL_ACCESS; throws when absent.
  qel::unique_hkey open(std::wstring_view path) const;
  // The full path below HKEY_LOCAL_MACHINE.
  static std::wstring full_path(std::wstring_view path);

 private:
  store_kind m_kind;
};

// Every key and value below root\path, the key itself included, one line each ("key",
// "key|name|type|hex bytes"), in the registry's order, or "key <missing>"; two dumps are equal
// only when nothing there was added, removed or rewritten.
std::vector<std::wstring> registry_lines(HKEY root, const std::wstring& path);

}  // namespace qeltest
