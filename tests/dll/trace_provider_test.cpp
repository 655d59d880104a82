// The shipped DLL's event-tracing provider, with a stand-in session at its import table: the
// registration at load and the unregistration when it is freed, a failed registration, and
// trace lines of many threads at once. The lines of a whole scenario, with the driver, are in
// tests/driver/trace_provider_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "tests/dll/dll_test.h"
#include "tests/support/trace_capture.h"
#include "tests/support/trace_session.h"
#include "qel_product.h"

namespace qeltest::dll {
namespace {

constexpr wchar_t kDllName[] = QEL_DLL_FILE_TEXT_W;
// The product's provider GUID, fixed for good: field engineers' capture commands name it.
constexpr GUID kProvider = QEL_TRACE_PROVIDER_INIT;
constexpr UCHAR kInformation = 4;

// Creates a manager of the store's radios, reads each one's state and lets everything go.
void use_the_dll(const loaded_dll& dll) {
  auto manager = dll.create_manager();
  for (const auto& instance : instances_of(collection_of(manager.get()).get())) {
    DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
    EXPECT_EQ(S_OK, instance->GetRadioState(&state));
  }
}

TEST(DllTraceProviderLoad, RegisteredOnceAtLoadAndUnregisteredWithItsHandleWhenFreed) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"Radio1");
  trace_session session;
  for (unsigned round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(nullptr, GetModuleHandleW(kDllName)) << "the DLL did not unload";
    REGHANDLE handle = 0;
    {
      loaded_dll dll;
      ASSERT_EQ(round, session.patched_loads());
      ASSERT_TRUE(session.missing_imports().empty())
          << "does not import " << session.missing_imports().front();
      const auto registered = session.registrations();
      ASSERT_EQ(round, registered.size());
      const provider_registration& r = registered.back();
      EXPECT_TRUE(IsEqualGUID(kProvider, r.provider));
      EXPECT_FALSE(r.with_callback) << "an enable callback would run under the loader lock";
      EXPECT_EQ(GetCurrentThreadId(), r.thread) << "registered at attach, on the loading thread";
      handle = r.handle;

      use_the_dll(dll);
      ASSERT_TRUE(dll.wait_can_unload(5s));
      EXPECT_EQ(round - 1, session.unregistrations().size()) << "unregistered while loaded";
      EXPECT_EQ(round, session.registrations().size()) << "registered again after the load";
    }
    ASSERT_EQ(nullptr, GetModuleHandleW(kDllName)) << "the DLL did not unload";
    const auto unregistered = session.unregistrations();
    ASSERT_EQ(round, unregistered.size());
    EXPECT_EQ(handle, unregistered.back());
    EXPECT_TRUE(session.events().empty()) << "written with nobody listening";
  }
}

// The registration fails as the platform fails it when it runs out of room: the DLL works as
// before, its debug output is complete, and nothing is asked of the provider.
TEST(DllTraceProviderLoad, AFailedRegistrationChangesNothingElse) {
  radio_store store(store_kind::private_store);
  store.add_radio(L"Radio1");
  ASSERT_EQ(nullptr, GetModuleHandleW(kDllName)) << "the DLL did not unload";
  trace_session session;
  session.fail_register(ERROR_OUTOFMEMORY);
  session.listen();
  {
    loaded_dll dll;
    ASSERT_EQ(1u, session.registrations().size());
    trace_capture traces;
    use_the_dll(dll);
    ASSERT_TRUE(dll.wait_can_unload(5s));
    EXPECT_EQ(1u, traces.count("GetRadioInstances (IN)"));
    EXPECT_EQ(1u, traces.count("GetRadioState (OUT)"));
  }
  EXPECT_TRUE(session.events().empty());
  EXPECT_EQ(0u, session.enabled_queries()) << "asked with no registration";
  EXPECT_TRUE(session.unregistrations().empty());
}

struct session_first {
  trace_session m_session;
};

// The session exists before the fixture loads the DLL, and outlives its unload.
class DllTraceProvider : private session_first, public dll_test {
 protected:
  trace_session& session() { return m_session; }
};

// Every line is one event with its whole text, in its thread's order: nothing shared between
// writers cuts or merges them.
TEST_F(DllTraceProvider, LinesOfManyThreadsAtOnceAllArriveWhole) {
  store().add_radio(L"Radio1", {.name = L"Shared"});
  auto manager = this->manager();
  auto instances = instances_of(collection_of(manager.get()).get());
  ASSERT_EQ(1u, instances.size());
  IRadioInstance* instance = instances[0].get();
  session().listen();
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<DWORD> ids(kThreads);
  {
    trace_capture traces;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ids[t] = GetCurrentThreadId();
        ready.fetch_add(1);
        while (!go.load()) Sleep(0);
        for (int i = 0; i < kRounds; ++i) {
          DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
          EXPECT_EQ(S_OK, instance->GetRadioState(&state));
          BSTR name = nullptr;
          EXPECT_EQ(S_OK, instance->GetFriendlyName(0, &name));
          SysFreeString(name);
        }
      });
    }
    while (ready.load() < kThreads) Sleep(0);
    go.store(true);
    for (auto& t : threads) t.join();

    size_t lines = 0;
    for (DWORD id : ids) {
      std::vector<std::wstring> expected;
      for (const auto& text : traces.texts_of_thread(id)) expected.push_back(widen(text));
      lines += expected.size();
      EXPECT_EQ(static_cast<size_t>(4 * kRounds), expected.size());
      EXPECT_EQ(expected, session().texts_of_thread(id)) << "thread " << id;
    }
    // The callers' lines only: the instance's watcher writes its first line when it starts.
    size_t events = 0;
    std::map<REGHANDLE, size_t> handles;
    for (const provider_event& e : session().events()) {
      if (std::find(ids.begin(), ids.end(), e.thread) == ids.end()) continue;
      ++events;
      ++handles[e.handle];
      EXPECT_TRUE(e.registered);
      EXPECT_EQ(kInformation, e.level);
      EXPECT_EQ(0u, e.keyword);
    }
    EXPECT_EQ(lines, events);
    ASSERT_EQ(1u, session().registrations().size());
    EXPECT_EQ(1u, handles.size());
    EXPECT_EQ(session().registrations()[0].handle, handles.begin()->first);
  }
}

}  // namespace
}  // namespace qeltest::dll
