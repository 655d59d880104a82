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

// Every radio's state in a session, by signature; unreadable ones are left out.
std::map<std::wstring, DEVICE_RADIO_STATE> states_of(session& s) {
  std::map<std::wstring, DEVICE_RADIO_STATE> out;
  for (auto& r : s.radios) {
    DEVICE_RADIO_STATE state;
    if (SUCCEEDED(read_state(r.instance.get(), state))) out[r.signature] = state;
  }
  return out;
}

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

// One pass of the system-wide switch, off then on with a re-creation after each, judged into
// the two verdicts. The radio under test starts in first_state.
void switch_pass(context& ctx, const std::wstring& target, DWORD first_state, verdict& off,
                 verdict& on) {
  session s = open_session(ctx.opt);
  if (!s.manager) {
    off.fail("no manager: " + s.failure);
    return;
  }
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
  auto listener = sink::make();
  auto sub = subscribe(s.manager.get(), listener.get());
  timed_hr t = timed_system(ctx, s.manager.get(), SRS_RADIO_DISABLED);
  ctx.system_off = true;
  off.expect(!t.hung && t.hr == S_OK, pass + "OnSystemRadioStateChange(SRS_RADIO_DISABLED) gave " +
                                          (t.hung ? std::string("no answer") : hr_words(t.hr)) +
                                          " in " + ms_text(t.ms));
  auto after = states_of(s);
  std::string not_off, silent;
  for (const auto& [signature, was] : before) {
    if (uncontrolled(was)) continue;
    if (!after.count(signature) || (after[signature] & 1u) == 0) {
      not_off += (not_off.empty() ? "" : ", ") + radio_id(signature);
    }
    if ((was & 1u) == 0) {
      // Its event: the last report for it carries the off state.
      const ULONGLONG deadline = GetTickCount64() + patience;
      for (;;) {
        const auto mine = changes_of(listener->events(), signature);
        if (!mine.empty() && (mine.back().state & 1u)) break;
        if (GetTickCount64() >= deadline) {
          patience = ctx.quiet_ms();
          silent += (silent.empty() ? "" : ", ") + radio_id(signature);
          break;
        }
        listener->wait_count(listener->count() + 1, 20);
      }
    }
  }
  off.expect(not_off.empty(), not_off.empty() ? "every radio off" : not_off + " not off");
  off.expect(silent.empty(), silent.empty() ? "each radio switched off was notified"
                                            : "no event told that " + silent + " went off");
  sub.reset();
  if (!remake(ctx, s, off)) return;
  after = states_of(s);
  std::string lost;
  for (const auto& [signature, was] : before) {
    if (!uncontrolled(was) && (!after.count(signature) || (after[signature] & 1u) == 0)) {
      lost += (lost.empty() ? "" : ", ") + radio_id(signature);
    }
  }
  off.expect(lost.empty(), lost.empty() ? "still off after a re-creation"
                                        : lost + " back on after a re-creation");

  listener = sink::make();
  sub = subscribe(s.manager.get(), listener.get());
  t = timed_system(ctx, s.manager.get(), SRS_RADIO_ENABLED);
  on.expect(!t.hung && t.hr == S_OK, pass + "OnSystemRadioStateChange(SRS_RADIO_ENABLED) gave " +
                                         (t.hung ? std::string("no answer") : hr_words(t.hr)) +
                                         " in " + ms_text(t.ms));
  if (!t.hung && SUCCEEDED(t.hr)) ctx.system_off = false;
  after = states_of(s);
  std::string wrong, unheard;
  for (const auto& [signature, was] : before) {
    if (!after.count(signature) || after[signature] != was) {
      wrong += (wrong.empty() ? "" : ", ") + radio_id(signature) + " is " +
               (after.count(signature) ? state_name(after[signature]) : std::string("unreadable")) +
               ", was " + state_name(was);
    } else if ((was & 1u) == 0 && !uncontrolled(was)) {
      const ULONGLONG deadline = GetTickCount64() + patience;
      for (;;) {
        const auto mine = changes_of(listener->events(), signature);
        if (!mine.empty() && mine.back().state == was) break;
        if (GetTickCount64() >= deadline) {
          patience = ctx.quiet_ms();
          unheard += (unheard.empty() ? "" : ", ") + radio_id(signature);
          break;
        }
        listener->wait_count(listener->count() + 1, 20);
      }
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
  std::string changed;
  for (const auto& [signature, was] : before) {
    if (!after.count(signature) || after[signature] != was) {
      changed += (changed.empty() ? "" : ", ") + radio_id(signature);
    }
  }
  on.expect(changed.empty(), changed.empty() ? "the same after a re-creation"
                                             : changed + " changed by a re-creation");
  release_bounded(ctx, s);
}

}  // namespace

void check_persistence(context& ctx) {
  run_check(ctx, "persistence", "recreate", [&](verdict& v) {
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
  });

  verdict off, on;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (ctx.stopping()) {
    off.skip("stopped by Ctrl+C");
    on.skip("stopped by Ctrl+C");
  } else if (ctx.under_test.empty()) {
    off.skip("no radio under test");
    on.skip("no radio under test");
  } else {
    const found_radio* target = ctx.radio(ctx.under_test[0]);
    const DWORD found = target && target->state_read ? target->state & 1u : 0u;
    // The last pass finds the radio as it was found, so that what the switch saves is what
    // was there before the kit.
    switch_pass(ctx, ctx.under_test[0], found ^ 1u, off, on);
    if (!ctx.stopping()) switch_pass(ctx, ctx.under_test[0], found, off, on);
    if (ctx.found.size() > 1) {
      off.pass("the system-wide switch turns every radio off, also those the kit does not test");
    }
  }
  const double ms = elapsed_ms(start);
  ctx.record({"persistence", "system_off", off.outcome(), off.seen(), ms / 2});
  ctx.record({"persistence", "system_on", on.outcome(), on.seen(), ms / 2});
}

}  // namespace nfcradio::conform
