// The support library on the built QelNfcRM.dll: loading, the leak-checked fixture, trace
// capture of the DLL's lines, the recording sink on the real connection point, and the fault
// injector on the DLL's own imports.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fault_injector.h"
#include "tests/support/leak_check.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"
#include "tests/support/trace_capture.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

// The private store is made before the leak baseline (its first redirection keeps a key open).
struct store_first {
  radio_store m_store{store_kind::private_store};
};

class BuiltDll : private store_first, public leak_checked_test {
 protected:
  radio_store& store() { return m_store; }
};

TEST(BuiltDllPlain, LoadsResolvesAndUnloads) {
  radio_store store(store_kind::private_store);
  loaded_dll dll;
  ASSERT_NE(nullptr, dll.module());
  EXPECT_EQ(S_OK, dll.can_unload_now());
  {
    auto manager = dll.create_manager();
    EXPECT_EQ(S_FALSE, dll.can_unload_now());
  }
  EXPECT_TRUE(dll.wait_can_unload(5s));
  qel::com_ptr<IUnknown> nothing;
  const GUID other = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, dll.get_class_object(other, IID_IClassFactory, nothing.put_void()));
}

TEST_F(BuiltDll, TraceCaptureSeesTheDllsLines) {
  trace_capture capture;
  store().add_radio(L"Radio1");
  auto manager = dll().create_manager();
  qel::com_ptr<IRadioInstanceCollection> collection;
  ASSERT_EQ(S_OK, manager->GetRadioInstances(collection.put()));
  EXPECT_EQ((std::vector<std::string>{"GetRadioInstances (IN)", "GetRadioInstances (OUT)"}),
            capture.matching({"GetRadioInstances (IN)", "GetRadioInstances (OUT)"}));
  UINT32 count = 0;
  EXPECT_EQ(S_OK, collection->GetCount(&count));
  EXPECT_EQ(1u, count);
}

TEST_F(BuiltDll, RecordingSinkGetsTheManagersEvents) {
  auto manager = dll().create_manager();
  auto sink = recording_sink::make();
  auto point = sink_connection_point(manager.get());
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, point->Advise(sink->sink(), &cookie));
  store().add_radio(L"Radio1", {.name = L"Added"});
  // A pass that met the key before its "Name" skipped it: a subkey coming and going brings
  // one that sees it whole.
  store().create_key(L"~nudge");
  store().delete_key(L"~nudge");
  ASSERT_TRUE(sink->wait_for_count(sink_event_kind::add, 1, 10s));
  const auto events = sink->events();
  EXPECT_EQ(radio_store::full_path(L"Radio1"), events[0].id);
  EXPECT_NE(GetCurrentThreadId(), events[0].thread);
  store().delete_key(L"Radio1");
  ASSERT_TRUE(sink->wait_for_count(sink_event_kind::remove, 1, 10s));
  EXPECT_EQ(S_OK, point->Unadvise(cookie));
  qel::com_ptr<IConnectionPoint> unused;
  auto other = not_a_sink::make();
  EXPECT_NE(S_OK, point->Advise(other.get(), &cookie));
}

TEST_F(BuiltDll, FaultInjectorHooksTheDllsImports) {
  fault_injector inj(dll().module());
  // The DLL allocates BSTRs with SysAllocStringLen only.
  EXPECT_EQ((std::vector<std::string>{"SysAllocString"}), inj.unhooked());
  store().add_radio(L"Radio1");
  inj.record(true);
  {
    auto manager = dll().create_manager();
    qel::com_ptr<IRadioInstanceCollection> collection;
    ASSERT_EQ(S_OK, manager->GetRadioInstances(collection.put()));
  }
  ASSERT_TRUE(dll().wait_can_unload(5s));
  inj.record(false);
  const auto log = inj.log();
  EXPECT_FALSE(log.empty());
  EXPECT_GE(inj.count(call::RegOpenKeyExW), 1u);
  EXPECT_EQ(log.size(), inj.calls());
  // Refusing the store's key: the manager refuses to come into being with that error.
  inj.fail_all(call::RegOpenKeyExW, ERROR_ACCESS_DENIED);
  qel::com_ptr<IMediaRadioManager> manager;
  EXPECT_EQ(E_ACCESSDENIED, dll().class_factory()->CreateInstance(
                                nullptr, __uuidof(IMediaRadioManager), manager.put_void()));
  EXPECT_GE(inj.failures(call::RegOpenKeyExW), 1u);
}

// Each hooked call of creating a manager and listing its instances failed in turn: the DLL
// survives, and nothing is left once the manager is gone.
TEST_F(BuiltDll, SweepOfTheFirstScenario) {
  store().add_radio(L"Radio1");
  const auto scenario = [&] {
    auto factory = dll().class_factory();
    qel::com_ptr<IMediaRadioManager> manager;
    if (FAILED(factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void()))) return;
    qel::com_ptr<IRadioInstanceCollection> collection;
    manager->GetRadioInstances(collection.put());
  };
  size_t calls = 0;
  std::vector<call> among;
  {
    fault_injector inj(dll().module());
    // Not the waits for the DLL's own threads: a failed wait lets it free what a thread uses.
    for (size_t i = 0; i < kCallCount; ++i) {
      const call c = static_cast<call>(i);
      if (inj.hooked(c) && c != call::WaitForSingleObject && c != call::CoWaitForMultipleHandles) {
        among.push_back(c);
      }
    }
    inj.record(true);
    scenario();
    ASSERT_TRUE(dll().wait_can_unload(5s));
    calls = inj.log_of(among).size();
  }
  ASSERT_GT(calls, 0u);
  for (unsigned k = 1; k <= calls; ++k) {
    fault_injector inj(dll().module());
    inj.fail_nth_overall(k, among);
    scenario();
    ASSERT_TRUE(dll().wait_can_unload(5s)) << "k=" << k;
  }
}

}  // namespace
}  // namespace qeltest
