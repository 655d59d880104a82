// The radio manager's creator, its COM identity, GetRadioInstances and the instance collection,
// through the class object of the shipped DLL with a private radio store (no proximity device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dll/dll_test.h"
#include "tests/support/fault_injector.h"
#include "tests/support/recording_sink.h"
#include "tests/support/trace_capture.h"

namespace qeltest::dll {
namespace {

// Drives the manager through its COM interfaces and checks results, out-pointers, reference counts
// and whether the module may unload. A test usually fills the private store before it makes the
// manager, so that the radios are there when the creator reads it, then takes a collection and
// reads instances by index. Instances are recognised by their key path: signature_of reads it and
// instance_path builds the expected one. The order of releases is part of what the lifetime tests
// check, so their resets and inner scopes cannot be moved freely.
class DllRadioManager : public dll_test {};

TEST_F(DllRadioManager, MissingRootFailsAndLeavesNothing) {
  store().delete_root();
  auto factory = this->factory();
  // No rule is armed, so the injector only counts the DLL's calls from here on.
  fault_injector watch(dll().module());
  void* out = kJunk;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            factory->CreateInstance(nullptr, __uuidof(IMediaRadioManager), &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, watch.count(call::CreateThread)) << "no watcher thread was started";
  // Our own reference on the class object goes first, so that the answer concerns the failed
  // creation alone.
  factory.reset();
  EXPECT_EQ(S_OK, dll().can_unload_now()) << "no manager remains";
  EXPECT_FALSE(store().root_exists()) << "the root is not created";
}

TEST_F(DllRadioManager, EmptyRootGivesAnEmptyCollection) {
  auto manager = this->manager();
  auto collection = collection_of(manager.get());
  ASSERT_TRUE(collection);
  // Starts at a value other than 0; otherwise a GetCount that wrote nothing would pass the next
  // check.
  UINT32 count = 7;
  EXPECT_EQ(S_OK, collection->GetCount(&count));
  EXPECT_EQ(0u, count);
  IRadioInstance* instance = static_cast<IRadioInstance*>(kJunk);
  // With a count of 0, index 0 is already past the end. That gives E_FAIL; E_INVALIDARG is kept
  // for a null out-pointer.
  EXPECT_EQ(E_FAIL, collection->GetAt(0, &instance));
  EXPECT_EQ(nullptr, instance);
}

// Registry order (sorted), not creation order; a subkey whose instance cannot be made is
// skipped; an instance without a proximity device (always so in a private store) is listed
// and the creator still gives S_OK.
TEST_F(DllRadioManager, ListsTheStoreInRegistryOrderAndSkipsUnusableSubkeys) {
  // The radios are added as 3, 2, 1, so a list in creation order would start with Radio3 and fail
  // the comparison below.
  store().add_radio(L"Radio3", {.name = L"Third"});
  store().create_key(L"Radio2");  // no Name
  // Gives the subkey a value, so that what gets skipped is more than an empty key.
  store().set_dword(L"Radio2", L"RadioState", 0);
  store().add_radio(L"Radio1", {.name = L"First"});
  com_ptr<IMediaRadioManager> manager;
  ASSERT_EQ(S_OK, factory()->CreateInstance(nullptr, __uuidof(IMediaRadioManager), manager.put_void()));
  EXPECT_EQ((std::vector<std::wstring>{instance_path(L"Radio1"), instance_path(L"Radio3")}),
            signatures_of(manager.get()));
  auto instances = instances_of(collection_of(manager.get()).get());
  ASSERT_EQ(2u, instances.size());
  BSTR name = nullptr;
  // Index 1 is Radio3: the skipped Radio2 takes up no index.
  ASSERT_EQ(S_OK, instances[1]->GetFriendlyName(0, &name));
  EXPECT_STREQ(L"Third", name);
  // The caller owns the returned BSTR and must free it.
  SysFreeString(name);
}

TEST_F(DllRadioManager, CreatorRefusesAggregationAndNullOut) {
  auto factory = this->factory();
  auto outer = not_a_sink::make();
  // Holds interfaces the manager has and some it lacks. The answer is the same for both, so
  // aggregation is refused before the interface id matters.
  const IID iids[] = {__uuidof(IUnknown), __uuidof(IMediaRadioManager),
                      __uuidof(ISampleRadioManagerInternal), __uuidof(IConnectionPointContainer),
                      __uuidof(IConnectionPoint), __uuidof(IClassFactory)};
  for (const IID& iid : iids) {
    void* out = kJunk;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), iid, &out));
    EXPECT_EQ(nullptr, out);
    // A null out-pointer wins over the refused aggregation: E_POINTER comes back with an outer
    // object as well as without one.
    EXPECT_EQ(E_POINTER, factory->CreateInstance(outer.get(), iid, nullptr));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, iid, nullptr));
  }
  EXPECT_EQ(1u, ref_count(outer.get())) << "the outer object is not kept";
}

