// store init/add/remove/set/show: the radio store written and read straight in the registry,
// as an installer or an NFC driver's software would.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_resource.h"
#include "store/radio_store.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/store/security.h"

namespace nfcradio {
namespace {

using qel::unique_hkey;
namespace store = qel::store;

const std::string kRootText = "HKLM\\" + to_utf8(store::kRootPath);

HRESULT from_win32(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

int fail(const std::string& what, LSTATUS status, const std::string& todo = {}) {
  const explanation e = explain(from_win32(status), hr_context::registry);
  std::string text = "nfcradio: " + what + ": " + e.words + " (" +
                     hex32(static_cast<DWORD>(from_win32(status))) + ")";
  const std::string& advice = todo.empty() ? e.todo : todo;
  if (!advice.empty()) text += ": " + advice;
  console::err(text);
  return kExitFailed;
}

// The store's root key; a missing root is reported with what to do.
LSTATUS open_root(REGSAM access, unique_hkey& root) {
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, store::kRootPath, 0, access, root.put());
  if (status == ERROR_FILE_NOT_FOUND) {
    console::err("nfcradio: the radio store does not exist (" +
                 hex32(static_cast<DWORD>(from_win32(status))) + "): run `nfcradio store init`");
  } else if (status != ERROR_SUCCESS) {
    fail("cannot open the radio store " + kRootText, status);
  }
  return status;
}

// A radio's key below the open root; a missing radio is reported with what to do.
LSTATUS open_radio(HKEY root, const std::wstring& id, REGSAM access, unique_hkey& key) {
  const LSTATUS status = RegOpenKeyExW(root, id.c_str(), 0, access, key.put());
  if (status == ERROR_FILE_NOT_FOUND) {
    fail("no radio " + to_utf8(id) + " in the radio store", status,
         "`nfcradio store show` lists them, `nfcradio store add` adds one");
  } else if (status != ERROR_SUCCESS) {
    fail("cannot open radio " + to_utf8(id), status);
  }
  return status;
}

LSTATUS set_dword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

LSTATUS set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// RadioState and PreviousRadioState hold radio states, as the registry compares names.
bool is_state_value(const std::wstring& name) {
  return CompareStringOrdinal(name.c_str(), -1, store::kRadioState, -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(name.c_str(), -1, store::kPreviousRadioState, -1, TRUE) == CSTR_EQUAL;
}

// One value's data as the tool shows it.
std::string data_text(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  const auto hex_bytes = [&data] {
    std::string text = std::to_string(data.size()) + " bytes:";
    for (const BYTE b : data) {
      char pair[4];
      std::snprintf(pair, sizeof(pair), " %02X", b);
      text += pair;
    }
    return text;
  };
  switch (type) {
    case REG_DWORD: {
      if (data.size() != sizeof(DWORD)) return "REG_DWORD  (" + hex_bytes() + ")";
      DWORD value = 0;
      std::memcpy(&value, data.data(), sizeof(value));
      std::string text = "REG_DWORD  " + std::to_string(value);
      if (is_state_value(name)) text += std::string("  ") + state_words(value);
      return text;
    }
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Termination is judged from the stored size alone.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                        data.size() / sizeof(wchar_t));
      const bool terminated = !text.empty() && text.back() == L'\0';
      if (terminated) text.pop_back();
      std::string shown = std::string(type == REG_SZ ? "REG_SZ     " : "REG_EXPAND_SZ ") +
                          json_string(to_utf8(text));
      if (!terminated || data.size() % 2) shown += "  (not terminated)";
      return shown;
    }
    case REG_QWORD:
      if (data.size() == 8) {
        unsigned long long value = 0;
        std::memcpy(&value, data.data(), sizeof(value));
        return "REG_QWORD  " + std::to_string(value);
      }
      return "REG_QWORD  (" + hex_bytes() + ")";
    case REG_BINARY: return "REG_BINARY (" + hex_bytes() + ")";
    default: return "type " + std::to_string(type) + " (" + hex_bytes() + ")";
  }
}

// One value as a JSON object: name, type and data (a number, a string, or null with the bytes
// in hex when they are not what the type says); a state value also in words.
std::string value_json(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  std::string text = "{\"name\":" + json_string(to_utf8(name)) +
                     ",\"type\":" + json_string(registry_type_name(type)) + ",\"data\":";
  const auto hex_bytes = [&data] {
    std::string hex;
    for (const BYTE b : data) {
      char pair[4];
      std::snprintf(pair, sizeof(pair), "%s%02X", hex.empty() ? "" : " ", b);
      hex += pair;
    }
    return hex;
  };
  if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof(value));
    text += std::to_string(value);
    if (is_state_value(name)) text += ",\"state_text\":" + json_string(state_words(value));
  } else if (type == REG_QWORD && data.size() == sizeof(unsigned long long)) {
    unsigned long long value = 0;
    std::memcpy(&value, data.data(), sizeof(value));
    text += std::to_string(value);
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring chars(reinterpret_cast<const wchar_t*>(data.data()),
                       data.size() / sizeof(wchar_t));
    const bool terminated = !chars.empty() && chars.back() == L'\0' && data.size() % 2 == 0;
    if (!chars.empty() && chars.back() == L'\0') chars.pop_back();
    text += json_string(to_utf8(chars));
    if (!terminated) text += ",\"terminated\":false";
  } else {
    text += "null,\"bytes\":" + json_string(hex_bytes());
  }
  return text + "}";
}

