// object: creation in both apartments, QueryInterface's rules, aggregation, references and the
// unload of the in-process server. The rules are COM's own; any radio manager class must
// keep them, as the runtime and the service rely on them.
#include <windows.h>

#include <algorithm>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// QueryInterface for an id it cannot know: E_NOINTERFACE and the out pointer nulled.
void expect_no_interface(verdict& v, const char* what, IUnknown* object, const IID& iid) {
  // The out pointer starts at a real object and not at null, so an implementation that fails
  // without touching it can be told from one that nulls it. Starting from null, both would look
  // correct.
  const auto sentinel = make_non_sink();
  void* out = sentinel.get();
  const HRESULT hr = object->QueryInterface(iid, &out);
  if (SUCCEEDED(hr)) {
    v.fail(std::string(what) + " answered an unknown interface id with " + hr_text(hr));
    // A success hands over a reference, which has to be given back. The sentinel is left out
    // because a pointer that was never written carries no reference of the callee's, and
    // make_non_sink's holder still owns that object.
    if (out && out != sentinel.get()) static_cast<IUnknown*>(out)->Release();
  } else if (out != nullptr) {
    v.fail(std::string(what) + " gave " + hr_text(hr) + " but left the out pointer as it was");
  } else if (hr != E_NOINTERFACE) {
    v.warn(std::string(what) + " gave " + hr_text(hr) +
           " with a null out pointer (COM's answer "
           "is E_NOINTERFACE)");
  } else {
    v.pass(std::string(what) + " E_NOINTERFACE, null");
  }
}

// Same grading as above with another expected code: QueryInterface answers a null out pointer with
// E_POINTER, so E_INVALIDARG warns here. IID_IUnknown is asked for because every COM object
// supports it, which leaves the null pointer as the only reason to refuse.
void expect_null_refused(verdict& v, const char* what, IUnknown* object) {
  const HRESULT hr = object->QueryInterface(IID_IUnknown, nullptr);
  if (SUCCEEDED(hr)) {
    v.fail(std::string(what) + " accepted a null out pointer: " + hr_text(hr));
  } else if (hr != E_POINTER) {
    v.warn(std::string(what) + " refused a null out pointer with " + hr_text(hr) +
           " (COM's answer is E_POINTER)");
  } else {
    v.pass(std::string(what) + " E_POINTER");
  }
}

void create_mta(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  v.expect(static_cast<bool>(s.manager),
           s.manager ? "created from the multithreaded apartment, " +
                           std::to_string(s.radios.size()) + " radios listed"
                     : "from the multithreaded apartment: " + s.failure);
  // A manager can exist while the session still carries a failed code, for example when it was
  // created but its radios could not be listed. The creation above then holds, and this adds the
  // failure.
  if (s.manager && FAILED(s.hr)) v.fail(s.failure);
  release_bounded(ctx, s);
}

// A manager made and walked in a single-threaded apartment of its own.
struct sta_look {
  bool ended = false;
  HRESULT create = E_FAIL, list = E_FAIL;
  std::vector<std::wstring> ids;
};

// The work runs under a deadline, so it may still be going when this returns. It therefore
// captures no reference to this frame or to ctx: the class id is copied, and the results live in a
// shared outcome that the lambda keeps alive for as long as it needs to write there.
sta_look look_from_sta(const context& ctx) {
  struct outcome {
    HRESULT create = E_FAIL, list = E_FAIL;
    std::vector<std::wstring> ids;
  };
  auto o = std::make_shared<outcome>();
  const GUID clsid = ctx.opt.clsid;
  sta_look look;
  look.ended = run_bounded(
      ctx.deadline_ms(),
      [o, clsid] {
        // The interface pointers are locals of the lambda, so they are released on the thread and
        // in the apartment that made them. Only codes and id strings leave it, and those may cross
        // apartments freely.
        qel::com_ptr<IMediaRadioManager> manager;
        o->create = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IMediaRadioManager), manager.put_void());
        if (FAILED(o->create) || !manager) return;
        qel::com_ptr<IRadioInstanceCollection> collection;
        o->list = manager->GetRadioInstances(collection.put());
        UINT32 count = 0;
        // GetCount's code replaces that of GetRadioInstances, so list reports the first of the two
        // to fail, and the loop below runs only if both succeeded.
        if (SUCCEEDED(o->list) && collection) o->list = collection->GetCount(&count);
        // The bound of 1024 keeps a nonsense count from turning into billions of calls. A radio
        // that GetAt does not give is skipped, which shows up later as a shorter list.
        for (UINT32 i = 0; SUCCEEDED(o->list) && i < count && i < 1024; ++i) {
          qel::com_ptr<IRadioInstance> r;
          if (SUCCEEDED(collection->GetAt(i, r.put())) && r)
            o->ids.push_back(signature_of(r.get()));
        }
      },
      true);
  // The outcome is copied only when the work has ended; before that the other thread may still be
  // writing to it.
  if (look.ended) {
    look.create = o->create;
    look.list = o->list;
    look.ids = o->ids;
  }
  return look;
}

