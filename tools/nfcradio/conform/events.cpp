// events: the connection point's contract (COM's), and the events themselves: every change a
// SetRadioState makes reaches every sink once, with the radio's id and new state; a call that
// changes nothing reports nothing; nothing arrives after Unadvise, because the service acts
// on every event it gets.
#include <windows.h>
#include <olectl.h>

#include <algorithm>

#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::conform {
namespace {

// The expected answer for a rule of COM's connection points: the exact code passes, another
// failure is the vendor's choice, a success fails.
void expect_code(verdict& v, const std::string& what, HRESULT hr, HRESULT expected) {
  // The order matters because a success code can also be wrong. With E_POINTER expected, E_POINTER
  // passes, E_INVALIDARG warns, and both S_OK and S_FALSE fail, since neither is a failure code.
  if (hr == expected) {
    v.pass(what + " " + hr_text(hr));
  } else if (FAILED(hr)) {
    v.warn(what + " gave " + hr_text(hr) + " (" + hr_text(expected) + " expected)");
  } else {
    v.fail(what + " gave " + hr_text(hr) + " (" + hr_text(expected) + " expected)");
  }
}

// Two sinks of the kit's advised on a manager's connection point; unadvised when it goes.
struct two_sinks {
  // The sinks a and b are declared before the subscriptions, so they exist when this initializer
  // list advises them, whatever order the list is written in. Destruction runs the other way: both
  // subscriptions go while the kit still holds the sinks.
  explicit two_sinks(IMediaRadioManager* manager)
      : sa(subscribe(manager, a.get())), sb(subscribe(manager, b.get())) {}
  // The first Advise that failed, or S_OK.
  HRESULT hr() const { return FAILED(sa->hr) ? sa->hr : sb->hr; }
  // Keep this line above the subscriptions, because members are initialized in the order of
  // declaration and sa and sb take their pointers from here.
  qel::com_ptr<sink> a = sink::make(), b = sink::make();
  std::unique_ptr<subscription> sa, sb;
};

// A new manager and its connection point for the sink; false, and a skip, without them.
bool open_point(const context& ctx, session& s, qel::com_ptr<IConnectionPoint>& point, verdict& v) {
  // The session belongs to the caller and is filled in place. After false the verdict already
  // holds its skip and a session that was opened has been released, so the caller only has to
  // return.
  s = open_session(ctx.opt);
  if (!s.manager) {
    v.skip("no manager: " + s.failure);
    return false;
  }
  const HRESULT hr = find_point(s.manager.get(), point);
  if (FAILED(hr)) {
    v.skip("no connection point: " + hr_text(hr));
    // The manager exists here although its connection point does not, so its references are given
    // back on a worker before the caller leaves.
    release_bounded(ctx, s);
  }
  return SUCCEEDED(hr);
}

// The radios under test in the session, or a skip.
std::vector<radio*> targets(const context& ctx, session& s, verdict& v) {
  // The pointers lead into the session's own radios vector, so they hold only while the session
  // stays where it is and that vector is not changed.
  std::vector<radio*> out;
  for (const auto& signature : ctx.under_test) {
    // A radio that this manager does not list is passed over without a word; the skip comes only
    // when none of them is found.
    if (radio* r = s.find(signature)) out.push_back(r);
  }
  if (out.empty()) v.skip("no radio under test");
  return out;
}

// Waits until the sink has a change for id with the state; false after the deadline.
bool wait_change(const sink& listener, const std::wstring& id, DEVICE_RADIO_STATE state,
                 DWORD limit_ms) {
  // The events are looked at before the clock, so even a limit of 0 ms finds a change that is
  // already recorded.
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    for (const auto& e : changes_of(listener.events(), id)) {
      if (e.state == state) return true;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // An event may arrive between the look at the list and this count, and then count() + 1 waits
    // for one more that may never come. The cap of 50 ms bounds that loss: the loop soon looks
    // again and finds the event. Near the deadline the slice is only what is left.
    listener.wait_count(listener.count() + 1,
                        static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)));
  }
}

