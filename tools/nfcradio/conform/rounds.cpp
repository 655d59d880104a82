// rounds: N rounds of off and on for each radio under test, as the platform's own checks do:
// each call's result, GetRadioState agreeing after it, one event each, and the latencies
// against the limit, which the caller gives to every call and the radio manager must keep. One
// run of the rounds serves both checks.
#include <windows.h>

#include <algorithm>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// What one radio's rounds saw.
struct radio_rounds {
  std::string id;
  std::vector<double> times;
  int failed = 0, disagree = 0, missing = 0;
  std::string first_failure;
  bool slow = false;
  std::string slow_call;  // the call over the limit, in words
  // After one event that never came, the kit waits no longer than it takes to be sure.
  DWORD patience = 0;

  int wrong() const { return failed + disagree + missing; }
  void note(const std::string& failure) {
    if (first_failure.empty()) first_failure = failure;
  }
};

// Waits (bounded by patience) for an event of the radio's with the state, beyond the first
// `before` (a late second report of the call before does not count).
bool event_came(const sink& listener, const std::wstring& signature, size_t before,
                DEVICE_RADIO_STATE state, DWORD patience) {
  const ULONGLONG deadline = GetTickCount64() + patience;
  for (;;) {
    const auto seen = changes_of(listener.events(), signature);
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].state == state) return true;
    }
    if (GetTickCount64() >= deadline) return false;
    listener.wait_count(listener.count() + 1, 20);
  }
}

// One call of the rounds: the switch, GetRadioState after it and its event. false when the
// rounds stop here (no answer, or over the limit).
bool one_call(const context& ctx, const sink& listener, radio& r, DWORD want,
              const std::string& call, radio_rounds& out) {
  const size_t before = changes_of(listener.events(), r.signature).size();
  const timed_hr t = timed_set(ctx, r.instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
  out.times.push_back(t.ms);
  if (t.hung || t.ms > ctx.limit_ms() || t.hr == RPC_S_CALLPENDING) {
    out.slow = true;
    out.slow_call = call + (t.hung ? ": no answer after " : " took ") + ms_text(t.ms) +
                    ", over the limit of " + std::to_string(ctx.limit_ms()) + " ms" +
                    (t.hung ? "" : " (" + hr_text(t.hr) + ")");
  }
  if (t.hung || t.hr != S_OK) {
    ++out.failed;
    out.note(call + ": SetRadioState gave " +
             (t.hung ? std::string("no answer") : hr_words(t.hr, true)));
    if (t.hung) return false;
  }
  DEVICE_RADIO_STATE after;
  const HRESULT got = read_state(r.instance.get(), after);
  if (FAILED(got) || (after & 1u) != want) {
    ++out.disagree;
    out.note(call + ": GetRadioState then gave " +
             (FAILED(got) ? hr_text(got) : state_name(after)));
    return !out.slow;
  }
  // One event each: waited for before the next call, so that each is told apart.
  if (!event_came(listener, r.signature, before, after, out.patience)) {
    ++out.missing;
    out.patience = ctx.quiet_ms();
    out.note(call + ": no event with " + state_name(after) + " within " +
             std::to_string(ctx.deadline_ms()) + " ms");
  }
  return !out.slow;
}

radio_rounds rounds_of(const context& ctx, const sink& listener, radio& r, std::uint32_t rounds) {
  radio_rounds out;
  out.id = radio_id(r.signature);
  out.patience = ctx.deadline_ms();
  DEVICE_RADIO_STATE now;
  read_state(r.instance.get(), now);
  DWORD want = now & 1u;
  bool going = true;
  for (std::uint32_t round = 1; round <= rounds && going && !ctx.stopping(); ++round) {
    for (int half = 0; half < 2 && going; ++half) {
      want ^= 1u;
      going = one_call(ctx, listener, r, want,
                       "round " + std::to_string(round) + (want ? " off" : " on"), out);
    }
  }
  // Back as found when a round was cut short.
  if ((want & 1u) != (now & 1u)) {
    timed_set(ctx, r.instance.get(), static_cast<DEVICE_RADIO_STATE>(now & 1u));
  }
  return out;
}

// The two verdicts of one radio's rounds (a second report of a change is events.once's).
void judge(const context& ctx, const radio_rounds& rr, rounds_outcome& o) {
  const size_t made = rr.times.size();
  if (rr.wrong() > 0) {
    o.calls.fail(rr.id + ": " + std::to_string(rr.wrong()) + " of " + std::to_string(made) +
                 " calls went wrong, the first: " + rr.first_failure);
  } else {
    o.calls.pass(rr.id + ": " + std::to_string(made) + " calls (" + std::to_string(made / 2) +
                 " rounds of off and on): each S_OK, GetRadioState agreed, its event came");
  }
  if (rr.times.empty()) return;
  const std::string figures = rr.id + ": " + std::to_string(made) +
                              " calls: " + latency_text(rr.times) + "; limit " +
                              std::to_string(ctx.limit_ms()) + " ms";
  if (!rr.slow) return o.limit.pass(figures);
  o.limit.fail(rr.id + ": " + rr.slow_call + "; the rounds stopped there");
  o.limit.fail(figures);
}

rounds_outcome run_rounds(const context& ctx) {
  rounds_outcome o;
  const std::uint32_t rounds =
      ctx.opt.quick ? std::min<std::uint32_t>(ctx.opt.rounds, 5) : ctx.opt.rounds;
  if (ctx.under_test.empty()) {
    o.calls.skip("no radio under test");
    o.limit.skip("no radio under test");
    return o;
  }
  session s = open_session(ctx.opt);
  if (!s.manager) {
    o.calls.skip("no manager: " + s.failure);
    o.limit.skip("no manager: " + s.failure);
    return o;
  }
  auto listener = sink::make();
  auto sub = subscribe(s.manager.get(), listener.get());
  for (const auto& signature : ctx.under_test) {
    radio* r = s.find(signature);
    if (!r) {
      o.calls.fail(radio_id(signature) + " is not listed");
      continue;
    }
    judge(ctx, rounds_of(ctx, *listener.get(), *r, rounds), o);
  }
  sub.reset();
  release_bounded(ctx, s);
  return o;
}

void calls(context& ctx, verdict& v) {
  if (!ctx.rounds) ctx.rounds = run_rounds(ctx);
  v = ctx.rounds->calls;
}

void limit(context& ctx, verdict& v) {
  if (!ctx.rounds) ctx.rounds = run_rounds(ctx);
  v = ctx.rounds->limit;
}

}  // namespace

std::vector<check<context>> rounds_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"rounds", "calls", o::platform, f,
        "Each call of N rounds of off and on (--rounds, default 50, --quick 5) gives S_OK, "
        "GetRadioState agrees after it and its event comes"},
       calls},
      {{"rounds", "limit", o::platform, f,
        "Every call of the rounds returns within the limit the caller gives (--limit, default "
        "5 s); the latencies are shown"},
       limit},
  };
}

}  // namespace nfcradio::conform
