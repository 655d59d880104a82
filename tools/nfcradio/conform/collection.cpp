// collection: the count and every index, the index past the end, null out pointers, and the
// snapshot rule: a collection keeps the radios it was made with, as the platform service
// walks one while radios may come and go.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// The vendor may answer a null out pointer with either of COM's two codes.
void expect_refused(verdict& v, const std::string& what, HRESULT hr) {
  // Success is the one answer that fails. A refusal with a code such as E_FAIL only warns, and
  // E_INVALIDARG or E_POINTER passes.
  if (SUCCEEDED(hr)) {
    v.fail(what + " accepted a null out pointer: " + hr_text(hr));
  } else if (hr != E_INVALIDARG && hr != E_POINTER) {
    v.warn(what + " refused a null out pointer with " + hr_text(hr));
  } else {
    v.pass(what + " " + hr_text(hr));
  }
}

void indices(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  qel::com_ptr<IRadioInstanceCollection> collection;
  HRESULT hr = s.manager->GetRadioInstances(collection.put());
  // S_OK with a null collection breaks the rule as much as an error code does; the text then names
  // both the code and the missing object.
  if (FAILED(hr) || !collection) {
    v.fail("GetRadioInstances gave " + hr_text(hr) + (collection ? "" : " and no collection"));
    release_bounded(ctx, s);
    return;
  }
  UINT32 count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) {
    v.fail("GetCount gave " + hr_text(hr));
    release_bounded(ctx, s);
    return;
  }
  UINT32 good = 0;
  bool same = true;
  // The cap keeps a wildly wrong count from turning into billions of calls.
  for (UINT32 i = 0; i < count && i < 1024; ++i) {
    qel::com_ptr<IRadioInstance> one, two;
    const HRESULT first = collection->GetAt(i, one.put());
    // The second answer's code is not looked at: if it gave no object, two stays null and the
    // comparison below turns same to false.
    collection->GetAt(i, two.put());
    if (FAILED(first) || !one) {
      v.fail("GetAt(" + std::to_string(i) + ") below the count gave " +
             answer_text(first, false, "no instance (a null pointer)"));
      // One bad index fails the check but the walk goes on, so each bad index gets a fact of its
      // own.
      continue;
    }
    qel::com_ptr<IRadioInstance> checked;
    if (FAILED(one->QueryInterface(__uuidof(IRadioInstance), checked.put_void()))) {
      v.fail("GetAt(" + std::to_string(i) + ") gave an object that is no IRadioInstance");
      continue;
    }
    // Once false, same stays false, and the short circuit then reads no more signatures. Radios
    // are compared by signature, so two different objects for one radio count as the same.
    same = same && two && signature_of(one.get()) == signature_of(two.get());
    ++good;
  }
  if (count == 0) v.warn("GetCount gave 0: no radio to check, the radio checks skip");
  // With three good radios this says "GetCount gave 3; GetAt 0..2". The count > 0 test also keeps
  // count - 1 from wrapping round to 4294967295.
  if (good == count && count > 0) {
    v.pass("GetCount gave " + std::to_string(count) + "; GetAt 0.." + std::to_string(count - 1) +
           " each gave an instance");
  }
  if (!same) v.warn("the same index gave two different radios");
  release_bounded(ctx, s);
}

void past_end(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  qel::com_ptr<IRadioInstanceCollection> collection;
  UINT32 count = 0;
  if (FAILED(s.manager->GetRadioInstances(collection.put())) || !collection ||
      FAILED(collection->GetCount(&count))) {
    release_bounded(ctx, s);
    // A failure here only skips, since indices judges GetRadioInstances and GetCount themselves.
    return v.skip("no collection to count");
  }
  // With two radios the indices are 2, 3 and 4294967295; with none, GetAt(0) is the first one that
  // must fail.
  for (const UINT32 index : {count, count + 1, 0xFFFFFFFFu}) {
    const auto sentinel = make_non_sink();
    // The out pointer starts as a real object's address, not null, so that a GetAt that nulls it
    // can be told from one that never touches it. It is made afresh for each index.
    IRadioInstance* out = reinterpret_cast<IRadioInstance*>(sentinel.get());
    const HRESULT hr = collection->GetAt(index, &out);
    const std::string what = "GetAt(" + std::to_string(index) + ") of " + std::to_string(count);
    if (SUCCEEDED(hr)) {
      v.fail(what + " succeeded: " + hr_text(hr));
      // Only a pointer that GetAt itself stored carries a reference to give back; the sentinel's
      // belongs to sentinel.
      if (out && out != reinterpret_cast<IRadioInstance*>(sentinel.get())) out->Release();
    } else if (out != nullptr) {
      v.fail(what + " gave " + hr_text(hr) + " but left the out pointer as it was");
    } else {
      // Passing takes both halves of the rule: a failure code and a nulled pointer.
      v.pass(what + " " + hr_text(hr) + ", null");
    }
  }
  release_bounded(ctx, s);
}