// What one sink saw of one change: whether it came, with the right id (reported), and how
// often (once). false when it did not come.
bool judge_change(reports_outcome& o, const std::string& who, const sink& listener,
                  const std::wstring& id, DEVICE_RADIO_STATE state) {
  // One copy of the events serves all the counts below, so an event that arrives meanwhile cannot
  // make them disagree. The caller must have cleared the sink before the change, or older events
  // would be judged with it.
  const auto all = listener.events();
  const auto mine = changes_of(all, id);
  size_t right = 0;
  // Adds 1 for each event with the expected state. For a switch to off, the events on, off give
  // right = 1 out of two: the change came, and the second event still counts against "once" below.
  for (const auto& e : mine) right += e.state == state;
  for (const auto& e : all) {
    // Only radio changes are compared; added or removed instances are no wrong id. The first
    // stranger is enough, so one change gives at most one such failure for a sink.
    if (e.kind == event::radio_change && e.id != id) {
      o.reported.fail(who + " got an event for \"" + to_utf8(e.id) + "\" where " + radio_id(id) +
                      " changed");
      break;
    }
  }
  if (right == 0) {
    o.reported.fail(
        who + " got no event for " + radio_id(id) + " with " + state_name(state) +
        (mine.empty() ? "" : " (" + std::to_string(mine.size()) + " with other states)"));
    return false;
  }
  // Counts every event for this radio, whatever its state, since one SetRadioState should give one
  // event. It only warns, and the function still returns true because the change did come.
  if (mine.size() > 1) {
    o.once.warn(who + " got " + std::to_string(mine.size()) + " events for one change of " +
                radio_id(id) + " to " + state_name(state));
  }
  return true;
}

// Walks the container's methods in turn on one manager. Without the container or the sink's
// connection point there is nothing to go on with, so those two failures end the check; the later
// ones are collected and the walk continues.
void connection_point(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  qel::com_ptr<IConnectionPointContainer> container;
  HRESULT hr = s.manager->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  // A success with a null pointer is as useless as a failure, so both are tested; answer_text then
  // names what is missing.
  if (FAILED(hr) || !container) {
    v.fail("the manager has no IConnectionPointContainer: " +
           answer_text(hr, false, "no object (a null pointer)"));
    return (void)release_bounded(ctx, s);
  }
  qel::com_ptr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), point.put());
  if (FAILED(hr) || !point) {
    v.fail("FindConnectionPoint for IMediaRadioManagerNotifySink gave " +
           answer_text(hr, false, "no connection point (a null pointer)"));
    return (void)release_bounded(ctx, s);
  }
  v.pass("FindConnectionPoint for IMediaRadioManagerNotifySink S_OK");
  IID iid{};
  hr = point->GetConnectionInterface(&iid);
  v.expect(SUCCEEDED(hr) && iid == __uuidof(IMediaRadioManagerNotifySink),
           "GetConnectionInterface gave " + hr_text(hr) + " " + guid_string(iid));
  qel::com_ptr<IConnectionPointContainer> back;
  hr = point->GetConnectionPointContainer(back.put());
  // The container may hand back another interface pointer of the manager than the one held here,
  // so COM identity is compared and not the raw pointers.
  const bool manager = back && same_object(back.get(), s.manager.get());
  v.expect(SUCCEEDED(hr) && manager, "GetConnectionPointContainer gave " + hr_text(hr) +
                                         (manager ? ", the manager" : ", not the manager"));
  {
    // The out pointer starts with a real object's address instead of null, which shows whether the
    // call wrote to it: COM wants out pointers set to null on failure. A null start could not tell
    // a cleared pointer from an untouched one.
    const auto sentinel = make_non_sink();
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(sentinel.get());
    hr = container->FindConnectionPoint(unknown_iid(), &other);
    expect_code(v, "FindConnectionPoint for an unknown id", hr, CONNECT_E_NOCONNECTION);
    // Only a pointer that a successful call put there carries a reference to give back; the
    // sentinel's own reference belongs to its com_ptr.
    if (SUCCEEDED(hr) && other && other != reinterpret_cast<IConnectionPoint*>(sentinel.get())) {
      other->Release();
    } else if (other != nullptr && FAILED(hr)) {
      v.fail("FindConnectionPoint for an unknown id left the out pointer as it was");
    }
  }
  expect_code(v, "FindConnectionPoint with a null out pointer",
              container->FindConnectionPoint(__uuidof(IMediaRadioManagerNotifySink), nullptr),
              E_POINTER);
  qel::com_ptr<IEnumConnectionPoints> points;
  hr = container->EnumConnectionPoints(points.put());
  if (hr == E_NOTIMPL) {
    v.warn("EnumConnectionPoints is not implemented (COM allows E_NOTIMPL)");
  } else if (FAILED(hr) || !points) {
    v.fail("EnumConnectionPoints gave " + hr_text(hr));
  } else {
    IConnectionPoint* listed = nullptr;
    ULONG fetched = 0;
    hr = points->Next(1, &listed, &fetched);
    IID listed_iid{};
    if (listed) {
      // listed_iid stays all zero when nothing was listed or the call fails, so the comparison
      // below fails without a test of its own. Only the first entry is looked at.
      listed->GetConnectionInterface(&listed_iid);
      listed->Release();
    }
    v.expect(hr == S_OK && fetched == 1 && listed_iid == __uuidof(IMediaRadioManagerNotifySink),
             "EnumConnectionPoints lists the sink's connection point");
  }
  release_bounded(ctx, s);
}

