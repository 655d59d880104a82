/*
 * Gives tests a registry store below HKEY_LOCAL_MACHINE to fill, read and throw away, and can
 * point that root key at a per-process copy under HKEY_CURRENT_USER. Constructing a radio_store
 * for a private store triggers the redirect, once per process, before the store is emptied; from
 * then on the ordinary HKEY_LOCAL_MACHINE calls below land in the copy. Relative paths become full
 * ones through full_path. In the store's methods, failures other than an expected absence go to
 * check_status with a text naming the call and key, while cleanup in the destructor, at exit and
 * of leftovers ignores errors.
 */
#include "tests/support/store_access.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "tests/support/win_error.h"

namespace qeltest {
namespace {

constexpr wchar_t kPrivateParent[] = L"Software\\QelNfcRMTests";

std::once_flag g_redirect_once;
bool g_redirected = false;

// delete_stale_private_keys parses this name back as a decimal pid, so the two must keep the same
// format.
std::wstring own_private_name() { return std::to_wstring(GetCurrentProcessId()); }

// Deletes HKCU\Software\QelNfcRMTests\<pid> of processes that are gone (a crashed run).
void delete_stale_private_keys() {
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPrivateParent, 0, KEY_ALL_ACCESS, &parent) !=
      ERROR_SUCCESS) {
    return;
  }
  qel::unique_hkey owner(parent);
  // Names are collected first and deleted after the loop: removing a subkey during the enumeration
  // would shift the indexes and make it skip entries.
  std::vector<std::wstring> stale;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    if (RegEnumKeyExW(parent, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const unsigned long pid = std::wcstoul(name, nullptr, 10);
    if (pid == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
      stale.emplace_back(name);
    } else {
      // A pid that is still open may belong to a process that has exited.
      if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) stale.emplace_back(name);
      CloseHandle(process);
    }
  }
  for (const auto& key : stale) {
    // Results are ignored: another test process may be clearing the same leftovers at this moment,
    // and a key that stays does not hinder this run.
    RegDeleteTreeW(parent, key.c_str());
    RegDeleteKeyW(parent, key.c_str());
  }
}

// The override is lifted before the delete, so HKEY_LOCAL_MACHINE no longer refers to the key
// being removed. The path lies under HKEY_CURRENT_USER, which is not redirected.
void undo_redirect_at_exit() {
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  const std::wstring path = private_hklm_path();
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

void redirect_now() {
  delete_stale_private_keys();
  const std::wstring path = private_hklm_path();
  // Pids are reused, so a crashed run may have left a key under this very pid, which
  // delete_stale_private_keys skips. Without this the private store would start with old content.
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
  HKEY key = nullptr;
  // Non-volatile: RegOverridePredefKey refuses a volatile key (1021).
  check_status(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key, nullptr),
               "RegCreateKeyExW(HKCU\\" + narrow(path) + ")");
  qel::unique_hkey owner(key);
  // The system keeps its own reference to the key, so the override outlasts the handle held by
  // owner.
  check_status(RegOverridePredefKey(HKEY_LOCAL_MACHINE, key), "RegOverridePredefKey(HKLM)");
  g_redirected = true;
  // Registered last: when an earlier step throws there is no override to undo, and call_once lets
  // the next caller try again.
  std::atexit(undo_redirect_at_exit);
}

std::wstring join(std::wstring_view path) { return radio_store::full_path(path); }

// Builds the call text for an error message: RegDeleteValueW, Radio1 and Name give
// RegDeleteValueW(Radio1, Name). A null name leaves the second part out.
std::string what(const char* call, std::wstring_view path, const wchar_t* name = nullptr) {
  std::string text = std::string(call) + "(" + narrow(path);
  if (name) text += ", " + narrow(name);
  return text + ")";
}

}  // namespace

void redirect_hklm_for_process() { std::call_once(g_redirect_once, redirect_now); }

bool hklm_redirected() noexcept { return g_redirected; }

