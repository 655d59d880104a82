// The DLL's symbols for the platform's debuggers: its debug directory names <DLL name>.pdb by file
// name alone, and the PDB beside the DLL is the one written for this very image, holding the
// debug information of the DLL's own code.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/package/pdb_file.h"
#include "tests/support/loaded_dll.h"
#include "qel_product.h"

namespace qeltest::package {
namespace {

TEST(DllPdb, DebugDirectoryNamesThePdbBesideTheDll) {
  loaded_dll dll;
  const auto records = codeview_records(dll.module());
  ASSERT_EQ(1u, records.size()) << "one CodeView record";
  const codeview_record& record = records[0];
  // A file name only: no build machine's folder, so a debugger looks for it on its symbol path
  // and beside the DLL.
  EXPECT_EQ(QEL_DLL_NAME_TEXT ".pdb", record.pdb);
  EXPECT_NE(GUID_NULL, record.guid);

  const auto pdb_path = std::filesystem::path(built_dll_path()).replace_filename(record.pdb);
  ASSERT_TRUE(std::filesystem::exists(pdb_path)) << pdb_path.string();
  const pdb_file pdb(pdb_path);
  EXPECT_EQ(record.guid, pdb.guid()) << "the PDB was written for another build of the DLL";
  EXPECT_EQ(record.age, pdb.age());
}

// Line and symbol information for the DLL's own sources, from the server and from the core
// library, not only the linker's public names.
TEST(DllPdb, HoldsTheDebugInformationOfTheDllsSources) {
  const pdb_file pdb(std::filesystem::path(built_dll_path()).replace_extension(L".pdb"));
  EXPECT_GT(pdb.stream_count(), 4u);
  for (const char* source : {"exports.cpp", "class_factory.cpp", "radio_manager.cpp", "radio_instance.cpp"}) {
    SCOPED_TRACE(source);
    // A source file's name ends a string of the PDB; an object file's name goes on with ".obj".
    EXPECT_TRUE(pdb.contains(std::string(source) + '\0'));
  }
  EXPECT_TRUE(pdb.contains("DllGetClassObject"));
}

}  // namespace
}  // namespace qeltest::package
