/*
 * Walks a registry subtree depth first and appends each key's path, then its values, then its
 * subkeys to one string. The root is opened here, and the recursion opens each child from its
 * parent's handle.
 */
#include "tests/tools/common/registry_dump.h"

#include <cstdio>
#include <vector>

#include "common/unique_resource.h"
#include "tests/support/win_error.h"

namespace qeltest::tools {
namespace {

void dump(HKEY key, const std::wstring& path, std::string& out) {
  DWORD subkeys = 0, longest_subkey = 0, values = 0, longest_name = 0, longest_data = 0;
  check_status(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longest_subkey, nullptr, &values,
                                &longest_name, &longest_data, nullptr, nullptr),
               "RegQueryInfoKeyW " + narrow(path));
  out += "[" + narrow(path) + "]\n";
  for (DWORD i = 0; i < values; ++i) {
    // The longest name is reported without its terminating null, hence the extra unit. The call
    // replaces name_units with the actual length, and the resize cuts the padding off.
    std::wstring name(longest_name + 1, L'\0');
    std::vector<BYTE> data(longest_data + 1);
    DWORD name_units = longest_name + 1, size = static_cast<DWORD>(data.size()), type = 0;
    check_status(RegEnumValueW(key, i, name.data(), &name_units, nullptr, &type, data.data(), &size),
                 "RegEnumValueW " + narrow(path));
    name.resize(name_units);
    char head[32];
    std::snprintf(head, sizeof(head), " type %lu:", static_cast<unsigned long>(type));
    out += "  \"" + narrow(name) + "\"" + head;
    // Only the size bytes the call returned are printed, not the whole buffer: a REG_DWORD of 1
    // gives " type 4: 01 00 00 00".
    for (DWORD b = 0; b < size; ++b) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), " %02X", data[b]);
      out += hex;
    }
    out += "\n";
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    std::wstring name(longest_subkey + 1, L'\0');
    DWORD units = longest_subkey + 1;
    check_status(RegEnumKeyExW(key, i, name.data(), &units, nullptr, nullptr, nullptr, nullptr),
                 "RegEnumKeyExW " + narrow(path));
    name.resize(units);
    qel::unique_hkey child;
    check_status(RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, child.put()), "RegOpenKeyExW " + narrow(name));
    dump(child.get(), path + L"\\" + name, out);
  }
}

}  // namespace

std::string dump_key(HKEY root, const std::wstring& path) {
  qel::unique_hkey key;
  const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put());
  // Absence is a result to compare like any other; other failures to open go to check_status.
  if (status == ERROR_FILE_NOT_FOUND) return "[" + narrow(path) + "] (absent)\n";
  check_status(status, "RegOpenKeyExW " + narrow(path));
  std::string out;
  dump(key.get(), path, out);
  return out;
}

}  // namespace qeltest::tools
