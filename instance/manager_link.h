// The tie between a manager and the instances it made. Instances hold a counted reference to
// the link, never to the manager; the manager detaches the link at its teardown. A report under
// way holds the link's lock shared, so the detach waits for it, and no report starts after it.
#pragma once
#include <windows.h>

#include <atomic>
#include <new>

#include "common/critical_section.h"
#include "common/interfaces.h"
#include "common/thread_annotations.h"

namespace qel {

class manager_link {
 public:
  // A link with one reference for the caller, or null when memory runs out.
  static manager_link* create(ISampleRadioManagerInternal* manager) noexcept {
    return new (std::nothrow) manager_link(manager);
  }
  manager_link(const manager_link&) = delete;
  manager_link& operator=(const manager_link&) = delete;

  void add_ref() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Passes a state report to the manager unless it has been detached. Never call it while
  // holding a lock that the manager's teardown needs. The report is counted before it looks at
  // the manager: the manager's teardown waits for reports (detach), so its last release reads
  // the count after closing its connection point and hands the teardown off while one is under
  // way. A report counted later sees the connection point closed and calls no sink.
  void report(BSTR instance_path, DEVICE_RADIO_STATE state) noexcept {
    m_reports.fetch_add(1, std::memory_order_seq_cst);
    {
      const shared_guard guard(m_lock);
      if (m_manager) m_manager->OnInstanceRadioChange(instance_path, state);
    }
    m_reports.fetch_sub(1, std::memory_order_seq_cst);
  }

  // True while a report is under way: a detach now could wait for a sink.
  bool reporting() const noexcept { return m_reports.load(std::memory_order_seq_cst) != 0; }

  // Called once by the manager's teardown: waits for reports under way, then stops all others.
  void detach() noexcept {
    const exclusive_guard guard(m_lock);
    m_manager = nullptr;
  }

 private:
  explicit manager_link(ISampleRadioManagerInternal* manager) noexcept : m_manager(manager) {}
  ~manager_link() = default;

  srw_lock m_lock;
  // No reference: the manager owns its instances.
  ISampleRadioManagerInternal* m_manager QEL_GUARDED_BY(m_lock);
  std::atomic<LONG> m_refs{1};
  std::atomic<LONG> m_reports{0};
};

}  // namespace qel
