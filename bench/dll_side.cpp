// What the figures share on the DLL's side: the sink, the instances, the trace lines, the
// test driver.
#include <windows.h>
#include <evntprov.h>

#include <atomic>

#include "bench/bench_core.h"
#include "bench/figures.h"
#include "testdriver_client.h"
#include "tests/support/iat_hook.h"
#include "tests/support/recording_sink.h"
#include "tests/support/trace_capture.h"
#include "tests/support/win_error.h"

namespace qelbench {
namespace {

// A session that listens at every level and takes each event at once: the DLL's own part of a
// line with a session on, without the cost of a real session's buffers, which Wine lacks.
std::atomic<unsigned> g_events_taken{0};
BOOLEAN WINAPI session_listens(REGHANDLE, UCHAR, ULONGLONG) { return TRUE; }
ULONG WINAPI session_takes(REGHANDLE, UCHAR, ULONGLONG, PCWSTR text) {
  // Empty texts are not counted. Relaxed order is enough, as only the total matters and no other
  // data depends on it.
  if (text != nullptr && text[0] != 0) g_events_taken.fetch_add(1, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

}  // namespace

using qeltest::check_hresult;

HRESULT STDMETHODCALLTYPE radio_change_sink::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    // The caller receives a counted reference, but the count does not control the sink's life:
    // Release() never deletes, so the owner must keep the sink alive until its users are done.
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// If Advise fails and the check throws, the destructor does not run, so Unadvise is never called
// with a cookie that was not obtained.
advised_sink::advised_sink(IMediaRadioManager* manager, IMediaRadioManagerNotifySink* sink)
    : m_point(qeltest::sink_connection_point(manager)) {
  check_hresult(m_point->Advise(sink, &m_cookie), "Advise");
}

// The sink must still be alive here, so declare it before the advised_sink that uses it.
advised_sink::~advised_sink() { m_point->Unadvise(m_cookie); }

// Takes a new collection on each call and lets it go on return; the caller keeps only the
// instance's own reference.
qel::com_ptr<IRadioInstance> instance_at(IMediaRadioManager* manager, UINT32 index) {
  qel::com_ptr<IRadioInstanceCollection> collection;
  check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
  qel::com_ptr<IRadioInstance> instance;
  check_hresult(collection->GetAt(index, instance.put()), "GetAt");
  return instance;
}

// The capture is in place before fn starts and is read after it returns, so the lines of objects
// that fn both creates and releases are counted too.
size_t trace_lines_of(const std::function<void()>& fn) {
  qeltest::trace_capture capture;
  fn();
  return capture.size();
}

// Times each call separately and takes the median, so a few stalled calls hardly move the result.
// With reps 0, median_of() throws.
double trace_line_cost_us(unsigned reps) {
  std::vector<double> samples;
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    OutputDebugStringA("qel_bench trace line\n");
    samples.push_back(us_between(t0, now()));
  }
  return median_of(samples);
}

void note_trace_line_costs(bench_context& c) {
  c.store.resize(1);
  auto manager = c.dll.create_manager();
  auto instance = instance_at(manager.get(), 0);
  // GetRadioManagerSignature does nothing but write its two lines.
  constexpr int kCalls = 50;
  const auto per_line = [&] {
    GUID signature{};
    const LONGLONG t0 = now();
    for (int i = 0; i < kCalls; ++i) instance->GetRadioManagerSignature(&signature);
    // 50 calls with two lines each make 100 lines, so 80 us for the loop gives 0.8 us per line.
    return us_between(t0, now()) / (2 * kCalls);
  };
  std::vector<double> quiet, listened, ratios;
  g_events_taken = 0;
  // Quiet and listened runs alternate, so each ratio compares two neighbouring measurements and
  // slow drift of the machine largely cancels out.
  for (unsigned r = 0; r < c.reps; ++r) {
    quiet.push_back(per_line());
    {
      // Both hooks are needed: the first makes the DLL believe a session is on, the second
      // receives the lines it then writes. The block ends their life before the next quiet run.
      qeltest::iat_hook enabled(c.dll.module(), "advapi32.dll", "EventProviderEnabled",
                                reinterpret_cast<void*>(&session_listens));
      qeltest::iat_hook write(c.dll.module(), "advapi32.dll", "EventWriteString",
                              reinterpret_cast<void*>(&session_takes));
      listened.push_back(per_line());
    }
    ratios.push_back(listened.back() / quiet.back());
  }
  // With 200 reps at least 200 * 2 * 50 = 20000 lines must have arrived; fewer means that the
  // listened times did not cover the write path.
  if (g_events_taken.load() < c.reps * 2 * kCalls) {  // the watcher may add its first line
    qeltest::throw_error("the DLL's lines did not all reach the stand-in session", 0);
  }
  note(format("trace line through the DLL (GetRadioManagerSignature's two lines): %.3f us with "
              "nobody listening (the debug output and the platform's enable query), %.3f us with "
              "a stand-in session on (+ the second query, the wide form and the write call; the "
              "stand-in drops the event), on / off %.2f; OutputDebugStringA alone %.3f us",
              median_of(quiet), median_of(listened), median_of(ratios),
              trace_line_cost_us(c.reps)));
  // The instance and the manager are released before the store is emptied, so this function holds
  // no live manager while its subkeys disappear.
  instance.reset();
  manager.reset();
  c.store.resize(0);
}

void driver_completes_at_once() {
  testdriver::control control;
  // open() returns an error code, 0 on success, so a missing driver stops the run here with a hint
  // instead of failing later inside a figure.
  if (const DWORD e = control.open()) {
    qeltest::throw_error("the test driver's Control endpoint (is it installed in this prefix?)",
                         static_cast<long>(e));
  }
  qeltest::check_status(static_cast<LSTATUS>(control.reset()), "test driver reset");
  qeltest::check_status(
      static_cast<LSTATUS>(control.set_mode(testdriver::mode::immediate_success)),
      "test driver mode");
}

}  // namespace qelbench