void create_sta(context& ctx, verdict& v) {
  const sta_look look = look_from_sta(ctx);
  if (!look.ended) {
    return v.fail("no answer from the single-threaded apartment within " +
                  std::to_string(ctx.deadline_ms()) + " ms");
  }
  v.expect(SUCCEEDED(look.create),
           "CoCreateInstance from a single-threaded apartment gave " + hr_text(look.create));
  if (SUCCEEDED(look.create)) {
    v.expect(SUCCEEDED(look.list), "GetRadioInstances and GetCount there gave " +
                                       hr_text(look.list) + ", " + std::to_string(look.ids.size()) +
                                       " radios");
  }
}

// The radios of a multithreaded apartment's manager and of a single-threaded apartment's must
// be the same: the platform's service may sit in either.
void sta_radios(context& ctx, verdict& v) {
  const sta_look look = look_from_sta(ctx);
  if (!look.ended) return v.skip("no answer from the single-threaded apartment");
  // Creation and listing have a check of their own in create_sta, so their failure here skips the
  // comparison and is not counted a second time.
  if (FAILED(look.create) || FAILED(look.list)) {
    return v.skip("no radios from the single-threaded apartment: " +
                  hr_text(FAILED(look.create) ? look.create : look.list));
  }
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager in the multithreaded apartment: " + s.failure);
  std::vector<std::wstring> mta;
  for (const auto& r : s.radios) mta.push_back(r.signature);
  // signature_of's results are stored for each radio in the other apartment, those without an id
  // included, so one empty string stands in for each unnamed radio. Without them the counts would
  // differ although both managers list the same radios.
  mta.insert(mta.end(), s.unnamed.size(), std::wstring());  // as the other apartment reads them
  release_bounded(ctx, s);
  std::vector<std::wstring> sta = look.ids;
  // Takes its list by value, so sorting it for display leaves the caller's vector alone.
  const auto ids = [](std::vector<std::wstring> list) {
    std::sort(list.begin(), list.end());
    std::string text;
    for (const auto& id : list) text += (text.empty() ? "" : ", ") + radio_id(id);
    return list.empty() ? std::string("none") : text;
  };
  std::sort(sta.begin(), sta.end());
  std::sort(mta.begin(), mta.end());
  // Sorted vectors are compared, not sets, so order is ignored but repeats count: B, A equals A,
  // B, while A, A differs from A.
  v.expect(sta == mta, std::to_string(sta.size()) + " radios from a single-threaded apartment (" +
                           ids(sta) + "), " + std::to_string(mta.size()) +
                           " from the multithreaded apartment (" + ids(mta) + ")");
}

// DllCanUnloadNow of the DLL that serves the class, asked while one of its objects lives.
void can_unload_check(verdict& v, HRESULT (*can_unload)(), const std::string& what) {
  // S_FALSE is itself a success code, so the test is for that exact value; SUCCEEDED would let
  // S_OK through, which tells the runtime that the DLL may go.
  const HRESULT hr = can_unload();
  if (hr == S_FALSE) return v.pass("DllCanUnloadNow gave S_FALSE while " + what);
  v.fail("DllCanUnloadNow gave " + hr_text(hr) + " while " + what +
         (hr == S_OK ? ": the runtime may unload the DLL under it" : " (S_FALSE expected)"));
}

void can_unload_now(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  std::wstring path;
  const HMODULE module = module_of(s.manager.get(), &path);
  const auto can_unload = module ? reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(
                                       GetProcAddress(module, "DllCanUnloadNow")))
                                 : nullptr;
  if (!can_unload) {
    release_bounded(ctx, s);
    return v.fail(module ? radio_id(path) + " exports no DllCanUnloadNow"
                         : "the manager's code lies in no DLL of this process");
  }
  can_unload_check(v, can_unload, "a manager lives");
  // A radio alone: the platform's service may hold one after its manager has gone.
  auto kept = s.radios.empty() ? qel::com_ptr<IRadioInstance>() : s.radios[0].instance;
  // The copy in kept holds its own reference to the first radio and must be taken before this
  // release. From here on that radio is the only thing the check still holds, so the next answer
  // shows whether the DLL counts radios as well as managers.
  if (!release_bounded(ctx, s)) return v.fail("the manager's release did not return");
  if (kept) {
    can_unload_check(v, can_unload, "only a radio of a released manager lives");
    release_bounded(ctx, kept);
  }
}

