// persistence: a radio's state survives the manager's release and re-creation, as across a
// restart of the platform's service, both off and on; the system-wide switch turns every radio
// off (each notified) and on again to each radio's state from before, a radio that was off
// staying off, across a re-creation in between: the state lives in the radio manager's store,
// not in the object.
#include <windows.h>

#include <map>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// A fresh manager in place of the old one, as a restart of the service makes.
bool remake(const context& ctx, session& s, verdict& v) {
  if (!release_bounded(ctx, s)) {
    v.fail("the manager's release did not return");
    return false;
  }
  s = open_session(ctx.opt);
  if (!s.manager) v.fail("the manager could not be made again: " + s.failure);
  return static_cast<bool>(s.manager);
}

// A radio the switch leaves alone: not controllable by software.
bool uncontrolled(DEVICE_RADIO_STATE state) { return (state & 4u) != 0; }

// Waits (bounded by patience) until the last event for the radio satisfies good; after one
// that never came, patience shrinks to the quiet time. false when it did not come.
template <typename Good>
bool notified(const context& ctx, const sink& listener, const std::wstring& signature,
              DWORD& patience, Good good) {
  const ULONGLONG deadline = GetTickCount64() + patience;
  for (;;) {
    const auto mine = changes_of(listener.events(), signature);
    if (!mine.empty() && good(mine.back().state)) return true;
    if (GetTickCount64() >= deadline) {
      patience = ctx.quiet_ms();
      return false;
    }
    listener.wait_count(listener.count() + 1, 20);
  }
}

// The radios of before for which bad(signature, state before, after) holds, as a list of ids.
template <typename Bad>
std::string radios_where(const std::map<std::wstring, DEVICE_RADIO_STATE>& before,
                         std::map<std::wstring, DEVICE_RADIO_STATE>& after, Bad bad) {
  std::string ids;
  for (const auto& [signature, was] : before) {
    if (bad(signature, was, after)) ids += (ids.empty() ? "" : ", ") + radio_id(signature);
  }
  return ids;
}

// The switch off, judged: every radio off, each that was on notified, still off after a
// re-creation. false when the pass cannot go on.
bool switch_off(context& ctx, session& s, const std::map<std::wstring, DEVICE_RADIO_STATE>& before,
                const std::string& pass, DWORD& patience, verdict& off) {
  auto listener = sink::make();
  auto sub = subscribe(s.manager.get(), listener.get());
  const timed_hr t = timed_system(ctx, s.manager.get(), SRS_RADIO_DISABLED);
  ctx.system_off = true;
  ctx.system_switched = true;
  off.expect(!t.hung && t.hr == S_OK, pass + "OnSystemRadioStateChange(SRS_RADIO_DISABLED) gave " +
                                          (t.hung ? std::string("no answer") : hr_words(t.hr)) +
                                          " in " + ms_text(t.ms));
  auto after = states_of(s);
  const auto not_off = [](const std::wstring& id, DEVICE_RADIO_STATE was, auto& now) {
    return !uncontrolled(was) && (!now.count(id) || (now[id] & 1u) == 0);
  };
  const std::string still_on = radios_where(before, after, not_off);
  off.expect(still_on.empty(), still_on.empty() ? "every radio off" : still_on + " not off");
  std::string silent;
  for (const auto& [signature, was] : before) {
    if (uncontrolled(was) || (was & 1u) != 0) continue;
    if (!notified(ctx, *listener.get(), signature, patience, [](DWORD state) {
          return state & 1u;
        })) {
      silent += (silent.empty() ? "" : ", ") + radio_id(signature);
    }
  }
  off.expect(silent.empty(), silent.empty() ? "each radio switched off was notified"
                                            : "no event told that " + silent + " went off");
  sub.reset();
  if (!remake(ctx, s, off)) return false;
  after = states_of(s);
  const std::string lost = radios_where(before, after, not_off);
  off.expect(lost.empty(), lost.empty() ? "still off after a re-creation"
                                        : lost + " back on after a re-creation");
  return true;
}

// The switch on, judged: each radio back to its state from before, each that comes on
// notified, the same after a re-creation.
void switch_on(context& ctx, session& s, const std::map<std::wstring, DEVICE_RADIO_STATE>& before,
               const std::string& pass, DWORD first_state, DWORD& patience, verdict& on) {
  auto listener = sink::make();
  auto sub = subscribe(s.manager.get(), listener.get());
  const timed_hr t = timed_system(ctx, s.manager.get(), SRS_RADIO_ENABLED);
  on.expect(!t.hung && t.hr == S_OK, pass + "OnSystemRadioStateChange(SRS_RADIO_ENABLED) gave " +
                                         (t.hung ? std::string("no answer") : hr_words(t.hr)) +
                                         " in " + ms_text(t.ms));
  if (!t.hung && SUCCEEDED(t.hr)) ctx.system_off = false;
  auto after = states_of(s);
  std::string wrong, unheard;
  for (const auto& [signature, was] : before) {
    if (!after.count(signature) || after[signature] != was) {
      wrong += (wrong.empty() ? "" : ", ") + radio_id(signature) + " is " +
               (after.count(signature) ? state_name(after[signature]) : std::string("unreadable")) +
               ", was " + state_name(was);
    } else if ((was & 1u) == 0 && !uncontrolled(was) &&
               !notified(ctx, *listener.get(), signature, patience, [wanted = was](DWORD state) {
                 return state == wanted;
               })) {
      unheard += (unheard.empty() ? "" : ", ") + radio_id(signature);
    }
  }
  on.expect(wrong.empty(), wrong.empty()
                               ? "each radio back as before (" +
                                     std::string(first_state ? "off stayed off" : "on again") + ")"
                               : wrong);
  on.expect(unheard.empty(), unheard.empty() ? "each radio switched on was notified"
                                             : "no event told that " + unheard + " came on");
  sub.reset();
  if (!remake(ctx, s, on)) return;
  after = states_of(s);
  const std::string changed =
      radios_where(before, after, [](const std::wstring& id, DEVICE_RADIO_STATE was, auto& now) {
        return !now.count(id) || now[id] != was;
      });
  on.expect(changed.empty(), changed.empty() ? "the same after a re-creation"
                                             : changed + " changed by a re-creation");
}

