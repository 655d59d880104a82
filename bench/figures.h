// The figures, each timed side by side with its floor (the same platform calls, done
// directly) and its limit (the bare least the platform can do for it), and what they share.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <functional>
#include <string>

#include "bench/platform.h"
#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/support/loaded_dll.h"

namespace qelbench {

struct bench_context {
  const qeltest::loaded_dll& dll;
  radio_tree& store;   // the system's radio store
  radio_tree& mirror;  // the floors' copy of it
  radio_tree& bare;    // the limits' keys
  std::wstring endpoint;  // the driver endpoint, as discovery finds it
  unsigned reps = 200;    // repetitions of the short figures
};

// A sink that hands each OnInstanceRadioChange to a callback, on the DLL's thread (those
// threads join no apartment, so it is called directly). It lives on the benchmark's stack.
class radio_change_sink final : public IMediaRadioManagerNotifySink {
 public:
  using callback = std::function<void(BSTR path, DEVICE_RADIO_STATE state)>;
  explicit radio_change_sink(callback on_change) : m_on_change(std::move(on_change)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance*) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR path,
                                                  DEVICE_RADIO_STATE state) noexcept override {
    m_on_change(path, state);
    return S_OK;
  }

 private:
  callback m_on_change;
  std::atomic<ULONG> m_refs{1};
};

// The sink advised on a manager for the object's lifetime.
class advised_sink {
 public:
  advised_sink(IMediaRadioManager* manager, IMediaRadioManagerNotifySink* sink);
  ~advised_sink();
  advised_sink(const advised_sink&) = delete;
  advised_sink& operator=(const advised_sink&) = delete;

 private:
  qel::com_ptr<IConnectionPoint> m_point;
  DWORD m_cookie = 0;
};

qel::com_ptr<IRadioInstance> instance_at(IMediaRadioManager* manager, UINT32 index);

// Trace lines that one call of fn makes the DLL write (counted outside any timing).
size_t trace_lines_of(const std::function<void()>& fn);
// The cost of one trace line as the DLL writes it here.
double trace_line_cost_us(unsigned reps);

// Notes the cost of one of the DLL's trace lines with nobody listening and with a stand-in
// event-tracing session on (the DLL's imports patched for the time of the measurement).
void note_trace_line_costs(bench_context& c);

// Puts the test driver in the mode in which it completes every request at once.
void driver_completes_at_once();

void bench_switch(bench_context& c);
void bench_event(bench_context& c);
void bench_rescan(bench_context& c, unsigned n, unsigned reps);
void bench_create(bench_context& c, unsigned n, unsigned reps, unsigned snapshot_reps);
void break_down_create(bench_context& c);
void bench_system(bench_context& c, unsigned n, unsigned reps);

}  // namespace qelbench
