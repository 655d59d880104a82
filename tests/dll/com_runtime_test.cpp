// The DLL as the platform's COM runtime and Wine's regsvr32 use it, with the class registered
// in the prefix's machine classes by the harness. The prefix's real radio store is used (the
// regsvr32 child sees no redirected HKLM), emptied before and after each test.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cwctype>
#include <string>
#include <vector>

#include "tests/dll/dll_test.h"
#include "tests/support/child_program.h"
#include "tests/support/recording_sink.h"
#include "tests/support/trace_session.h"
#include "tests/support/win_error.h"
#include "qel_product.h"

namespace qeltest::dll {
namespace {

constexpr wchar_t kDllName[] = QEL_DLL_FILE_TEXT_W;

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Asks the runtime to unload what may go, until the DLL is gone or the time runs out.
bool wait_unloaded(std::chrono::milliseconds timeout) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    CoFreeUnusedLibrariesEx(0, 0);
    if (GetModuleHandleW(kDllName) == nullptr) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

class ComRuntime : public ::testing::TestWithParam<DWORD> {
 protected:
  ComRuntime() { EXPECT_EQ(nullptr, GetModuleHandleW(kDllName)) << "loaded before the test"; }
  radio_store m_store{store_kind::real_store};
};

// One round: a manager through the runtime, in-process from the built DLL, released, and the
// DLL unloaded by the runtime.
void create_use_and_unload() {
  {
    com_ptr<IMediaRadioManager> manager;
    ASSERT_EQ(S_OK, CoCreateInstance(kManagerClsid, nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IMediaRadioManager), manager.put_void()));
    HMODULE module = GetModuleHandleW(kDllName);
    ASSERT_NE(nullptr, module) << "the runtime loaded the server in-process";
    wchar_t path[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(module, path, MAX_PATH));
    EXPECT_EQ(lower(built_dll_path()), lower(path));
    EXPECT_EQ((std::vector<std::wstring>{instance_path(L"Radio1")}),
              signatures_of(manager.get()));

    // Aggregation is refused through the runtime too.
    auto outer = not_a_sink::make();
    void* out = nullptr;
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CoCreateInstance(kManagerClsid, outer.get(), CLSCTX_INPROC_SERVER,
                               __uuidof(IUnknown), &out));
    EXPECT_EQ(nullptr, out);

    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_NE(nullptr, GetModuleHandleW(kDllName)) << "not unloaded while the manager lives";
  }
  EXPECT_TRUE(wait_unloaded(10s));
}

// The runtime keeps a registry key of its own open after its first use, so the leak baseline
// is taken after a first round; the second also shows that the DLL loads again after unload.
TEST_P(ComRuntime, CreatesTheManagerAndUnloadsTheDllAfterTheLastRelease) {
  m_store.add_radio(L"Radio1", {.name = L"Through COM"});
  com_apartment apartment(GetParam());
  create_use_and_unload();
  leak_check check;
  create_use_and_unload();
  EXPECT_TRUE(check.verify());
}

// The trace provider through the runtime's load and unload, with a session listening.
TEST_P(ComRuntime, RegistersTheTraceProviderAtLoadAndUnregistersItAtTheRuntimesUnload) {
  m_store.add_radio(L"Radio1", {.name = L"Through COM"});
  com_apartment apartment(GetParam());
  trace_session session;
  session.listen();
  create_use_and_unload();
  const auto registered = session.registrations();
  ASSERT_EQ(1u, registered.size());
  EXPECT_EQ(ERROR_SUCCESS, registered[0].answer);
  EXPECT_EQ(std::vector<REGHANDLE>{registered[0].handle}, session.unregistrations());
  EXPECT_TRUE(session.wait_for_text(L"GetRadioInstances (OUT)", 1s));
  for (const auto& e : session.events()) {
    EXPECT_EQ(registered[0].handle, e.handle);
    EXPECT_TRUE(e.registered) << "written after the unregistration";
  }
}

TEST_P(ComRuntime, PassesOnTheMissingStoreAndUnloads) {
  m_store.delete_root();
  {
    com_apartment apartment(GetParam());
    void* out = kJunk;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              CoCreateInstance(kManagerClsid, nullptr, CLSCTX_INPROC_SERVER,
                               __uuidof(IMediaRadioManager), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(wait_unloaded(10s));
  }
  EXPECT_FALSE(m_store.root_exists());
}

INSTANTIATE_TEST_SUITE_P(Dll, ComRuntime,
                         ::testing::Values(DWORD{COINIT_MULTITHREADED},
                                           DWORD{COINIT_APARTMENTTHREADED}),
                         [](const auto& info) {
                           return info.param == COINIT_MULTITHREADED ? std::string("MTA")
                                                                     : std::string("STA");
                         });

// Runs Wine's regsvr32 in the prefix on the built DLL; its exit code.
long run_regsvr32(const std::wstring& switches) {
  return static_cast<long>(run_program(system_program(L"regsvr32.exe"),
                                       switches + L" \"" + built_dll_path() + L"\"",
                                       std::chrono::seconds(60)));
}

class DllRegsvr32 : public ::testing::Test {
 protected:
  std::vector<std::wstring> registry_now() const {
    auto lines = dump_key(HKEY_LOCAL_MACHINE, kClassKey);
    auto store = dump_key(HKEY_LOCAL_MACHINE, kStoreRoot);
    lines.insert(lines.end(), store.begin(), store.end());
    return lines;
  }
  radio_store m_store{store_kind::real_store};
};

TEST_F(DllRegsvr32, RegisteringSucceedsAndChangesNothing) {
  m_store.add_radio(L"Radio1", {.radio_state = 1});
  const auto before = registry_now();
  ASSERT_GT(before.size(), 2u) << "the harness registered the class";
  EXPECT_EQ(0, run_regsvr32(L"/s"));
  EXPECT_EQ(before, registry_now());
}

TEST_F(DllRegsvr32, UnregisteringReportsFailureAndChangesNothing) {
  m_store.add_radio(L"Radio1", {.radio_state = 1});
  const auto before = registry_now();
  const long code = run_regsvr32(L"/s /u");
  EXPECT_NE(-1, code) << "regsvr32 did not end in time";
  EXPECT_NE(0, code);
  EXPECT_EQ(before, registry_now());
}

}  // namespace
}  // namespace qeltest::dll