// The radio manager rescans the store when its subkeys change, and a pass that met the new key
// before its Name skips it until the next change: a short-lived helper subkey brings that next
// pass. The manager walks the subkeys by index in the registry's order (by upper-cased code
// units), so the helper's name starts with U+FFEE to sort after every radio: coming and going,
// it shifts no radio's index under a pass in progress. Volatile, so a crash leaves nothing after
// a restart.
void nudge_radio_manager(HKEY root) {
  const std::wstring helper = L"\uFFEE-nfcradio-rescan-" + std::to_wstring(GetCurrentProcessId());
  unique_hkey key;
  if (RegCreateKeyExW(root, helper.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr,
                      key.put(), nullptr) == ERROR_SUCCESS) {
    key.reset();
    RegDeleteKeyW(root, helper.c_str());
  }
}

struct stored_value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::vector<stored_value> read_values(HKEY key) {
  DWORD count = 0, max_name = 0, max_data = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name,
                   &max_data, nullptr, nullptr);
  std::vector<stored_value> values;
  for (DWORD i = 0; i < count; ++i) {
    std::wstring name(max_name + 1, L'\0');
    std::vector<BYTE> data(max_data + 2);
    DWORD name_units = max_name + 1;
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (RegEnumValueW(key, i, name.data(), &name_units, nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    name.resize(name_units);
    data.resize(size);
    values.push_back({std::move(name), type, std::move(data)});
  }
  return values;
}

// Creates parent\name with the rights given (and nothing when it exists). The descriptor goes
// with the creation, so the key never has other rights; Wine 8 ignores it there, so the rights
// are written again when the key does not carry them.
LSTATUS create_key(HKEY parent, const wchar_t* name, const security::key_rights& rights,
                   unique_hkey& key, DWORD& disposition) {
  std::vector<BYTE> descriptor = security::descriptor_of(rights);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.data(), FALSE};
  LSTATUS status =
      RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_READ | KEY_WRITE | WRITE_DAC | WRITE_OWNER,
                      descriptor.empty() ? nullptr : &attributes, key.put(), &disposition);
  if (status != ERROR_SUCCESS || disposition != REG_CREATED_NEW_KEY) return status;
  security::key_rights now;
  status = security::read(key.get(), now);
  if (status == ERROR_SUCCESS && !security::same(now, rights)) {
    status =
        security::write(key.get(), rights, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  }
  return status;
}

