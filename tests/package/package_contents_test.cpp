// The package a Windows user copies, as unpacked from the ZIP: exactly the DLL, its PDB, the
// command-line host and the three registry files with their README; the DLL and the PDB as
// built and tested, the host (without its debug information) starting from there. The DLL in
// it passes the built DLL's own image checks (this program also runs
// tests/dll/server_module_test.cpp and pdb_test.cpp on it).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "qel_product.h"

namespace qeltest::package {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = QEL_PACKAGE_DIR;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file.string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PackageContents, HoldsExactlyTheFilesAUserCopies) {
  std::vector<std::wstring> found;
  for (const auto& entry : fs::directory_iterator(kPackage)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path().string();
    found.push_back(entry.path().filename().wstring());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::wstring> expected = {
      QEL_DLL_NAME_TEXT_W L".dll", QEL_DLL_NAME_TEXT_W L".pdb", L"README.md",    L"nfcradio.exe",
      L"radio-store.reg",         L"register-class.reg",       L"uninstall.reg"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, found);
}

TEST(PackageContents, DllPdbAndInstallFilesAreTheBuildsOwn) {
  struct packaged {
    const wchar_t* name;
    fs::path origin;
  };
  const fs::path build = QEL_BUILD_DIR;
  // The registry files and the guide as the build made them for its product.
  const fs::path made = build / L"install";
  const packaged files[] = {
      {QEL_DLL_NAME_TEXT_W L".dll", build / QEL_DLL_NAME_TEXT_W L".dll"},
      {QEL_DLL_NAME_TEXT_W L".pdb", build / QEL_DLL_NAME_TEXT_W L".pdb"},
      {L"README.md", made / L"README.md"},
      {L"register-class.reg", made / L"register-class.reg"},
      {L"radio-store.reg", made / L"radio-store.reg"},
      {L"uninstall.reg", made / L"uninstall.reg"},
  };
  for (const packaged& file : files) {
    SCOPED_TRACE(fs::path(file.name).string());
    const std::string packed = contents(kPackage / file.name);
    EXPECT_FALSE(packed.empty());
    EXPECT_TRUE(packed == contents(file.origin)) << "differs from " << file.origin.string();
  }
}

// The host needs nothing beside it but Windows' own DLLs: it starts and prints its help.
TEST(PackageContents, HostStartsFromThePackage) {
  EXPECT_EQ(0u, run_program((kPackage / L"nfcradio.exe").wstring(), L"--help"));
}

}  // namespace
}  // namespace qeltest::package
