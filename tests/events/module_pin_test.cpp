// A thread-pool callback of the DLL may drop the last object, and with it the last module
// lock, and still run the DLL's code on its way out. The DLL stays loaded until such a callback
// has returned, however early the host lets go of it.
#include <optional>
#include <string>

#include "tests/events/events_fixture.h"
#include "tests/support/fault_injector.h"
#include "qel_product.h"

namespace qeltest::events {
namespace {

// Holds the first call that passes `when` until the test opens it.
struct held_call {
  std::atomic<bool> armed{false};
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~held_call() {
    SetEvent(open);
    CloseHandle(entered);
    CloseHandle(open);
  }
  // On the DLL's thread: blocks there once, when armed.
  void maybe_hold() {
    if (!armed.exchange(false)) return;
    SetEvent(entered);
    WaitForSingleObject(open, static_cast<DWORD>(std::chrono::milliseconds(kWait).count()));
  }
  void arm() { armed = true; }
  void wait_entered(const char* what) const {
    die_unless(WaitForSingleObject(entered, static_cast<DWORD>(
                                                std::chrono::milliseconds(kWait).count())) ==
                   WAIT_OBJECT_0,
               what);
  }
};

struct holds {
  static inline DWORD test_thread = 0;
  static inline call_fn<call::RegSetValueExW> set_value = nullptr;
  static inline call_fn<call::WaitForSingleObject> wait = nullptr;
  static inline held_call* write = nullptr;     // a registry write of a work item
  static inline held_call* teardown = nullptr;  // a teardown's wait for one of its threads

  static LSTATUS WINAPI held_set_value(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                       const BYTE* data, DWORD size) {
    if (GetCurrentThreadId() != test_thread) write->maybe_hold();
    return set_value(key, name, reserved, type, data, size);
  }
  static DWORD WINAPI held_wait(HANDLE handle, DWORD milliseconds) {
    if (milliseconds == INFINITE && GetThreadId(handle) != 0 &&
        GetCurrentThreadId() != test_thread) {
      teardown->maybe_hold();
    }
    return wait(handle, milliseconds);
  }
};

enum class last_callback {
  radio_switch,   // SetRadioState's work item releases the last instance
  system_switch,  // OnSystemRadioStateChange's work item releases the manager
  handed_off,     // a teardown handed to the pool
};

class EventsModulePin : public testing::TestWithParam<last_callback> {
 protected:
  radio_store m_store{store_kind::private_store};
};

bool dll_loaded() { return GetModuleHandleW(QEL_DLL_FILE_TEXT_W) != nullptr; }

TEST_P(EventsModulePin, StaysLoadedUntilThePoolCallbackHasReturned) {
  ASSERT_FALSE(dll_loaded());
  m_store.add_radio(L"A");
  HMODULE module = LoadLibraryW(built_dll_path());
  ASSERT_NE(nullptr, module);
  using get_class_object_fn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  const auto get_class_object =
      reinterpret_cast<get_class_object_fn>(GetProcAddress(module, "DllGetClassObject"));
  ASSERT_NE(nullptr, get_class_object);

  held_call write, teardown;
  std::optional<fault_injector> faults(std::in_place, module);
  holds::test_thread = GetCurrentThreadId();
  holds::set_value = faults->original<call::RegSetValueExW>();
  holds::wait = faults->original<call::WaitForSingleObject>();
  holds::write = &write;
  holds::teardown = &teardown;
  faults->replace<call::RegSetValueExW>(holds::held_set_value);
  faults->replace<call::WaitForSingleObject>(holds::held_wait);

  {
    com_ptr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object(kManagerClsid, IID_IClassFactory, factory.put_void()));
    com_ptr<IMediaRadioManager> mgr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager),
                                            mgr.put_void()));
    factory.reset();
    switch (GetParam()) {
      case last_callback::radio_switch: {
        auto instance = instances_of(collection_of(mgr.get()).get()).at(0);
        write.arm();
        EXPECT_EQ(RPC_S_CALLPENDING, instance->SetRadioState(DRS_SW_RADIO_OFF, 0));
        write.wait_entered("the work item's write");
        instance.reset();
        mgr.reset();  // the work item's record holds the last reference to the instance
        teardown.arm();
        SetEvent(write.open);
        break;
      }
      case last_callback::system_switch:
        write.arm();
        EXPECT_EQ(RPC_S_CALLPENDING, mgr->OnSystemRadioStateChange(SRS_RADIO_DISABLED, 0));
        write.wait_entered("the work item's write");
        mgr.reset();  // the work item's record holds the last reference to the manager
        teardown.arm();
        SetEvent(write.open);
        break;
      case last_callback::handed_off: {
        auto sink = recording_sink::make();
        advise(mgr.get(), sink.get());
        last_reference<IMediaRadioManager> last(std::move(mgr));
        sink->set_callback([&](const sink_event& e) {
          if (e.kind == sink_event_kind::radio_change) last.let_go();
        });
        teardown.arm();
        m_store.set_dword(L"A", L"RadioState", 1);
        last.wait_released("the manager's release inside the event");
        break;
      }
    }
  }
  // The callback is inside a teardown: the last module lock is about to go.
  teardown.wait_entered("the teardown on the pool thread");
  FreeLibrary(module);
  // Unloaded here, the DLL's code would be gone under the callback: nothing can go on safely.
  die_unless(dll_loaded(), "keeping the DLL loaded while its callback runs");
  faults.reset();  // the import table is restored while the DLL is still there
  SetEvent(teardown.open);
  EXPECT_TRUE(eventually([] { return !dll_loaded(); })) << "the callback kept the DLL loaded";
}

INSTANTIATE_TEST_SUITE_P(Events, EventsModulePin,
                         testing::Values(last_callback::radio_switch,
                                         last_callback::system_switch,
                                         last_callback::handed_off),
                         [](const testing::TestParamInfo<last_callback>& info) {
                           switch (info.param) {
                             case last_callback::radio_switch: return "SwitchWorkItem";
                             case last_callback::system_switch: return "SystemSwitchWorkItem";
                             case last_callback::handed_off: return "HandedOffTeardown";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace qeltest::events