// The new manager, its instances and its watcher are gone before the creator returns.
TEST_F(DllRadioManager, CreatorAskedForAnInterfaceNotInTheMapReleasesEverything) {
  store().add_radio(L"Radio1");
  store().add_radio(L"Radio2");
  // One injector spans all four rounds, so its thread count adds up until the check after the
  // loop.
  fault_injector watch(dll().module());
  for (const IID& iid : {__uuidof(IConnectionPoint), __uuidof(IRadioInstance),
                         __uuidof(IRadioInstanceCollection), __uuidof(IClassFactory)}) {
    auto factory = this->factory();
    void* out = kJunk;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, iid, &out));
    EXPECT_EQ(nullptr, out);
    factory.reset();
    // At once, without waiting: nothing of the new manager is alive any more.
    EXPECT_EQ(S_OK, dll().can_unload_now());
  }
  // Four interface ids times three threads, the manager's and one for each of two instances, make
  // 12. The count shows that each refusal came after a complete manager had been built, so there
  // really was something to release.
  EXPECT_EQ(4u * 3u, watch.count(call::CreateThread)) << "a manager with two instances was made";
}

TEST_F(DllRadioManager, QueryInterfaceAnswersItsMapWithOneIdentity) {
  auto manager = this->manager();
  com_ptr<ISampleRadioManagerInternal> internal;
  ASSERT_EQ(S_OK, manager->QueryInterface(__uuidof(ISampleRadioManagerInternal), internal.put_void()));
  com_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, manager->QueryInterface(__uuidof(IConnectionPointContainer), container.put_void()));
  com_ptr<IMediaRadioManager> again;
  // Goes back through a different interface than the one it started from; the map must be the same
  // from either side.
  ASSERT_EQ(S_OK, container->QueryInterface(__uuidof(IMediaRadioManager), again.put_void()));
  EXPECT_EQ(manager.get(), again.get());

  com_ptr<IUnknown> via_internal, via_container, via_manager;
  ASSERT_EQ(S_OK, internal->QueryInterface(__uuidof(IUnknown), via_internal.put_void()));
  ASSERT_EQ(S_OK, container->QueryInterface(__uuidof(IUnknown), via_container.put_void()));
  ASSERT_EQ(S_OK, manager->QueryInterface(__uuidof(IUnknown), via_manager.put_void()));
  // COM requires one IUnknown pointer per object, whichever interface is asked. This line also
  // pins which one it is: the IUnknown base of the IMediaRadioManager interface.
  EXPECT_EQ(static_cast<IUnknown*>(manager.get()), via_internal.get());
  EXPECT_EQ(via_internal.get(), via_container.get());
  EXPECT_EQ(via_internal.get(), via_manager.get());

  // The connection point container is in the map but the connection point is not: in COM a
  // connection point is an object with an identity of its own, reached through its container.
  for (const IID& iid : {__uuidof(IConnectionPoint), __uuidof(IRadioInstance),
                         __uuidof(IRadioInstanceCollection), __uuidof(IClassFactory),
                         __uuidof(IDispatch)}) {
    void* out = kJunk;
    EXPECT_EQ(E_NOINTERFACE, internal->QueryInterface(iid, &out));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(E_POINTER, manager->QueryInterface(__uuidof(IUnknown), nullptr));
}

TEST_F(DllRadioManager, GetRadioInstancesWithNullOutTracesOnlyItsEntry) {
  auto manager = this->manager();
  // Made after the manager, so that traces of the creation stay out of the capture.
  trace_capture capture;
  EXPECT_EQ(E_INVALIDARG, manager->GetRadioInstances(nullptr));
  EXPECT_EQ((std::vector<std::string>{"GetRadioInstances (IN)"}),
            capture.matching({"GetRadioInstances (IN)", "GetRadioInstances (OUT)"}));
  // Without this the entry traced by the null call would still be in the list, and the next
  // comparison would see two.
  capture.clear();
  collection_of(manager.get());
  EXPECT_EQ((std::vector<std::string>{"GetRadioInstances (IN)", "GetRadioInstances (OUT)"}),
            capture.matching({"GetRadioInstances (IN)", "GetRadioInstances (OUT)"}));
}