std::wstring private_hklm_path() {
  return std::wstring(kPrivateParent) + L"\\" + own_private_name();
}

radio_store::radio_store(store_kind kind, bool create) : m_kind(kind) {
  // The redirect has to come before delete_root, or the real store would be emptied instead of the
  // private one. It lasts for the process, so a real_store requested later is refused.
  if (kind == store_kind::private_store) {
    redirect_hklm_for_process();
  } else if (hklm_redirected()) {
    throw std::logic_error("a real radio store in a process whose HKLM is redirected");
  }
  delete_root();
  if (create) create_root();
}

// Calls the API directly instead of delete_root, which reports failures through check_status: an
// exception leaving a destructor would end the process.
radio_store::~radio_store() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStoreRoot);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kStoreRoot);
}

std::wstring radio_store::full_path(std::wstring_view path) {
  std::wstring full = kStoreRoot;
  if (!path.empty()) {
    full += L'\\';
    full += path;
  }
  return full;
}

void radio_store::create_root() { create_key(L""); }

void radio_store::delete_root() { delete_key(L""); }

bool radio_store::root_exists() const {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreRoot, 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  check_status(status, what("RegOpenKeyExW", kStoreRoot));
  RegCloseKey(key);
  return true;
}

void radio_store::add_radio(std::wstring_view id, const radio_values& values) {
  // The key comes first because set_value opens an existing one. For an id already present the
  // five values are overwritten and other content stays.
  create_key(id);
  set_string(id, L"Name", values.name);
  set_dword(id, L"RadioState", values.radio_state);
  set_dword(id, L"PreviousRadioState", values.previous_radio_state);
  set_dword(id, L"IsMultiComm", values.is_multi_comm);
  set_dword(id, L"IsAssociatingDevice", values.is_associating_device);
}

void radio_store::create_key(std::wstring_view path) {
  const std::wstring full = join(path);
  HKEY key = nullptr;
  check_status(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
               what("RegCreateKeyExW", full));
  RegCloseKey(key);
}

void radio_store::delete_key(std::wstring_view path) {
  const std::wstring full = join(path);
  LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, full.c_str());
  if (status == ERROR_FILE_NOT_FOUND) return;
  check_status(status, what("RegDeleteTreeW", full));
  // RegDeleteTreeW with a subkey name removes the key too; this catches implementations that
  // leave it.
  status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, full.c_str());
  if (status != ERROR_FILE_NOT_FOUND) check_status(status, what("RegDeleteKeyW", full));
}

std::vector<std::wstring> radio_store::list_radios() const { return list_keys(L""); }

std::vector<std::wstring> radio_store::list_keys(std::wstring_view path) const {
  qel::unique_hkey key = open(path);
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    const LSTATUS status =
        RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    check_status(status, what("RegEnumKeyExW", join(path)));
    names.emplace_back(name, length);
  }
  return names;
}

void radio_store::set_value(std::wstring_view path, const wchar_t* name, DWORD type,
                            const void* data, DWORD size) {
  qel::unique_hkey key = open(path);
  // RegSetValueExW adds a terminator to a string whose last counted unit is not 0 when the
  // unit after it is 0 (Windows does the same). The copy ends in non-zero bytes, so exactly
  // size bytes are stored.
  std::vector<BYTE> copy(size + 4, 0xFF);
  if (size != 0) memcpy(copy.data(), data, size);
  check_status(RegSetValueExW(key.get(), name, 0, type, copy.data(), size),
               what("RegSetValueExW", join(path), name ? name : L""));
}

void radio_store::set_dword(std::wstring_view path, const wchar_t* name, DWORD value) {
  set_value(path, name, REG_DWORD, &value, sizeof value);
}

