// robustness: calls from several threads at once, and the manager's last reference dropped
// inside an event and from another thread while a switch is under way; each release must
// return promptly, and the in-process server must still unload: a service that shuts down
// mid-switch must neither hang nor keep the DLL loaded.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

// How long the release waits for a switch started on another thread to be under way: a switch
// through a driver takes longer, and a worker that has just started may not yet run.
constexpr DWORD kSwitchUnderWayMs = 50;

// Calls of one kind made by one thread, and how many failed.
struct tally {
  std::atomic<int> calls{0}, failures{0};
  std::atomic<HRESULT> first{S_OK};
  void add(HRESULT hr) {
    ++calls;
    if (FAILED(hr)) {
      if (++failures == 1) first = hr;
    }
  }
  std::string text(const char* what) const {
    return std::to_string(calls.load()) + " " + what +
           (failures ? " (" + std::to_string(failures.load()) + " failed, the first " +
                           hr_text(first.load()) + ")"
                     : "");
  }
};

// What the five threads share. The workers hold it, and with it the manager and the radio:
// a worker abandoned inside the radio manager keeps both for good.
struct threads_state {
  std::atomic<bool> stop{false};
  tally gets, sets, lists, advises;
  std::atomic<DWORD> last{0};
  UINT32 count = 0;
  std::atomic<int> count_changes{0};
  qel::com_ptr<IMediaRadioManager> manager;
  qel::com_ptr<IRadioInstance> instance;
  UINT32 limit = 5;
  DWORD found = 0;
};

// The five loops: GetRadioState, SetRadioState off and on, two of collections, Advise and
// Unadvise.
std::vector<std::shared_ptr<worker>> start_threads(const std::shared_ptr<threads_state>& st) {
  std::vector<std::shared_ptr<worker>> workers;
  workers.push_back(worker::start([st] {
    while (!st->stop) {
      DEVICE_RADIO_STATE state;
      st->gets.add(st->instance->GetRadioState(&state));
    }
  }));
  workers.push_back(worker::start([st] {
    DWORD want = st->found;
    while (!st->stop) {
      want ^= 1u;
      const HRESULT hr =
          st->instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(want), st->limit);
      st->sets.add(hr == S_OK ? S_OK : (SUCCEEDED(hr) ? E_FAIL : hr));
      st->last = want;
    }
    if (want != st->found) {
      st->sets.add(
          st->instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(st->found), st->limit));
      st->last = st->found;
    }
  }));
  for (int i = 0; i < 2; ++i) {
    workers.push_back(worker::start([st] {
      while (!st->stop) {
        qel::com_ptr<IRadioInstanceCollection> list;
        HRESULT hr = st->manager->GetRadioInstances(list.put());
        UINT32 n = 0;
        if (SUCCEEDED(hr) && list) hr = list->GetCount(&n);
        for (UINT32 k = 0; SUCCEEDED(hr) && k < n && k < 64; ++k) {
          qel::com_ptr<IRadioInstance> one;
          hr = list->GetAt(k, one.put());
        }
        st->lists.add(hr);
        if (SUCCEEDED(hr) && n != st->count) ++st->count_changes;
      }
    }));
  }
  workers.push_back(worker::start([st] {
    while (!st->stop) {
      auto listener = sink::make();
      qel::com_ptr<IConnectionPoint> point;
      HRESULT hr = find_point(st->manager.get(), point);
      DWORD cookie = 0;
      if (SUCCEEDED(hr)) hr = point->Advise(listener.get(), &cookie);
      if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
      st->advises.add(hr);
    }
  }));
  return workers;
}

// A new manager and the first radio under test in it; null, and the verdict says why, when
// there is none.
radio* open_with_target(context& ctx, session& s, verdict& v) {
  if (ctx.under_test.empty()) {
    v.skip("no radio under test");
    return nullptr;
  }
  s = open_session(ctx.opt);
  if (!s.manager) {
    v.skip("no manager: " + s.failure);
    return nullptr;
  }
  note_server(ctx, s.manager.get());
  radio* r = s.find(ctx.under_test[0]);
  if (!r) {
    release_bounded(ctx, s);
    v.fail(radio_id(ctx.under_test[0]) + " is not listed");
  }
  return r;
}