TEST_F(DllRadioManager, EachCallGivesANewCollectionOfTheSameInstances) {
  // The mixed case tells the orderings apart: ignoring case gives a, B, C, while comparing
  // character codes would give B, C, a.
  for (const wchar_t* id : {L"B", L"a", L"C"}) store().add_radio(id);
  auto manager = this->manager();
  auto first = collection_of(manager.get());
  auto second = collection_of(manager.get());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  const auto a = instances_of(first.get());
  const auto b = instances_of(second.get());
  ASSERT_EQ(3u, a.size());
  ASSERT_EQ(3u, b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].get(), b[i].get()) << "index " << i;
  EXPECT_EQ(instance_path(L"a"), signature_of(a[0].get()));
  EXPECT_EQ(instance_path(L"B"), signature_of(a[1].get()));
  EXPECT_EQ(instance_path(L"C"), signature_of(a[2].get()));
}

// A collection is a snapshot: after the rescan has dropped a deleted subkey's instance, an
// earlier collection still holds it (alive and answering) and a new one does not.
TEST_F(DllRadioManager, EarlierCollectionKeepsAnInstanceTheRescanRemoved) {
  store().add_radio(L"Radio1");
  store().add_radio(L"Radio2", {.name = L"Going"});
  auto manager = this->manager();
  auto sink = recording_sink::make();
  sink->set_read_signatures(false);
  DWORD cookie = 0;
  // The sink is connected before the key is deleted, so the removal cannot be missed.
  ASSERT_EQ(S_OK, sink_connection_point(manager.get())->Advise(sink->sink(), &cookie));
  auto before = collection_of(manager.get());
  ASSERT_TRUE(before);

  store().delete_key(L"Radio2");
  // The rescan runs on its own time, so the test waits for its remove event before looking at the
  // collections.
  ASSERT_TRUE(sink->wait_for_count(sink_event_kind::remove, 1, 10s)) << "no rescan";
  EXPECT_EQ(instance_path(L"Radio2"), sink->events().back().id);

  const auto kept = instances_of(before.get());
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ(instance_path(L"Radio2"), signature_of(kept[1].get()));
  BSTR name = nullptr;
  // The name is still answered although the instance's key has been deleted.
  ASSERT_EQ(S_OK, kept[1]->GetFriendlyName(0, &name));
  EXPECT_STREQ(L"Going", name);
  SysFreeString(name);
  EXPECT_EQ((std::vector<std::wstring>{instance_path(L"Radio1")}), signatures_of(manager.get()));
  // Ends the connection so that the sink is not still held when the fixture checks for leftovers.
  EXPECT_EQ(S_OK, sink_connection_point(manager.get())->Unadvise(cookie));
}

TEST_F(DllRadioManager, CollectionCountsAndIndexes) {
  for (const wchar_t* id : {L"Radio1", L"Radio2", L"Radio3"}) store().add_radio(id);
  auto manager = this->manager();
  auto collection = collection_of(manager.get());
  ASSERT_TRUE(collection);
  UINT32 count = 0;
  ASSERT_EQ(S_OK, collection->GetCount(&count));
  ASSERT_EQ(3u, count);
  EXPECT_EQ(E_INVALIDARG, collection->GetCount(nullptr));

  struct index_case {
    UINT32 index;
    HRESULT expected;
  };
  // With three radios, 2 is the last valid index and 3 the first bad one. The two large values
  // catch signed arithmetic: 0xFFFFFFFF read as -1 would pass a plain "less than count" test.
  const index_case cases[] = {{0, S_OK}, {1, S_OK}, {2, S_OK}, {3, E_FAIL}, {4, E_FAIL},
                              {0x7FFFFFFF, E_FAIL}, {0xFFFFFFFF, E_FAIL}};
  for (const index_case& c : cases) {
    SCOPED_TRACE(c.index);
    IRadioInstance* instance = static_cast<IRadioInstance*>(kJunk);
    EXPECT_EQ(c.expected, collection->GetAt(c.index, &instance));
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, instance);
      EXPECT_EQ(instance_path(L"Radio" + std::to_wstring(c.index + 1)), signature_of(instance));
      // GetAt hands over a reference, and this raw pointer has no com_ptr to release it.
      instance->Release();
    } else {
      EXPECT_EQ(nullptr, instance);
    }
    // A null out-pointer is refused before the index is looked at: index 3 gives E_INVALIDARG
    // here, not E_FAIL.
    EXPECT_EQ(E_INVALIDARG, collection->GetAt(c.index, nullptr));
  }

  // The same index twice: the same pointer, each with a reference of its own.
  com_ptr<IRadioInstance> one, two;
  ASSERT_EQ(S_OK, collection->GetAt(1, one.put()));
  // Taken as a baseline because the manager's list and the collection hold references too; only
  // the increase by one matters.
  const ULONG held_once = ref_count(one.get());
  ASSERT_EQ(S_OK, collection->GetAt(1, two.put()));
  EXPECT_EQ(one.get(), two.get());
  EXPECT_EQ(held_once + 1, ref_count(one.get()));
}

