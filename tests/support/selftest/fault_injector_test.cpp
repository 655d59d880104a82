/*
 * Checks the fault injector and the import hook against a test DLL whose exports make the hooked
 * calls themselves. A typical test builds an injector on that DLL, arms a rule, calls an export
 * and compares the returned result and error with the injector's counts, failures or log. Only one
 * injector may exist at a time, so tests that need several put each in its own scope. The fixture
 * first moves the registry roots to private keys, so that the registry exercises stay off the
 * user's real ones.
 */
#include "tests/support/fault_injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/iat_hook.h"
#include "tests/support/selftest/selftest_dll.h"
#include "tests/support/store_access.h"

namespace qeltest {
namespace {

using selftest::target_dll;
using selftest::target_fn;
using exercise_fn = void (*)(int, long long*, DWORD*, int*);
using make_event_fn = DWORD (*)();
using bool_size_fn = BOOL (*)(size_t);
using trace_on_fn = DWORD (*)(const char*);
using count_interfaces_fn = int (*)(DWORD*);
using pending_fn = BOOL (*)(DWORD*);

// Holds three channels because the calls report failure differently: registry calls in the result,
// many Win32 calls in the last error, and the allocators in errno.
struct outcome {
  long long result = 0;
  DWORD error = 0;
  int err_no = 0;
};

// The call is made inside the DLL because the hooks sit in that module's import table; the same
// call made from this executable would go past them.
outcome exercise(call c) {
  outcome o;
  target_fn<exercise_fn>("target_exercise")(static_cast<int>(c), &o.result, &o.error, &o.err_no);
  return o;
}

// The exercises of RegQueryValueExW and friends use HKCU\Software\QelNfcRMSelftest, which
// this process's HKCU holds privately: HKCU is redirected like HKLM.
class FaultInjector : public ::testing::Test {
 protected:
  FaultInjector() {
    // HKLM redirected like every private-store test process (SetupAPI then lists nothing).
    redirect_hklm_for_process();
    const std::wstring own = private_hklm_path() + L"\\User";
    // This must come before the override: the private key is created under the real HKCU, and from
    // the override on every HKCU path in this process resolves beneath m_user.
    RegCreateKeyExW(HKEY_CURRENT_USER, own.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &m_user, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, m_user);
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QelNfcRMSelftest", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    DWORD value = 0;
    RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    HKEY software = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &software, nullptr);
    RegCloseKey(software);
  }
  ~FaultInjector() override {
    // A null key puts the predefined HKCU back before the key that stood in for it is closed. The
    // HKLM redirection is not undone here.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(m_user);
  }
  HKEY m_user = nullptr;
};

// Has CreateEventW's signature, so it can stand in the import slot; its unusual error code shows
// the test that this function was reached.
HANDLE WINAPI refuse_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
  SetLastError(1234);
  return nullptr;
}

