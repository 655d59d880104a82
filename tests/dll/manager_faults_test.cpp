// Platform failures during the manager's creation and GetRadioInstances, injected into the
// shipped DLL's import table: each gives its result and leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dll/dll_test.h"
#include "tests/support/fault_injector.h"

namespace qeltest::dll {
namespace {

class DllManagerFaults : public dll_test {
 protected:
  void add_two_radios() {
    store().add_radio(L"Radio1");
    store().add_radio(L"Radio2");
  }
  // Creation through the class object, which is made before any rule is armed.
  HRESULT create(IClassFactory* factory, com_ptr<IMediaRadioManager>& manager) {
    void* out = kJunk;
    const HRESULT hr = factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), &out);
    if (FAILED(hr)) EXPECT_EQ(nullptr, out);
    manager = com_ptr<IMediaRadioManager>::attach(
        FAILED(hr) ? nullptr : static_cast<IMediaRadioManager*>(out));
    return hr;
  }
  // No manager, instance or watcher of a failed creation is left, without waiting.
  void expect_nothing_left(com_ptr<IClassFactory>& factory) {
    factory.reset();
    EXPECT_EQ(S_OK, dll().can_unload_now());
    factory = this->factory();
  }
};

TEST_F(DllManagerFaults, LocksThatCannotBeInitialised) {
  add_two_radios();
  auto factory = this->factory();
  struct lock_case {
    const char* what;
    unsigned nth;
    HRESULT expected;
  };
  // The instance-list lock comes first, then the object lock.
  const lock_case cases[] = {
      {"instance-list lock", 1, E_OUTOFMEMORY},
      {"object lock", 2, HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES)},
  };
  for (const lock_case& c : cases) {
    SCOPED_TRACE(c.what);
    fault_injector injector(dll().module());
    injector.fail(call::InitializeCriticalSectionAndSpinCount, c.nth, ERROR_NO_SYSTEM_RESOURCES);
    com_ptr<IMediaRadioManager> manager;
    EXPECT_EQ(c.expected, create(factory.get(), manager));
    EXPECT_EQ(1u, injector.failures(call::InitializeCriticalSectionAndSpinCount));
    EXPECT_EQ(0u, injector.count(call::RegOpenKeyExW)) << "the store was not touched";
    EXPECT_EQ(0u, injector.count(call::CreateThread));
    expect_nothing_left(factory);
  }
}

// The teardowns' pool is made with the first manager of the DLL's life; a creation that cannot
// have it fails with the platform's error, and the next one tries again.
TEST_F(DllManagerFaults, TeardownPoolThatCannotBeMade) {
  add_two_radios();
  auto factory = this->factory();
  for (const call refused : {call::CreateThreadpool, call::SetThreadpoolThreadMinimum}) {
    SCOPED_TRACE(call_name(refused));
    fault_injector injector(dll().module());
    injector.fail(refused, 1, ERROR_NO_SYSTEM_RESOURCES);
    com_ptr<IMediaRadioManager> manager;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES), create(factory.get(), manager));
    EXPECT_EQ(1u, injector.failures(refused)) << "the pool was there already";
    EXPECT_EQ(0u, injector.count(call::CreateThread));
    expect_nothing_left(factory);
  }
  fault_injector injector(dll().module());
  com_ptr<IMediaRadioManager> manager;
  EXPECT_EQ(S_OK, create(factory.get(), manager));
  EXPECT_EQ(1u, injector.count(call::CreateThreadpool));
  manager.reset();
  // Made once: later managers use it.
  EXPECT_EQ(S_OK, create(factory.get(), manager));
  EXPECT_EQ(1u, injector.count(call::CreateThreadpool));
}

TEST_F(DllManagerFaults, RootKeyThatCannotBeOpened) {
  add_two_radios();
  auto factory = this->factory();
  for (long error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}) {
    SCOPED_TRACE(error);
    fault_injector injector(dll().module());
    injector.fail(call::RegOpenKeyExW, 1, error);
    com_ptr<IMediaRadioManager> manager;
    EXPECT_EQ(HRESULT_FROM_WIN32(error), create(factory.get(), manager));
    EXPECT_EQ(1u, injector.count(call::RegOpenKeyExW)) << "no instance key was opened";
    EXPECT_EQ(0u, injector.count(call::CreateThread));
    expect_nothing_left(factory);
  }
}

// The first allocation of the creator is the manager itself.
TEST_F(DllManagerFaults, ManagerThatCannotBeAllocated) {
  add_two_radios();
  auto factory = this->factory();
  fault_injector injector(dll().module());
  injector.fail(call::malloc, 1, 0);
  com_ptr<IMediaRadioManager> manager;
  EXPECT_EQ(E_OUTOFMEMORY, create(factory.get(), manager));
  EXPECT_EQ(0u, injector.count(call::RegOpenKeyExW));
  EXPECT_EQ(0u, injector.count(call::InitializeCriticalSectionAndSpinCount));
  expect_nothing_left(factory);
}