// One pass of the system-wide switch, off then on with a re-creation after each, judged into
// the two verdicts. The radio under test starts in first_state.
void switch_pass(context& ctx, const std::wstring& target, DWORD first_state, switch_outcome& o) {
  session s = open_session(ctx.opt);
  if (!s.manager) return o.off.fail("no manager: " + s.failure);
  if (radio* r = s.find(target)) {
    DEVICE_RADIO_STATE now;
    if (SUCCEEDED(read_state(r->instance.get(), now)) && (now & 1u) != first_state) {
      timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(first_state));
    }
  }
  const auto before = states_of(s);
  const std::string pass = radio_id(target) + (first_state ? " off" : " on") + " before: ";
  // After one event that never came, the kit waits no longer than it takes to be sure.
  DWORD patience = ctx.deadline_ms();
  if (switch_off(ctx, s, before, pass, patience, o.off)) {
    switch_on(ctx, s, before, pass, first_state, patience, o.on);
  }
  release_bounded(ctx, s);
}

switch_outcome run_switches(context& ctx) {
  switch_outcome o;
  if (ctx.under_test.empty()) {
    o.off.skip("no radio under test");
    o.on.skip("no radio under test");
    return o;
  }
  const found_radio* target = ctx.radio(ctx.under_test[0]);
  const DWORD found = target && target->state_read ? target->state & 1u : 0u;
  // The last pass finds the radio as it was found, so that what the switch saves is what
  // was there before the kit.
  switch_pass(ctx, ctx.under_test[0], found ^ 1u, o);
  if (!ctx.stopping()) switch_pass(ctx, ctx.under_test[0], found, o);
  if (ctx.found.size() > 1) {
    o.off.pass("the system-wide switch turns every radio off, also those the kit does not test");
  }
  return o;
}

void recreate(context& ctx, verdict& v) {
  if (ctx.under_test.empty()) return v.skip("no radio under test");
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  for (const auto& signature : ctx.under_test) {
    const std::string id = radio_id(signature);
    radio* r = s.find(signature);
    if (!r) {
      v.fail(id + " is not listed");
      continue;
    }
    DEVICE_RADIO_STATE now;
    read_state(r->instance.get(), now);
    for (const DWORD want : {(now & 1u) ^ 1u, now & 1u}) {
      r = s.find(signature);
      if (!r) break;
      const timed_hr t = timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
      if (t.hung || FAILED(t.hr)) {
        v.fail(id + ": SetRadioState gave " +
               (t.hung ? std::string("no answer") : hr_words(t.hr, true)));
        continue;
      }
      if (!remake(ctx, s, v)) return;
      r = s.find(signature);
      DEVICE_RADIO_STATE after;
      if (!r) {
        v.fail(id + " is gone after a re-creation");
        break;
      }
      const HRESULT hr = read_state(r->instance.get(), after);
      v.expect(SUCCEEDED(hr) && (after & 1u) == want,
               id + (want ? " off" : " on") + ", after a re-creation " +
                   (FAILED(hr) ? hr_text(hr) : state_name(after)));
    }
  }
  release_bounded(ctx, s);
}

void system_off(context& ctx, verdict& v) {
  if (!ctx.switches) ctx.switches = run_switches(ctx);
  v = ctx.switches->off;
}

void system_on(context& ctx, verdict& v) {
  if (!ctx.switches) ctx.switches = run_switches(ctx);
  v = ctx.switches->on;
}

}  // namespace

std::vector<check<context>> persistence_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"persistence", "recreate", o::platform, f,
        "A radio's state, off and on, survives the manager's release and re-creation"},
       recreate},
      {{"persistence", "system_off", o::platform, f,
        "The system-wide switch turns every radio off, each one notified, and they stay off "
        "across a re-creation"},
       system_off},
      {{"persistence", "system_on", o::platform, f,
        "The system-wide switch back on returns every radio to its state from before (a radio "
        "that was off stays off), each one that comes on notified, across a re-creation too"},
       system_on},
  };
}

}  // namespace nfcradio::conform