TEST_F(FaultInjector, IatHookSwapsAndRestoresOneImport) {
  void** slot = find_import_slot(target_dll(), "KERNEL32.dll", "CreateEventW");
  ASSERT_NE(nullptr, slot);
  // The slot's content before hooking is kept so the test can prove that the hook reports it as
  // the original and puts it back at the end of the scope.
  void* const platform = *slot;
  EXPECT_EQ(platform, reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateEventW")));
  {
    iat_hook hook(target_dll(), "kernel32.dll", "CreateEventW", reinterpret_cast<void*>(refuse_event));
    EXPECT_EQ(platform, hook.original());
    EXPECT_EQ(1234u, target_fn<make_event_fn>("target_make_event")());
  }
  EXPECT_EQ(platform, *slot);
  EXPECT_EQ(0u, target_fn<make_event_fn>("target_make_event")());
  EXPECT_THROW(iat_hook(target_dll(), "kernel32.dll", "NoSuchFunction", nullptr), std::runtime_error);
  // The lookup needs both names to match: CreateEventW is imported, but not from user32.dll.
  EXPECT_EQ(nullptr, find_import_slot(target_dll(), "user32.dll", "CreateEventW"));
}

TEST_F(FaultInjector, HooksWhatTheModuleImportsAndReportsTheRest) {
  // The test DLL imports every known call.
  fault_injector inj(target_dll());
  // The streamed front() is evaluated only when the assertion fails, so it never runs on an empty
  // list.
  EXPECT_TRUE(inj.unhooked().empty()) << inj.unhooked().front();
}

// Every known call: passes when not armed, and fails the way the platform fails it.
TEST_F(FaultInjector, EachCallFailsLikeThePlatform) {
  for (size_t i = 0; i < kCallCount; ++i) {
    const call c = static_cast<call>(i);
    SCOPED_TRACE(call_name(c));
    // A new injector for each call starts with no rules and zero counts, so one call's exercise
    // cannot affect the next one's numbers.
    fault_injector inj(target_dll());
    ASSERT_TRUE(inj.hooked(c));
    const outcome passed = exercise(c);
    ASSERT_GE(inj.count(c), 1u);
    // Errors the platform never gives here; a failed HRESULT for the COM calls.
    const bool com = c == call::CoWaitForMultipleHandles || c == call::LoadTypeLib ||
                     c == call::UnRegisterTypeLib;
    // A long has 32 bits on Windows, so the cast gives -2147216844, and the export must hand back
    // a sign-extended HRESULT to match it.
    const long error = com ? static_cast<long>(0x80041234) : 0x1234;
    inj.fail_all(c, error);
    const outcome failed = exercise(c);
    EXPECT_GE(inj.failures(c), 1u);
    switch (c) {
      // Registry functions return the error code itself, so the last error is not checked.
      case call::RegOpenKeyExW:
      case call::RegEnumKeyExW:
      case call::RegQueryValueExW:
      case call::RegSetValueExW:
      case call::RegNotifyChangeKeyValue:
      case call::RegQueryInfoKeyW:
        EXPECT_EQ(ERROR_SUCCESS, passed.result);
        EXPECT_EQ(error, failed.result);
        break;
      case call::CoWaitForMultipleHandles:
      case call::LoadTypeLib:
        EXPECT_EQ(S_OK, passed.result);
        EXPECT_EQ(error, failed.result);
        break;
      // The unarmed call need not succeed; it only has to give something other than the injected
      // error.
      case call::UnRegisterTypeLib:
        EXPECT_NE(error, passed.result);
        EXPECT_EQ(error, failed.result);
        break;
      // These return zero or null on failure and leave the reason in the last error.
      case call::CreateEventW:
      case call::CreateThread:
      case call::TrySubmitThreadpoolCallback:
      case call::CreateThreadpoolWork:
      case call::CreateThreadpool:
      case call::SetThreadpoolThreadMinimum:
      case call::InitializeCriticalSectionAndSpinCount:
      case call::DeviceIoControl:
      case call::GetModuleFileNameW:
      case call::GetOverlappedResult:
        EXPECT_NE(0, passed.result) << passed.error;
        EXPECT_EQ(0, failed.result);
        EXPECT_EQ(static_cast<DWORD>(error), failed.error);
        break;
      // Failure here is INVALID_HANDLE_VALUE, seen as -1, rather than null.
      case call::CreateFileW:
      case call::SetupDiGetClassDevsW:
        EXPECT_EQ(1, passed.result);
        EXPECT_EQ(-1, failed.result);
        EXPECT_EQ(static_cast<DWORD>(error), failed.error);
        break;
      case call::SetupDiEnumDeviceInterfaces:
      case call::SetupDiGetDeviceInterfaceDetailW:
        // No device in a redirected process: the real call fails too, with its own error.
        EXPECT_NE(static_cast<DWORD>(error), passed.error);
        EXPECT_EQ(0, failed.result);
        EXPECT_EQ(static_cast<DWORD>(error), failed.error);
        break;
      // WAIT_FAILED is an unsigned DWORD, so the result must arrive as 4294967295 and not as -1.
      case call::WaitForSingleObject:
        EXPECT_EQ(WAIT_OBJECT_0, passed.result);
        EXPECT_EQ(WAIT_FAILED, failed.result);
        EXPECT_EQ(static_cast<DWORD>(error), failed.error);
        break;
      case call::SysAllocString:
      case call::SysAllocStringLen:
        EXPECT_EQ(1, passed.result);
        EXPECT_EQ(0, failed.result);
        break;
      // The armed error code is not used for the allocators: errno is ENOMEM whatever was passed
      // to fail_all.
      case call::malloc:
      case call::calloc:
      case call::realloc:
        EXPECT_EQ(1, passed.result);
        EXPECT_EQ(0, failed.result);
        EXPECT_EQ(ENOMEM, failed.err_no);
        break;
    }
    // Disarming drops the rule while the injector is still alive, so the exercise must again give
    // the result it gave before arming.
    inj.disarm();
    EXPECT_EQ(passed.result, exercise(c).result);
  }
}

// The first call precedes the rule, so "2" means the third call overall: pass, then pass, fail,
// pass. The count still covers all four. The fail_from rule starts numbering afresh, so one more
// call passes and the later ones fail.
TEST_F(FaultInjector, NthCallCountsFromArming) {
  fault_injector inj(target_dll());
  const auto make_event = target_fn<make_event_fn>("target_make_event");
  EXPECT_EQ(0u, make_event());
  inj.fail(call::CreateEventW, 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(0u, make_event());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), make_event());
  EXPECT_EQ(0u, make_event());
  EXPECT_EQ(4u, inj.count(call::CreateEventW));
  EXPECT_EQ(1u, inj.failures(call::CreateEventW));
  inj.fail_from(call::CreateEventW, 2, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(0u, make_event());
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), make_event());
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), make_event());
  inj.reset_counts();
  EXPECT_EQ(0u, inj.count(call::CreateEventW));
  EXPECT_EQ(0u, inj.calls());
}