TEST_F(DllRadioManager, CollectionAnswersOnlyItsOwnInterface) {
  store().add_radio(L"Radio1");
  auto manager = this->manager();
  auto collection = collection_of(manager.get());
  ASSERT_TRUE(collection);
  com_ptr<IUnknown> unknown;
  ASSERT_EQ(S_OK, collection->QueryInterface(__uuidof(IUnknown), unknown.put_void()));
  EXPECT_EQ(static_cast<IUnknown*>(collection.get()), unknown.get());
  for (const IID& iid : {__uuidof(IRadioInstance), __uuidof(IMediaRadioManager),
                         __uuidof(ISampleRadioInstanceInternal), __uuidof(IDispatch)}) {
    void* out = kJunk;
    EXPECT_EQ(E_NOINTERFACE, collection->QueryInterface(iid, &out));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(E_POINTER, collection->QueryInterface(__uuidof(IUnknown), nullptr));
}

TEST_F(DllRadioManager, CollectionOutlivesTheManager) {
  store().add_radio(L"Radio1", {.name = L"One"});
  store().add_radio(L"Radio2", {.name = L"Two"});
  auto manager = this->manager();
  auto collection = collection_of(manager.get());
  ASSERT_TRUE(collection);
  // Detaching gives up the pointer without releasing it, so the result of the last Release can be
  // read. Zero shows that the collection holds no reference on the manager.
  EXPECT_EQ(0u, manager.detach()->Release());
  EXPECT_EQ(S_FALSE, dll().can_unload_now());
  const auto instances = instances_of(collection.get());
  ASSERT_EQ(2u, instances.size());
  EXPECT_EQ(instance_path(L"Radio2"), signature_of(instances[1].get()));
  BSTR name = nullptr;
  ASSERT_EQ(S_OK, instances[0]->GetFriendlyName(0, &name));
  EXPECT_STREQ(L"One", name);
  SysFreeString(name);
}

// The manager detaches its instances at teardown; one a client holds lives on until its own
// release, and its watcher keeps running on a key that other software still changes.
TEST_F(DllRadioManager, InstanceHeldByAClientOutlivesTheManager) {
  store().add_radio(L"Radio1", {.name = L"Kept", .radio_state = 0});
  auto manager = this->manager();
  com_ptr<IRadioInstance> instance;
  {
    // The collection must be gone before the count below, as it holds a reference of its own and
    // would make it 3.
    auto collection = collection_of(manager.get());
    ASSERT_TRUE(collection);
    ASSERT_EQ(S_OK, collection->GetAt(0, instance.put()));
  }
  EXPECT_EQ(2u, ref_count(instance.get())) << "the list's and ours";
  manager.reset();
  EXPECT_EQ(1u, ref_count(instance.get())) << "ours alone";
  EXPECT_EQ(S_FALSE, dll().can_unload_now());

  store().set_dword(L"Radio1", L"RadioState", 1);
  // Starts at a state other than the expected one. Nothing waits between the write and this read,
  // so the instance must answer with the new value at once.
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  EXPECT_EQ(S_OK, instance->GetRadioState(&state));
  EXPECT_EQ(DRS_SW_RADIO_OFF, state);
  EXPECT_EQ(instance_path(L"Radio1"), signature_of(instance.get()));
  instance.reset();
  // Allows up to five seconds, unlike the immediate checks elsewhere, for the instance to finish
  // going away.
  EXPECT_TRUE(dll().wait_can_unload(5s));
}

TEST_F(DllRadioManager, ModuleStaysLockedWhileAnyObjectLives) {
  store().add_radio(L"Radio1");
  auto manager = this->manager();
  EXPECT_EQ(S_FALSE, dll().can_unload_now());
  auto collection = collection_of(manager.get());
  manager.reset();
  EXPECT_EQ(S_FALSE, dll().can_unload_now()) << "the collection and its instance";
  collection.reset();
  // Releasing the collection drops the last reference on the instance as well, and the module must
  // be free at once.
  EXPECT_EQ(S_OK, dll().can_unload_now());
}

}  // namespace
}  // namespace qeltest::dll
