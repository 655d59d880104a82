// The restore, the closing check of every run: the system-wide switch back on where the kit
// left it off, each radio that differs from what was found set back, and then every radio read
// again, since setting one radio may have changed another.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// Sets one radio back to its found software state when it differs; the read after it is left
// to the final look.
void set_back(const context& ctx, radio& now, const found_radio& f, verdict& v) {
  DEVICE_RADIO_STATE state;
  if (FAILED(read_state(now.instance.get(), state)) || state == f.state || (f.state & 4u) != 0) {
    return;
  }
  const timed_hr t =
      timed_set(ctx, now.instance.get(), static_cast<DEVICE_RADIO_STATE>(f.state & 1u));
  if (t.hung || FAILED(t.hr)) {
    v.warn("SetRadioState for " + f.id + " gave " +
           (t.hung ? std::string("no answer") : hr_words(t.hr, true)));
  }
}

// Every found radio read again: those not as found, in words; states gets them all.
std::string differences(const context& ctx, session& s, std::string& states) {
  std::string wrong;
  for (const auto& f : ctx.found) {
    if (!f.state_read) continue;
    radio* now = s.find(f.signature);
    if (!now) {
      wrong += (wrong.empty() ? "" : ", ") + f.id + " is gone";
      continue;
    }
    DEVICE_RADIO_STATE state;
    const HRESULT hr = read_state(now->instance.get(), state);
    if (FAILED(hr) || state != f.state) {
      wrong += (wrong.empty() ? "" : ", ") + f.id + " is " +
               (FAILED(hr) ? "unreadable (" + hr_text(hr) + ")" : state_name(state)) + ", found " +
               state_name(f.state);
    }
    states += (states.empty() ? "" : ", ") + f.id + " " + state_name(f.state);
  }
  return wrong;
}

}  // namespace

void restore_states(context& ctx, verdict& v) {
  if (ctx.found.empty()) {
    return v.pass("the restore succeeded: no radio was found at the start, so none was changed");
  }
  session s = open_session(ctx.opt);
  if (!s.manager) return v.fail("the restore FAILED: no manager to restore with: " + s.failure);
  if (ctx.system_off) {
    const timed_hr t = timed_system(ctx, s.manager.get(), SRS_RADIO_ENABLED);
    v.expect(!t.hung && SUCCEEDED(t.hr), "the system-wide switch turned back on: " +
                                             (t.hung ? std::string("no answer") : hr_text(t.hr)));
    ctx.system_off = false;
  }
  for (const auto& f : ctx.found) {
    radio* now = f.state_read ? s.find(f.signature) : nullptr;
    if (now) set_back(ctx, *now, f, v);
  }
  std::string states;
  const std::string wrong = differences(ctx, s, states);
  if (!wrong.empty()) {
    v.fail("the restore FAILED: read again after every radio was set back: " + wrong);
  } else {
    v.pass("the restore succeeded: every radio's state as found: " + states);
  }
  if (ctx.system_switched) {
    v.pass(
        "not as found: what each radio saved for the system-wide switch (PreviousRadioState, for "
        "the radio manager shipped with the kit) is as the persistence checks left it, and no "
        "interface sets it back");
  }
  release_bounded(ctx, s);
}

}  // namespace nfcradio::conform
