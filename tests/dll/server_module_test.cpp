// The server module of the shipped DLL: its image (exports, imports, resources), the class
// object, the module lock count and the registration entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cwctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dll/dll_test.h"
#include "tests/support/fault_injector.h"
#include "qel_product.h"

namespace qeltest::dll {
namespace {

// Serves the fresh-load tests below, which look the DLL up by this name to be sure that no copy is
// mapped before they load one.
constexpr wchar_t kDllName[] = QEL_DLL_FILE_TEXT_W;

// An HMODULE is the address at which the image is mapped, so a relative address is a plain byte
// offset from it: base 0x180000000 and rva 0x3000 give 0x180003000. This holds for a loaded image
// only, since in the file on disk the sections lie at other offsets.
template <typename T>
const T* at_rva(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(module) + rva);
}

// Follows e_lfanew from the DOS header to the NT headers and reads them in their 64-bit layout, so
// the DLL must be a 64-bit one. The reference points into the mapped image and ends with it. A
// directory the image does not have shows a VirtualAddress of 0, which callers check before they
// follow it.
const IMAGE_DATA_DIRECTORY& directory(HMODULE module, int entry) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = at_rva<IMAGE_NT_HEADERS64>(module, static_cast<DWORD>(dos->e_lfanew));
  return nt->OptionalHeader.DataDirectory[entry];
}

// Import tables spell library names in any case, so "KERNEL32.dll" must become "kernel32.dll" to
// match. The cast to unsigned char is needed because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class DllServerModule : public dll_test {};

// The names stand in ordinal order, so names[ordinal - 1] belongs to ordinals 1 to 4. Both lookups
// must reach the same address.
TEST_F(DllServerModule, ExportsTheFourEntryPointsByNameAndOrdinal) {
  const char* const names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                               "DllUnregisterServer"};
  for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
    SCOPED_TRACE(names[ordinal - 1]);
    const FARPROC by_name = GetProcAddress(dll().module(), names[ordinal - 1]);
    ASSERT_NE(nullptr, by_name);
    // MAKEINTRESOURCEA puts the number in the low word of a pointer, which GetProcAddress then
    // takes as an ordinal and not as a name.
    EXPECT_EQ(by_name, GetProcAddress(dll().module(), MAKEINTRESOURCEA(ordinal)));
  }
  EXPECT_EQ(nullptr, GetProcAddress(dll().module(), MAKEINTRESOURCEA(5)));

  const IMAGE_DATA_DIRECTORY& dir = directory(dll().module(), IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(dll().module(), dir.VirtualAddress);
  // This name is the one stored in the export table, which stays the same when the file on disk is
  // renamed.
  EXPECT_STREQ(QEL_DLL_FILE_TEXT, at_rva<char>(dll().module(), exports->Name));
  EXPECT_EQ(1u, exports->Base);
  // With base 1, four functions and four names, ordinals 1 to 4 are the whole table and no export
  // goes without a name.
  EXPECT_EQ(4u, exports->NumberOfFunctions);
  EXPECT_EQ(4u, exports->NumberOfNames);
}