// The two valid sinks stay advised while the bad arguments are tried, and all subscriptions with a
// known cookie are cancelled before the session is released.
void advise(context& ctx, verdict& v) {
  session s;
  qel::com_ptr<IConnectionPoint> point;
  if (!open_point(ctx, s, point, v)) return;
  HRESULT hr = S_OK;
  auto a = sink::make(), b = sink::make();
  DWORD ca = 0, cb = 0;
  const HRESULT ha = point->Advise(a.get(), &ca);
  const HRESULT hb = point->Advise(b.get(), &cb);
  // A cookie of 0 fails even with S_OK, because 0 is the value ca and cb start with and the one
  // the unadvise check expects to be refused.
  v.expect(ha == S_OK && hb == S_OK && ca != 0 && cb != 0 && ca != cb,
           "two sinks: " + hr_text(ha) + " cookie " + std::to_string(ca) + ", " + hr_text(hb) +
               " cookie " + std::to_string(cb));
  DWORD cookie = 0xDEAD;
  hr = point->Advise(make_non_sink().get(), &cookie);
  expect_code(v, "an object that is no sink:", hr, CONNECT_E_CANNOTCONNECT);
  // An Advise that should have been refused has already failed the check, but it may have left a
  // subscription behind, so it is cancelled with the cookie it gave.
  if (SUCCEEDED(hr)) point->Unadvise(cookie);
  cookie = 0xDEAD;
  hr = point->Advise(nullptr, &cookie);
  expect_code(v, "a null sink:", hr, E_POINTER);
  if (SUCCEEDED(hr)) point->Unadvise(cookie);
  expect_code(v, "a null cookie pointer:", point->Advise(a.get(), nullptr), E_POINTER);
  if (ca) point->Unadvise(ca);
  if (cb) point->Unadvise(cb);
  // The connection point goes first, so that the bounded release below is not left with a
  // reference the check still holds.
  point.reset();
  release_bounded(ctx, s);
}

