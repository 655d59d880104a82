// robustness: calls from several threads at once, and the manager's last reference dropped
// inside an event and from another thread while a switch is under way; each release must
// return promptly, and the in-process server must still unload: a service that shuts down
// mid-switch must neither hang nor keep the DLL loaded.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {
namespace {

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

}  // namespace

void check_robustness(context& ctx) {
  HMODULE module = nullptr;
  std::wstring path;

  run_check(ctx, "robustness", "threads", [&](verdict& v) {
    if (ctx.under_test.empty()) return v.skip("no radio under test");
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    module = module_of(s.manager.get(), &path);
    radio* r = s.find(ctx.under_test[0]);
    if (!r) {
      release_bounded(ctx, s);
      return v.fail(radio_id(ctx.under_test[0]) + " is not listed");
    }
    struct shared_state {
      std::atomic<bool> stop{false};
      tally gets, sets, lists, advises;
      std::atomic<DWORD> last{0};
      UINT32 count = 0;
      std::atomic<int> count_changes{0};
      qel::com_ptr<IMediaRadioManager> manager;
      qel::com_ptr<IRadioInstance> instance;
      UINT32 limit = 5;
    };
    auto st = std::make_shared<shared_state>();
    st->manager = s.manager;
    st->instance = r->instance;
    st->limit = ctx.opt.limit_sec;
    qel::com_ptr<IRadioInstanceCollection> c;
    if (SUCCEEDED(s.manager->GetRadioInstances(c.put())) && c) c->GetCount(&st->count);
    c.reset();
    DEVICE_RADIO_STATE found;
    read_state(r->instance.get(), found);
    st->last = found & 1u;

    std::vector<std::shared_ptr<worker>> workers;
    workers.push_back(worker::start([st] {
      while (!st->stop) {
        DEVICE_RADIO_STATE state;
        st->gets.add(st->instance->GetRadioState(&state));
      }
    }));
    workers.push_back(worker::start([st, found] {
      DWORD want = found & 1u;
      while (!st->stop) {
        want ^= 1u;
        const HRESULT hr =
            st->instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(want), st->limit);
        st->sets.add(hr == S_OK ? S_OK : (SUCCEEDED(hr) ? E_FAIL : hr));
        st->last = want;
      }
      if (want != (found & 1u)) {
        st->sets.add(
            st->instance->SetRadioState(static_cast<DEVICE_RADIO_STATE>(found & 1u), st->limit));
        st->last = found & 1u;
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
    const DWORD run_ms = ctx.opt.quick ? 500u : 3000u;
    Sleep(run_ms);
    st->stop = true;
    int hung = 0;
    for (auto& w : workers) {
      if (!w->wait(ctx.deadline_ms() + run_ms)) {
        ++hung;
        if (ctx.abandoned) ++*ctx.abandoned;
      }
    }
    const std::string counts =
        st->gets.text("GetRadioState") + ", " + st->sets.text("SetRadioState") + ", " +
        st->lists.text("collections") + ", " + st->advises.text("Advise and Unadvise");
    const bool failures =
        st->gets.failures + st->sets.failures + st->lists.failures + st->advises.failures > 0;
    v.expect(!failures && hung == 0,
             "5 threads for " + std::to_string(run_ms) + " ms: " + counts +
                 (hung ? "; " + std::to_string(hung) + " threads never ended" : ""));
    if (st->count_changes) {
      v.warn("the radio count changed " + std::to_string(st->count_changes.load()) + " times");
    }
    if (hung == 0) {
      DEVICE_RADIO_STATE final_state;
      const HRESULT hr = read_state(r->instance.get(), final_state);
      v.expect(SUCCEEDED(hr) && (final_state & 1u) == st->last,
               "final state " + (FAILED(hr) ? hr_text(hr) : state_name(final_state)) +
                   ", as last asked");
    }
    st->manager.reset();
    st->instance.reset();
    release_bounded(ctx, s);
  });

  run_check(ctx, "robustness", "release_during_switch", [&](verdict& v) {
    if (ctx.under_test.empty()) return v.skip("no radio under test");
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    if (!module) module = module_of(s.manager.get(), &path);
    radio* r = s.find(ctx.under_test[0]);
    if (!r) {
      release_bounded(ctx, s);
      return v.fail(radio_id(ctx.under_test[0]) + " is not listed");
    }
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
      call->instance.reset();
    });
    WaitForSingleObject(call->began.get(), ctx.deadline_ms());
    double release_ms = 0;
    const bool returned = release_bounded(ctx, s, &release_ms);
    v.expect(returned && release_ms <= ctx.limit_ms(),
             returned ? "the manager's last release, while SetRadioState ran on another thread, "
                        "returned in " +
                            ms_text(release_ms)
                      : "the manager's last release, while SetRadioState ran on another thread, "
                        "had not returned after " +
                            ms_text(release_ms) + ": it hangs");
    const bool ended = setter->wait(ctx.deadline_ms());
    if (!ended && ctx.abandoned) ++*ctx.abandoned;
    v.expect(ended, ended ? "the switch ended with " + hr_text(call->hr.load())
                          : "the switch never ended");
    // On a manager of its own, as this one may hang.
    put_back(ctx);
  });

  run_check(ctx, "robustness", "release_in_event", [&](verdict& v) {
    if (ctx.under_test.empty()) return v.skip("no radio under test");
    session s = open_session(ctx.opt);
    if (!s.manager) return v.skip("no manager: " + s.failure);
    if (!module) module = module_of(s.manager.get(), &path);
    radio* r = s.find(ctx.under_test[0]);
    if (!r) {
      release_bounded(ctx, s);
      return v.fail(radio_id(ctx.under_test[0]) + " is not listed");
    }
    struct event_state {
      std::atomic<IMediaRadioManager*> manager{nullptr};
      std::atomic<bool> began{false};
      std::atomic<double> ms{0};
      std::atomic<DWORD> thread{0};
      qel::unique_handle released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    };
    auto ev = std::make_shared<event_state>();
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
      if (ctx.abandoned) ++*ctx.abandoned;
    } else {
      v.skip("no event came within " + std::to_string(ctx.deadline_ms()) + " ms (SetRadioState " +
             (t.hung ? std::string("gave no answer") : "gave " + hr_text(t.hr)) +
             "), so no release inside one");
      // The manager goes the ordinary way.
      if (IMediaRadioManager* last = ev->manager.exchange(nullptr)) {
        auto owned = qel::com_ptr<IMediaRadioManager>::attach(last);
        run_bounded(ctx, ctx.deadline_ms(), [owned]() mutable {
          owned.reset();
        });
      }
    }
    auto held = std::make_shared<qel::com_ptr<IRadioInstance>>(std::move(instance));
    run_bounded(ctx, ctx.deadline_ms(), [held] {
      held->reset();
    });
    put_back(ctx);
  });

  run_check(ctx, "robustness", "unload", [&](verdict& v) {
    if (!module) return v.skip("no manager was made");
    const bool gone = wait_unloaded(module, path, ctx.deadline_ms());
    const int hung = ctx.abandoned ? ctx.abandoned->load() : 0;
    v.expect(gone, gone ? "after those releases, CoFreeUnusedLibrariesEx unloaded " + radio_id(path)
                        : radio_id(path) + " is still loaded " + std::to_string(ctx.deadline_ms()) +
                              " ms after the last release" +
                              (hung ? " (" + std::to_string(hung) + " calls into it never returned)"
                                    : ""));
  });
}

}  // namespace nfcradio::conform
