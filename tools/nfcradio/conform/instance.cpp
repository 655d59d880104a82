// instance: the manager signature, the instance ids, the friendly name, the radio state and
// the arguments that must be refused with E_INVALIDARG (a null out pointer, a state to set
// other than on or off).
#include <windows.h>

#include <map>
#include <set>

#include "common/unique_resource.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::conform {
namespace {

// Any success code counts as acceptance, S_FALSE as much as S_OK. E_POINTER, COM's usual answer to
// a null pointer, lands in the last branch and only warns. The call is made by the caller while it
// builds the arguments, so a method that writes through the null pointer faults before this runs.
void expect_refused(verdict& v, const std::string& what, HRESULT hr) {
  if (SUCCEEDED(hr)) {
    v.fail(what + " accepted a null out pointer: " + hr_text(hr));
  } else if (hr == E_INVALIDARG) {
    v.pass(what + " E_INVALIDARG");
  } else {
    v.warn(what + " refused a null out pointer with " + hr_text(hr) + " (E_INVALIDARG expected)");
  }
}

// A single wrong radio withholds the pass, because good must reach the number of radios: with
// three radios and one bad answer it ends at 2 and only the failure is recorded.
void manager_signature(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  if (s.radios.empty()) return v.skip("no radios");
  int good = 0;
  for (auto& r : s.radios) {
    // Cleared for each radio, so a method that returns success without writing cannot pass on the
    // id left by the radio before it.
    GUID signature{};
    const HRESULT hr = r.instance->GetRadioManagerSignature(&signature);
    if (FAILED(hr) || signature != ctx.opt.clsid) {
      v.fail(radio_id(r.signature) + ": GetRadioManagerSignature gave " + hr_text(hr) + " " +
             guid_string(signature) + ", not the class id");
    } else {
      ++good;
    }
  }
  if (good == static_cast<int>(s.radios.size())) {
    v.pass("every radio names the class " + guid_string(ctx.opt.clsid));
  }
  release_bounded(ctx, s);
}

void ids(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  if (s.radios.empty() && s.unnamed.empty()) return v.skip("no radios");
  for (const auto& why : s.unnamed) v.fail(why);
  std::set<std::wstring> first;
  for (auto& r : s.radios) {
    if (!first.insert(r.signature).second) v.fail(radio_id(r.signature) + " is listed twice");
  }
  // The platform keeps its settings by these ids: a new manager must give the same.
  if (!release_bounded(ctx, s)) return v.fail("the manager's release did not return");
  session again = open_session(ctx.opt);
  std::set<std::wstring> second;
  for (auto& r : again.radios) second.insert(r.signature);
  // Sets ignore order, so a manager may list its radios in another sequence. Only lost ids are
  // named: with first {A, B} and second {A, C} the text names B, while with second {A, B, C}
  // missing stays empty and the text says just that the ids differ.
  if (second != first) {
    std::string missing;
    for (const auto& id : first) {
      if (!second.count(id)) missing += (missing.empty() ? "" : ", ") + radio_id(id);
    }
    v.fail("a new manager gives other ids" +
           (missing.empty() ? std::string() : ": " + missing + " no longer there"));
  } else {
    v.pass(std::to_string(first.size()) +
           " ids, non-empty and unique, the same after the manager was made again");
  }
  release_bounded(ctx, again);
}

void friendly_name(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  if (s.radios.empty()) return v.skip("no radios");
  std::string names;
  for (auto& r : s.radios) {
    qel::unique_bstr name;
    const HRESULT hr = r.instance->GetFriendlyName(GetUserDefaultLCID(), name.put());
    // Null and zero length are kept apart, although Windows string functions treat both as an
    // empty string: a null BSTR fails even with a success code, an allocated empty one only warns
    // in the next branch.
    if (FAILED(hr) || !name) {
      v.fail(radio_id(r.signature) + ": GetFriendlyName gave " +
             answer_text(hr, false, "no name: a null BSTR, where a success gives a string"));
    } else if (SysStringLen(name.get()) == 0) {
      v.warn(radio_id(r.signature) + " has an empty name");
    } else {
      names += (names.empty() ? "" : ", ") + radio_id(r.signature) + " \"" +
               to_utf8(std::wstring_view(name.get(), SysStringLen(name.get()))) + "\"";
    }
  }
  if (!names.empty()) v.pass("names for the user's locale: " + names);
  release_bounded(ctx, s);
}

void state(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  if (s.radios.empty()) return v.skip("no radios");
  std::string states;
  for (auto& r : s.radios) {
    DEVICE_RADIO_STATE state;
    const HRESULT hr = read_state(r.instance.get(), state);
    const std::string id = radio_id(r.signature);
    // The state means something only after a successful read, so hr is tested first. The range
    // test then fails anything above 6, the highest value of the enumeration; DRS_RADIO_INVALID is
    // 5, lies inside that range and so needs its own branch. A 7 fails, a 5 warns, a 3 is listed.
    if (FAILED(hr)) {
      v.fail(id + ": GetRadioState gave " + hr_text(hr));
    } else if (state > DRS_HW_RADIO_OFF_UNCONTROLLED) {
      v.fail(id + ": GetRadioState gave " + state_name(state));
    } else if (state == DRS_RADIO_INVALID) {
      v.warn(id + " reports DRS_RADIO_INVALID (5)");
    } else {
      states += (states.empty() ? "" : ", ") + id + " " + state_name(state);
    }
  }
  if (!states.empty()) v.pass(states);
  release_bounded(ctx, s);
}

// The null pointers go to the first listed radio, as these calls only read. The wrong states could
// switch something, so they go to the first radio under test alone; if none is named, or it is not
// listed, that part is left out.
void invalid_args(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  if (s.radios.empty()) return v.skip("no radios");
  IRadioInstance* const first = s.radios[0].instance.get();
  expect_refused(v, "GetRadioManagerSignature", first->GetRadioManagerSignature(nullptr));
  expect_refused(v, "GetInstanceSignature", first->GetInstanceSignature(nullptr));
  expect_refused(v, "GetFriendlyName", first->GetFriendlyName(GetUserDefaultLCID(), nullptr));
  expect_refused(v, "GetRadioState", first->GetRadioState(nullptr));
  // SetRadioState takes on and off alone; asked only of a radio under test.
  radio* target = ctx.under_test.empty() ? nullptr : s.find(ctx.under_test[0]);
  if (target) {
    // 2 is a real state, off by hardware, which can be read but not set; 5 is DRS_RADIO_INVALID;
    // 0x1234 lies outside the enumeration.
    for (const DWORD wrong : {2u, 5u, 0x1234u}) {
      DEVICE_RADIO_STATE before, after;
      read_state(target->instance.get(), before);
      const timed_hr t =
          timed_set(ctx, target->instance.get(), static_cast<DEVICE_RADIO_STATE>(wrong));
      const std::string what = "SetRadioState(" + std::to_string(wrong) + ")";
      if (t.hung) {
        v.fail(what + " did not return");
      } else if (SUCCEEDED(t.hr)) {
        v.fail(what + " was accepted: " + hr_text(t.hr));
      } else if (t.hr != E_INVALIDARG) {
        v.warn(what + " refused with " + hr_text(t.hr) + " (E_INVALIDARG expected)");
      } else {
        v.pass(what + " E_INVALIDARG");
      }
      // The state is read back even after E_INVALIDARG, since a method could return the error and
      // switch the radio all the same.
      if (SUCCEEDED(read_state(target->instance.get(), after)) && after != before) {
        v.fail(what + " changed the radio to " + state_name(after));
        // Bit 0 is the software switch, 1 for off, so the mask turns a state that was read into
        // one that can be set: 0 gives on, 1 gives off, and 3, off by software and hardware, gives
        // off.
        timed_set(ctx, target->instance.get(), static_cast<DEVICE_RADIO_STATE>(before & 1u));
      }
    }
  }
  release_bounded(ctx, s);
}

// The states of every radio but one, by signature.
std::map<std::wstring, DEVICE_RADIO_STATE> others_of(session& s, const std::wstring& one) {
  auto all = states_of(s);
  all.erase(one);
  return all;
}

// What changed between two looks at the other radios, in words; empty when nothing did.
std::string changed(const std::map<std::wstring, DEVICE_RADIO_STATE>& before,
                    std::map<std::wstring, DEVICE_RADIO_STATE>& after) {
  std::string text;
  for (const auto& [signature, was] : before) {
    const bool read = after.count(signature) != 0;
    // The count must come first: operator[] would add a missing radio with the value 0,
    // DRS_RADIO_ON, and a radio that had vanished would look switched on. That operator is also
    // why after is not const.
    if (read && after[signature] == was) continue;
    text += (text.empty() ? "" : ", ") + radio_id(signature) + " from " + state_name(was) + " to " +
            (read ? state_name(after[signature]) : std::string("unreadable"));
  }
  return text;
}

// A switch of the radio under test must leave every other radio as it was: the platform's
// service switches radios one by one, and a manager that switches them all undoes its work.
void others_unchanged(context& ctx, verdict& v) {
  if (ctx.under_test.empty()) return v.skip("no radio under test");
  if (ctx.found.size() < 2) return v.skip("one radio alone: there is no other radio to watch");
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  for (const auto& signature : ctx.under_test) {
    radio* r = s.find(signature);
    const std::string id = radio_id(signature);
    if (!r) {
      v.fail(id + " is not listed");
      continue;
    }
    const auto before = others_of(s, signature);
    DEVICE_RADIO_STATE now;
    read_state(r->instance.get(), now);
    bool clean = true;
    // The opposite of the present software switch comes first, then the present one, which puts
    // the radio back: from state 0 the values are 1 and 0, from 3 they are 0 and 1.
    for (const DWORD want : {(now & 1u) ^ 1u, now & 1u}) {
      const timed_hr t = timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
      if (t.hung || FAILED(t.hr)) {
        v.fail(id + ": the switch could not be made: SetRadioState gave " +
               (t.hung ? std::string("no answer") : hr_words(t.hr, true)));
        clean = false;
        break;
      }
      auto after = others_of(s, signature);
      const std::string moved = changed(before, after);
      if (!moved.empty()) {
        // The loop goes on after this failure, as the second step still has to switch the radio
        // back. If radio B follows radio A off and on again, the first step reports B and the
        // second finds it as it was in before.
        v.fail("switching " + id + (want ? " off" : " on") + " also switched " + moved);
        clean = false;
      }
    }
    if (clean) {
      v.pass(id + " off and on: " +
             (before.size() == 1
                  ? std::string("the other radio stayed as it was")
                  : "the " + std::to_string(before.size()) + " other radios stayed as they were"));
    }
  }
  release_bounded(ctx, s);
}

}  // namespace

// The checks have internal linkage, so this table is the one way to reach them from outside. Each
// entry pairs a description with its function, and a new check needs both.
std::vector<check<context>> instance_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"instance", "manager_signature", o::platform, f,
        "GetRadioManagerSignature of every radio gives the class id"},
       manager_signature},
      {{"instance", "ids", o::platform, f,
        "Instance ids are non-empty and unique, and a new manager gives the same ones"},
       ids},
      {{"instance", "friendly_name", o::platform, f,
        "GetFriendlyName gives a name for the user's locale (an empty name warns)"},
       friendly_name},
      {{"instance", "state", o::platform, f,
        "GetRadioState gives one of the radio states (DRS_RADIO_INVALID warns)"},
       state},
      {{"instance", "invalid_args", o::platform, f,
        "Null out pointers, and SetRadioState to a state other than on or off, are refused "
        "(with another code than E_INVALIDARG it warns) and change nothing"},
       invalid_args},
      {{"instance", "others_unchanged", o::platform, f,
        "Switching the radio under test off and on leaves every other radio's state as it was"},
       others_unchanged},
  };
}

}  // namespace nfcradio::conform
