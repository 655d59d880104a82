// The manager's connection point: sink array and cookies, container helpers, enumerators,
// event firing with re-entrant sinks, and the references everything holds.
#include "manager/connection_point.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/com_object.h"
#include "common/com_ptr.h"
#include "common/module_lock.h"
#include "manager/enumerators.h"

namespace qel {
namespace {

// The object's count, read without changing it.
ULONG refs_of(IUnknown* object) {
  // The count goes from n to n+1 and back, so the value Release returns is n. The caller must
  // already hold a reference: on an object with none, this pair would make Release the final one.
  object->AddRef();
  return object->Release();
}

// A sink living in the test's storage: counts references and events, and can be told to refuse
// the sink interface, fail its events, or call back into the connection point from an event.
class test_sink final : public IMediaRadioManagerNotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Counts as a use of the sink, so a query arriving once the count has reached zero is
    // recorded. The out pointer was nulled first, which means each refusal below leaves null
    // behind.
    note_call();
    if (IsEqualIID(iid, __uuidof(IUnknown))) {
      *out = static_cast<IUnknown*>(this);
    } else if (IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
      // Read anew at each query, so a test can let Advise succeed and make the sink refuse later.
      // IUnknown is answered regardless, and the refusal code goes back unchanged so that tests
      // can tell how Advise translates different failures.
      if (FAILED(sink_answer)) return sink_answer;
      *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override {
    // Must run before the increment: an AddRef on a dead sink would raise 0 to 1 and then look
    // legitimate.
    note_call();
    return static_cast<ULONG>(++m_refs);
  }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    // Must run before the decrement. The last rightful Release still sees 1 and passes, while one
    // Release too many sees 0 and sets the flag.
    note_call();
    return static_cast<ULONG>(--m_refs);
  }
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) noexcept override {
    // Kept without a reference, purely to compare addresses afterwards.
    last_instance = instance;
    ++adds;
    return event();
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR instance_id) noexcept override {
    // The pointer is stored, not the text. Tests compare it with the BSTR they passed in, which
    // shows that the caller's string arrives unchanged; it may dangle once the test frees that
    // string.
    last_id = instance_id;
    ++removes;
    return event();
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR instance_id,
                                                  DEVICE_RADIO_STATE state) noexcept override {
    last_id = instance_id;
    last_state = state;
    ++changes;
    return event();
  }

  LONG refs() const { return m_refs.load(); }
  int events() const { return adds + removes + changes; }
  // The test gives up its own reference: from now on the connection point's are the only ones.
  void drop_own_reference() {
    // Keeps the balance that expect_layout and TearDown check, refs() == own_refs + slots. Call it
    // once, and while the sink is advised; otherwise the count hits zero here and later calls are
    // flagged. The storage belongs to the fixture, so a count of zero destroys nothing.
    own_refs = 0;
    Release();
  }

  HRESULT sink_answer = S_OK;                // what QueryInterface says to the sink interface
  HRESULT event_result = S_OK;               // what every event returns
  std::function<void(test_sink&)> on_event;  // runs inside each event
  DWORD cookie = 0;                          // for callbacks that unadvise this sink
  LONG own_refs = 1;                         // references the test itself holds
  std::atomic<int> adds{0}, removes{0}, changes{0};
  IRadioInstance* last_instance = nullptr;
  BSTR last_id = nullptr;
  DEVICE_RADIO_STATE last_state = DRS_RADIO_INVALID;
  bool used_after_final_release = false;

 private:
  HRESULT event() {
    // Checked on both sides of the callback because the callback may unadvise this very sink. If
    // the walk held no reference of its own, a sink whose last reference was its slot would be at
    // zero by the second check.
    note_call();
    if (on_event) on_event(*this);
    note_call();  // a real sink would still be using itself here
    return event_result;
  }
  void note_call() {
    if (m_refs.load() <= 0) used_after_final_release = true;
  }
  // Starts at 1 for the test's own reference, matching own_refs. Atomic because worker threads
  // advise and unadvise sinks while the main thread fires at them.
  std::atomic<LONG> m_refs{1};
};

// A radio instance that is only passed along: it counts references to prove none is taken.
class passed_instance final : public IRadioInstance {
 public:
  // Refuses even IUnknown, so code that queried the instance on its way to the sinks would get
  // nothing usable. The events can succeed only by handing the raw pointer on.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID, BSTR*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE, UINT32) noexcept override {
    return E_NOTIMPL;
  }
  BOOL STDMETHODCALLTYPE IsMultiComm() noexcept override { return FALSE; }
  BOOL STDMETHODCALLTYPE IsAssociatingDevice() noexcept override { return FALSE; }
  LONG refs = 1;
};

// Stands in for the radio manager: a container with the one connection point as a member.
class fake_owner final : public com_object<fake_owner, IConnectionPointContainer> {
 public:
  // Gives back an owner with a single reference, as SetUp verifies, or an empty pointer if the
  // object could not be made or its lock could not be initialised. Callers assert on the result
  // before using it.
  static com_ptr<fake_owner> create() {
    auto owner = com_ptr<fake_owner>::copy(make_object<fake_owner>());
    if (owner && FAILED(owner->initialize_object_lock())) owner.reset();
    return owner;
  }
  // The connection point is given the owner's identity and the owner's lock, so both share one
  // lifetime and one critical region. create() initialises that lock after this constructor has
  // run, so construction must not depend on entering it.
  fake_owner() noexcept : m_cp(identity(), object_lock()) { ++s_live; }
  ~fake_owner() override { --s_live; }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) noexcept override {
    return enum_connection_points(m_cp, out);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid,
                                                IConnectionPoint** out) noexcept override {
    return find_connection_point(m_cp, iid, out);
  }

  notify_connection_point& cp() { return m_cp; }
  static int live() { return s_live; }

 private:
  // Owners alive now, which shows whether something still keeps a released owner. It is a plain
  // int, so owners have to be created and destroyed without threads racing.
  static inline int s_live = 0;
  notify_connection_point m_cp;
};

class ConnectionPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the owner exists, so that TearDown can require the module lock count to return
    // to exactly this value once the owner and the enumerators are gone.
    m_module_locks = module_lock_count();
    owner = fake_owner::create();
    ASSERT_TRUE(owner);
    ASSERT_EQ(refs_of(owner->identity()), 1u);
  }
  void TearDown() override {
    // Some tests release the owner themselves, and then there is nothing to count. Enumerators
    // held in a test's local variables are already gone here, because the test body has ended.
    if (owner) {
      EXPECT_EQ(refs_of(owner->identity()), 1u) << "references left on the owner";
    }
    // Has to come before the sink checks: destroying the owner makes the connection point release
    // its slots. A sink left advised goes from 2 to 1 here, which is what own_refs expects.
    owner.reset();
    EXPECT_EQ(fake_owner::live(), 0);
    for (size_t i = 0; i < std::size(sinks); ++i) {
      EXPECT_EQ(sinks[i].refs(), sinks[i].own_refs) << "sink " << letter(i);
      EXPECT_FALSE(sinks[i].used_after_final_release) << "sink " << letter(i);
    }
    EXPECT_EQ(module_lock_count(), m_module_locks);
  }

  static char letter(size_t index) { return static_cast<char>('a' + index); }
  // Accepts 'a' to 'h', one letter per element of sinks, and does no range check.
  test_sink& sink(char name) { return sinks[name - 'a']; }
  notify_connection_point& cp() { return owner->cp(); }

  // Stores the cookie in the sink so that an event callback can unadvise by it later. It is also
  // called from inside events, where the firing already holds the lock.
  DWORD advise(char name) {
    DWORD cookie = 0;
    EXPECT_EQ(cp().Advise(&sink(name), &cookie), S_OK) << "sink " << name;
    sink(name).cookie = cookie;
    return cookie;
  }

  // The sink letter of an enumerated pointer, '?' for a stranger.
  char name_of(IUnknown* p) {
    // Compares addresses instead of calling QueryInterface, so naming a pointer changes no count
    // and does not depend on sink_answer.
    for (size_t i = 0; i < std::size(sinks); ++i) {
      if (p == static_cast<IMediaRadioManagerNotifySink*>(&sinks[i])) return letter(i);
    }
    return '?';
  }

  // Every connection, as "letter:cookie" words; the references handed out are given back.
  std::string connections() {
    // Goes through the public enumerator and not the array itself. The enumerator's snapshot holds
    // a reference on each listed sink, and those are dropped when e leaves scope, so the counts
    // are back to normal once this returns.
    com_ptr<IEnumConnections> e;
    EXPECT_EQ(cp().EnumConnections(e.put()), S_OK);
    if (!e) return "<none>";
    std::string listed;
    // More than the largest array any test builds means the enumerator never ends.
    for (int listed_count = 0;; ++listed_count) {
      if (listed_count > 64) {
        ADD_FAILURE() << "enumeration does not end";
        break;
      }
      CONNECTDATA data{};
      // A nonzero starting value shows that Next really writes 0 when it reaches the end, as
      // opposed to leaving the variable alone.
      ULONG fetched = 7;
      const HRESULT hr = e->Next(1, &data, &fetched);
      if (hr != S_OK || fetched != 1 || data.pUnk == nullptr) {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(fetched, 0u);
        break;
      }
      EXPECT_EQ(fetched, 1u);
      if (!listed.empty()) listed += ' ';
      listed += std::string(1, name_of(data.pUnk)) + ":" + std::to_string(data.dwCookie);
      data.pUnk->Release();
    }
    return listed;
  }

  // Checks the array against a layout: one character per slot, '_' for an empty one. Each sink
  // holds its own references plus one per slot; connections list the first cookie of a sink.
  void expect_layout(const std::string& layout) {
    // Counts slots, empty ones included. An empty layout therefore means that no array has been
    // allocated yet, which differs from "____", an array whose connections have all been removed.
    EXPECT_EQ(cp().slot_count(), static_cast<std::int32_t>(layout.size())) << layout;
    std::string expected;
    for (size_t i = 0; i < layout.size(); ++i) {
      if (layout[i] == '_') continue;
      if (!expected.empty()) expected += ' ';
      // A cookie is the slot index plus one, and find returns the first slot holding that sink.
      // Layout "aaba" thus expects "a:1 a:1 b:3 a:1", and after cookie 1 is removed "_aba" expects
      // "a:2 b:3 a:2".
      expected += std::string(1, layout[i]) + ":" + std::to_string(layout.find(layout[i]) + 1);
    }
    EXPECT_EQ(connections(), expected) << layout;
    for (size_t i = 0; i < std::size(sinks); ++i) {
      // Must follow the connections() call above, whose temporary references are gone by now. For
      // "aaba", sink a should stand at 4: its own reference plus three slots.
      const auto in_slots = std::count(layout.begin(), layout.end(), letter(i));
      EXPECT_EQ(sinks[i].refs(), sinks[i].own_refs + in_slots) << layout << " sink " << letter(i);
    }
    EXPECT_EQ(refs_of(owner->identity()), 1u);
  }

  // Declared before owner and so destroyed after it: a connection point that goes down with the
  // fixture can still release the sinks it holds.
  test_sink sinks[8];
  com_ptr<fake_owner> owner;

 private:
  LONG m_module_locks = 0;
};

// 1 << 29 doubles to 1 << 30, the largest power of two an int32 can hold. Doubling that would
// overflow, so the function answers 0, meaning no growth is possible.
TEST(GrownSlotCount, StartsAtFourDoublesAndRefusesPastInt32) {
  const struct {
    std::int32_t count, grown;
  } cases[] = {{0, 4}, {4, 8}, {8, 16}, {1 << 29, 1 << 30}, {1 << 30, 0}, {INT32_MAX, 0}};
  for (const auto& c : cases) EXPECT_EQ(grown_slot_count(c.count), c.grown) << c.count;
}

