// A stand-in for the radio manager that records the state reports of instances' watchers.
#pragma once
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/interfaces.h"

namespace qeltest {

struct state_report {
  std::wstring path;
  DEVICE_RADIO_STATE state;
};

// Hand-written so that it takes no module lock of the code under test.
class fake_manager final : public ISampleRadioManagerInternal {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, __uuidof(IUnknown)) &&
        !IsEqualIID(iid, __uuidof(ISampleRadioManagerInternal))) {
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR path, DEVICE_RADIO_STATE state) override {
    AcquireSRWLockExclusive(&m_lock);
    m_reports.push_back({std::wstring(path, SysStringLen(path)), state});
    ReleaseSRWLockExclusive(&m_lock);
    WakeAllConditionVariable(&m_changed);
    return S_OK;
  }

  std::vector<state_report> reports() {
    std::vector<state_report> copy;
    wait_until([&] { copy = m_reports; return true; }, std::chrono::milliseconds(0));
    return copy;
  }
  size_t count() { return reports().size(); }
  // Waits at most timeout for more than `seen` reports; true when they came.
  bool wait_beyond(size_t seen, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&] { return m_reports.size() > seen; }, timeout);
  }
  // Waits at most timeout for a report of state as the last one.
  bool wait_last(DEVICE_RADIO_STATE state,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&] { return !m_reports.empty() && m_reports.back().state == state; },
                      timeout);
  }
  LONG refs() const { return m_refs; }

 private:
  // Win32 primitives: they hold no handles, so the tests' handle count is not disturbed.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    AcquireSRWLockExclusive(&m_lock);
    bool ok = done();
    while (!ok) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      SleepConditionVariableSRW(&m_changed, &m_lock, static_cast<DWORD>(deadline - now), 0);
      ok = done();
    }
    ReleaseSRWLockExclusive(&m_lock);
    return ok;
  }

  std::atomic<LONG> m_refs{0};
  SRWLOCK m_lock = SRWLOCK_INIT;
  CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
  std::vector<state_report> m_reports;
};

}  // namespace qeltest