void null_out(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  expect_refused(v, "GetRadioInstances", s.manager->GetRadioInstances(nullptr));
  qel::com_ptr<IRadioInstanceCollection> collection;
  // The other two methods need a real collection. Without one they add no fact, and the verdict
  // rests on GetRadioInstances alone.
  if (SUCCEEDED(s.manager->GetRadioInstances(collection.put())) && collection) {
    expect_refused(v, "GetCount", collection->GetCount(nullptr));
    expect_refused(v, "GetAt(0)", collection->GetAt(0, nullptr));
  }
  release_bounded(ctx, s);
}

void snapshot(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  auto collection = std::make_shared<qel::com_ptr<IRadioInstanceCollection>>();
  UINT32 count = 0;
  if (FAILED(s.manager->GetRadioInstances(collection->put())) || !*collection ||
      FAILED((*collection)->GetCount(&count))) {
    release_bounded(ctx, s);
    return v.skip("no collection to count");
  }
  std::vector<std::wstring> before;
  for (UINT32 i = 0; i < count && i < 1024; ++i) {
    qel::com_ptr<IRadioInstance> r;
    // Each instance is let go at the end of its turn and only its signature is kept, so this
    // function holds no radio when the manager is released.
    if (SUCCEEDED((*collection)->GetAt(i, r.put())) && r) before.push_back(signature_of(r.get()));
  }
  // The collection stays while the manager that made it, and every other reference, goes.
  if (!release_bounded(ctx, s)) return v.fail("the manager's release did not return");
  UINT32 after = 0;
  const HRESULT hr = (*collection)->GetCount(&after);
  std::vector<std::wstring> now;
  // A failed GetCount keeps the loop from starting, and the verdict below then reports the code
  // instead of a number of radios.
  for (UINT32 i = 0; SUCCEEDED(hr) && i < after && i < 1024; ++i) {
    qel::com_ptr<IRadioInstance> r;
    if (SUCCEEDED((*collection)->GetAt(i, r.put())) && r) now.push_back(signature_of(r.get()));
  }
  // The vectors are compared element by element, so a lost radio, an extra one or a changed order
  // all fail: A, B before and B, A after is a break.
  if (FAILED(hr) || now != before) {
    v.fail("after its manager's release the collection " +
           (FAILED(hr) ? "cannot count: " + hr_text(hr)
                       : "holds " + std::to_string(now.size()) + " radios instead of its " +
                             std::to_string(before.size())));
  } else {
    v.pass("a collection kept its " + std::to_string(before.size()) +
           " radios, in order, after its manager's release (radios coming and going cannot be "
           "caused through the interfaces)");
  }
  // The collection was kept out of the earlier release on purpose and goes last, once nothing more
  // is read from it.
  release_bounded(ctx, *collection);
}

}  // namespace

// run_table calls these in the order listed and takes neighbours with the same group text as one
// group, so the entries must stay together. The severity given here does not set the result: a
// function's own findings do, which is how indices can end as a warn although its entry says fail.
std::vector<check<context>> collection_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"collection", "indices", o::platform, f,
        "GetCount gives the number of radios and GetAt of every index below it gives a radio"},
       indices},
      {{"collection", "past_end", o::platform, f,
        "GetAt(count), GetAt(count + 1) and GetAt(0xFFFFFFFF) fail and null the out pointer"},
       past_end},
      {{"collection", "null_out", o::platform, f,
        "GetRadioInstances, GetCount and GetAt refuse a null out pointer (with another code "
        "than E_INVALIDARG or E_POINTER it warns)"},
       null_out},
      {{"collection", "snapshot", o::platform, f,
        "A collection keeps its radios, in order, after its manager has been released"},
       snapshot},
  };
}

}  // namespace nfcradio::conform