// The GCC runtimes go in statically: nothing that a plain Windows lacks may be imported.
TEST_F(DllServerModule, ImportsOnlySystemLibraries) {
  const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "ole32.dll",
                                        "oleaut32.dll", "setupapi.dll", "msvcrt.dll",
                                        "ntdll.dll",    "user32.dll"};
  std::vector<std::string> imported;
  const IMAGE_DATA_DIRECTORY& dir = directory(dll().module(), IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  // The descriptor array carries no count; a zeroed descriptor ends it, so the walk stops at the
  // first Name of 0.
  for (const auto* d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(dll().module(), dir.VirtualAddress);
       d->Name != 0; ++d) {
    imported.push_back(lower(at_rva<char>(dll().module(), d->Name)));
  }
  ASSERT_FALSE(imported.empty());
  for (const std::string& name : imported) {
    EXPECT_TRUE(system.count(name) == 1) << "imports " << name;
  }
  // Delay-loaded libraries have a directory of their own, which the walk above does not see.
  EXPECT_EQ(0u, directory(dll().module(), IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress)
      << "no delay-loaded imports";
}

// The version block is read from the file by its path, the manifest from the module already
// loaded.
TEST_F(DllServerModule, CarriesVersionOneAndAnAsInvokerManifest) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(built_dll_path(), &ignored);
  ASSERT_NE(0u, size) << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(built_dll_path(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path "\" selects the fixed part of the version block. VerQueryValueW copies nothing: fixed
  // points into info, which must outlive it.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
  // The high word is the major and the low word the minor number, so 0x00010000 is 1.0; with the
  // zero in the LS half the version is 1.0.0.0.
  EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
  EXPECT_EQ(0u, fixed->dwFileVersionLS);
  EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
  EXPECT_EQ(0u, fixed->dwProductVersionLS);
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

  // A DLL's manifest is resource 2 of type 24.
  HRSRC resource = FindResourceW(dll().module(), MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
  ASSERT_NE(nullptr, resource);
  HGLOBAL loaded = LoadResource(dll().module(), resource);
  ASSERT_NE(nullptr, loaded);
  // Resource data has no terminator of its own, so the string takes its length from
  // SizeofResource.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(dll().module(), resource));
  const size_t element = manifest.find("<requestedExecutionLevel");
  ASSERT_NE(std::string::npos, element) << manifest;
  // Cut at the element's own '>', so that a level attribute elsewhere in the manifest cannot
  // satisfy the check.
  const std::string rest = manifest.substr(element, manifest.find('>', element) - element);
  EXPECT_NE(std::string::npos, rest.find("level=\"asInvoker\"")) << rest;
}

TEST_F(DllServerModule, ClassObjectIsRefusedForOtherClassesAndInterfaces) {
  EXPECT_EQ(E_POINTER, dll().get_class_object(kManagerClsid, __uuidof(IClassFactory), nullptr));

  CLSID last_byte = kManagerClsid;
  // One bit is flipped in the last byte and one at the top of the first field, so a comparison
  // that covers only part of the CLSID would be found out.
  last_byte.Data4[7] ^= 1;
  CLSID first_field = kManagerClsid;
  first_field.Data1 ^= 0x80000000;
  const CLSID other_classes[] = {GUID_NULL, last_byte, first_field, __uuidof(IClassFactory),
                                 __uuidof(IMediaRadioManager)};
  for (const CLSID& clsid : other_classes) {
    // Both interfaces are ones the real class object answers to, so the refusal can come only from
    // the class. The junk in out shows that a failing call stores null.
    for (const IID& iid : {__uuidof(IClassFactory), __uuidof(IUnknown)}) {
      void* out = kJunk;
      EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, dll().get_class_object(clsid, iid, &out));
      EXPECT_EQ(nullptr, out);
    }
  }
  for (const IID& iid : {__uuidof(IMediaRadioManager), __uuidof(IClassFactory2),
                         __uuidof(IDispatch), __uuidof(IMarshal), GUID_NULL}) {
    void* out = kJunk;
    EXPECT_EQ(E_NOINTERFACE, dll().get_class_object(kManagerClsid, iid, &out));
    EXPECT_EQ(nullptr, out);
  }
}

TEST_F(DllServerModule, HandsOutOneClassObject) {
  com_ptr<IClassFactory> first, second;
  com_ptr<IUnknown> unknown;
  ASSERT_EQ(S_OK, dll().get_class_object(kManagerClsid, __uuidof(IClassFactory), first.put_void()));
  ASSERT_EQ(S_OK, dll().get_class_object(kManagerClsid, __uuidof(IClassFactory), second.put_void()));
  ASSERT_EQ(S_OK, dll().get_class_object(kManagerClsid, __uuidof(IUnknown), unknown.put_void()));
  EXPECT_EQ(first.get(), second.get());
  // Both sides are plain addresses here: the class object answers for IUnknown and IClassFactory
  // with the same pointer.
  EXPECT_EQ(static_cast<IUnknown*>(first.get()), unknown.get());
  com_ptr<IClassFactory> queried;
  ASSERT_EQ(S_OK, unknown->QueryInterface(__uuidof(IClassFactory), queried.put_void()));
  EXPECT_EQ(first.get(), queried.get());
}

TEST_F(DllServerModule, HeldClassObjectKeepsTheModuleLocked) {
  EXPECT_EQ(S_OK, dll().can_unload_now());
  com_ptr<IClassFactory> factory, another;
  ASSERT_EQ(S_OK, dll().get_class_object(kManagerClsid, __uuidof(IClassFactory), factory.put_void()));
  EXPECT_EQ(S_FALSE, dll().can_unload_now());
  // Asks for IUnknown but keeps the answer in an IClassFactory pointer, which relies on both
  // interfaces sharing one address, as the test before this one checks.
  ASSERT_EQ(S_OK, dll().get_class_object(kManagerClsid, __uuidof(IUnknown), another.put_void()));
  factory.reset();
  EXPECT_EQ(S_FALSE, dll().can_unload_now()) << "one pointer is still held";
  another.reset();
  // The module may go although the class object was made and cached: only references held outside
  // count, not the cache's own hold on it.
  EXPECT_EQ(S_OK, dll().can_unload_now());
}

// The factory is released before each question, because a held class object alone would already
// give S_FALSE. What is left is the lock count: 2 after the two locks, then 1, then 0.
TEST_F(DllServerModule, LockServerCountsUntilBalanced) {
  auto factory = this->factory();
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  factory.reset();
  EXPECT_EQ(S_FALSE, dll().can_unload_now());
  factory = this->factory();
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  factory.reset();
  EXPECT_EQ(S_FALSE, dll().can_unload_now()) << "one lock is left";
  factory = this->factory();
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  factory.reset();
  EXPECT_EQ(S_OK, dll().can_unload_now());
}

// Registration runs in the system locale and gives the thread's own back.
class DllRegistration : public dll_test {
 protected:
  static constexpr LCID kGerman = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);
  // The locale belongs to the thread, which later tests share, so it is saved here and put back
  // even when an assertion ends the test early.
  DllRegistration() : m_saved(GetThreadLocale()) {}
  ~DllRegistration() override { SetThreadLocale(m_saved); }

  // The current user's classes are read as well, so a registration made per user instead of per
  // machine would also show up as a difference.
  std::vector<std::wstring> registry_now() {
    auto lines = dump_key(HKEY_LOCAL_MACHINE, L"");  // the private copy, wholly
    auto classes = dump_key(HKEY_CURRENT_USER, kClassKey);
    lines.insert(lines.end(), classes.begin(), classes.end());
    return lines;
  }

  LCID m_saved;
};

TEST_F(DllRegistration, RegisterServerWritesNothingAndKeepsTheLocale) {
  store().add_radio(L"Radio1");
  const auto before = registry_now();
  ASSERT_TRUE(SetThreadLocale(kGerman));
  ASSERT_EQ(kGerman, GetThreadLocale());
  EXPECT_EQ(S_OK, dll().register_server());
  EXPECT_EQ(kGerman, GetThreadLocale());
  EXPECT_EQ(before, registry_now());
}

struct load_record {
  std::wstring path;
  HRESULT result;
};
std::vector<load_record> g_loads;
// The replacement is a plain function without a context argument, so it finds the injector through
// this pointer. It must be set before the replacement goes in and stay set until that is taken
// out.
fault_injector* g_injector = nullptr;

// Passes the call on to the real function and notes path and result, so g_loads holds the loads in
// the order they were made.
HRESULT WINAPI recording_load_type_lib(LPCOLESTR path, ITypeLib** library) {
  const HRESULT hr = g_injector->original<call::LoadTypeLib>()(path, library);
  g_loads.push_back({path ? path : L"<null>", hr});
  return hr;
}

// Without a type library in the file or beside it, the second load's error is the result.
TEST_F(DllRegistration, UnregisterServerFailsWithTheLoadOfTheTlbBesideIt) {
  const auto before = registry_now();
  wchar_t own[MAX_PATH];
  ASSERT_NE(0u, GetModuleFileNameW(dll().module(), own, MAX_PATH));
  std::wstring tlb(own);
  // Only the text from the last dot on is exchanged: "C:\dir\name.dll" becomes "C:\dir\name.tlb".
  tlb.replace(tlb.rfind(L'.'), std::wstring::npos, L".tlb");

  fault_injector injector(dll().module());
  g_injector = &injector;
  g_loads.clear();
  injector.replace<call::LoadTypeLib>(recording_load_type_lib);
  ASSERT_TRUE(SetThreadLocale(kGerman));
  const HRESULT hr = dll().unregister_server();
  EXPECT_EQ(kGerman, GetThreadLocale());
  injector.unreplace(call::LoadTypeLib);
  g_injector = nullptr;

  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  ASSERT_EQ(2u, g_loads.size());
  EXPECT_EQ(std::wstring(own), g_loads[0].path);
  EXPECT_EQ(tlb, g_loads[1].path);
  EXPECT_TRUE(FAILED(g_loads[0].result));
  EXPECT_EQ(g_loads[1].result, hr);
  // No library was loaded, so the step that would unregister one must not be reached.
  EXPECT_EQ(0u, injector.count(call::UnRegisterTypeLib));
  EXPECT_EQ(before, registry_now());
}

TEST_F(DllRegistration, UnregisterServerPassesOnTheFailureOfEachStep) {
  struct step_case {
    const char* what;
    call which;
    unsigned nth;
    // Holds what the failing call reports in its own way: a Windows error for GetModuleFileNameW,
    // which comes back as an HRESULT, and an HRESULT for LoadTypeLib, which comes back unchanged.
    long error;
    HRESULT expected;
  };
  const step_case cases[] = {
      {"file name", call::GetModuleFileNameW, 1, ERROR_ACCESS_DENIED, E_ACCESSDENIED},
      {"second load", call::LoadTypeLib, 2, TYPE_E_CANTLOADLIBRARY, TYPE_E_CANTLOADLIBRARY},
      {"second load", call::LoadTypeLib, 2, STG_E_FILENOTFOUND, STG_E_FILENOTFOUND},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.what);
    fault_injector injector(dll().module());
    injector.fail(c.which, c.nth, c.error);
    ASSERT_TRUE(SetThreadLocale(kGerman));
    EXPECT_EQ(c.expected, dll().unregister_server());
    // Each failure leaves by an early way out, and the thread's locale must be restored on that
    // way too.
    EXPECT_EQ(kGerman, GetThreadLocale());
    EXPECT_EQ(1u, injector.failures(c.which));
  }
}