// Lets this process take the ownership of a key whose rights refuse it everything: an
// administrator's right (SeTakeOwnershipPrivilege), off until asked for.
bool enable_take_ownership() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return false;
  const qel::unique_handle token(raw);
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  if (!LookupPrivilegeValueW(nullptr, SE_TAKE_OWNERSHIP_NAME, &privileges.Privileges[0].Luid))
    return false;
  return AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) &&
         GetLastError() == ERROR_SUCCESS;
}

// Gives HKLM\path the rights wanted, and says what changed. Opens the key only with the rights
// needed to read and write its rights: its owner has them whatever its entries say.
LSTATUS fix_rights(const std::wstring& path, const std::string& label,
                   const security::key_rights& wanted) {
  constexpr REGSAM kRights = READ_CONTROL | WRITE_DAC;
  unique_hkey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kRights | WRITE_OWNER, key.put());
  bool owner_writable = status == ERROR_SUCCESS;
  if (status == ERROR_ACCESS_DENIED) {
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kRights, key.put());
  }
  if (status == ERROR_ACCESS_DENIED && enable_take_ownership()) {
    // Neither its entries nor its ownership let this process in: take the ownership first.
    unique_hkey owner_only;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_OWNER, owner_only.put()) ==
            ERROR_SUCCESS &&
        security::write(owner_only.get(), wanted, OWNER_SECURITY_INFORMATION) == ERROR_SUCCESS) {
      status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kRights, key.put());
    }
  }
  if (status != ERROR_SUCCESS)
    return fail("cannot open " + label + " to rewrite its rights", status);
  security::key_rights before;
  if ((status = security::read(key.get(), before)) != ERROR_SUCCESS)
    return fail("cannot read the rights of " + label, status);
  if (security::same(before, wanted)) {
    console::out(label + ": rights as intended, unchanged");
    return ERROR_SUCCESS;
  }
  status = security::write(
      key.get(), wanted,
      DACL_SECURITY_INFORMATION | (owner_writable ? OWNER_SECURITY_INFORMATION : 0));
  if (status == ERROR_SUCCESS && !owner_writable) {
    // The new entries give Administrators the right to set the owner.
    unique_hkey owner_key;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_OWNER, owner_key.put());
    if (status == ERROR_SUCCESS)
      status = security::write(owner_key.get(), wanted, OWNER_SECURITY_INFORMATION);
  }
  security::key_rights after;
  if (status == ERROR_SUCCESS) status = security::read(key.get(), after);
  if (status != ERROR_SUCCESS) return fail("cannot rewrite the rights of " + label, status);
  std::string words;
  for (const auto& change : security::changes(before, after))
    words += (words.empty() ? "" : "; ") + change;
  console::out(label + ": rights rewritten: " + words);
  if (!security::same(after, wanted)) {
    console::err("nfcradio: " + label +
                 " still has other rights than intended: " + security::describe(after));
    return ERROR_INVALID_SECURITY_DESCR;
  }
  return ERROR_SUCCESS;
}

// Rewrites the rights of the root and of every radio key.
int fix_store_rights() {
  if (fix_rights(store::kRootPath, kRootText, security::root_rights()) != ERROR_SUCCESS)
    return kExitFailed;
  unique_hkey root;
  if (open_root(KEY_READ, root) != ERROR_SUCCESS) return kExitFailed;
  const security::key_rights radio = security::radio_rights();
  int result = kExitOk;
  for (const std::wstring& id : security::subkey_names(root.get())) {
    if (fix_rights(std::wstring(store::kRootPath) + L"\\" + id, to_utf8(id), radio) !=
        ERROR_SUCCESS)
      result = kExitFailed;
  }
  return result;
}

}  // namespace