void radio_store::set_string(std::wstring_view path, const wchar_t* name, std::wstring_view text) {
  // A string_view need not end in 0, so the copy supplies the terminator that the size counts: NFC
  // has 3 units, plus 1, times 2 bytes, which stores 8.
  std::wstring terminated(text);
  set_value(path, name, REG_SZ, terminated.c_str(),
            static_cast<DWORD>((terminated.size() + 1) * sizeof(wchar_t)));
}

void radio_store::delete_value(std::wstring_view path, const wchar_t* name) {
  qel::unique_hkey key = open(path);
  const LSTATUS status = RegDeleteValueW(key.get(), name);
  if (status != ERROR_FILE_NOT_FOUND) {
    check_status(status, what("RegDeleteValueW", join(path), name ? name : L""));
  }
}

std::optional<raw_value> radio_store::read_value(std::wstring_view path,
                                                 const wchar_t* name) const {
  const std::wstring full = join(path);
  HKEY handle = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_QUERY_VALUE, &handle);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  check_status(status, what("RegOpenKeyExW", full));
  qel::unique_hkey key(handle);
  raw_value value;
  DWORD size = 0;
  // The first pass asks with size 0 and gets back the needed size: a REG_DWORD reports 4, and the
  // second pass reads the 4 bytes. An empty value reports 0 and is returned at once. If the value
  // grows between two calls, ERROR_MORE_DATA brings the new size and the loop goes round again.
  for (;;) {
    value.bytes.resize(size);
    DWORD got = size;
    status = RegQueryValueExW(key.get(), name, nullptr, &value.type,
                              size ? value.bytes.data() : nullptr, &got);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && size == 0 && got != 0)) {
      size = got;
      continue;
    }
    check_status(status, what("RegQueryValueExW", full, name ? name : L""));
    // Only the reported bytes count (Wine may write a terminator beyond them).
    value.bytes.resize(got);
    return value;
  }
}

std::optional<DWORD> radio_store::read_dword(std::wstring_view path, const wchar_t* name) const {
  const auto value = read_value(path, name);
  if (!value) return std::nullopt;
  // The size is checked as well as the type because the registry accepts a REG_DWORD of another
  // length; copying from fewer than 4 bytes would read past the vector.
  if (value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD)) {
    throw std::runtime_error(what("read_dword", join(path), name ? name : L"") +
                             ": stored with type " + std::to_string(value->type) + " and " +
                             std::to_string(value->bytes.size()) + " bytes");
  }
  DWORD result;
  memcpy(&result, value->bytes.data(), sizeof result);
  return result;
}

qel::unique_hkey radio_store::open(std::wstring_view path) const {
  const std::wstring full = join(path);
  HKEY key = nullptr;
  check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_ALL_ACCESS, &key),
               what("RegOpenKeyExW", full));
  return qel::unique_hkey(key);
}

// Depth first: the key's own line, its values, then the lines of each child through recursion. A
// key that cannot be opened yields one marked line, so an absent key differs from an empty one.
std::vector<std::wstring> registry_lines(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> lines;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    lines.push_back(path + L" <missing>");
    return lines;
  }
  lines.push_back(path);
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS) {
      break;
    }
    std::wstring line =
        path + L"|" + std::wstring(name.data(), name_length) + L"|" + std::to_wstring(type) + L"|";
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    // Two digits per byte, high half first: a REG_DWORD of 1 named RadioState is stored as 01 00
    // 00 00 and ends its line with RadioState|4|01000000.
    for (DWORD b = 0; b < size; ++b) {
      line += kHex[data[b] >> 4];
      line += kHex[data[b] & 15];
    }
    lines.push_back(line);
  }
  // Child names are gathered so that the key can be closed before the recursion; one handle is
  // open at a time however deep the tree is.
  std::vector<std::wstring> children;
  for (DWORD i = 0;; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    children.emplace_back(name.data(), name_length);
  }
  RegCloseKey(key);
  for (const auto& child : children) {
    auto below = registry_lines(root, path + L"\\" + child);
    lines.insert(lines.end(), below.begin(), below.end());
  }
  return lines;
}

}  // namespace qeltest