void threads(context& ctx, verdict& v) {
  session s;
  radio* r = open_with_target(ctx, s, v);
  if (!r) return;
  auto st = std::make_shared<threads_state>();
  st->manager = s.manager;
  st->instance = r->instance;
  st->limit = ctx.opt.limit_sec;
  qel::com_ptr<IRadioInstanceCollection> c;
  if (SUCCEEDED(s.manager->GetRadioInstances(c.put())) && c) c->GetCount(&st->count);
  c.reset();
  DEVICE_RADIO_STATE found;
  read_state(r->instance.get(), found);
  st->found = found & 1u;
  st->last = st->found;

  const auto workers = start_threads(st);
  const DWORD run_ms = ctx.opt.quick ? 500u : 3000u;
  Sleep(run_ms);
  st->stop = true;
  int hung = 0;
  for (const auto& w : workers) hung += w->wait(ctx.deadline_ms() + run_ms) ? 0 : 1;
  const std::string counts = st->gets.text("GetRadioState") + ", " +
                             st->sets.text("SetRadioState") + ", " + st->lists.text("collections") +
                             ", " + st->advises.text("Advise and Unadvise");
  const bool failures =
      st->gets.failures + st->sets.failures + st->lists.failures + st->advises.failures > 0;
  v.expect(!failures && hung == 0,
           "5 threads for " + std::to_string(run_ms) + " ms: " + counts +
               (hung ? "; " + std::to_string(hung) +
                           " threads never ended (they keep the manager and the radio)"
                     : ""));
  if (st->count_changes) {
    v.warn("the radio count changed " + std::to_string(st->count_changes.load()) + " times");
  }
  if (hung == 0) {
    DEVICE_RADIO_STATE final_state;
    const HRESULT hr = read_state(r->instance.get(), final_state);
    v.expect(
        SUCCEEDED(hr) && (final_state & 1u) == st->last,
        "final state " + (FAILED(hr) ? hr_text(hr) : state_name(final_state)) + ", as last asked");
  }
  // A worker abandoned inside the radio manager keeps st, and so the manager and the radio,
  // for good; otherwise the session's release below is the last.
  if (hung == 0) {
    st->manager.reset();
    st->instance.reset();
  }
  release_bounded(ctx, s);
}

void release_during_switch(context& ctx, verdict& v) {
  session s;
  radio* r = open_with_target(ctx, s, v);
  if (!r) return;
  struct call_state {
    qel::com_ptr<IRadioInstance> instance;
    qel::unique_handle began{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<HRESULT> hr{E_FAIL};
    DWORD want = 0;
    UINT32 limit = 5;
  };
  auto call = std::make_shared<call_state>();
  call->instance = r->instance;
  DEVICE_RADIO_STATE now;
  read_state(r->instance.get(), now);
  call->want = (now & 1u) ^ 1u;
  call->limit = ctx.opt.limit_sec;
  auto setter = worker::start([call] {
    SetEvent(call->began.get());
    call->hr =
        call->instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(call->want), call->limit);
  });
  WaitForSingleObject(call->began.get(), ctx.deadline_ms());
  // The worker may not have reached the radio manager yet when its start is seen (on a busy
  // machine, well after it): give the call a moment to get under way, unless it ends sooner.
  setter->ended_within(kSwitchUnderWayMs);
  double release_ms = 0;
  const bool returned = release_bounded(ctx, s, &release_ms);
  const std::string what =
      "the manager's last release, while SetRadioState ran on another thread, ";
  v.expect(returned && release_ms <= ctx.limit_ms(),
           returned ? what + "returned in " + ms_text(release_ms)
                    : what + "had not returned after " + ms_text(release_ms) + ": it hangs");
  const bool ended = setter->wait(ctx.deadline_ms());
  v.expect(ended,
           ended ? "the switch ended with " + hr_text(call->hr.load()) : "the switch never ended");
  // The worker's share of the radio goes with it, or stays with it when it was abandoned; the
  // radio goes back on a manager of its own, as this one may hang.
  call.reset();
  put_back(ctx);
}