void identity(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  qel::com_ptr<IConnectionPointContainer> container;
  s.manager->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (!container) {
    v.fail("the manager has no IConnectionPointContainer");
  } else {
    const bool same = same_object(container.get(), s.manager.get());
    v.expect(same, same ? "the manager's IUnknown is the same from IMediaRadioManager and "
                          "IConnectionPointContainer"
                        : "IConnectionPointContainer gives another IUnknown than "
                          "IMediaRadioManager");
    qel::com_ptr<IMediaRadioManager> back;
    container->QueryInterface(__uuidof(IMediaRadioManager), back.put_void());
    // The way back matters as well: QueryInterface must be symmetric, so an interface reached from
    // IMediaRadioManager has to lead to it again, on the same object.
    v.expect(back && same_object(back.get(), s.manager.get()),
             "IMediaRadioManager from IConnectionPointContainer is the same object");
  }
  int same = 0;
  for (auto& r : s.radios) {
    const auto one = identity_of(r.instance.get());
    qel::com_ptr<IRadioInstance> again;
    if (one) one->QueryInterface(__uuidof(IRadioInstance), again.put_void());
    const auto two = again ? identity_of(again.get()) : qel::com_ptr<IUnknown>();
    // one is still held while two is compared with it. Had it been released first, a second object
    // could be placed at the same address and two identities would look like one.
    if (!one || !again || two.get() != one.get()) {
      v.fail(radio_id(r.signature) +
             (!one     ? ": QueryInterface for IUnknown gave none"
              : !again ? ": its IUnknown gives no IRadioInstance"
                       : ": IUnknown, asked twice, gives two different objects (one each time): "
                         "COM's identity is one IUnknown for the object's life"));
    } else {
      ++same;
    }
  }
  if (!s.radios.empty()) {
    v.pass(std::to_string(same) + " of " + std::to_string(s.radios.size()) +
           " instances keep one IUnknown");
  }
  release_bounded(ctx, s);
}

// Manager, collection, radio and connection point are separate interfaces that may each have their
// own QueryInterface, so each is asked. One that cannot be obtained is passed over here.
void unknown_interface(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  const IID iid = unknown_iid();
  expect_no_interface(v, "manager:", s.manager.get(), iid);
  qel::com_ptr<IRadioInstanceCollection> collection;
  if (SUCCEEDED(s.manager->GetRadioInstances(collection.put())) && collection) {
    expect_no_interface(v, "collection:", collection.get(), iid);
  }
  if (!s.radios.empty()) expect_no_interface(v, "instance:", s.radios[0].instance.get(), iid);
  qel::com_ptr<IConnectionPoint> point;
  if (SUCCEEDED(find_point(s.manager.get(), point))) {
    expect_no_interface(v, "connection point:", point.get(), iid);
  }
  release_bounded(ctx, s);
}

void null_out(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  expect_null_refused(v, "manager:", s.manager.get());
  qel::com_ptr<IRadioInstanceCollection> collection;
  if (SUCCEEDED(s.manager->GetRadioInstances(collection.put())) && collection) {
    expect_null_refused(v, "collection:", collection.get());
  }
  if (!s.radios.empty()) expect_null_refused(v, "instance:", s.radios[0].instance.get());
  release_bounded(ctx, s);
}

void aggregation(context& ctx, verdict& v) {
  const auto outer = make_non_sink();
  IUnknown* inner = nullptr;
  // COM allows an outer object only together with a request for IID_IUnknown. Asking for another
  // interface could be refused for that reason, and the answer would then say nothing about
  // aggregation.
  const HRESULT hr = CoCreateInstance(ctx.opt.clsid, outer.get(), CLSCTX_INPROC_SERVER,
                                      IID_IUnknown, reinterpret_cast<void**>(&inner));
  if (SUCCEEDED(hr)) {
    v.fail("creation inside an outer object was accepted: " + hr_text(hr));
    if (inner) {
      // attach takes over the reference that creation returned without adding one, so the bounded
      // release gives up exactly that reference.
      auto owned = qel::com_ptr<IUnknown>::attach(inner);
      release_bounded(ctx, owned);
    }
  } else if (inner != nullptr) {
    v.fail("refused with " + hr_text(hr) + " but the out pointer is not null");
  } else if (hr != CLASS_E_NOAGGREGATION) {
    v.warn("refused with " + hr_text(hr) + " (the class object's answer is CLASS_E_NOAGGREGATION)");
  } else {
    v.pass("refused: CLASS_E_NOAGGREGATION, null");
  }
}

