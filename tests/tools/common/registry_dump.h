// A registry subtree written out as text, to show that a program left it exactly as it was.
#pragma once
#include <windows.h>

#include <string>

namespace qeltest::tools {

// Every key below root\path, the key itself included, and every value with its type and its
// bytes in hex, one line each, in the registry's order; "(absent)" when the key does not
// exist. Two dumps are equal only when nothing there was added, removed or rewritten with
// other data.
std::string dump_key(HKEY root, const std::wstring& path);

}  // namespace qeltest::tools