// Only the one allocation fails: libstdc++'s nothrow new throws and catches bad_alloc inside,
// and that throw allocates too.
TEST_F(FaultInjector, OperatorNewGoesThroughMalloc) {
  fault_injector inj(target_dll());
  inj.fail(call::malloc, 1, 0);
  EXPECT_FALSE(target_fn<bool_size_fn>("target_new")(16));
  EXPECT_TRUE(target_fn<bool_size_fn>("target_new")(16));
  // Arming again restarts the numbering, so the next malloc is call 1 although earlier ones were
  // counted.
  inj.fail(call::malloc, 1, 0);
  EXPECT_FALSE(target_fn<bool_size_fn>("target_malloc")(16));
  EXPECT_TRUE(target_fn<bool_size_fn>("target_malloc")(16));
}

TEST_F(FaultInjector, ArmingAnUnhookedCallThrows) {
  // The test executable itself does not import UnRegisterTypeLib.
  fault_injector inj(GetModuleHandleW(nullptr));
  EXPECT_FALSE(inj.hooked(call::UnRegisterTypeLib));
  const auto names = inj.unhooked();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "UnRegisterTypeLib"));
  EXPECT_THROW(inj.fail(call::UnRegisterTypeLib, 1, 5), std::logic_error);
  // The nth-overall rule and the replacement are refused like a plain rule, so a test cannot arm
  // something that would never fire.
  EXPECT_THROW(inj.fail_nth_overall(1, {call::UnRegisterTypeLib}), std::logic_error);
  EXPECT_THROW(inj.replace<call::UnRegisterTypeLib>(nullptr), std::logic_error);
}

TEST_F(FaultInjector, OnlyOneAtATime) {
  fault_injector inj(target_dll());
  EXPECT_THROW(fault_injector{target_dll()}, std::logic_error);
}

// Accepts indexes 0 and 1 and ends the enumeration at index 2 with ERROR_NO_MORE_ITEMS.
BOOL WINAPI two_interfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                           PSP_DEVICE_INTERFACE_DATA data) {
  if (index >= 2) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->Flags = SPINT_ACTIVE;
  return TRUE;
}

TEST_F(FaultInjector, ReplacementTakesTheCalls) {
  fault_injector inj(target_dll());
  inj.replace<call::SetupDiEnumDeviceInterfaces>(two_interfaces);
  inj.fail_all(call::SetupDiEnumDeviceInterfaces, 5);  // no rule applies to a replaced call
  DWORD error = 0;
  const auto count = target_fn<count_interfaces_fn>("target_count_interfaces");
  EXPECT_EQ(2, count(&error));
  // Two interfaces take three calls, as the last one reports the end. The replacement's own FALSE
  // is not counted as an injected failure.
  EXPECT_EQ(3u, inj.count(call::SetupDiEnumDeviceInterfaces));
  EXPECT_EQ(0u, inj.failures(call::SetupDiEnumDeviceInterfaces));
  inj.unreplace(call::SetupDiEnumDeviceInterfaces);
  // The fail_all rule is dropped as well as the replacement, so the next enumeration reaches the
  // platform, which has no devices to list in a redirected process.
  inj.disarm();
  EXPECT_EQ(0, count(&error));
  EXPECT_NE(nullptr, reinterpret_cast<void*>(inj.original<call::SetupDiEnumDeviceInterfaces>()));
}

