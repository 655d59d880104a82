#include "tests/support/leak_check.h"

#include <objbase.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_injector.h"
#include "tests/support/recording_sink.h"
#include "qel_product.h"

namespace qeltest {
namespace {

constexpr GUID kProximityInterface = QEL_DEVICE_INTERFACE_INIT;

DWORD WINAPI warm_up_item(void* context) {
  auto* pending = static_cast<volatile LONG*>(context);
  Sleep(20);
  InterlockedDecrement(pending);
  return 0;
}

void warm_up_registry() {
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};
  for (HKEY root : roots) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
  }
}

void warm_up_thread_pool() {
  // Several items at once, so the pool grows to the size later tests see.
  constexpr LONG kItems = 8;
  volatile LONG pending = kItems;
  for (LONG i = 0; i < kItems; ++i) {
    if (!QueueUserWorkItem(warm_up_item, const_cast<LONG*>(&pending), WT_EXECUTEDEFAULT)) {
      InterlockedDecrement(&pending);
    }
  }
  const ULONGLONG deadline = GetTickCount64() + 5000;
  while (pending > 0 && GetTickCount64() < deadline) Sleep(5);
}

void warm_up_com() {
  // Both apartment kinds, and a wait through COM, each entered and left once.
  for (DWORD model : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    if (SUCCEEDED(CoInitializeEx(nullptr, model))) {
      HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      DWORD index = 0;
      if (event) CoWaitForMultipleHandles(0, 0, 1, &event, &index);
      if (event) CloseHandle(event);
      CoUninitialize();
    }
  }
  BSTR text = SysAllocString(L"warm");
  SysFreeString(text);
  recording_sink::make();
}

void warm_up_debug_output() {
  // Without a debugger (or a trace_capture), the first line opens the debug monitor's mutex
  // and the named-object directory, and keeps both.
  OutputDebugStringA("");
}

void warm_up_setupapi() {
  HDEVINFO set = SetupDiGetClassDevsW(&kProximityInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    SetupDiEnumDeviceInterfaces(set, nullptr, &kProximityInterface, 0, &data);
    SetupDiDestroyDeviceInfoList(set);
  }
}

}  // namespace

void end_threads_together(int n) {
  std::atomic<bool> open{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&open] {
      while (!open.load()) YieldProcessor();
    });
  }
  open = true;
  for (auto& t : threads) t.join();
}

void warm_up_thread_library() {
  // The threads library takes one process-wide mutex as each thread ends, and the first time
  // two threads end at once it creates an event for that mutex and keeps it. Tests end
  // threads together (a stop flag), so bring it about here: rounds until the event exists
  // (one round, as measured), once per process. Made by anything else first, it is never seen
  // to appear, and the rounds go on to the last: about 5 s.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (int round = 0; round < 50; ++round) {
    const auto before = process_handles();
    end_threads_together(8);
    for (const auto& added : new_handles(before, process_handles())) {
      if (added.type_name == L"Event") return;
    }
  }
}

void warm_up_gtest() {
  // GoogleTest keeps a handle of each thread that first uses SCOPED_TRACE, for the thread's
  // life (its Windows thread-local storage watches the thread).
  SCOPED_TRACE("warm-up");
}

void warm_up_platform() {
  warm_up_registry();
  warm_up_thread_library();
  warm_up_thread_pool();
  warm_up_com();
  warm_up_setupapi();
  warm_up_debug_output();
  warm_up_gtest();
}

void warm_up_dll_runtime(const loaded_dll& dll) {
  // Once per thread and load: the runtime is the DLL's own, so a new load has a new one.
  thread_local std::vector<unsigned> done;
  if (std::find(done.begin(), done.end(), dll.image()) != done.end()) return;
  done.push_back(dll.image());
  fault_injector injector(dll.module());
  if (!injector.hooked(call::malloc)) return;
  injector.fail(call::malloc, 1, 0);
  // Whichever allocation comes first fails; the calls' results do not matter.
  qel::com_ptr<IClassFactory> factory;
  if (SUCCEEDED(dll.get_class_object(kManagerClsid, IID_IClassFactory, factory.put_void())) &&
      injector.failures(call::malloc) == 0) {
    qel::com_ptr<IMediaRadioManager> manager;
    factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void());
  }
}

leak_check::leak_check(const loaded_dll* dll) : m_dll(dll) {
  warm_up_platform();
  m_handle_list = process_handles();
  m_handles = static_cast<ULONG>(m_handle_list.size());
  m_sinks = recording_sink::live();
  m_non_sinks = not_a_sink::live();
}

::testing::AssertionResult leak_check::verify(std::chrono::milliseconds timeout) const {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    const HRESULT unload = m_dll ? m_dll->can_unload_now() : S_OK;
    const ULONG handles = process_handle_count();
    const long sinks = recording_sink::live();
    const long non_sinks = not_a_sink::live();
    if (unload == S_OK && handles <= m_handles && sinks <= m_sinks && non_sinks <= m_non_sinks) {
      return ::testing::AssertionSuccess();
    }
    if (GetTickCount64() >= deadline) {
      auto failure = ::testing::AssertionFailure();
      failure << "still alive after " << timeout.count() << " ms:";
      if (unload != S_OK) failure << " DllCanUnloadNow gives 0x" << std::hex << unload << std::dec << ";";
      if (handles > m_handles) {
        failure << " " << handles << " handles, " << m_handles << " at the start (new: "
                << describe_new_handles(m_handle_list, process_handles()) << ");";
      }
      if (sinks > m_sinks) failure << " " << sinks - m_sinks << " recording_sink;";
      if (non_sinks > m_non_sinks) failure << " " << non_sinks - m_non_sinks << " not_a_sink;";
      return failure;
    }
    Sleep(10);
  }
}

leak_checked_test::leak_checked_test() {
  m_dll.emplace();
  warm_up_dll_runtime(*m_dll);
  m_check.emplace(&*m_dll);
}

leak_checked_test::~leak_checked_test() {
  EXPECT_TRUE(m_check->verify());
}

}  // namespace qeltest
