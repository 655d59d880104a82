// The build's product in its DLL and its install files: the DLL answers the product's class id
// and no other (the sample's included), its radios are in the product's store and name its
// class, its file holds the product's values and, where they differ, none of the sample's, its
// version resource names the product; the registry files and the guide that the package takes
// carry the product's values and none of the sample's.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/dll/dll_test.h"
#include "qel_product.h"
#include "qel_sample_product.h"

namespace qeltest::product {
namespace {

namespace fs = std::filesystem;
using dll::collection_of;
using dll::dll_test;
using dll::instances_of;
using dll::kJunk;

// Both sets of values are compiled in, so a test can look for the product's value and for the
// sample's. The two may be equal, so a check that the sample's value is absent first needs a
// comparison of the pair.
constexpr CLSID kProductClass = QEL_CLASS_ID_INIT;
constexpr CLSID kSampleClass = QEL_SAMPLE_CLASS_ID_INIT;
constexpr GUID kProductInterface = QEL_DEVICE_INTERFACE_INIT;
constexpr GUID kSampleInterface = QEL_SAMPLE_DEVICE_INTERFACE_INIT;
constexpr GUID kProductProvider = QEL_TRACE_PROVIDER_INIT;
constexpr GUID kSampleProvider = QEL_SAMPLE_TRACE_PROVIDER_INIT;

using bytes = std::vector<char>;

// Binary mode keeps line ends and zero bytes as they are on disk. A file that cannot be opened
// records a failure and gives an empty vector, so the caller runs on and must cope with no bytes.
bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path.string();
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Finds the bytes at any offset, aligned or not. The needle must not be empty: a size of 0 matches
// in any haystack that has bytes.
bool holds(const bytes& haystack, const void* needle, size_t size) {
  const char* first = static_cast<const char*>(needle);
  return std::search(haystack.begin(), haystack.end(), first, first + size) != haystack.end();
}
// Looks for the 16 bytes as they lie in memory, with the first three fields little-endian. This is
// not the order of the printed form, so text files are searched for the id's text instead.
bool holds(const bytes& haystack, const GUID& guid) { return holds(haystack, &guid, sizeof guid); }
// Four bytes in little-endian order: 0x11223344 is found as 44 33 22 11. So short a needle can
// match by chance, which is why the DLL is cut down to its loaded sections first.
bool holds(const bytes& haystack, DWORD code) { return holds(haystack, &code, sizeof code); }
// A text as the DLL's code holds its wide string literals: UTF-16 (ASCII here), no terminator.
bool holds_wide(const bytes& haystack, const char* text) {
  // "AB" becomes 41 00 42 00. With no terminator in the needle, a longer literal that merely
  // contains the text counts as well.
  std::vector<char> wide;
  for (const char* c = text; *c; ++c) {
    wide.push_back(*c);
    wide.push_back(0);
  }
  return holds(haystack, wide.data(), wide.size());
}
bool holds_text(const bytes& haystack, const std::string& text) {
  return holds(haystack, text.data(), text.size());
}

// One value of the product and the sample's in its place; the sample's is looked for only
// where the two differ (in the sample's own build they are the same).
struct value_pair {
  // Names the value in the failure message.
  const char* what;
  bool product_held;
  bool sample_held;
  // When false, sample_held is ignored, so it may then be true without a failure.
  bool differ;
};

// Uses EXPECT throughout, so one run reports each wrong value and not just the first.
void expect_product_values(const std::vector<value_pair>& values, const std::string& where) {
  for (const value_pair& v : values) {
    EXPECT_TRUE(v.product_held) << where << " does not hold the product's " << v.what;
    if (v.differ) EXPECT_FALSE(v.sample_held) << where << " holds the sample's " << v.what;
  }
}

class ProductDll : public dll_test {};

TEST_F(ProductDll, AnswersItsOwnClassIdAndNoOther) {
  qel::com_ptr<IClassFactory> factory;
  EXPECT_EQ(S_OK, dll().get_class_object(kProductClass, IID_IClassFactory, factory.put_void()));
  EXPECT_TRUE(factory);
  factory.reset();

  // The sample's class (where the product has its own) and a class one bit away are refused.
  CLSID neighbour = kProductClass;
  // Flips the lowest bit of the last byte, so a comparison that stops short of the full 16 bytes
  // would wrongly accept this id.
  neighbour.Data4[7] ^= 1;
  for (const CLSID& other : {kSampleClass, neighbour}) {
    // In the sample's own build kSampleClass is the product's class and must be answered, so it is
    // skipped. The neighbour differs by construction and is always tried.
    if (IsEqualCLSID(other, kProductClass)) continue;
    // Filled beforehand, so the null checked below shows that the refused call itself cleared the
    // pointer.
    void* out = kJunk;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, dll().get_class_object(other, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
  }
}

TEST_F(ProductDll, ItsRadiosAreInTheProductsStoreAndNameItsClass) {
  store().add_radio(L"Radio1", {.name = L"Front reader"});
  auto manager = dll().create_manager();
  const auto instances = instances_of(collection_of(manager.get()).get());
  ASSERT_EQ(1u, instances.size());
  GUID signature{};
  EXPECT_EQ(S_OK, instances[0]->GetRadioManagerSignature(&signature));
  EXPECT_TRUE(IsEqualGUID(kProductClass, signature));
  BSTR id = nullptr;
  // ASSERT, because the string is read next. The caller owns the BSTR and frees it below.
  ASSERT_EQ(S_OK, instances[0]->GetInstanceSignature(&id));
  // The signature is the store key plus the radio's key name, Radio1, and not its display name,
  // "Front reader".
  EXPECT_STREQ(QEL_STORE_KEY_TEXT_W L"\\Radio1", id);
  SysFreeString(id);
}

// The sections the loader keeps, the code's and the data's: the debug information that g++
// leaves in the file (discardable sections) is megabytes of data in which any four bytes
// turn up by chance.
bytes loaded_sections(const bytes& file) {
  // Stays empty when the headers do not fit in the file, which the caller has to check. Otherwise
  // the sections are joined without gaps, so an offset in the result is not an offset in the file.
  bytes kept;
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) return kept;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  const size_t nt_at = static_cast<size_t>(dos->e_lfanew);
  // The NT headers start where the DOS header says, so their end is checked against the file's
  // size before they are read.
  if (nt_at + sizeof(IMAGE_NT_HEADERS64) > file.size()) return kept;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + nt_at);
  const auto* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if ((section->Characteristics & IMAGE_SCN_MEM_DISCARDABLE) != 0) continue;
    // The file is read from disk and not mapped, so the raw offset and size count here, not the
    // virtual address. With an offset of 0x400 and a size of 0x200, bytes 1024 to 1535 are copied.
    // A section without data in the file has size 0 and adds nothing.
    const size_t from = section->PointerToRawData;
    const size_t size = section->SizeOfRawData;
    if (from + size > file.size()) continue;
    kept.insert(kept.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                file.begin() + static_cast<std::ptrdiff_t>(from + size));
  }
  return kept;
}

