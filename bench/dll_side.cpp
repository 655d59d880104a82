// What the figures share on the DLL's side: the sink, the instances, the trace lines, the
// test driver.
#include "bench/bench_core.h"
#include "bench/figures.h"
#include "testdriver_client.h"
#include "tests/support/recording_sink.h"
#include "tests/support/trace_capture.h"
#include "tests/support/win_error.h"

namespace qelbench {

using qeltest::check_hresult;

HRESULT STDMETHODCALLTYPE radio_change_sink::QueryInterface(REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMediaRadioManagerNotifySink))) {
    *out = static_cast<IMediaRadioManagerNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

advised_sink::advised_sink(IMediaRadioManager* manager, IMediaRadioManagerNotifySink* sink)
    : m_point(qeltest::sink_connection_point(manager)) {
  check_hresult(m_point->Advise(sink, &m_cookie), "Advise");
}

advised_sink::~advised_sink() { m_point->Unadvise(m_cookie); }

qel::com_ptr<IRadioInstance> instance_at(IMediaRadioManager* manager, UINT32 index) {
  qel::com_ptr<IRadioInstanceCollection> collection;
  check_hresult(manager->GetRadioInstances(collection.put()), "GetRadioInstances");
  qel::com_ptr<IRadioInstance> instance;
  check_hresult(collection->GetAt(index, instance.put()), "GetAt");
  return instance;
}

size_t trace_lines_of(const std::function<void()>& fn) {
  qeltest::trace_capture capture;
  fn();
  return capture.size();
}

double trace_line_cost_us(unsigned reps) {
  std::vector<double> samples;
  for (unsigned i = 0; i < reps; ++i) {
    const LONGLONG t0 = now();
    OutputDebugStringA("qel_bench trace line\n");
    samples.push_back(us_between(t0, now()));
  }
  return median_of(samples);
}

void driver_completes_at_once() {
  testdriver::control control;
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