// Tries the wrong cookies while one sink is advised, then the right one, then the right one again.
void unadvise(context& ctx, verdict& v) {
  session s;
  qel::com_ptr<IConnectionPoint> point;
  if (!open_point(ctx, s, point, v)) return;
  HRESULT hr = S_OK;
  auto a = sink::make();
  DWORD cookie = 0;
  hr = point->Advise(a.get(), &cookie);
  if (FAILED(hr)) {
    v.fail("Advise gave " + hr_text(hr));
    return (void)release_bounded(ctx, s);
  }
  // The refusals come before the real Unadvise on purpose: if one of these calls cancelled the
  // kit's subscription, the S_OK expected for its own cookie below would not come.
  expect_code(v, "Unadvise(0)", point->Unadvise(0), CONNECT_E_NOCONNECTION);
  // The kit holds a single cookie here; if that is 1, this asks for 1001.
  expect_code(v, "Unadvise of a cookie never given", point->Unadvise(cookie + 1000),
              CONNECT_E_NOCONNECTION);
  hr = point->Unadvise(cookie);
  v.expect(hr == S_OK, "Unadvise of its cookie " + hr_text(hr));
  expect_code(v, "the same cookie again", point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  point.reset();
  release_bounded(ctx, s);
}

void enum_connections(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  auto two = std::make_unique<two_sinks>(s.manager.get());
  if (FAILED(two->hr())) {
    v.skip("Advise gave " + hr_text(two->hr()));
    two.reset();
    return (void)release_bounded(ctx, s);
  }
  // These references point into two, so they must not be used after two.reset() below.
  const subscription &sa = *two->sa, &sb = *two->sb;
  qel::com_ptr<IEnumConnections> list;
  HRESULT hr = sa.point->EnumConnections(list.put());
  if (hr == E_NOTIMPL) {
    v.warn("EnumConnections is not implemented (COM allows E_NOTIMPL)");
  } else if (FAILED(hr) || !list) {
    v.fail("EnumConnections gave " + hr_text(hr));
  } else {
    bool found_a = false, found_b = false;
    int extra = 0;
    // The bound ends the loop for an enumerator that never reports its end. A correct one gives
    // two connections and then something other than S_OK, which leaves at the third step.
    for (int i = 0; i < 64; ++i) {
      CONNECTDATA data{};
      ULONG fetched = 0;
      if (list->Next(1, &data, &fetched) != S_OK || fetched != 1) break;
      // Cookie and sink must match in the same entry, so two sinks listed with their cookies
      // swapped count as two others. The identity comparison is needed because pUnk may be another
      // interface pointer of the sink.
      if (data.dwCookie == sa.cookie && same_object(data.pUnk, two->a.get())) found_a = true;
      else if (data.dwCookie == sb.cookie && same_object(data.pUnk, two->b.get())) found_b = true;
      else ++extra;
      // Next hands out each pUnk with a reference that the caller owns.
      if (data.pUnk) data.pUnk->Release();
    }
    v.expect(found_a && found_b && extra == 0,
             std::string("EnumConnections lists ") +
                 (found_a && found_b ? "both sinks with their cookies"
                                     : "not both sinks with their cookies") +
                 (extra ? ", and " + std::to_string(extra) + " others" : ""));
  }
  list.reset();
  // The subscriptions are cancelled here, while the session still holds the manager.
  two.reset();
  release_bounded(ctx, s);
}

// One radio switched off and on (or on and off) with two sinks advised; judged into o.
void report_radio(const context& ctx, radio& r, sink& a, sink& b, reports_outcome& o) {
  const std::string id = radio_id(r.signature);
  DEVICE_RADIO_STATE now;
  read_state(r.instance.get(), now);
  double slowest = 0;
  int came = 0;
  // After one event that never came, the kit waits no longer than it takes to be sure.
  DWORD patience = ctx.deadline_ms();
  // Bit 0 is the software switch, the only part SetRadioState can change. From DRS_RADIO_ON (0)
  // the loop asks for 1, then 0; from software and hardware off (3) it asks for 0, then 1. The
  // second step thus asks for the software state the radio was found in.
  for (const DWORD want : {(now & 1u) ^ 1u, now & 1u}) {
    // Both sinks start empty for each step, so that judge_change sees the events of this change
    // alone.
    a.clear();
    b.clear();
    const timed_hr t = timed_set(ctx, r.instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
    DEVICE_RADIO_STATE after;
    // The state is read back and not taken from want: with the hardware switch off, asking for 0
    // leaves 2, and 2 is what the event has to carry.
    if (t.hung || FAILED(t.hr) || FAILED(read_state(r.instance.get(), after))) {
      o.reported.fail(id + ": the change could not be made: SetRadioState gave " +
                      (t.hung ? std::string("no answer") : hr_words(t.hr, true)));
      break;
    }
    const ULONGLONG start = GetTickCount64();
    if (!wait_change(a, r.signature, after, patience)) patience = ctx.quiet_ms();
    if (!wait_change(b, r.signature, after, patience)) patience = ctx.quiet_ms();
    // The wait for both sinks plus the duration of the call itself: a call of 12 ms and events 30
    // ms later give 42 ms. The read between them is not counted.
    slowest = std::max(slowest, static_cast<double>(GetTickCount64() - start) + t.ms);
    // Long enough for a second report of the same change to come too.
    Sleep(ctx.quiet_ms());
    came += judge_change(o, "sink 1", a, r.signature, after) ? 1 : 0;
    came += judge_change(o, "sink 2", b, r.signature, after) ? 1 : 0;
  }
  // patience doubles as a marker: it drops to the quiet time once a wait runs out, and the quiet
  // time is shorter than the deadline in both modes.
  if (patience == ctx.deadline_ms()) {
    o.reported.pass(id + ": off and on each reported to both sinks within " + ms_text(slowest));
  }
  // came counts per sink, so an off and an on seen by both sinks make 4. A warning that
  // judge_change put into o.once keeps this pass from being added.
  if (came > 0 && o.once.outcome() == status::pass) {
    o.once.pass(id + ": " + std::to_string(came) + " changes seen by a sink, each reported once");
  } else if (came == 0) {
    o.once.skip(id + ": no event came, so there is none to count");
  }
}

// Makes the switches once for two checks: reported and once each judge half of the outcome. Every
// way out fills both halves, since either check may be the one that asks.
reports_outcome run_reports(const context& ctx) {
  reports_outcome o;
  session s = open_session(ctx.opt);
  if (!s.manager) {
    o.reported.skip("no manager: " + s.failure);
    o.once.skip("no manager: " + s.failure);
    return o;
  }
  auto two = std::make_unique<two_sinks>(s.manager.get());
  if (FAILED(two->hr())) {
    o.reported.skip("Advise gave " + hr_text(two->hr()));
    o.once.skip("Advise gave " + hr_text(two->hr()));
  } else {
    for (radio* r : targets(ctx, s, o.reported)) {
      report_radio(ctx, *r, *two->a.get(), *two->b.get(), o);
    }
    // targets wrote its skip into reported only, so it is passed on to once here.
    if (o.reported.outcome() == status::skip) o.once.skip("no radio under test");
  }
  two.reset();
  release_bounded(ctx, s);
  return o;
}

// The first of the two checks to run switches the radios and stores the outcome in the context;
// the other only copies its half.
void reported(context& ctx, verdict& v) {
  if (!ctx.reports) ctx.reports = run_reports(ctx);
  v = ctx.reports->reported;
}

void once(context& ctx, verdict& v) {
  if (!ctx.reports) ctx.reports = run_reports(ctx);
  v = ctx.reports->once;
}

// Advise, Unadvise between, Advise again: a cookie handed out must differ from every cookie
// still held, or an Unadvise would cancel another sink's subscription.
void cookies(context& ctx, verdict& v) {
  session s;
  qel::com_ptr<IConnectionPoint> point;
  if (!open_point(ctx, s, point, v)) return;
  // Each sink is kept beside its cookie, so that it lives as long as its subscription and the list
  // shows exactly which cookies are taken.
  std::vector<std::pair<DWORD, qel::com_ptr<sink>>> held;  // cookie and sink, while advised
  std::string steps, clashes;
  const auto advise = [&] {
    auto one = sink::make();
    DWORD cookie = 0;
    const HRESULT got = point->Advise(one.get(), &cookie);
    if (FAILED(got)) return v.fail("Advise gave " + hr_text(got));
    // Compared before the new cookie joins the list, or it would always clash with itself. Reusing
    // a cookie that was given back is allowed, as it is no longer in held.
    for (const auto& [other, _] : held) {
      if (other == cookie) clashes += (clashes.empty() ? "" : ", ") + std::to_string(cookie);
    }
    steps += (steps.empty() ? "" : ", ") + std::to_string(cookie);
    held.emplace_back(cookie, std::move(one));
  };
  const auto unadvise = [&](size_t index) {
    point->Unadvise(held[index].first);
    steps += " (" + std::to_string(held[index].first) + " unadvised)";
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
  };
  for (int i = 0; i < 3; ++i) advise();
  // The indexes below need all three subscriptions; after a failed Advise the verdict has already
  // failed and the rest is left out. Removing the middle one catches cookies made from the number
  // of sinks: with 1, 2, 3 held and 2 cancelled, count plus one gives 3 again, which is still
  // held. Taking the lowest free number gives 2 and passes.
  if (held.size() == 3) {
    unadvise(1);
    advise();
    unadvise(0);
    advise();
    advise();
  }
  for (const auto& [cookie, _] : held) point->Unadvise(cookie);
  if (!clashes.empty()) {
    v.fail("cookies " + steps + ": after an Unadvise, Advise handed out " + clashes +
           ", held by another sink at the time");
  } else if (v.outcome() == status::pass) {
    v.pass("cookies " + steps + ": each differs from every cookie still held");
  }
  point.reset();
  release_bounded(ctx, s);
}

// Sets each radio to the software state it already has and listens for the quiet time. The call
// must give exactly S_OK, so S_FALSE fails too.
void no_change(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  auto a = sink::make();
  auto sa = subscribe(s.manager.get(), a.get());
  if (FAILED(sa->hr)) {
    v.skip("Advise gave " + hr_text(sa->hr));
  } else {
    for (radio* r : targets(ctx, s, v)) {
      DEVICE_RADIO_STATE now;
      read_state(r->instance.get(), now);
      a->clear();
      const timed_hr t =
          timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(now & 1u));
      v.expect(!t.hung && t.hr == S_OK, radio_id(r->signature) +
                                            ": SetRadioState to its own state gave " +
                                            (t.hung ? std::string("no answer") : hr_text(t.hr)));
      Sleep(ctx.quiet_ms());
      const size_t n = changes_of(a->events(), r->signature).size();
      v.expect(n == 0, n == 0 ? "no event in " + std::to_string(ctx.quiet_ms()) + " ms"
                              : std::to_string(n) + " events for a call that changed nothing");
    }
  }
  sa.reset();
  release_bounded(ctx, s);
}

// Silence alone would also fit a manager that reports nothing, so a second sink stays advised as
// the control: only a change that reached it counts as proof.
void after_unadvise(context& ctx, verdict& v) {
  session s = open_session(ctx.opt);
  if (!s.manager) return v.skip("no manager: " + s.failure);
  auto two = std::make_unique<two_sinks>(s.manager.get());
  const sink &gone = *two->a.get(), &control = *two->b.get();
  if (FAILED(two->hr())) {
    v.skip("Advise gave " + hr_text(two->hr()));
  } else {
    // Called on the connection point itself because subscription::unadvise returns nothing, and
    // the result is judged here. The cookie is then set to 0 to mark the subscription as
    // cancelled, so that its end does not cancel it again.
    const HRESULT hr = two->sa->point->Unadvise(two->sa->cookie);
    two->sa->cookie = 0;
    if (hr != S_OK) v.fail("Unadvise gave " + hr_text(hr));
    for (radio* r : targets(ctx, s, v)) {
      DEVICE_RADIO_STATE now, after;
      read_state(r->instance.get(), now);
      int proven = 0;
      DWORD patience = ctx.deadline_ms();
      for (const DWORD want : {(now & 1u) ^ 1u, now & 1u}) {
        const timed_hr t = timed_set(ctx, r->instance.get(), static_cast<DEVICE_RADIO_STATE>(want));
        // Goes on to the next step instead of leaving the loop, so that after a failed first
        // switch the radio is still asked for its found state.
        if (t.hung || FAILED(t.hr) || FAILED(read_state(r->instance.get(), after))) continue;
        // The sink still advised shows that the event went out.
        if (!wait_change(control, r->signature, after, patience)) {
          patience = ctx.quiet_ms();
          continue;
        }
        ++proven;
        // The control may be served first, so the unadvised sink gets the quiet time for an event
        // that comes after it.
        Sleep(ctx.quiet_ms());
      }
      // Any event counts here, whatever its kind or radio, since nothing at all may reach this
      // sink.
      const size_t n = gone.count();
      if (n > 0) {
        v.fail(radio_id(r->signature) + ": " + std::to_string(n) +
               " events reached the unadvised sink");
      } else if (proven == 0) {
        v.skip(radio_id(r->signature) +
               ": no event reached the sink still advised either, so silence proves nothing");
      } else {
        v.pass(radio_id(r->signature) + ": nothing reached the unadvised sink, " +
               std::to_string(proven) + " events reached the one still advised");
      }
    }
  }
  two.reset();
  release_bounded(ctx, s);
}

}  // namespace

