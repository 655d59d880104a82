// A test program for the test main itself (gtest_main.cpp), run by harness_test.sh: cases that
// leave each kind of process-wide state behind, cases that must not be blamed for what the case
// before them left, and marked cases that skip, hang and crash. Not a suite of its own: every
// "Leaves" case is meant to fail.
#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/iat_hook.h"
#include "tests/support/own_process.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"

namespace qeltest {
namespace {

TEST(Leaves, NothingBehind) { SUCCEED(); }

TEST(Leaves, AThreadRunning) {
  std::thread([] {
    Sleep(60000);
  }).detach();
}
TEST(Leaves, NothingBehindAfterAThread) { SUCCEED(); }

TEST(Leaves, TheSelfTestDllLoaded) {
  std::wstring path = L"Z:" + std::wstring(QEL_SELFTEST_DLL);
  for (auto& c : path) c = c == L'/' ? L'\\' : c;
  ASSERT_NE(nullptr, LoadLibraryW(path.c_str()));
}

TEST(Leaves, AnEnvironmentVariable) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QEL_HARNESS_LEFT", L"1"));
}

TEST(Leaves, TheCurrentDirectoryChanged) { ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows")); }

TEST(Leaves, TheMainThreadInAnApartment) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
}

// A radio made again in the private store after the store object has deleted the root, by a
// fixture that outlives the store object.
class LeavesAfter : public ::testing::Test {
 protected:
  ~LeavesAfter() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, radio_store::full_path(L"Left").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (key) RegCloseKey(key);
  }
};
TEST_F(LeavesAfter, ARadioInThePrivateStore) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"Other");
}

TEST(Leaves, AnImportHook) {
  // GetTickCount64 of the test program itself, for good.
  new iat_hook(GetModuleHandleW(nullptr), "kernel32.dll", "GetTickCount64",
               reinterpret_cast<void*>(&GetTickCount64));
}

TEST(Leaves, ALiveSink) {
  recording_sink::make()->sink()->AddRef();  // never released
}

TEST(Leaves, AChildProcess) {
  // Itself, in a case that waits a while and ends.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --qel_own=Marked.WaitsAWhile";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(Leaves, NothingBehindAtTheEnd) { SUCCEED(); }

TEST(Skips, Always) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Marked, WaitsAWhile) { Sleep(8000); }
QEL_OWN_PROCESS(Marked, WaitsAWhile, "the child that Leaves.AChildProcess starts");

TEST(Marked, Hangs) {
  for (;;) Sleep(1000);
}
QEL_OWN_PROCESS(Marked, Hangs, "runs out of its time on purpose");

TEST(Marked, Crashes) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
QEL_OWN_PROCESS(Marked, Crashes, "crashes on purpose");

class MarkedRows : public ::testing::TestWithParam<int> {};
TEST_P(MarkedRows, EachRowAlone) { SUCCEED(); }
INSTANTIATE_TEST_SUITE_P(Rows, MarkedRows, ::testing::Values(1, 2));
QEL_OWN_PROCESS_SUITE(MarkedRows, "a whole suite, each row in a process of its own");

}  // namespace
}  // namespace qeltest