int run_store_init(bool fix_access) {
  const security::key_rights wanted = security::root_rights();
  unique_hkey probe;
  const LSTATUS found =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, store::kRootPath, 0, READ_CONTROL, probe.put());
  if (found == ERROR_FILE_NOT_FOUND) {
    // The keys above the store belong to the platform: made plainly when missing.
    const std::wstring path = store::kRootPath;
    const std::wstring parent_path = path.substr(0, path.rfind(L'\\'));
    unique_hkey parent, root;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, parent_path.c_str(), 0, nullptr, 0,
                                     KEY_CREATE_SUB_KEY, nullptr, parent.put(), nullptr);
    DWORD disposition = 0;
    if (status == ERROR_SUCCESS) {
      status = create_key(parent.get(), path.c_str() + parent_path.size() + 1, wanted, root,
                          disposition);
    }
    if (status != ERROR_SUCCESS) return fail("cannot create the radio store " + kRootText, status);
    console::out("created the radio store " + kRootText);
    return kExitOk;
  }
  if (fix_access) return fix_store_rights();
  std::string kept = "the radio store already exists: " + kRootText + "; its rights are kept";
  security::key_rights now;
  if (found == ERROR_SUCCESS && security::read(probe.get(), now) == ERROR_SUCCESS &&
      !security::same(now, wanted)) {
    kept += ", though they are not nfcradio's (`nfcradio store init --fix-access` rewrites them)";
  }
  console::out(kept);
  return kExitOk;
}

int run_store_add(const store_add_options& o) {
  unique_hkey root;
  if (open_root(KEY_READ | KEY_WRITE, root) != ERROR_SUCCESS) return kExitFailed;
  unique_hkey key;
  DWORD disposition = 0;
  LSTATUS status = create_key(root.get(), o.id.c_str(), security::radio_rights(), key, disposition);
  if (status != ERROR_SUCCESS) {
    // A key made without its rights is no radio yet: it has no Name.
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyW(root.get(), o.id.c_str());
    return fail("cannot create radio " + to_utf8(o.id), status);
  }
  if (disposition != REG_CREATED_NEW_KEY) {
    console::err("nfcradio: radio " + to_utf8(o.id) + " already exists (" +
                 hex32(static_cast<DWORD>(from_win32(ERROR_ALREADY_EXISTS))) +
                 "): change it with `nfcradio store set`, or `nfcradio store remove` it first");
    return kExitFailed;
  }
  // Name last: the radio manager takes a subkey as a radio once it has a Name, and reads
  // IsMultiComm only then, so every other value must be in place before it.
  const struct {
    const wchar_t* name;
    DWORD value;
  } dwords[] = {{store::kRadioState, o.state},
                {store::kIsMultiComm, o.multi_comm ? 1u : 0u},
                {store::kIsAssociatingDevice, o.associating ? 1u : 0u}};
  for (const auto& d : dwords) {
    if (status == ERROR_SUCCESS) status = set_dword(key.get(), d.name, d.value);
  }
  if (status == ERROR_SUCCESS) status = set_string(key.get(), store::kName, o.name);
  if (status != ERROR_SUCCESS)
    return fail("cannot write the values of radio " + to_utf8(o.id), status);
  nudge_radio_manager(root.get());
  console::out("added radio " + to_utf8(o.id) + ": Name " + json_string(to_utf8(o.name)) +
               ", RadioState " + std::to_string(o.state) + " = " + state_words(o.state) +
               ", IsMultiComm " + (o.multi_comm ? "1" : "0") + ", IsAssociatingDevice " +
               (o.associating ? "1" : "0"));
  return kExitOk;
}

int run_store_remove(const std::wstring& id) {
  unique_hkey root;
  if (open_root(KEY_READ | KEY_WRITE, root) != ERROR_SUCCESS) return kExitFailed;
  {
    unique_hkey key;
    if (open_radio(root.get(), id, KEY_READ, key) != ERROR_SUCCESS) return kExitFailed;
  }
  const LSTATUS status = RegDeleteTreeW(root.get(), id.c_str());
  if (status != ERROR_SUCCESS) return fail("cannot remove radio " + to_utf8(id), status);
  console::out("removed radio " + to_utf8(id));
  return kExitOk;
}

