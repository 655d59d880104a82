/*
 * Tests the sink that records radio manager notifications, and the COM helpers that come with it.
 * The tests call the sink directly, as a radio manager would, then read back the recorded events,
 * the reference counts and the number of live objects. A stack-based radio instance supplies the
 * signature and shows through its count when the sink takes and drops references. Other tests
 * cover COM identity, waiting across threads, re-entry from a callback and apartment entry.
 */
#include "tests/support/recording_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace qeltest {
namespace {

using namespace std::chrono_literals;

// A stand-in radio instance: answers GetInstanceSignature, counts its references.
class fake_instance final : public IRadioInstance {
 public:
  explicit fake_instance(const wchar_t* id) : m_id(id) {}
  ULONG refs() const { return m_refs; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, __uuidof(IRadioInstance))) return E_NOINTERFACE;
    *out = this;
    // The pointer handed out is a reference of its own, which the caller must release.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID*) override { return E_NOTIMPL; }
  // Allocates a new BSTR on each call; the caller owns it and must free it.
  HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* id) override {
    *id = SysAllocString(m_id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE, UINT32) override { return E_NOTIMPL; }
  BOOL STDMETHODCALLTYPE IsMultiComm() override { return FALSE; }
  BOOL STDMETHODCALLTYPE IsAssociatingDevice() override { return FALSE; }

 private:
  const wchar_t* m_id;
  // Starts at 1 for the test's own reference, so a count of 2 means that one other holder exists.
  std::atomic<ULONG> m_refs{1};
};

TEST(RecordingSink, RecordsEachKindOfEvent) {
  fake_instance instance(L"SYSTEM\\X\\Radio1");
  {
    auto sink = recording_sink::make();
    EXPECT_EQ(1, recording_sink::live());
    EXPECT_EQ(S_OK, sink->OnInstanceAdd(&instance));
    EXPECT_EQ(2u, instance.refs());  // the sink holds the instance
    // The length is given because the text has a null inside: 5 + 1 + 3 = 9 characters.
    // SysAllocString would stop after "Radio".
    BSTR id = SysAllocStringLen(L"Radio\0two", 9);
    EXPECT_EQ(S_OK, sink->OnInstanceRemove(id));
    EXPECT_EQ(S_OK, sink->OnInstanceRadioChange(id, DRS_SW_RADIO_OFF));
    auto events = sink->events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(sink_event_kind::add, events[0].kind);
    EXPECT_EQ(L"SYSTEM\\X\\Radio1", events[0].id);
    EXPECT_EQ(&instance, events[0].instance.get());
    EXPECT_EQ(sink_event_kind::remove, events[1].kind);
    EXPECT_EQ(std::wstring(L"Radio\0two", 9), events[1].id);
    // Compares the pointer only, to show that the sink noted which BSTR it was given; the text is
    // checked separately above.
    EXPECT_EQ(id, events[1].bstr);
    EXPECT_EQ(sink_event_kind::radio_change, events[2].kind);
    EXPECT_EQ(DRS_SW_RADIO_OFF, events[2].state);
    EXPECT_EQ(GetCurrentThreadId(), events[2].thread);
    SysFreeString(id);
    // The vector holds its own reference to the instance, so both it and the sink's list must be
    // emptied before the count can return to 1.
    events.clear();
    sink->clear();
    EXPECT_EQ(1u, instance.refs());
    sink->set_read_signatures(false);
    sink->OnInstanceAdd(&instance);
    // With signature reading off, the add is still recorded but its id stays empty.
    EXPECT_TRUE(sink->events()[0].id.empty());
  }
  EXPECT_EQ(0, recording_sink::live());
  // The second add left a reference inside the sink, which must be released when the sink is
  // destroyed.
  EXPECT_EQ(1u, instance.refs());
}

