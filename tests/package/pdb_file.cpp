/*
 * Reads both halves of the match between an image and its symbols. One half walks the headers of a
 * module mapped in this process and collects its CodeView records, skipping entries it can't use.
 * The other loads a whole PDB into memory, resolves the container's block lists once in the
 * constructor, and afterwards rebuilds streams from those lists on request. The identity getters
 * take fixed offsets from such a rebuilt stream. Malformed PDB input ends in std::runtime_error.
 */
#include "tests/package/pdb_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qeltest::package {

// The module handle serves as the image's base address, so relative addresses are simply added to
// it. That holds for a module mapped as an image, and the headers are read as 64-bit ones.
std::vector<codeview_record> codeview_records(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  std::vector<codeview_record> out;
  if (dir.VirtualAddress == 0) return out;
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + dir.VirtualAddress);
  for (size_t i = 0; i < dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    // "RSDS", the GUID, the age, then the path with its terminator.
    constexpr size_t kHeader = 4 + sizeof(GUID) + sizeof(DWORD);
    // The header takes 4 + 16 + 4 = 24 bytes, so a record of 24 or fewer has no path. A zero
    // address means the data isn't mapped.
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
        entry.SizeOfData <= kHeader) {
      continue;
    }
    const auto* data = reinterpret_cast<const char*>(base + entry.AddressOfRawData);
    if (std::memcmp(data, "RSDS", 4) != 0) continue;
    codeview_record record;
    std::memcpy(&record.guid, data + 4, sizeof(GUID));
    std::memcpy(&record.age, data + 4 + sizeof(GUID), sizeof(DWORD));
    const char* path = data + kHeader;
    // The length is bounded by the record's own size, so a path without a terminator doesn't run
    // into the bytes behind it.
    record.pdb.assign(path, strnlen(path, entry.SizeOfData - kHeader));
    out.push_back(record);
  }
  return out;
}

namespace {
// The first 32 bytes of every MSF 7.00 file.
constexpr char kMagic[] = "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0";
// The array is one byte longer because of the literal's implicit terminator. The literal is split
// after \x1a since the D of "DS" would otherwise count as a hex digit.
constexpr size_t kMagicSize = 32;
// This size marks a stream without content; it must not go through the block rounding.
constexpr uint32_t kNilStream = 0xFFFFFFFF;
}  // namespace

pdb_file::pdb_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  static_assert(sizeof kMagic == kMagicSize + 1);
  // 32 + 24 = 56 bytes cover the last header field read below, at offset 52.
  if (m_bytes.size() < kMagicSize + 24 || std::memcmp(m_bytes.data(), kMagic, kMagicSize) != 0) {
    throw std::runtime_error(path.string() + " is not an MSF 7.00 file");
  }
  m_block_size = u32(32);
  const uint32_t blocks = u32(40);
  const uint32_t directory_bytes = u32(44);
  const uint32_t block_map = u32(52);
  // The product is taken in 64 bits so that it can't wrap. Refusing zero here protects the
  // divisions below.
  if (m_block_size == 0 || static_cast<uint64_t>(blocks) * m_block_size != m_bytes.size()) {
    throw std::runtime_error("the block count does not match the file's size");
  }
  // The block map lists the directory's blocks; the directory lists each stream's size and
  // then each stream's blocks.
  std::string directory;
  // Rounds up: 5000 bytes in blocks of 4096 need 2 blocks.
  const uint32_t directory_blocks = (directory_bytes + m_block_size - 1) / m_block_size;
  for (uint32_t i = 0; i < directory_blocks; ++i) {
    const size_t block = u32(static_cast<size_t>(block_map) * m_block_size + 4 * i);
    if ((block + 1) * m_block_size > m_bytes.size()) throw std::runtime_error("directory block out of the file");
    directory.append(m_bytes, block * m_block_size, m_block_size);
  }
  // The last block was appended whole; this cuts off its unused tail.
  directory.resize(directory_bytes);
  size_t at = 0;
  const auto next = [&] {
    if (at + 4 > directory.size()) throw std::runtime_error("stream directory cut short");
    uint32_t v = 0;
    std::memcpy(&v, directory.data() + at, 4);
    at += 4;
    return v;
  };
  const uint32_t count = next();
  // All sizes precede the first block list, so this loop must finish before any list is read.
  for (uint32_t i = 0; i < count; ++i) m_sizes.push_back(next());
  for (const uint32_t size : m_sizes) {
    std::vector<uint32_t> stream_blocks;
    const uint32_t n = size == kNilStream ? 0 : (size + m_block_size - 1) / m_block_size;
    for (uint32_t i = 0; i < n; ++i) stream_blocks.push_back(next());
    // Empty streams get an entry too, which keeps the indices equal to those of m_sizes.
    m_streams.push_back(std::move(stream_blocks));
  }
}

uint32_t pdb_file::u32(size_t offset) const {
  if (offset + 4 > m_bytes.size()) throw std::runtime_error("read past the end of the PDB");
  uint32_t v = 0;
  std::memcpy(&v, m_bytes.data() + offset, 4);
  return v;
}

std::string pdb_file::stream(size_t index) const {
  if (index >= m_streams.size()) throw std::runtime_error("no stream " + std::to_string(index));
  std::string out;
  // Blocks are joined in list order; they need not be neighbours in the file.
  for (const uint32_t block : m_streams[index]) {
    if ((static_cast<size_t>(block) + 1) * m_block_size > m_bytes.size()) {
      throw std::runtime_error("stream block out of the file");
    }
    out.append(m_bytes, static_cast<size_t>(block) * m_block_size, m_block_size);
  }
  out.resize(m_sizes[index] == kNilStream ? 0 : m_sizes[index]);
  return out;
}

// Stream 1, the PDB info stream: version, signature (a time stamp), age, GUID.
GUID pdb_file::guid() const {
  // The GUID follows three 4-byte fields, hence offset 12; the age is the third of them, at 8.
  const std::string info = stream(1);
  if (info.size() < 12 + sizeof(GUID)) throw std::runtime_error("PDB info stream cut short");
  GUID guid{};
  std::memcpy(&guid, info.data() + 12, sizeof(GUID));
  return guid;
}

DWORD pdb_file::age() const {
  const std::string info = stream(1);
  if (info.size() < 12) throw std::runtime_error("PDB info stream cut short");
  DWORD age = 0;
  std::memcpy(&age, info.data() + 8, sizeof(DWORD));
  return age;
}

// Searches the raw file rather than the streams, so text is found only where its bytes are
// contiguous in the file.
bool pdb_file::contains(const std::string& text) const { return m_bytes.find(text) != std::string::npos; }

}  // namespace qeltest::package