// Scripts of Advise and Unadvise calls, each followed by the whole array it must leave.
TEST_F(ConnectionPointTest, AdviseAndUnadviseScripts) {
  enum op { advise_op, unadvise_op };
  struct step {
    op what;
    char name;     // advise: the sink
    DWORD cookie;  // advise: expected cookie; unadvise: the cookie passed
    HRESULT hr;
    const char* layout;
  };
  // In the second script, removing cookie 2 gives "a_c_", so the next sink takes index 1 and gets
  // cookie 2 again. Later "fdge" is full, and h makes the array grow to 8 and gets cookie 5. In
  // the third, 3 names an empty slot, 5 lies past the end, 0 comes before the first slot, and the
  // two large values are negative when read as signed 32-bit numbers.
  const struct {
    const char* title;
    std::vector<step> steps;
  } scripts[] = {
      {"cookies 1..5, growing 4 to 8 slots",
       {{advise_op, 'a', 1, S_OK, "a___"},
        {advise_op, 'b', 2, S_OK, "ab__"},
        {advise_op, 'c', 3, S_OK, "abc_"},
        {advise_op, 'd', 4, S_OK, "abcd"},
        {advise_op, 'e', 5, S_OK, "abcde___"},
        {advise_op, 'f', 6, S_OK, "abcdef__"}}},
      {"a freed cookie is handed out again, lowest first",
       {{advise_op, 'a', 1, S_OK, "a___"},
        {advise_op, 'b', 2, S_OK, "ab__"},
        {advise_op, 'c', 3, S_OK, "abc_"},
        {unadvise_op, 0, 2, S_OK, "a_c_"},
        {advise_op, 'd', 2, S_OK, "adc_"},
        {advise_op, 'e', 4, S_OK, "adce"},
        {unadvise_op, 0, 1, S_OK, "_dce"},
        {unadvise_op, 0, 3, S_OK, "_d_e"},
        {advise_op, 'f', 1, S_OK, "fd_e"},
        {advise_op, 'g', 3, S_OK, "fdge"},
        {advise_op, 'h', 5, S_OK, "fdgeh___"}}},
      {"cookies that name no connection release nothing",
       {{unadvise_op, 0, 0, CONNECT_E_NOCONNECTION, ""},
        {unadvise_op, 0, 1, CONNECT_E_NOCONNECTION, ""},
        {advise_op, 'a', 1, S_OK, "a___"},
        {unadvise_op, 0, 0, CONNECT_E_NOCONNECTION, "a___"},
        {unadvise_op, 0, 3, CONNECT_E_NOCONNECTION, "a___"},
        {unadvise_op, 0, 5, CONNECT_E_NOCONNECTION, "a___"},
        {unadvise_op, 0, 0xFFFFFFFF, CONNECT_E_NOCONNECTION, "a___"},
        {unadvise_op, 0, 0x80000001, CONNECT_E_NOCONNECTION, "a___"},
        {unadvise_op, 0, 1, S_OK, "____"},
        {unadvise_op, 0, 1, CONNECT_E_NOCONNECTION, "____"},
        {advise_op, 'b', 1, S_OK, "b___"}}},
      {"a sink advised twice is listed twice with its first cookie",
       {{advise_op, 'a', 1, S_OK, "a___"},
        {advise_op, 'a', 2, S_OK, "aa__"},
        {advise_op, 'b', 3, S_OK, "aab_"},
        {advise_op, 'a', 4, S_OK, "aaba"},
        {unadvise_op, 0, 1, S_OK, "_aba"},
        {unadvise_op, 0, 2, S_OK, "__ba"},
        {unadvise_op, 0, 2, CONNECT_E_NOCONNECTION, "__ba"}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.title);
    // Each script needs a connection point that has no array yet. The assignment also releases the
    // previous owner, and the check for zero live owners further down covers that one too.
    owner = fake_owner::create();
    ASSERT_TRUE(owner);
    expect_layout("");
    for (const step& s : script.steps) {
      if (s.what == advise_op) {
        // A value no script expects, so a cookie that Advise failed to write shows up.
        DWORD cookie = 0xDEADBEEF;
        EXPECT_EQ(cp().Advise(&sink(s.name), &cookie), s.hr) << s.layout;
        EXPECT_EQ(cookie, s.cookie) << s.layout;
      } else {
        EXPECT_EQ(cp().Unadvise(s.cookie), s.hr) << s.layout;
      }
      expect_layout(s.layout);
    }
    // The connection point gives back what it still holds when its owner goes.
    owner.reset();
    EXPECT_EQ(fake_owner::live(), 0);
    // The sinks are shared by the scripts, so each must be back at the test's single reference
    // before the next script counts from there.
    for (auto& each : sinks) EXPECT_EQ(each.refs(), 1);
  }
}

TEST_F(ConnectionPointTest, AdviseRefusals) {
  // E_NOINTERFACE from the sink is turned into CONNECT_E_CANNOTCONNECT, while other failures pass
  // through unchanged. When a cookie pointer is given it is zeroed even on refusal, so the caller
  // is not left with a stale number that might name a real connection.
  const struct {
    const char* title;
    bool with_sink;
    HRESULT sink_answer;
    bool with_cookie;
    HRESULT hr;
  } cases[] = {
      {"null sink", false, S_OK, true, E_POINTER},
      {"null cookie pointer", true, S_OK, false, E_POINTER},
      {"both null", false, S_OK, false, E_POINTER},
      {"not a sink", true, E_NOINTERFACE, true, CONNECT_E_CANNOTCONNECT},
      {"sink query denied", true, E_ACCESSDENIED, true, E_ACCESSDENIED},
      {"sink query out of memory", true, E_OUTOFMEMORY, true, E_OUTOFMEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sink('a').sink_answer = c.sink_answer;
    DWORD cookie = 0xDEADBEEF;
    EXPECT_EQ(cp().Advise(c.with_sink ? &sink('a') : nullptr, c.with_cookie ? &cookie : nullptr),
              c.hr);
    if (c.with_cookie) {
      EXPECT_EQ(cookie, 0u);
    }
    expect_layout("");
  }
  sink('a').sink_answer = S_OK;
  // A refusal in a populated array leaves it as it was.
  advise('b');
  sink('a').sink_answer = E_NOINTERFACE;
  DWORD cookie = 0xDEADBEEF;
  EXPECT_EQ(cp().Advise(&sink('a'), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  expect_layout("b___");
}

// The connection point answers IUnknown with its own address, yet its references are counted by
// the owner. The container is therefore reached through GetConnectionPointContainer and not by
// QueryInterface, which refuses it.
TEST_F(ConnectionPointTest, ConnectionPointIdentity) {
  IConnectionPoint* const self = &cp();
  const struct {
    const char* title;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"IUnknown", __uuidof(IUnknown), S_OK},
      {"IConnectionPoint", __uuidof(IConnectionPoint), S_OK},
      {"IConnectionPointContainer", __uuidof(IConnectionPointContainer), E_NOINTERFACE},
      {"the sink interface", __uuidof(IMediaRadioManagerNotifySink), E_NOINTERFACE},
      {"IEnumConnections", __uuidof(IEnumConnections), E_NOINTERFACE},
      {"IMediaRadioManager", __uuidof(IMediaRadioManager), E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A non-null starting pointer proves that a refused query writes null.
    void* out = reinterpret_cast<void*>(1);
    ASSERT_EQ(self->QueryInterface(c.iid, &out), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(out, self);
      EXPECT_EQ(refs_of(owner->identity()), 2u) << "the owner carries the reference";
      self->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(self->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);

  IID iid = GUID_NULL;
  EXPECT_EQ(self->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink)));
  EXPECT_EQ(self->GetConnectionInterface(nullptr), E_POINTER);

  com_ptr<IConnectionPointContainer> container;
  EXPECT_EQ(self->GetConnectionPointContainer(container.put()), S_OK);
  EXPECT_EQ(container.get(), owner->identity());
  // Dropped here so that the owner is back to one reference; the AddRef and Release results
  // further down rely on that.
  container.reset();
  EXPECT_EQ(self->GetConnectionPointContainer(nullptr), E_POINTER);

  EXPECT_EQ(self->AddRef(), 2u);
  EXPECT_EQ(self->Release(), 1u);
}

// The lookup matches the sink interface that the connection point serves, not the interfaces it
// implements, so asking for IConnectionPoint or IUnknown finds nothing.
TEST_F(ConnectionPointTest, FindConnectionPoint) {
  IConnectionPointContainer* const container = owner->identity();
  const struct {
    const char* title;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"the sink interface", __uuidof(IMediaRadioManagerNotifySink), S_OK},
      {"IConnectionPoint itself", __uuidof(IConnectionPoint), CONNECT_E_NOCONNECTION},
      {"IUnknown", __uuidof(IUnknown), CONNECT_E_NOCONNECTION},
      {"IConnectionPointContainer", __uuidof(IConnectionPointContainer), CONNECT_E_NOCONNECTION},
      {"IMediaRadioManager", __uuidof(IMediaRadioManager), CONNECT_E_NOCONNECTION},
      {"GUID_NULL", GUID_NULL, CONNECT_E_NOCONNECTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    IConnectionPoint* found = reinterpret_cast<IConnectionPoint*>(1);
    // An ASSERT, because the lines below release or compare the pointer on the assumption that the
    // result was the expected one.
    ASSERT_EQ(container->FindConnectionPoint(c.iid, &found), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(found, &cp());
      EXPECT_EQ(refs_of(owner->identity()), 2u);
      // The pointer came with a reference that the owner carries; without this Release, TearDown
      // would find 2.
      found->Release();
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), nullptr),
            E_POINTER);
}

// One enumerator call and what it must answer; fetched elements are written as letters.
struct enum_step {
  enum op { next, next_null_array, skip, reset } what;
  ULONG celt;
  // False passes a null fetched pointer. The scripts show the rule: that is accepted when one
  // element is requested and refused with E_POINTER for two.
  bool with_fetched;
  HRESULT hr;
  const char* fetched;  // letters of the elements handed out
};

template <typename Enum, typename Element, typename Name>
void run_enum_steps(Enum* e, const std::vector<enum_step>& steps, const Name& name_of) {
  // Runs the steps in order on one enumerator, so each step starts from the position the previous
  // one left. A step that is refused must not move that position, which the step after it reveals.
  for (const enum_step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&s - steps.data()));
    if (s.what == enum_step::reset) {
      EXPECT_EQ(e->Reset(), s.hr);
      continue;
    }
    if (s.what == enum_step::skip) {
      EXPECT_EQ(e->Skip(s.celt), s.hr);
      continue;
    }
    // Zeroed, so a null marks the first element Next did not write. It has room for eight, which
    // is the most a step may request when it passes this array.
    Element out[8]{};
    ULONG fetched = 0xDEAD;
    const HRESULT hr = e->Next(s.celt, s.what == enum_step::next_null_array ? nullptr : out,
                               s.with_fetched ? &fetched : nullptr);
    EXPECT_EQ(hr, s.hr);
    if (s.with_fetched) {
      EXPECT_EQ(fetched, static_cast<ULONG>(std::strlen(s.fetched)));
    }
    // Everything written to the array, whatever the count says.
    std::string got;
    // Reads up to the first null and not up to fetched, so an element written but not counted is
    // noticed. This also works for steps that pass no fetched pointer. Each element carries a
    // reference, given back after it has been named.
    for (const Element& element : out) {
      IUnknown* counted = enum_element<Element>::counted(element);
      if (counted == nullptr) break;
      got += name_of(element);
      counted->Release();
    }
    EXPECT_EQ(got, s.fetched);
  }
}

TEST_F(ConnectionPointTest, EnumConnectionsSteps) {
  advise('a');
  advise('b');
  advise('c');
  com_ptr<IEnumConnections> e;
  ASSERT_EQ(cp().EnumConnections(e.put()), S_OK);
  using s = enum_step;
  // After "a" and "bc" the cursor is at the end, and Next reports S_FALSE. The two E_POINTER steps
  // leave the cursor alone: "a" still follows the first, and after the second, skipping one passes
  // b so that Next(5) finds only c. Skip(5) from the start answers S_FALSE and stops at the end,
  // whereas Skip(3) lands exactly there and is S_OK.
  run_enum_steps<IEnumConnections, CONNECTDATA>(
      e.get(),
      {{s::next, 1, true, S_OK, "a"},
       {s::next, 0, true, S_OK, ""},
       {s::next, 2, true, S_OK, "bc"},
       {s::next, 1, true, S_FALSE, ""},
       {s::reset, 0, false, S_OK, ""},
       {s::next, 2, false, E_POINTER, ""},
       {s::next, 1, false, S_OK, "a"},
       {s::next_null_array, 1, true, E_POINTER, ""},
       {s::skip, 0, false, S_OK, ""},
       {s::skip, 1, false, S_OK, ""},
       {s::next, 5, true, S_FALSE, "c"},
       {s::reset, 0, false, S_OK, ""},
       {s::skip, 5, false, S_FALSE, ""},
       {s::next, 1, true, S_FALSE, ""},
       {s::skip, 0, false, S_OK, ""},
       {s::reset, 0, false, S_OK, ""},
       {s::skip, 3, false, S_OK, ""},
       {s::skip, 1, false, S_FALSE, ""}},
      [this](const CONNECTDATA& d) {
        // The three sinks were advised in order into a new array, so a, b and c have cookies 1, 2
        // and 3.
        EXPECT_EQ(d.dwCookie, static_cast<DWORD>(name_of(d.pUnk) - 'a' + 1));
        return name_of(d.pUnk);
      });
  // The snapshot holds one reference per element and outlives the connections themselves.
  EXPECT_EQ(sink('a').refs(), 3);
  // Takes away the slot's reference on b but not the snapshot's, so b drops from 3 to 2 and is
  // still listed after Reset.
  ASSERT_EQ(cp().Unadvise(2), S_OK);
  EXPECT_EQ(sink('b').refs(), 2);
  EXPECT_EQ(e->Reset(), S_OK);
  CONNECTDATA all[4]{};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(4, all, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(name_of(all[1].pUnk), 'b');
  // Next hands out references of its own, separate from the snapshot's. Both kinds must be gone
  // before expect_layout counts again.
  for (ULONG i = 0; i < fetched; ++i) all[i].pUnk->Release();
  e.reset();
  expect_layout("a_c_");
}

TEST_F(ConnectionPointTest, EnumConnectionsWithNoSinks) {
  // The second round advises and removes a sink, leaving four empty slots. Both rounds must give a
  // working enumerator with no elements, not an error and not null entries.
  for (int grown = 0; grown < 2; ++grown) {
    SCOPED_TRACE(grown ? "an array with only empty slots" : "no array yet");
    if (grown) {
      ASSERT_EQ(cp().Unadvise(advise('a')), S_OK);
    }
    com_ptr<IEnumConnections> e;
    ASSERT_EQ(cp().EnumConnections(e.put()), S_OK);
    CONNECTDATA data{};
    ULONG fetched = 9;
    EXPECT_EQ(e->Next(1, &data, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
  }
  EXPECT_EQ(cp().EnumConnections(nullptr), E_POINTER);
}

TEST_F(ConnectionPointTest, EnumConnectionPointsSteps) {
  IConnectionPointContainer* const container = owner->identity();
  EXPECT_EQ(container->EnumConnectionPoints(nullptr), E_POINTER);
  com_ptr<IEnumConnectionPoints> e;
  ASSERT_EQ(container->EnumConnectionPoints(e.put()), S_OK);
  // Its copy of the element and its hold on the owner: two references on the manager.
  EXPECT_EQ(refs_of(owner->identity()), 3u);
  using s = enum_step;
  // There is a single element, so Next(2) delivers it together with S_FALSE, and it still has to
  // be released. The last step asks for zero elements with a null array and is refused: the array
  // pointer is checked even when nothing would be written.
  run_enum_steps<IEnumConnectionPoints, IConnectionPoint*>(
      e.get(),
      {{s::next, 1, true, S_OK, "p"},
       {s::next, 1, true, S_FALSE, ""},
       {s::reset, 0, false, S_OK, ""},
       {s::skip, 0, false, S_OK, ""},
       {s::next, 2, true, S_FALSE, "p"},
       {s::reset, 0, false, S_OK, ""},
       {s::next, 2, false, E_POINTER, ""},
       {s::next, 1, false, S_OK, "p"},
       {s::skip, 1, false, S_FALSE, ""},
       {s::reset, 0, false, S_OK, ""},
       {s::skip, 1, false, S_OK, ""},
       {s::next_null_array, 0, true, E_POINTER, ""}},
      [this](IConnectionPoint* p) { return p == &cp() ? 'p' : '?'; });
  // The same count as before the steps, so the elements handed out were balanced and the refused
  // calls left no reference behind.
  EXPECT_EQ(refs_of(owner->identity()), 3u);
}

TEST_F(ConnectionPointTest, EnumeratorInterfaces) {
  com_ptr<IEnumConnectionPoints> points;
  ASSERT_EQ(owner->identity()->EnumConnectionPoints(points.put()), S_OK);
  com_ptr<IEnumConnections> connections;
  ASSERT_EQ(cp().EnumConnections(connections.put()), S_OK);
  const struct {
    const char* title;
    IUnknown* object;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"points: IUnknown", points.get(), __uuidof(IUnknown), S_OK},
      {"points: own", points.get(), __uuidof(IEnumConnectionPoints), S_OK},
      {"points: other enumerator", points.get(), __uuidof(IEnumConnections), E_NOINTERFACE},
      {"points: container", points.get(), __uuidof(IConnectionPointContainer), E_NOINTERFACE},
      {"connections: IUnknown", connections.get(), __uuidof(IUnknown), S_OK},
      {"connections: own", connections.get(), __uuidof(IEnumConnections), S_OK},
      {"connections: other enumerator", connections.get(), __uuidof(IEnumConnectionPoints),
       E_NOINTERFACE},
      {"connections: connection point", connections.get(), __uuidof(IConnectionPoint),
       E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Holds whichever interface was returned, since COM interfaces all derive from IUnknown, and
    // releases it before the next case.
    com_ptr<IUnknown> out;
    EXPECT_EQ(c.object->QueryInterface(c.iid, out.put_void()), c.hr);
    EXPECT_EQ(static_cast<bool>(out), c.hr == S_OK);
  }
}

TEST_F(ConnectionPointTest, CloneSharesTheSnapshotAndKeepsItsSource) {
  advise('a');
  advise('b');
  advise('c');
  com_ptr<IEnumConnections> e;
  ASSERT_EQ(cp().EnumConnections(e.put()), S_OK);
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
  // Reads up to celt elements, at most 8, and returns their letters. S_FALSE counts as success
  // here because several calls deliberately ask for more than is left.
  const auto letters = [this](IEnumConnections* from, ULONG celt) {
    CONNECTDATA data[8]{};
    ULONG fetched = 0;
    EXPECT_TRUE(SUCCEEDED(from->Next(celt, data, &fetched)));
    std::string got;
    for (ULONG i = 0; i < fetched && i < 8 && data[i].pUnk != nullptr; ++i) {
      got += name_of(data[i].pUnk);
      data[i].pUnk->Release();
    }
    return got;
  };
  // Moves e to position 1 before cloning, so that the clone can be seen to start at b and not at
  // the beginning.
  EXPECT_EQ(letters(e.get(), 1), "a");

  com_ptr<IEnumConnections> clone;
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  // Shared, not copied: the sinks gain nothing from the clone.
  for (char n : {'a', 'b', 'c'}) EXPECT_EQ(sink(n).refs(), 3);
  EXPECT_EQ(letters(clone.get(), 8), "bc");  // same position, own cursor
  EXPECT_EQ(letters(e.get(), 1), "b");

  e.reset();  // the clone keeps its source, and with it the snapshot
  // Still 3: the test's reference, the slot and the one shared snapshot, although the enumerator
  // that created the snapshot has been released.
  for (char n : {'a', 'b', 'c'}) EXPECT_EQ(sink(n).refs(), 3);
  com_ptr<IEnumConnections> second;
  ASSERT_EQ(clone->Clone(second.put()), S_OK);
  // The clone had read to the end, so its own clone starts there and yields nothing. Reset then
  // rewinds it to the start of the snapshot, not to the position it was cloned at.
  EXPECT_EQ(letters(second.get(), 1), "");
  clone.reset();
  EXPECT_EQ(second->Reset(), S_OK);
  EXPECT_EQ(letters(second.get(), 8), "abc");
  second.reset();
  expect_layout("abc_");

  // The same for the container's enumerator.
  com_ptr<IEnumConnectionPoints> points;
  ASSERT_EQ(owner->identity()->EnumConnectionPoints(points.put()), S_OK);
  com_ptr<IEnumConnectionPoints> points_clone;
  ASSERT_EQ(points->Clone(points_clone.put()), S_OK);
  // One for the test and two for the first enumerator; a clone adds nothing to the owner's count.
  EXPECT_EQ(refs_of(owner->identity()), 3u);
  points.reset();
  IConnectionPoint* found = nullptr;
  ULONG fetched = 0;
  EXPECT_EQ(points_clone->Next(1, &found, &fetched), S_OK);
  EXPECT_EQ(found, &cp());
  if (found) found->Release();
}

TEST_F(ConnectionPointTest, WhatEachEnumeratorKeepsAlive) {
  advise('a');
  com_ptr<IEnumConnections> connections;
  ASSERT_EQ(cp().EnumConnections(connections.put()), S_OK);
  EXPECT_EQ(refs_of(owner->identity()), 1u) << "the connections enumerator holds the sinks only";
  com_ptr<IEnumConnectionPoints> points;
  ASSERT_EQ(owner->identity()->EnumConnectionPoints(points.put()), S_OK);

  // Gives up the test's last reference, so whatever keeps the owner alive from here on belongs to
  // the points enumerator.
  owner.reset();
  EXPECT_EQ(fake_owner::live(), 1) << "the points enumerator keeps the manager";
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(points->Next(1, &point, nullptr), S_OK);
  IID iid = GUID_NULL;
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink)));
  // The element and the enumerator each keep the owner alive, so both must be released before the
  // live count can reach zero.
  point->Release();
  points.reset();
  EXPECT_EQ(fake_owner::live(), 0);

  // With the manager gone, the sink lives on in the snapshot only.
  EXPECT_EQ(sink('a').refs(), 2);
  // The owner's destruction released the slot, leaving the test's reference and the snapshot's.
  // The enumerator must still deliver the sink and its old cookie with no connection point behind
  // it.
  CONNECTDATA data{};
  ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
  EXPECT_EQ(name_of(data.pUnk), 'a');
  EXPECT_EQ(data.dwCookie, 1u);
  data.pUnk->Release();
  connections.reset();
}

// A BSTR owned by the test.
struct test_bstr {
  // A null text gives a null BSTR, and SysFreeString accepts null, so test_bstr(nullptr) is a
  // valid way to pass a null id.
  explicit test_bstr(const wchar_t* text) : value(SysAllocString(text)) {}
  ~test_bstr() { SysFreeString(value); }
  test_bstr(const test_bstr&) = delete;
  test_bstr& operator=(const test_bstr&) = delete;
  BSTR value;
};

TEST_F(ConnectionPointTest, EveryEventReachesEveryWillingSink) {
  passed_instance instance;
  test_bstr id(L"{0D7E6C80-2A4B-4F5D-9B2E-3C1A5E7F9D11}");
  // a fails its events, b stops answering to the sink interface after advising, c and d listen.
  advise('a');
  advise('b');
  advise('e');
  advise('c');
  advise('d');
  // Cookie 3 belongs to e, so this leaves a hole between b and c that the walk must step over.
  // With five sinks the array has already grown to eight slots.
  ASSERT_EQ(cp().Unadvise(3), S_OK);
  sink('a').event_result = E_FAIL;
  sink('b').sink_answer = E_NOINTERFACE;
  sink('c').event_result = E_UNEXPECTED;
  expect_layout("ab_cd___");

  const struct {
    const char* title;
    std::function<HRESULT()> fire;
    std::function<void(const test_sink&)> check;
  } cases[] = {
      {"instance add", [&] { return cp().fire_instance_add(&instance); },
       [&](const test_sink& s) {
         EXPECT_EQ(s.adds, 1);
         EXPECT_EQ(s.last_instance, &instance);
       }},
      {"instance remove", [&] { return cp().fire_instance_remove(id.value); },
       [&](const test_sink& s) {
         EXPECT_EQ(s.removes, 1);
         EXPECT_EQ(s.last_id, id.value);
       }},
      {"radio change", [&] { return cp().fire_instance_radio_change(id.value, DRS_SW_RADIO_OFF); },
       [&](const test_sink& s) {
         EXPECT_EQ(s.changes, 1);
         EXPECT_EQ(s.last_id, id.value);
         EXPECT_EQ(s.last_state, DRS_SW_RADIO_OFF);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (char n : {'a', 'b', 'c', 'd'}) {
      // The counters build up over the sink's life, so they are cleared before each case to make
      // exactly one event the expected number.
      sink(n).adds = sink(n).removes = sink(n).changes = 0;
    }
    // S_OK although a answers E_FAIL and c E_UNEXPECTED: a sink's failure neither stops the walk
    // nor reaches the caller.
    EXPECT_EQ(c.fire(), S_OK);
    for (char n : {'a', 'c', 'd'}) {
      SCOPED_TRACE(testing::Message() << "sink " << n);
      c.check(sink(n));
      EXPECT_EQ(sink(n).events(), 1);
    }
    // b was advised successfully, so hearing nothing now means the sink interface is queried again
    // when an event fires.
    EXPECT_EQ(sink('b').events(), 0);
    EXPECT_EQ(instance.refs, 1) << "the instance is only borrowed";
  }
  // Refusing the query skipped b without disconnecting it, so its slot and reference are intact.
  sink('b').sink_answer = S_OK;
  expect_layout("ab_cd___");
  const test_bstr none(nullptr);
  EXPECT_EQ(cp().fire_instance_remove(none.value), S_OK);
  EXPECT_EQ(cp().fire_instance_add(nullptr), S_OK);
  // One from the last case in the loop, after which the counters were not cleared, and one from
  // each of the two calls above. Null arguments are passed on to the sinks like other values.
  EXPECT_EQ(sink('d').events(), 3);
}

TEST_F(ConnectionPointTest, FiringWithNoSinks) {
  test_bstr id(L"radio");
  EXPECT_EQ(cp().fire_instance_add(nullptr), S_OK);
  EXPECT_EQ(cp().fire_instance_remove(id.value), S_OK);
  EXPECT_EQ(cp().fire_instance_radio_change(id.value, DRS_RADIO_ON), S_OK);
  expect_layout("");
}

TEST_F(ConnectionPointTest, SinksUnadvisingInsideAnEvent) {
  advise('a');
  advise('b');
  advise('c');
  advise('d');
  // a removes the later c; b removes itself; d removes itself while the array holds the only
  // reference the test has left it.
  sink('a').on_event = [this](test_sink& self) {
    // Limited to the first event, because the cookie is free by the second firing and Unadvise
    // would no longer answer S_OK.
    if (self.adds == 1) {
      EXPECT_EQ(cp().Unadvise(sink('c').cookie), S_OK);
    }
  };
  // Runs while the walk holds the lock on this same thread, so the lock has to allow re-entry. The
  // second Unadvise shows that the slot is emptied at once and not when the walk ends.
  const auto unadvise_self = [this](test_sink& self) {
    EXPECT_EQ(cp().Unadvise(self.cookie), S_OK);
    EXPECT_EQ(cp().Unadvise(self.cookie), CONNECT_E_NOCONNECTION);
  };
  sink('b').on_event = unadvise_self;
  sink('d').on_event = unadvise_self;
  // Leaves d with the slot's reference alone. Unadvising inside its event drops that one too, so
  // the walk must hold another until the call returns.
  sink('d').drop_own_reference();
  expect_layout("abcd");

  EXPECT_EQ(cp().fire_instance_add(nullptr), S_OK);
  EXPECT_EQ(sink('a').adds, 1);
  EXPECT_EQ(sink('b').adds, 1);
  EXPECT_EQ(sink('c').adds, 0) << "removed before its turn";
  EXPECT_EQ(sink('d').adds, 1);
  // The walk has released its temporary reference as well, so none are left, in line with own_refs
  // being 0.
  EXPECT_EQ(sink('d').refs(), 0);
  EXPECT_FALSE(sink('d').used_after_final_release);
  expect_layout("a___");

  EXPECT_EQ(cp().fire_instance_add(nullptr), S_OK);
  EXPECT_EQ(sink('a').adds, 2);
  // Still the single events b and d got from the first firing; a is the one sink left to hear the
  // second.
  EXPECT_EQ(sink('b').adds + sink('c').adds + sink('d').adds, 2);
}

TEST_F(ConnectionPointTest, SinksAdvisingInsideAnEvent) {
  advise('a');
  advise('b');
  advise('c');
  advise('d');
  // Opens slot 1. When b then advises e from slot 2, e gets cookie 1, which the walk has already
  // passed. That fills the array, so d's new sink forces growth to 8 and gets cookie 5.
  ASSERT_EQ(cp().Unadvise(1), S_OK);
  // b's new sink lands in slot 1, behind the walk; d's grows the array and lands in slot 5,
  // ahead of it, so it hears the event in progress.
  sink('b').on_event = [this](test_sink& self) {
    // Without this guard the second firing would advise the same sink again into a new slot.
    if (self.changes == 1) {
      EXPECT_EQ(advise('e'), 1u);
    }
  };
  sink('d').on_event = [this](test_sink& self) {
    if (self.changes == 1) {
      EXPECT_EQ(advise('f'), 5u);
    }
  };
  // Being called at all shows that the walk goes on in the grown array, so it cannot rely on the
  // size or storage it started with.
  sink('f').on_event = [this](test_sink& self) {
    if (self.changes == 1) {
      EXPECT_EQ(cp().slot_count(), 8);
    }
  };
  expect_layout("_bcd");

  test_bstr id(L"radio");
  EXPECT_EQ(cp().fire_instance_radio_change(id.value, DRS_RADIO_ON), S_OK);
  const struct {
    char name;
    int changes;
  } after_first[] = {{'a', 0}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 0}, {'f', 1}};
  for (const auto& s : after_first) EXPECT_EQ(sink(s.name).changes, s.changes) << s.name;
  expect_layout("ebcdf___");

  EXPECT_EQ(cp().fire_instance_radio_change(id.value, DRS_RADIO_ON), S_OK);
  for (const auto& s : after_first) {
    // In the second firing nobody advises, so each connected sink gains one event: e goes from 0
    // to 1 and f from 1 to 2. Sink a is disconnected and stays at 0.
    EXPECT_EQ(sink(s.name).changes, s.name == 'a' ? 0 : s.changes + 1) << s.name;
  }
  expect_layout("ebcdf___");
}

// Waits for a worker that uses the test's stack; if it never ends nothing is safe to tear down.
void join_or_end_process(HANDLE thread) {
  // A failed wait is treated like a timeout. Returning in either case would let the test's locals
  // vanish while the worker might still be using them.
  if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "a connection point worker did not finish\n");
    // TerminateProcess skips the C runtime's cleanup, so the message is flushed by hand.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  CloseHandle(thread);
}

// Another thread's Advise must wait until the walk, sink calls included, is over.
TEST_F(ConnectionPointTest, FiringHoldsTheLockAcrossSinkCalls) {
  advise('a');
  // in_event is atomic because both threads use it at the same time. hr and cookie are plain: the
  // worker writes them, and the test reads them after joining the thread.
  struct worker_state {
    notify_connection_point* cp;
    test_sink* sink;
    std::atomic<bool> in_event{false};
    std::atomic<bool> advised_during_event{false};
    HRESULT hr = E_FAIL;
    DWORD cookie = 0;
  } state;
  state.cp = &cp();
  state.sink = &sink('b');
  HANDLE worker = nullptr;
  sink('a').on_event = [&](test_sink&) {
    // Set before the thread exists, so a worker let through during the event is sure to see it.
    state.in_event = true;
    worker = CreateThread(
        nullptr, 0,
        [](void* param) noexcept -> DWORD {
          auto* st = static_cast<worker_state*>(param);
          st->hr = st->cp->Advise(st->sink, &st->cookie);
          st->advised_during_event = st->in_event.load();
          return 0;
        },
        &state, 0, nullptr);
    // Gives a firing that wrongly leaves the lock the chance to let the worker through.
    if (worker != nullptr) WaitForSingleObject(worker, 100);
    // Cleared before the callback returns, and so before the walk can release the lock. A worker
    // that had to wait therefore reads false after its Advise. While the lock is held, the wait
    // above runs for its full 100 ms.
    state.in_event = false;
  };
  EXPECT_EQ(cp().fire_instance_add(nullptr), S_OK);
  // Stays null if the sink was not called or the thread could not be created; there would be
  // nothing to join.
  ASSERT_NE(worker, nullptr);
  join_or_end_process(worker);
  EXPECT_FALSE(state.advised_during_event.load());
  EXPECT_EQ(state.hr, S_OK);
  EXPECT_EQ(state.cookie, 2u);
  EXPECT_EQ(sink('b').adds, 0) << "advised after the walk";
  expect_layout("ab__");
}

// Debugger output lines from this thread, caught on their way to the (absent) debugger.
class trace_capture {
 public:
  // The handler is registered before s_active is set, and it ignores exceptions while that pointer
  // is null. There is one static pointer, so just one capture may exist at a time.
  trace_capture() : m_handler(AddVectoredExceptionHandler(1, &trace_capture::handler)) {
    s_active = this;
    m_thread = GetCurrentThreadId();
  }
  ~trace_capture() {
    s_active = nullptr;
    if (m_handler) RemoveVectoredExceptionHandler(m_handler);
  }
  trace_capture(const trace_capture&) = delete;
  trace_capture& operator=(const trace_capture&) = delete;
  bool installed() const { return m_handler != nullptr; }
  std::vector<std::string> lines;

 private:
  static LONG CALLBACK handler(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    trace_capture* self = s_active;
    // Keeps the exception that carries debugger output and drops what other threads raise. The
    // thread check also means that lines is modified by one thread alone and needs no lock.
    if (self != nullptr && r->ExceptionCode == 0x40010006 && r->NumberParameters >= 2 &&
        GetCurrentThreadId() == self->m_thread) {
      const auto* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
      const size_t length = static_cast<size_t>(r->ExceptionInformation[0]);
      // The reported length includes the terminator, so 6 gives the five characters of "radio".
      // The zero check keeps the unsigned subtraction from wrapping round.
      std::string line(text, length > 0 ? length - 1 : 0);
      self->lines.push_back(line.c_str());
    }
    // The exception is only observed; the search goes on so that whoever normally handles debugger
    // output still does.
    return EXCEPTION_CONTINUE_SEARCH;
  }
  static inline trace_capture* s_active = nullptr;
  PVOID m_handler;
  DWORD m_thread = 0;
};

TEST_F(ConnectionPointTest, RadioChangeFiringTracesAroundTheSinkCalls) {
  advise('a');
  std::vector<std::string>* seen = nullptr;
  size_t lines_at_event = 0;
  // Reads the capture through seen, which is set just before each firing and cleared after it.
  // Firing outside that stretch would follow a null pointer.
  sink('a').on_event = [&](test_sink&) { lines_at_event = seen->size(); };
  test_bstr id(L"radio");
  const std::vector<std::string> in_out = {"_FireEventOnInstanceRadioChange (IN)",
                                           "_FireEventOnInstanceRadioChange (OUT)"};
  const struct {
    const char* title;
    std::function<void()> fire;
    std::vector<std::string> lines;
  } cases[] = {
      {"radio change", [&] { cp().fire_instance_radio_change(id.value, DRS_HW_RADIO_OFF); },
       in_out},
      {"instance add", [&] { cp().fire_instance_add(nullptr); }, {}},
      {"instance remove", [&] { cp().fire_instance_remove(id.value); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    trace_capture capture;
    ASSERT_TRUE(capture.installed());
    seen = &capture.lines;
    // Cannot be mistaken for a real line count, so a sink that was never called fails the check
    // below.
    lines_at_event = 99;
    c.fire();
    // An exact comparison: other debugger output from this thread during the call would fail it
    // too. The add and remove events are expected to write nothing.
    EXPECT_EQ(capture.lines, c.lines);
    EXPECT_EQ(lines_at_event, c.lines.empty() ? 0u : 1u) << "the sink runs between the lines";
    seen = nullptr;
  }
}

// Advise, enumerate and Unadvise on worker threads while this thread fires.
TEST_F(ConnectionPointTest, ConcurrentAdviseUnadviseAndFiring) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 300;
  struct shared_state {
    notify_connection_point* cp;
    test_sink* sink;
    HANDLE start;
    std::atomic<int>* failures;
  };
  std::atomic<int> failures{0};
  // Manual-reset and initially unset, so the single SetEvent releases all the workers together and
  // late arrivals pass straight through.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(start, nullptr);
  shared_state states[kWorkers];
  HANDLE threads[kWorkers]{};
  DWORD started = 0;
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker has its own sink and so at most one connection at a time. Failures go into the
    // shared atomic counter and are judged on the main thread.
    states[i] = {&cp(), &sinks[i], start, &failures};
    threads[started] = CreateThread(
        nullptr, 0,
        [](void* param) noexcept -> DWORD {
          auto* st = static_cast<shared_state*>(param);
          if (WaitForSingleObject(st->start, 30000) != WAIT_OBJECT_0) ++*st->failures;
          for (int round = 0; round < kRounds; ++round) {
            DWORD cookie = 0;
            if (st->cp->Advise(st->sink, &cookie) != S_OK || cookie == 0) ++*st->failures;
            com_ptr<IEnumConnections> e;
            if (st->cp->EnumConnections(e.put()) != S_OK) ++*st->failures;
            e.reset();
            if (st->cp->Unadvise(cookie) != S_OK) ++*st->failures;
          }
          return 0;
        },
        &states[i], 0, nullptr);
    // Handles are packed at the front, so after a failed creation the join loop still meets no
    // null handle.
    if (threads[started] != nullptr) ++started;
  }
  EXPECT_EQ(started, static_cast<DWORD>(kWorkers)) << "CreateThread failed";
  // Done while the workers wait on the event, so h takes slot 1 and keeps it throughout. The final
  // layout depends on this.
  advise('h');
  SetEvent(start);
  test_bstr id(L"radio");
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(cp().fire_instance_radio_change(id.value, DRS_RADIO_ON), S_OK);
  }
  for (DWORD i = 0; i < started; ++i) join_or_end_process(threads[i]);
  // Closed after the joins, since the workers wait on this handle.
  CloseHandle(start);
  EXPECT_EQ(failures.load(), 0);
  // h is connected before the first firing and never removed, so it hears all 300. A worker's sink
  // comes and goes and can hear at most one event per firing.
  EXPECT_EQ(sink('h').changes, kRounds);
  for (int i = 0; i < kWorkers; ++i) EXPECT_LE(sinks[i].changes, kRounds);
  // At most five connections exist at once, h and four workers, so 4 slots can grow to 8 but no
  // further. Whether they do depends on timing, so the layout is built from the actual count: h
  // first, then empty slots.
  EXPECT_LE(cp().slot_count(), 8);
  expect_layout(std::string(static_cast<size_t>(cp().slot_count()), '_').replace(0, 1, "h"));
}

}  // namespace
}  // namespace qel