// Every allocation of a creation in turn (the count taken from a creation that works): the
// manager fails with E_OUTOFMEMORY, or it is made without the instance whose allocation
// failed. The watcher threads also allocate, so a failure may land there, where it is silent.
TEST_F(DllManagerFaults, EachAllocationOfTheCreator) {
  add_two_radios();
  auto factory = this->factory();
  unsigned allocations = 0;
  {
    fault_injector injector(dll().module());
    com_ptr<IMediaRadioManager> manager;
    ASSERT_EQ(S_OK, create(factory.get(), manager));
    allocations = injector.count(call::malloc) + injector.count(call::calloc) +
                  injector.count(call::realloc);
  }
  ASSERT_GT(allocations, 1u);
  unsigned refused = 0;
  for (unsigned k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    fault_injector injector(dll().module());
    injector.fail_nth_overall(k, {call::malloc, call::calloc, call::realloc});
    com_ptr<IMediaRadioManager> manager;
    const HRESULT hr = create(factory.get(), manager);
    if (hr == S_OK) {
      ASSERT_TRUE(manager);
      EXPECT_LE(signatures_of(manager.get()).size(), 2u);
    } else {
      EXPECT_EQ(E_OUTOFMEMORY, hr);
      ++refused;
    }
    manager.reset();
    factory.reset();
    EXPECT_TRUE(dll().wait_can_unload(5s));
    factory = this->factory();
  }
  EXPECT_GE(refused, 1u);
}

// The manager's own event or thread fails its creation; an instance's only drops that
// instance. Which of the calls is the manager's is left open: exactly one must be.
TEST_F(DllManagerFaults, EventOrThreadThatCannotBeCreated) {
  add_two_radios();
  auto factory = this->factory();
  for (call which : {call::CreateEventW, call::CreateThread}) {
    SCOPED_TRACE(call_name(which));
    unsigned calls = 0;
    {
      fault_injector injector(dll().module());
      com_ptr<IMediaRadioManager> manager;
      ASSERT_EQ(S_OK, create(factory.get(), manager));
      calls = injector.count(which);
    }
    EXPECT_EQ(3u, calls) << "the manager's and one per instance";
    unsigned manager_failures = 0;
    for (unsigned k = 1; k <= calls; ++k) {
      SCOPED_TRACE(k);
      fault_injector injector(dll().module());
      injector.fail(which, k, ERROR_NO_SYSTEM_RESOURCES);
      com_ptr<IMediaRadioManager> manager;
      const HRESULT hr = create(factory.get(), manager);
      EXPECT_EQ(1u, injector.failures(which));
      if (hr == S_OK) {
        EXPECT_EQ(1u, signatures_of(manager.get()).size()) << "one instance was skipped";
        manager.reset();
        factory.reset();
        EXPECT_TRUE(dll().wait_can_unload(5s));
        factory = this->factory();
      } else {
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES), hr);
        ++manager_failures;
        expect_nothing_left(factory);
      }
    }
    EXPECT_EQ(1u, manager_failures);
  }
}

// Every allocation of GetRadioInstances, with and without instances: E_OUTOFMEMORY, a null
// collection and no reference left on any instance.
TEST_F(DllManagerFaults, EachAllocationOfGetRadioInstances) {
  for (bool with_radios : {false, true}) {
    SCOPED_TRACE(with_radios ? "two instances" : "no instance");
    store().delete_root();
    store().create_root();
    if (with_radios) add_two_radios();
    auto manager = this->manager();
    const auto instances = instances_of(collection_of(manager.get()).get());
    std::vector<ULONG> refs;
    for (const auto& instance : instances) refs.push_back(ref_count(instance.get()));

    unsigned allocations = 0;
    {
      fault_injector injector(dll().module());
      collection_of(manager.get());
      allocations = injector.count(call::malloc) + injector.count(call::calloc) +
                    injector.count(call::realloc);
    }
    ASSERT_GE(allocations, with_radios ? 2u : 1u);
    for (unsigned k = 1; k <= allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      fault_injector injector(dll().module());
      injector.fail_nth_overall(k, {call::malloc, call::calloc, call::realloc});
      IRadioInstanceCollection* collection = static_cast<IRadioInstanceCollection*>(kJunk);
      EXPECT_EQ(E_OUTOFMEMORY, manager->GetRadioInstances(&collection));
      EXPECT_EQ(nullptr, collection);
      for (size_t i = 0; i < instances.size(); ++i) {
        EXPECT_EQ(refs[i], ref_count(instances[i].get())) << "instance " << i;
      }
    }
    EXPECT_EQ(instances.size(), instances_of(collection_of(manager.get()).get()).size())
        << "works again";
  }
}

}  // namespace
}  // namespace qeltest::dll