void references(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  const ULONG up = s.manager->AddRef();
  const ULONG up2 = s.manager->AddRef();
  const ULONG down = s.manager->Release();
  const ULONG down2 = s.manager->Release();
  // With one reference held at the start the four answers are 2, 3, 2, 1: up2 is up + 1, down
  // equals up, and down2 + 1 equals up. The calls are balanced, so the session's own reference is
  // untouched.
  if (up2 != up + 1 || down != up || down2 + 1 != up) {
    v.warn("AddRef and Release answered " + std::to_string(up) + ", " + std::to_string(up2) + ", " +
           std::to_string(down) + ", " + std::to_string(down2) +
           " (COM leaves these numbers to the object)");
  } else {
    v.pass("AddRef and Release count up and down by one");
  }
  // The listener stays in this function's hands until the end, so its count can still be read
  // after the manager has gone.
  auto listener = sink::make();
  auto sub = subscribe(s.manager.get(), listener.get());
  if (FAILED(sub->hr)) {
    v.fail("Advise for the check gave " + hr_text(sub->hr));
    release_bounded(ctx, s);
    return;
  }
  // No Unadvise: the manager's own end must let the sink go.
  sub->cookie = 0;
  // A connection point usually belongs to its manager and may keep it alive, so this reference has
  // to go before the release below can be the last one.
  sub->point.reset();
  if (!release_bounded(ctx, s)) return v.fail("the last release did not return");
  const ULONGLONG deadline = GetTickCount64() + ctx.deadline_ms();
  while (listener->references() > 1 && GetTickCount64() < deadline) Sleep(10);
  // One reference is the check's own, and any above it are put down to the manager: a count of 3
  // is reported as 2 references. The wait before this allows for a manager that lets go on another
  // thread shortly after its release returns.
  v.expect(listener->references() == 1,
           listener->references() == 1
               ? "after the last release the manager let go of the sink advised on it"
               : "the manager still holds the sink advised on it after its last release (" +
                     std::to_string(listener->references() - 1) + " references)");
}

// Module and path are taken while the manager lives, because they are found through the object and
// it is gone when the wait starts. An object of the class held elsewhere in the process would
// normally keep the DLL loaded and fail this check.
void unload(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  std::wstring path;
  HMODULE module = module_of(s.manager.get(), &path);
  if (!module) return v.fail("the manager's code lies in no DLL of this process");
  if (!release_bounded(ctx, s)) return v.fail("the last release did not return");
  const bool gone = wait_unloaded(module, path, ctx.deadline_ms());
  v.expect(gone, gone ? "after the last release, CoFreeUnusedLibrariesEx unloaded " + radio_id(path)
                      : radio_id(path) + " is still loaded " + std::to_string(ctx.deadline_ms()) +
                            " ms after the last release and CoFreeUnusedLibrariesEx");
}

}  // namespace

// Entries marked o::com rest on COM's general rules, while sta_radios is marked o::platform
// because listing the same radios in both apartments is a need of the platform's service.
std::vector<check<context>> object_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"object", "create_mta", o::com, f,
        "The class is created in process from a multithreaded apartment, as the platform's "
        "service creates it, and lists its radios"},
       create_mta},
      {{"object", "create_sta", o::com, f,
        "The class is created from a single-threaded apartment too (ThreadingModel Both)"},
       create_sta},
      {{"object", "sta_radios", o::platform, f,
        "A manager made in a single-threaded apartment lists the same radios (count and ids) as "
        "one made in the multithreaded apartment"},
       sta_radios},
      {{"object", "identity", o::com, f,
        "Every interface of an object leads to one and the same IUnknown, and back"},
       identity},
      {{"object", "unknown_interface", o::com, f,
        "QueryInterface for an interface id nobody implements gives E_NOINTERFACE and a null "
        "pointer (another failure code warns)"},
       unknown_interface},
      {{"object", "null_out", o::com, f,
        "QueryInterface refuses a null out pointer (with another code than E_POINTER it warns)"},
       null_out},
      {{"object", "aggregation", o::com, f,
        "Creation inside an outer object is refused, with a null pointer (with another code "
        "than CLASS_E_NOAGGREGATION it warns)"},
       aggregation},
      {{"object", "references", o::com, f,
        "The manager's last release lets go of a sink still advised on it (AddRef and Release "
        "numbers other than one up and down warn)"},
       references},
      {{"object", "can_unload_now", o::com, f,
        "DllCanUnloadNow of the DLL that serves the class gives S_FALSE while a manager, or "
        "only one of its radios, lives"},
       can_unload_now},
      {{"object", "unload", o::com, f,
        "After the last release, CoFreeUnusedLibrariesEx unloads the DLL that serves the class"},
       unload},
  };
}

}  // namespace nfcradio::conform