// The class object is made on first use, once, also when two threads ask at the same moment:
// each round loads the DLL afresh so that no class object is cached yet.
TEST(DllFreshLoad, TwoThreadsRacingGetTheSameClassObject) {
  // Whether the two calls really overlap depends on timing, so one round proves little and the
  // race is run many times.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(nullptr, GetModuleHandleW(kDllName)) << "the DLL did not unload";
    loaded_dll dll;
    // Set to fail nothing; it only counts calls. It works on the loaded module's import table, so
    // it is declared after dll and destroyed before it.
    fault_injector injector(dll.module());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    IClassFactory* got[2] = {nullptr, nullptr};
    HRESULT results[2] = {E_FAIL, E_FAIL};
    auto ask = [&](int i) {
      ready.fetch_add(1);
      const ULONGLONG deadline = GetTickCount64() + 10000;
      // Spins without sleeping so that both threads leave the loop as close together as possible.
      // The deadline of 10 seconds keeps a thread from spinning for good if go is never set.
      while (!go.load() && GetTickCount64() < deadline) {
      }
      results[i] = dll.get_class_object(kManagerClsid, __uuidof(IClassFactory),
                                        reinterpret_cast<void**>(&got[i]));
    };
    std::thread a(ask, 0), b(ask, 1);
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (ready.load() < 2 && GetTickCount64() < deadline) Sleep(0);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(S_OK, results[0]);
    EXPECT_EQ(S_OK, results[1]);
    ASSERT_NE(nullptr, got[0]);
    EXPECT_EQ(got[0], got[1]);
    // The class object's own critical section: initialised once, so made once.
    EXPECT_EQ(1u, injector.count(call::InitializeCriticalSectionAndSpinCount));
    // Each successful call handed out a reference of its own, even though the pointers are equal,
    // so both are released before the module is asked whether it can unload.
    for (IClassFactory* factory : got) {
      if (factory) factory->Release();
    }
    EXPECT_EQ(S_OK, dll.can_unload_now());
  }
}