TEST(ProductDllFile, HoldsTheProductsValuesAndNoneOfTheSamples) {
  const bytes image = loaded_sections(file_bytes(built_dll_path()));
  // Stops here with one clear failure; otherwise each product value would be reported as missing.
  ASSERT_FALSE(image.empty());
  // Each value is sought in the form the binary holds it: ids and the control code as raw bytes,
  // the store key and driver endpoint as UTF-16, the DLL name as narrow text.
  expect_product_values(
      {
          {"class id", holds(image, kProductClass), holds(image, kSampleClass),
           !IsEqualGUID(kProductClass, kSampleClass)},
          {"device interface class", holds(image, kProductInterface),
           holds(image, kSampleInterface), !IsEqualGUID(kProductInterface, kSampleInterface)},
          {"trace provider", holds(image, kProductProvider), holds(image, kSampleProvider),
           !IsEqualGUID(kProductProvider, kSampleProvider)},
          {"store key", holds_wide(image, QEL_STORE_KEY_TEXT),
           holds_wide(image, QEL_SAMPLE_STORE_KEY_TEXT),
           std::strcmp(QEL_STORE_KEY_TEXT, QEL_SAMPLE_STORE_KEY_TEXT) != 0},
          {"driver endpoint", holds_wide(image, QEL_DRIVER_ENDPOINT_TEXT),
           holds_wide(image, QEL_SAMPLE_DRIVER_ENDPOINT_TEXT),
           std::strcmp(QEL_DRIVER_ENDPOINT_TEXT, QEL_SAMPLE_DRIVER_ENDPOINT_TEXT) != 0},
          {"control code", holds(image, DWORD{QEL_DRIVER_CONTROL_CODE}),
           holds(image, DWORD{QEL_SAMPLE_DRIVER_CONTROL_CODE}),
           QEL_DRIVER_CONTROL_CODE != QEL_SAMPLE_DRIVER_CONTROL_CODE},
          {"DLL name", holds_text(image, QEL_DLL_FILE_TEXT),
           holds_text(image, QEL_SAMPLE_DLL_FILE_TEXT),
           std::strcmp(QEL_DLL_FILE_TEXT, QEL_SAMPLE_DLL_FILE_TEXT) != 0},
      },
      QEL_DLL_FILE_TEXT);
}