TEST(RecordingSink, AnswersItsInterfacesOnly) {
  auto sink = recording_sink::make();
  qel::com_ptr<IUnknown> unknown;
  ASSERT_EQ(S_OK, sink->QueryInterface(IID_IUnknown, unknown.put_void()));
  qel::com_ptr<IMediaRadioManagerNotifySink> as_sink;
  ASSERT_EQ(S_OK, unknown->QueryInterface(__uuidof(IMediaRadioManagerNotifySink), as_sink.put_void()));
  EXPECT_EQ(sink->sink(), as_sink.get());
  qel::com_ptr<IUnknown> other;
  EXPECT_EQ(E_NOINTERFACE, sink->QueryInterface(__uuidof(IRadioInstance), other.put_void()));
  EXPECT_EQ(E_NOINTERFACE, sink->QueryInterface(IID_IConnectionPoint, other.put_void()));
  // Free-threaded: the marshaler answers IMarshal, and its identity is the sink's.
  qel::com_ptr<IMarshal> marshal;
  ASSERT_EQ(S_OK, sink->QueryInterface(IID_IMarshal, marshal.put_void()));
  qel::com_ptr<IUnknown> identity;
  // COM requires one IUnknown pointer per object, whichever interface is asked, so a marshaler
  // with an identity of its own would fail here.
  ASSERT_EQ(S_OK, marshal->QueryInterface(IID_IUnknown, identity.put_void()));
  EXPECT_EQ(unknown.get(), identity.get());
}

TEST(RecordingSink, WaitsForEventsFromOtherThreads) {
  auto sink = recording_sink::make();
  EXPECT_FALSE(sink->wait_for_count(sink_event_kind::remove, 1, 20ms));
  std::thread sender([&] {
    Sleep(30);
    BSTR id = SysAllocString(L"late");
    sink->OnInstanceRemove(id);
    SysFreeString(id);
  });
  // The wait should end when the event arrives, after about 30 ms; the long limit only keeps a
  // slow machine from failing.
  EXPECT_TRUE(sink->wait_for_count(sink_event_kind::remove, 1, 10s));
  // The thread uses the local sink by reference, so it must end before the test returns.
  sender.join();
  EXPECT_NE(GetCurrentThreadId(), sink->events()[0].thread);
}

TEST(RecordingSink, CallbackRunsInsideTheEventAndMayReenter) {
  auto sink = recording_sink::make();
  int nested = 0;
  sink->set_callback([&](const sink_event& e) {
    // Only the first remove event sends a nested one. The nested event is a radio_change, so it
    // does not match here and the recursion stops after one level.
    if (e.kind == sink_event_kind::remove && nested++ == 0) {
      BSTR id = SysAllocString(L"inner");
      sink->OnInstanceRadioChange(id, DRS_RADIO_ON);  // re-enters the sink from the callback
      SysFreeString(id);
    }
  });
  sink->set_result(E_FAIL);
  BSTR id = SysAllocString(L"outer");
  // The set result is returned to the caller, yet the event is still recorded and the callback
  // still runs.
  EXPECT_EQ(E_FAIL, sink->OnInstanceRemove(id));
  SysFreeString(id);
  const auto events = sink->events();
  ASSERT_EQ(2u, events.size());
  // The outer event comes first, so it is recorded before the callback runs, not after it returns.
  EXPECT_EQ(L"outer", events[0].id);
  EXPECT_EQ(L"inner", events[1].id);
  // The callback refers to nested, which is destroyed before sink, so it is removed while both
  // still exist.
  sink->set_callback(nullptr);
}

TEST(NotASink, AnswersOnlyIUnknown) {
  {
    auto object = not_a_sink::make();
    EXPECT_EQ(1, not_a_sink::live());
    qel::com_ptr<IUnknown> other;
    EXPECT_EQ(E_NOINTERFACE,
              object->QueryInterface(__uuidof(IMediaRadioManagerNotifySink), other.put_void()));
    // This reference is released before object at the end of the block, since locals are destroyed
    // in reverse order; only then can the live count reach 0.
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IUnknown, other.put_void()));
  }
  EXPECT_EQ(0, not_a_sink::live());
}

TEST(ComApartment, EntersAndLeaves) {
  {
    com_apartment mta;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(S_OK, CoGetApartmentType(&type, &qualifier));
    EXPECT_EQ(APTTYPE_MTA, type);
  }
  std::thread([] {
    com_apartment sta(COINIT_APARTMENTTHREADED);
    // A thread cannot change its apartment type once it has one, so the second entry must throw
    // instead of carrying on in the wrong apartment.
    EXPECT_THROW(com_apartment{COINIT_MULTITHREADED}, std::runtime_error);
  }).join();
}

}  // namespace
}  // namespace qeltest