// Pairs each check's description and severity with the function that runs it, in the order they
// run. Only once carries a warning as its severity; the others fail, though their functions may
// still warn on single points.
std::vector<check<context>> events_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"events", "connection_point", o::com, f,
        "The manager's container finds the sink's connection point, which names its interface "
        "and its container, refuses other ids and null out pointers, and is listed (failure "
        "codes other than COM's, and EnumConnectionPoints not implemented, warn)"},
       connection_point},
      {{"events", "advise", o::com, f,
        "Advise gives two sinks two cookies and refuses an object that is no sink, a null sink "
        "and a null cookie pointer (with other codes than COM's it warns)"},
       advise},
      {{"events", "unadvise", o::com, f,
        "Unadvise of the sink's cookie succeeds once; 0, a cookie never given and the same "
        "cookie again fail (with another code than CONNECT_E_NOCONNECTION it warns)"},
       unadvise},
      {{"events", "enum_connections", o::com, f,
        "EnumConnections lists every advised sink with its cookie and nothing else (E_NOTIMPL "
        "warns)"},
       enum_connections},
      {{"events", "cookies", o::com, f,
        "Advise never hands out a cookie that another sink still holds, also after an "
        "Unadvise"},
       cookies},
      {{"events", "reported", o::platform, f,
        "Every change a SetRadioState makes reaches every sink, with the radio's id and its new "
        "state"},
       reported},
      {{"events", "once", o::vendor, severity::warn,
        "Each change reaches each sink once (a radio manager may report a change twice)"},
       once},
      {{"events", "no_change", o::platform, f,
        "A SetRadioState that changes nothing succeeds and reports nothing"},
       no_change},
      {{"events", "after_unadvise", o::platform, f,
        "Nothing reaches a sink after its Unadvise, while the events still reach another"},
       after_unadvise},
  };
}

}  // namespace nfcradio::conform