TEST(ProductDllFile, ItsVersionResourceNamesTheProduct) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(built_dll_path(), &ignored);
  // A size of 0 means that there is no version information to read, so the rest cannot run.
  ASSERT_NE(0u, size);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(built_dll_path(), 0, size, info.data()));
  const auto text = [&](const wchar_t* name) {
    // The block name is the language 0409 (US English) followed by the code page 04b0 (1200,
    // Unicode). Strings under another pair are not found.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    // On success value points into info and needs no freeing. A missing string comes back as
    // "(none)", so the comparison fails with a readable text and no null pointer is used.
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
      return std::wstring(L"(none)");
    }
    return std::wstring(value);
  };
  // The empty wide literal in front makes the narrow macro text wide when the compiler joins the
  // two.
  EXPECT_EQ(L"" QEL_COMPANY_TEXT, text(L"CompanyName"));
  EXPECT_EQ(L"" QEL_PRODUCT_NAME_TEXT, text(L"ProductName"));
  EXPECT_EQ(QEL_DLL_NAME_TEXT_W, text(L"InternalName"));
  EXPECT_EQ(QEL_DLL_FILE_TEXT_W, text(L"OriginalFilename"));
  EXPECT_EQ(fs::path(built_dll_path()).filename().wstring(), QEL_DLL_FILE_TEXT_W);
}

// What the build made in install/ for the package.
std::string install_file(const wchar_t* name) {
  // The bytes are taken as narrow characters, so the searches below work only on files in a
  // single-byte encoding or UTF-8. In a UTF-16 file none of the product's texts would be found.
  const bytes content = file_bytes(fs::path(QEL_INSTALL_DIR) / name);
  return std::string(content.begin(), content.end());
}

