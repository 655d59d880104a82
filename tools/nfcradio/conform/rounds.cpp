// rounds: N rounds of off and on for each radio under test, as the platform's own checks do:
// each call's result, GetRadioState agreeing after it, one event each, and the latencies
// against the limit, which the caller gives to every call and the radio manager must keep.
#include <windows.h>

#include <algorithm>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {

void check_rounds(context& ctx) {
  verdict calls, limit;
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const std::uint32_t rounds =
      ctx.opt.quick ? std::min<std::uint32_t>(ctx.opt.rounds, 5) : ctx.opt.rounds;
  session s = open_session(ctx.opt);
  if (!s.manager) {
    calls.skip("no manager: " + s.failure);
    limit.skip("no manager: " + s.failure);
  }
  auto listener = sink::make();
  auto sub = s.manager ? subscribe(s.manager.get(), listener.get()) : nullptr;
  for (const auto& signature : s.manager ? ctx.under_test : std::vector<std::wstring>{}) {
    radio* r = s.find(signature);
    const std::string id = radio_id(signature);
    if (!r) {
      calls.fail(id + " is not listed");
      continue;
    }
    DEVICE_RADIO_STATE now;
    read_state(r->instance.get(), now);
    std::vector<double> times;
    int good = 0, failed = 0, missing = 0, disagree = 0;
    std::string first_failure;
    bool slow = false;
    DWORD want = now & 1u;
    // After one event that never came, the kit waits no longer than it takes to be sure.
    DWORD patience = ctx.deadline_ms();
    for (std::uint32_t round = 1; round <= rounds && !slow && !ctx.stopping(); ++round) {
      for (int half = 0; half < 2 && !slow; ++half) {
        want ^= 1u;
        const size_t before = changes_of(listener->events(), signature).size();
        const timed_hr t = timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
        times.push_back(t.ms);
        const std::string call = "round " + std::to_string(round) + (want ? " off" : " on");
        if (t.hung || t.ms > ctx.limit_ms() || t.hr == static_cast<HRESULT>(0x80010115)) {
          slow = true;
          limit.fail(id + ": " + call + (t.hung ? ": no answer after " : " took ") + ms_text(t.ms) +
                     ", over the limit of " + std::to_string(ctx.limit_ms()) + " ms" +
                     (t.hung ? "" : " (" + hr_text(t.hr) + ")") + "; the rounds stopped there");
        }
        if (t.hung || t.hr != S_OK) {
          ++failed;
          if (first_failure.empty()) {
            first_failure = call + ": SetRadioState gave " +
                            (t.hung ? std::string("no answer") : hr_words(t.hr, true));
          }
          if (t.hung) break;
        }
        DEVICE_RADIO_STATE after;
        const HRESULT got = read_state(r->instance.get(), after);
        if (FAILED(got) || (after & 1u) != want) {
          ++disagree;
          if (first_failure.empty()) {
            first_failure = call + ": GetRadioState then gave " +
                            (FAILED(got) ? hr_text(got) : state_name(after));
          }
          continue;
        }
        // One event each: wait for it before the next call, so that each is told apart.
        const ULONGLONG deadline = GetTickCount64() + patience;
        while (changes_of(listener->events(), signature).size() <= before &&
               GetTickCount64() < deadline) {
          listener->wait_count(listener->count() + 1, 20);
        }
        const auto seen = changes_of(listener->events(), signature);
        if (seen.size() <= before || seen.back().state != after) {
          ++missing;
          patience = ctx.quiet_ms();
          if (first_failure.empty()) {
            first_failure = call + ": no event with " + state_name(after) + " within " +
                            std::to_string(ctx.deadline_ms()) + " ms";
          }
          continue;
        }
        ++good;
      }
    }
    Sleep(ctx.quiet_ms());
    const size_t total = changes_of(listener->events(), signature).size();
    const size_t made = times.size();
    if (failed + disagree + missing > 0) {
      calls.fail(id + ": " + std::to_string(failed + disagree + missing) + " of " +
                 std::to_string(made) + " calls went wrong, the first: " + first_failure);
    } else {
      calls.pass(id + ": " + std::to_string(made) + " calls (" + std::to_string(made / 2) +
                 " rounds of off and on): each S_OK, GetRadioState agreed, its event came");
    }
    if (total > made && failed + disagree + missing == 0) {
      calls.warn(id + ": " + std::to_string(total) + " events for " + std::to_string(made) +
                 " changes");
    }
    if (!times.empty()) {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1,
                               static_cast<size_t>(q * static_cast<double>(sorted.size())))];
      };
      const std::string figures = id + ": " + std::to_string(made) + " calls: min " +
                                  ms_text(sorted.front()) + ", median " + ms_text(at(0.5)) +
                                  ", p99 " + ms_text(at(0.99)) + ", max " + ms_text(sorted.back()) +
                                  "; limit " + std::to_string(ctx.limit_ms()) + " ms";
      if (slow) limit.fail(figures);
      else limit.pass(figures);
    }
    // Back as found when a round was cut short.
    if ((want & 1u) != (now & 1u)) {
      timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(now & 1u));
    }
  }
  if (s.manager && ctx.under_test.empty()) {
    calls.skip("no radio under test");
    limit.skip("no radio under test");
  }
  sub.reset();
  release_bounded(ctx, s);
  QueryPerformanceCounter(&end);
  const double ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
                    static_cast<double>(frequency.QuadPart);
  ctx.record({"rounds", "calls", calls.outcome(), calls.seen(), ms});
  ctx.record({"rounds", "limit", limit.outcome(), limit.seen(), 0});
}

}  // namespace nfcradio::conform