// What the sink that drops the manager's last reference shares with the check.
struct event_state {
  std::atomic<IMediaRadioManager*> manager{nullptr};
  std::atomic<bool> began{false};
  std::atomic<double> ms{0};
  std::atomic<DWORD> thread{0};
  qel::unique_handle released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// A sink that releases the manager's last reference inside its first radio change.
qel::com_ptr<sink> releasing_sink(const std::shared_ptr<event_state>& ev) {
  auto listener = sink::make();
  listener->on_change = [ev](BSTR, DEVICE_RADIO_STATE) {
    IMediaRadioManager* last = ev->manager.exchange(nullptr);
    if (!last) return;
    ev->thread = GetCurrentThreadId();
    ev->began = true;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    last->Release();
    ev->ms = elapsed_ms(start);
    SetEvent(ev->released.get());
  };
  return listener;
}

void release_in_event(context& ctx, verdict& v) {
  session s;
  radio* r = open_with_target(ctx, s, v);
  if (!r) return;
  auto ev = std::make_shared<event_state>();
  auto listener = releasing_sink(ev);
  auto sub = subscribe(s.manager.get(), listener.get());
  if (FAILED(sub->hr)) {
    v.skip("Advise gave " + hr_text(sub->hr));
    sub.reset();
    return (void)release_bounded(ctx, s);
  }
  // From here the sink's release is the manager's last: the kit keeps only the instance.
  sub->cookie = 0;
  sub->point.reset();
  auto instance = r->instance;
  s.radios.clear();
  ev->manager = s.manager.detach();
  DEVICE_RADIO_STATE now;
  read_state(instance.get(), now);
  const timed_hr t =
      timed_set(ctx, instance.get(), static_cast<DEVICE_RADIO_STATE>((now & 1u) ^ 1u));
  const bool done = WaitForSingleObject(ev->released.get(), ctx.deadline_ms()) == WAIT_OBJECT_0;
  if (done) {
    v.expect(ev->ms.load() <= ctx.limit_ms(),
             "the manager's last release inside OnInstanceRadioChange returned in " +
                 ms_text(ev->ms.load()) +
                 (ev->thread.load() == GetCurrentThreadId() ? " (on the kit's thread)" : ""));
  } else if (ev->began) {
    v.fail("the manager's last release inside OnInstanceRadioChange had not returned after " +
           std::to_string(ctx.deadline_ms()) + " ms: it hangs; the kit goes on without it");
  } else {
    v.skip("no event came within " + std::to_string(ctx.deadline_ms()) + " ms (SetRadioState " +
           (t.hung ? std::string("gave no answer") : "gave " + hr_text(t.hr)) +
           "), so no release inside one");
    // The manager goes the ordinary way.
    if (IMediaRadioManager* last = ev->manager.exchange(nullptr)) {
      auto owned = qel::com_ptr<IMediaRadioManager>::attach(last);
      release_bounded(ctx, owned);
    }
  }
  release_bounded(ctx, instance);
  put_back(ctx);
}

void unload(context& ctx, verdict& v) {
  if (!ctx.server) {
    // Run alone: a manager of its own shows which DLL to watch.
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    note_server(ctx, s.manager.get());
    release_bounded(ctx, s);
  }
  if (!ctx.server) return v.fail("the manager's code lies in no DLL of this process");
  const bool gone = wait_unloaded(ctx.server, ctx.server_path, ctx.deadline_ms());
  const int hung = abandoned_workers();
  v.expect(
      gone,
      gone ? "after those releases, CoFreeUnusedLibrariesEx unloaded " + radio_id(ctx.server_path)
           : radio_id(ctx.server_path) + " is still loaded " + std::to_string(ctx.deadline_ms()) +
                 " ms after the last release" +
                 (hung ? " (" + std::to_string(hung) + " calls into it never returned)" : ""));
}

}  // namespace

std::vector<check<context>> robustness_checks() {
  using o = origin;
  const severity f = severity::fail;
  return {
      {{"robustness", "threads", o::com, f,
        "Five threads at once (get, set, collections, Advise and Unadvise) for a few seconds: "
        "no call fails, every thread ends, the radio's state is the last one asked"},
       threads},
      {{"robustness", "release_during_switch", o::com, f,
        "The manager's last release while a SetRadioState runs on another thread returns within "
        "the limit, and the switch ends"},
       release_during_switch},
      {{"robustness", "release_in_event", o::com, f,
        "The manager's last release inside an OnInstanceRadioChange returns within the limit"},
       release_in_event},
      {{"robustness", "unload", o::com, f,
        "After those releases, CoFreeUnusedLibrariesEx unloads the DLL that serves the class"},
       unload},
  };
}

}  // namespace nfcradio::conform
