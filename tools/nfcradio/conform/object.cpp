// object: creation in both apartments, QueryInterface's rules, aggregation, references and the
// unload of the in-process server. The rules are COM's own; any radio manager class must
// keep them, as the runtime and the service rely on them.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// The identity of an object: its IUnknown, compared and released at once.
IUnknown* identity(IUnknown* object) {
  IUnknown* unknown = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) ||
      !unknown) {
    return nullptr;
  }
  unknown->Release();
  return unknown;
}

// An interface id nobody implements, new for each run.
IID unknown_iid() {
  IID iid{};
  CoCreateGuid(&iid);
  return iid;
}

// QueryInterface for an id it cannot know: E_NOINTERFACE and the out pointer nulled.
void expect_no_interface(verdict& v, const char* what, IUnknown* object, const IID& iid) {
  const auto sentinel = make_non_sink();
  void* out = sentinel.get();
  const HRESULT hr = object->QueryInterface(iid, &out);
  if (SUCCEEDED(hr)) {
    v.fail(std::string(what) + " answered an unknown interface id with " + hr_text(hr));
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

}  // namespace

void check_object(context& ctx) {
  run_check(ctx, "object", "create_mta", [&](verdict& v) {
    session s = open_session(ctx.opt);
    v.expect(static_cast<bool>(s.manager),
             s.manager ? "created from the multithreaded apartment, " +
                             std::to_string(s.radios.size()) + " radios listed"
                       : "from the multithreaded apartment: " + s.failure);
    if (s.manager && FAILED(s.hr)) v.fail(s.failure);
    release_bounded(ctx, s);
  });

  run_check(ctx, "object", "create_sta", [&](verdict& v) {
    struct outcome {
      HRESULT create = E_FAIL, list = E_FAIL;
      UINT32 count = 0;
    };
    auto o = std::make_shared<outcome>();
    const GUID clsid = ctx.opt.clsid;
    const bool ended = run_bounded(
        ctx, ctx.deadline_ms(),
        [o, clsid] {
          qel::com_ptr<IMediaRadioManager> manager;
          o->create = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                       __uuidof(IMediaRadioManager), manager.put_void());
          if (FAILED(o->create) || !manager) return;
          qel::com_ptr<IRadioInstanceCollection> collection;
          o->list = manager->GetRadioInstances(collection.put());
          if (SUCCEEDED(o->list) && collection) o->list = collection->GetCount(&o->count);
        },
        true);
    if (!ended) {
      v.fail("no answer from the single-threaded apartment within " +
             std::to_string(ctx.deadline_ms()) + " ms");
      return;
    }
    v.expect(SUCCEEDED(o->create),
             "CoCreateInstance from a single-threaded apartment gave " + hr_text(o->create));
    if (SUCCEEDED(o->create)) {
      v.expect(SUCCEEDED(o->list), "GetRadioInstances and GetCount there gave " + hr_text(o->list) +
                                       ", " + std::to_string(o->count) + " radios");
    }
  });

  run_check(ctx, "object", "identity", [&](verdict& v) {
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    IUnknown* const self = identity(s.manager.get());
    qel::com_ptr<IConnectionPointContainer> container;
    s.manager->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (!container) {
      v.fail("the manager has no IConnectionPointContainer");
    } else {
      v.expect(identity(container.get()) == self,
               identity(container.get()) == self
                   ? "the manager's IUnknown is the same from IMediaRadioManager and "
                     "IConnectionPointContainer"
                   : "IConnectionPointContainer gives another IUnknown than IMediaRadioManager");
      qel::com_ptr<IMediaRadioManager> back;
      container->QueryInterface(__uuidof(IMediaRadioManager), back.put_void());
      v.expect(back && identity(back.get()) == self,
               "IMediaRadioManager from IConnectionPointContainer is the same object");
    }
    int same = 0;
    for (auto& r : s.radios) {
      IUnknown* const one = identity(r.instance.get());
      qel::com_ptr<IRadioInstance> again;
      if (one) one->QueryInterface(__uuidof(IRadioInstance), again.put_void());
      if (!one || !again || identity(again.get()) != one) {
        v.fail(radio_id(r.signature) + ": IRadioInstance and IUnknown do not lead to each other");
      } else {
        ++same;
      }
    }
    if (!s.radios.empty()) {
      v.pass(std::to_string(same) + " of " + std::to_string(s.radios.size()) +
             " instances keep one IUnknown");
    }
    release_bounded(ctx, s);
  });

  run_check(ctx, "object", "unknown_interface", [&](verdict& v) {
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
  });

  run_check(ctx, "object", "null_out", [&](verdict& v) {
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    expect_null_refused(v, "manager:", s.manager.get());
    qel::com_ptr<IRadioInstanceCollection> collection;
    if (SUCCEEDED(s.manager->GetRadioInstances(collection.put())) && collection) {
      expect_null_refused(v, "collection:", collection.get());
    }
    if (!s.radios.empty()) expect_null_refused(v, "instance:", s.radios[0].instance.get());
    release_bounded(ctx, s);
  });

  run_check(ctx, "object", "aggregation", [&](verdict& v) {
    const auto outer = make_non_sink();
    IUnknown* inner = nullptr;
    const HRESULT hr = CoCreateInstance(ctx.opt.clsid, outer.get(), CLSCTX_INPROC_SERVER,
                                        IID_IUnknown, reinterpret_cast<void**>(&inner));
    if (SUCCEEDED(hr)) {
      v.fail("creation inside an outer object was accepted: " + hr_text(hr));
      if (inner) {
        auto owned = qel::com_ptr<IUnknown>::attach(inner);
        run_bounded(ctx, ctx.deadline_ms(), [owned]() mutable {
          owned.reset();
        });
      }
    } else if (inner != nullptr) {
      v.fail("refused with " + hr_text(hr) + " but the out pointer is not null");
    } else if (hr != CLASS_E_NOAGGREGATION) {
      v.warn("refused with " + hr_text(hr) +
             " (the class object's answer is CLASS_E_NOAGGREGATION)");
    } else {
      v.pass("refused: CLASS_E_NOAGGREGATION, null");
    }
  });

  run_check(ctx, "object", "references", [&](verdict& v) {
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    const ULONG up = s.manager->AddRef();
    const ULONG up2 = s.manager->AddRef();
    const ULONG down = s.manager->Release();
    const ULONG down2 = s.manager->Release();
    if (up2 != up + 1 || down != up || down2 + 1 != up) {
      v.warn("AddRef and Release answered " + std::to_string(up) + ", " + std::to_string(up2) +
             ", " + std::to_string(down) + ", " + std::to_string(down2) +
             " (COM leaves these numbers to the object)");
    } else {
      v.pass("AddRef and Release count up and down by one");
    }
    auto listener = sink::make();
    auto sub = subscribe(s.manager.get(), listener.get());
    if (FAILED(sub->hr)) {
      v.fail("Advise for the check gave " + hr_text(sub->hr));
      release_bounded(ctx, s);
      return;
    }
    // No Unadvise: the manager's own end must let the sink go.
    sub->cookie = 0;
    sub->point.reset();
    if (!release_bounded(ctx, s)) return v.fail("the last release did not return");
    const ULONGLONG deadline = GetTickCount64() + ctx.deadline_ms();
    while (listener->references() > 1 && GetTickCount64() < deadline) Sleep(10);
    v.expect(listener->references() == 1,
             listener->references() == 1
                 ? "after the last release the manager let go of the sink advised on it"
                 : "the manager still holds the sink advised on it after its last release (" +
                       std::to_string(listener->references() - 1) + " references)");
  });

  run_check(ctx, "object", "unload", [&](verdict& v) {
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    std::wstring path;
    HMODULE module = module_of(s.manager.get(), &path);
    if (!module) return v.fail("the manager's code lies in no DLL of this process");
    if (!release_bounded(ctx, s)) return v.fail("the last release did not return");
    const bool gone = wait_unloaded(module, path, ctx.deadline_ms());
    v.expect(gone,
             gone ? "after the last release, CoFreeUnusedLibrariesEx unloaded " + radio_id(path)
                  : radio_id(path) + " is still loaded " + std::to_string(ctx.deadline_ms()) +
                        " ms after the last release and CoFreeUnusedLibrariesEx");
  });
}

}  // namespace nfcradio::conform
