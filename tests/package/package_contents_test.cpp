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
  const std::vector<std::wstring> expected = {
      L"QelNfcRM.dll",    L"QelNfcRM.pdb",       L"README.md",    L"nfcradio.exe",
      L"radio-store.reg", L"register-class.reg", L"uninstall.reg"};
  EXPECT_EQ(expected, found);
}

TEST(PackageContents, DllPdbAndInstallFilesAreTheBuildsOwn) {
  struct packaged {
    const wchar_t* name;
    fs::path origin;
  };
  const fs::path build = QEL_BUILD_DIR;
  const fs::path sources = QEL_SOURCE_DIR;
  const packaged files[] = {
      {L"QelNfcRM.dll", build / L"QelNfcRM.dll"},
      {L"QelNfcRM.pdb", build / L"QelNfcRM.pdb"},
      {L"README.md", sources / L"install" / L"README.md"},
      {L"register-class.reg", sources / L"install" / L"register-class.reg"},
      {L"radio-store.reg", sources / L"install" / L"radio-store.reg"},
      {L"uninstall.reg", sources / L"install" / L"uninstall.reg"},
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
