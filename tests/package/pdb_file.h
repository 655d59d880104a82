// The DLL's symbol file as a debugger finds it: the CodeView record of the DLL's debug directory
// (which PDB, by GUID and age) and the PDB's own identity, read from its MSF container.
#pragma once
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qeltest::package {

// What a PDB-writing linker records in the image ("RSDS"): the PDB's identity and its path.
struct codeview_record {
  GUID guid{};
  DWORD age = 0;
  std::string pdb;
};

// Every CodeView record in the debug directory of a loaded module.
std::vector<codeview_record> codeview_records(HMODULE module);

// A PDB file: its streams, as the MSF 7.00 container lays them out in blocks. Throws
// std::runtime_error when the file is not such a container or is cut short.
class pdb_file {
 public:
  explicit pdb_file(const std::filesystem::path& path);

  size_t stream_count() const noexcept { return m_streams.size(); }
  std::string stream(size_t index) const;
  // The PDB info stream's GUID and age: what a debugger compares with the image's record.
  GUID guid() const;
  DWORD age() const;
  // Whether the file's bytes hold text anywhere (names of the DLL's sources, ...).
  bool contains(const std::string& text) const;

 private:
  uint32_t u32(size_t offset) const;

  std::string m_bytes;
  uint32_t m_block_size = 0;
  std::vector<uint32_t> m_sizes;
  std::vector<std::vector<uint32_t>> m_streams;
};

}  // namespace qeltest::package