TEST(DllFreshLoad, ClassObjectCreationFailureIsPassedOnAndNotCached) {
  struct failure_case {
    const char* what;
    call which;
    long error;
    HRESULT expected;
  };
  const failure_case cases[] = {
      {"allocation", call::malloc, 0, E_OUTOFMEMORY},
      {"its lock", call::InitializeCriticalSectionAndSpinCount, ERROR_NO_SYSTEM_RESOURCES,
       HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES)},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy still mapped could hold a class object already made, and then the first allocation or
    // lock counted below would not be the class object's.
    ASSERT_EQ(nullptr, GetModuleHandleW(kDllName)) << "the DLL did not unload";
    loaded_dll dll;
    {
      fault_injector injector(dll.module());
      injector.fail(c.which, 1, c.error);
      void* out = kJunk;
      EXPECT_EQ(c.expected, dll.get_class_object(kManagerClsid, __uuidof(IClassFactory), &out));
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(1u, injector.failures(c.which));
    }
    // The failed creation must have left no count on the module. The injector is gone by now, so
    // the next request can succeed, which it could not if the failure had been cached.
    EXPECT_EQ(S_OK, dll.can_unload_now());
    com_ptr<IClassFactory> factory = dll.class_factory();  // made now
    EXPECT_TRUE(factory);
  }
}

}  // namespace
}  // namespace qeltest::dll