TEST(ProductInstallFiles, CarryTheProductsValuesAndNoneOfTheSamples) {
  // The closing bracket ties the match to the heading of the class key itself; a heading for one
  // of its subkeys goes on with a backslash and does not count.
  const std::string klass = std::string("CLSID\\") + QEL_CLASS_ID_TEXT + "]";
  const std::string sample_class = std::string("CLSID\\") + QEL_SAMPLE_CLASS_ID_TEXT + "]";
  // The opening bracket is left to the searches, because the same key is wanted as "[HKEY..."
  // where it is created and as "[-HKEY..." where it is deleted. The sample's key is sought without
  // it, so either form is caught.
  const std::string store = std::string("HKEY_LOCAL_MACHINE\\") + QEL_STORE_KEY_TEXT + "]";
  const std::string sample_store =
      std::string("HKEY_LOCAL_MACHINE\\") + QEL_SAMPLE_STORE_KEY_TEXT + "]";
  const bool class_differs = !IsEqualCLSID(kProductClass, kSampleClass);
  const bool store_differs = std::strcmp(QEL_STORE_KEY_TEXT, QEL_SAMPLE_STORE_KEY_TEXT) != 0;
  const bool dll_differs = std::strcmp(QEL_DLL_FILE_TEXT, QEL_SAMPLE_DLL_FILE_TEXT) != 0;

  const std::string reg = install_file(L"register-class.reg");
  // The class name is checked for the product alone, hence the two false values. In the DLL path,
  // four backslashes in the source are two in the file, which a registry file reads as one; the
  // closing quote makes the DLL's file name the end of the value.
  expect_product_values(
      {
          {"class key", reg.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\" + klass) !=
                            std::string::npos,
           reg.find(sample_class) != std::string::npos, class_differs},
          {"class name", reg.find("@=\"" QEL_CLASS_NAME_TEXT "\"") != std::string::npos, false,
           false},
          {"DLL path",
           reg.find("\\\\" QEL_DLL_NAME_TEXT "\\\\" QEL_DLL_FILE_TEXT "\"") != std::string::npos,
           reg.find(QEL_SAMPLE_DLL_FILE_TEXT) != std::string::npos, dll_differs},
      },
      "register-class.reg");
  const std::string radios = install_file(L"radio-store.reg");
  expect_product_values({{"store key", radios.find("[" + store) != std::string::npos,
                          radios.find(sample_store) != std::string::npos, store_differs}},
                        "radio-store.reg");
  // A minus after the bracket makes the import delete that key with everything below it, so the
  // search includes it: a heading without it would create the key instead.
  const std::string uninstall = install_file(L"uninstall.reg");
  expect_product_values(
      {
          {"class key", uninstall.find("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\" + klass) !=
                            std::string::npos,
           uninstall.find(sample_class) != std::string::npos, class_differs},
          {"store key", uninstall.find("[-" + store) != std::string::npos,
           uninstall.find(sample_store) != std::string::npos, store_differs},
      },
      "uninstall.reg");
  const std::string guide = install_file(L"README.md");
  // In the guide a value may stand anywhere in the text, so the bare texts are sought without key
  // syntax around them.
  expect_product_values(
      {
          {"class id", guide.find(QEL_CLASS_ID_TEXT) != std::string::npos,
           guide.find(QEL_SAMPLE_CLASS_ID_TEXT) != std::string::npos, class_differs},
          {"store key", guide.find(QEL_STORE_KEY_TEXT) != std::string::npos,
           guide.find(QEL_SAMPLE_STORE_KEY_TEXT) != std::string::npos, store_differs},
          {"DLL name", guide.find(QEL_DLL_FILE_TEXT) != std::string::npos,
           guide.find(QEL_SAMPLE_DLL_FILE_TEXT) != std::string::npos, dll_differs},
          {"trace provider", guide.find(QEL_TRACE_PROVIDER_TEXT) != std::string::npos,
           guide.find(QEL_SAMPLE_TRACE_PROVIDER_TEXT) != std::string::npos,
           !IsEqualGUID(kProductProvider, kSampleProvider)},
      },
      "the install guide");
  // Every placeholder of the templates was filled in.
  for (const std::string* file : {&reg, &radios, &uninstall, &guide}) {
    // The default-value lines of a registry file start with "@=", which this search does not
    // match. A failure prints the whole file to show what was left.
    EXPECT_EQ(std::string::npos, file->find("@QEL_")) << *file;
  }
}

}  // namespace
}  // namespace qeltest::product
