// The support library's test DLL, loaded once per process, before the first case (it stays for
// the process's life: a case must not be the one that brings it).
#pragma once
#include <windows.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qeltest::selftest {

// Loads support_selftest_target.dll (QEL_SELFTEST_DLL, a Unix path) on first use.
inline HMODULE target_dll() {
  static HMODULE module = [] {
    std::wstring path = L"Z:" + std::wstring(QEL_SELFTEST_DLL);
    for (auto& c : path) c = c == L'/' ? L'\\' : c;
    HMODULE m = LoadLibraryW(path.c_str());
    if (m == nullptr) throw std::runtime_error("cannot load the self-test DLL: " + std::to_string(GetLastError()));
    return m;
  }();
  return module;
}

struct target_dll_environment : ::testing::Environment {
  void SetUp() override { target_dll(); }
};
inline ::testing::Environment* const kTargetDllLoaded =
    ::testing::AddGlobalTestEnvironment(new target_dll_environment);

// An export of the test DLL; throws when missing.
template <typename Fn>
Fn target_fn(const char* name) {
  FARPROC proc = GetProcAddress(target_dll(), name);
  if (proc == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace qeltest::selftest