int run_store_set(const store_set_options& o, bool json) {
  unique_hkey root;
  if (open_root(KEY_READ, root) != ERROR_SUCCESS) return kExitFailed;
  unique_hkey key;
  if (open_radio(root.get(), o.id, KEY_READ | KEY_WRITE, key) != ERROR_SUCCESS) return kExitFailed;
  const LSTATUS status = o.dword ? set_dword(key.get(), o.value.c_str(), *o.dword)
                                 : set_string(key.get(), o.value.c_str(), *o.text);
  if (status != ERROR_SUCCESS) {
    return fail("cannot set " + to_utf8(o.value) + " of radio " + to_utf8(o.id), status);
  }
  if (json) {
    console::out("{\"id\":" + json_string(to_utf8(o.id)) +
                 ",\"value\":" + json_string(to_utf8(o.value)) + ",\"type\":" +
                 (o.dword ? "\"REG_DWORD\",\"data\":" + std::to_string(*o.dword)
                          : "\"REG_SZ\",\"data\":" + json_string(to_utf8(*o.text))) +
                 "}");
    return kExitOk;
  }
  std::string shown =
      o.dword ? "REG_DWORD " + std::to_string(*o.dword) : "REG_SZ " + json_string(to_utf8(*o.text));
  console::out(to_utf8(o.id) + ": " + to_utf8(o.value) + " = " + shown);
  return kExitOk;
}

int run_store_show(bool json) {
  unique_hkey root;
  if (open_root(KEY_READ, root) != ERROR_SUCCESS) return kExitFailed;
  const std::vector<std::wstring> ids = security::subkey_names(root.get());
  std::string document = "{\"root\":" + json_string(kRootText) +
                         ",\"count\":" + std::to_string(ids.size()) + ",\"radios\":[";
  if (!json) {
    console::out(kRootText + ": " + std::to_string(ids.size()) +
                 (ids.size() == 1 ? " radio" : " radios"));
  }
  // The values the system knows, in a fixed order; others after them as the registry lists them.
  const wchar_t* const known[] = {store::kName, store::kRadioState, store::kPreviousRadioState,
                                  store::kIsMultiComm, store::kIsAssociatingDevice};
  const auto padded = [](std::string name) {
    if (name.size() < 20) name.resize(20, ' ');
    return name;
  };
  for (size_t r = 0; r < ids.size(); ++r) {
    const std::wstring& id = ids[r];
    std::string radio = std::string(r ? "," : "") + "{\"id\":" + json_string(to_utf8(id));
    if (!json) console::out(to_utf8(id));
    unique_hkey key;
    const LSTATUS status = RegOpenKeyExW(root.get(), id.c_str(), 0, KEY_READ, key.put());
    if (status != ERROR_SUCCESS) {
      const std::string why = hresult_sentence(from_win32(status), hr_context::registry);
      if (json) {
        document += radio + ",\"values\":null,\"missing\":null,\"error\":" + json_string(why) + "}";
      } else {
        console::out("  (cannot open: " + why + ")");
      }
      continue;
    }
    std::vector<stored_value> values = read_values(key.get());
    std::vector<bool> shown(values.size(), false);
    std::string values_json, missing_json;
    const auto show = [&](const stored_value& v) {
      if (json) {
        values_json += (values_json.empty() ? "" : ",") + value_json(v.name, v.type, v.data);
      } else {
        console::out("  " + padded(to_utf8(v.name)) + " " + data_text(v.name, v.type, v.data));
      }
    };
    for (const wchar_t* wanted : known) {
      bool found = false;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!shown[i] &&
            CompareStringOrdinal(values[i].name.c_str(), -1, wanted, -1, TRUE) == CSTR_EQUAL) {
          show(values[i]);
          shown[i] = found = true;
        }
      }
      const bool required = wanted == store::kName || wanted == store::kRadioState;
      if (!found && required) {
        if (json) {
          missing_json += (missing_json.empty() ? "" : ",") + json_string(to_utf8(wanted));
        } else {
          console::out("  " + padded(to_utf8(wanted)) + " (missing; the radio needs it)");
        }
      }
    }
    for (size_t i = 0; i < values.size(); ++i) {
      if (!shown[i]) show(values[i]);
    }
    document += radio + ",\"values\":[" + values_json + "],\"missing\":[" + missing_json + "]}";
  }
  if (json) console::out(document + "]}");
  return kExitOk;
}

}  // namespace nfcradio