// An operation still in progress keeps its ERROR_IO_INCOMPLETE even with fail_all armed; the
// injected error replaces only the result of a finished one, which the exercise supplies.
TEST_F(FaultInjector, PendingOverlappedResultPassesThrough) {
  fault_injector inj(target_dll());
  inj.fail_all(call::GetOverlappedResult, ERROR_IO_DEVICE);
  DWORD error = 0;
  EXPECT_FALSE(target_fn<pending_fn>("target_pending_overlapped_result")(&error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), exercise(call::GetOverlappedResult).error);
}

TEST_F(FaultInjector, RecordsCallsAcrossThreadsInOrder) {
  fault_injector inj(target_dll());
  inj.record(true);
  ASSERT_EQ(0u, target_fn<trace_on_fn>("target_trace_on_pool")("x"));
  inj.record(false);
  const auto log = inj.log();
  // CreateEventW, the work record, the submission; then the item's malloc and the wait,
  // in either order.
  ASSERT_EQ(5u, log.size());
  EXPECT_EQ(call::CreateEventW, log[0].which);
  EXPECT_EQ(call::malloc, log[1].which);
  EXPECT_EQ(call::TrySubmitThreadpoolCallback, log[2].which);
  // The search starts at the fourth entry to skip the caller's own malloc at index 1 and find the
  // one made on the pool thread.
  const auto pool_malloc = std::find_if(log.begin() + 3, log.end(), [](const recorded_call& r) {
    return r.which == call::malloc;
  });
  ASSERT_NE(log.end(), pool_malloc);
  EXPECT_NE(GetCurrentThreadId(), pool_malloc->thread);
  EXPECT_EQ(GetCurrentThreadId(), log[0].thread);
  EXPECT_EQ(1u, inj.log_of({call::TrySubmitThreadpoolCallback}).size());
  EXPECT_EQ(5u, inj.calls());
}

// The sweep the system's tests run: count a scenario's calls, then fail each in turn.
TEST_F(FaultInjector, FailNthOverallFailsEachCallOfAScenario) {
  const auto scenario = target_fn<trace_on_fn>("target_trace_on_thread");
  std::vector<recorded_call> log;
  {
    // The recording injector is confined to this block because the loop below needs to create its
    // own.
    fault_injector inj(target_dll());
    inj.record(true);
    ASSERT_EQ(0u, scenario("sweep"));
    log = inj.log();
  }
  ASSERT_EQ(2u, log.size());  // CreateThread, WaitForSingleObject
  // No error is passed to fail_nth_overall, so these are the injector's default errors for the two
  // calls, in the order the scenario makes them.
  const DWORD expected[] = {ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_HANDLE};
  for (unsigned k = 1; k <= log.size(); ++k) {
    fault_injector inj(target_dll());
    inj.fail_nth_overall(k);
    EXPECT_EQ(expected[k - 1], scenario("sweep"));
    EXPECT_EQ(log[k - 1].which, inj.failed_overall());
  }
  fault_injector inj(target_dll());
  // With the list given, only waits are numbered: CreateThread passes uncounted, and the first
  // wait fails although it is the scenario's second call.
  inj.fail_nth_overall(1, {call::WaitForSingleObject});
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), scenario("sweep"));
}

TEST_F(FaultInjector, CountsExactlyUnderConcurrentCalls) {
  fault_injector inj(target_dll());
  constexpr unsigned kThreads = 8;
  constexpr unsigned kCalls = 1000;
  // 8 threads times 1000 calls is 8000, so call 4000 is refused while the threads are competing. A
  // lost or doubled counter update would show as a wrong total, or as a number of refusals other
  // than one.
  inj.fail_nth_overall(kThreads * kCalls / 2, {call::malloc});
  std::atomic<unsigned> refused{0};
  std::vector<std::thread> threads;
  const auto allocate = target_fn<bool_size_fn>("target_malloc");
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (unsigned i = 0; i < kCalls; ++i) refused += allocate(8) ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kCalls, inj.count(call::malloc));
  EXPECT_EQ(1u, refused.load());
  EXPECT_EQ(1u, inj.failures(call::malloc));
}

TEST_F(FaultInjector, RestoresTheImportTableWhenATestFails) {
  void** slot = find_import_slot(target_dll(), "msvcrt.dll", "malloc");
  ASSERT_NE(nullptr, slot);
  void* const platform = *slot;
  try {
    fault_injector inj(target_dll());
    // Shows that the slot really was hooked; otherwise the final comparison would hold without any
    // restoring. The exception then unwinds through the injector's destructor, as it would in a
    // test that throws.
    EXPECT_NE(platform, *slot);
    throw std::runtime_error("a failing test");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(platform, *slot);
}

}  // namespace
}  // namespace qeltest
