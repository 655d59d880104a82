// The platform work that the floors are made of: the same calls, with the same arguments and
// in the same order, as the system's behaviour requires, done directly, with no COM objects,
// no locks beyond what the calls need and no trace lines.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_resource.h"
#include "tests/support/store_access.h"

namespace qelbench {

// ---- the registry -----------------------------------------------------------------------

// Below HKEY_LOCAL_MACHINE. The store is the system's (the product's); the mirror holds the
// same subkeys at the same depth for the floors, so a floor never wakes the system's watchers
// nor they the floor's; the bare tree serves the limits. Both are the store's siblings.
inline constexpr const wchar_t* kStoreRoot = qeltest::kStoreRoot;
inline constexpr wchar_t kMirrorName[] = L"QelBenchMirror";
inline constexpr wchar_t kBareName[] = L"QelBenchBare";
// The key name beside the store: the store's parent, a backslash and name.
std::wstring beside_store(const wchar_t* name);

// Flags the system adds to an arming made on another thread than the watcher's.
inline constexpr DWORD kThreadAgnostic = 0x10000000;

std::wstring radio_id(unsigned i);

// A root key with radios Radio00000.. (in the registry's order), each with the values the
// system's store has: "Name", "RadioState", "PreviousRadioState", "IsMultiComm",
// "IsAssociatingDevice". Emptied when made and deleted when destroyed.
class radio_tree {
 public:
  explicit radio_tree(const wchar_t* root);
  ~radio_tree();
  radio_tree(const radio_tree&) = delete;
  radio_tree& operator=(const radio_tree&) = delete;

  // Adds or deletes radios until there are exactly n; a new radio's values are all 0.
  void resize(unsigned n);
  unsigned size() const noexcept { return m_count; }
  const std::wstring& root() const noexcept { return m_root; }
  // "root\RadioNNNNN", below HKEY_LOCAL_MACHINE.
  std::wstring path(unsigned i) const { return m_root + L"\\" + radio_id(i); }
  qel::unique_hkey open_root() const;
  qel::unique_hkey open(unsigned i) const;

 private:
  std::wstring m_root;
  unsigned m_count = 0;
};

// The registry operations as the system makes them.
LSTATUS open_key(const std::wstring& path, qel::unique_hkey& key) noexcept;  // KEY_ALL_ACCESS
LSTATUS read_dword(HKEY key, const wchar_t* name, DWORD& value) noexcept;    // 4 bytes, typed
LSTATUS read_name(HKEY key) noexcept;  // "Name" into a zeroed 256-byte buffer
LSTATUS write_dword(HKEY key, const wchar_t* name, DWORD value) noexcept;
LSTATUS arm(HKEY key, DWORD filter, HANDLE event) noexcept;  // asynchronous, not the subtree
bool key_deleted(HKEY key) noexcept;  // the open key's subkey was deleted (ERROR_KEY_DELETED)
// RegEnumKeyExW from index 0 until it fails; visit(name) for each subkey. Returns the count.
DWORD enumerate_subkeys(HKEY root, const std::function<void(const wchar_t*)>& visit = {});

// A thread that a key's change notification wakes. After each wake-up it does what a watcher
// must: reset its event, arm the notification again, then handle the change. The first
// arming is made by the constructor, on the creating thread, as the system's is.
class woken_thread {
 public:
  woken_thread(HKEY key, DWORD filter, std::function<void()> on_change);
  ~woken_thread();  // stops it and waits for it
  woken_thread(const woken_thread&) = delete;
  woken_thread& operator=(const woken_thread&) = delete;

  // Times of the last wake-up's arming, taken only while marking is on (breakdown runs).
  std::atomic<bool> marking{false};
  std::atomic<LONGLONG> arm_start{0}, arm_end{0};

 private:
  static DWORD WINAPI run(void* self) noexcept;
  HKEY m_key;
  DWORD m_filter;
  std::function<void()> m_on_change;
  qel::unique_handle m_event;  // manual reset
  qel::unique_handle m_thread;
  std::atomic<bool> m_stop{false};
};

// ---- the driver -------------------------------------------------------------------------

// The device discovery an instance runs: the SetupAPI listing of the proximity class, its
// first interface's detail record, and a copy of the path. Empty when none is present.
std::wstring discover_device();

// The driver request: open the endpoint for overlapped I/O, the product's control code with the 4-byte state
// on an event of its own, wait for it only when it pends, close. True when it succeeded.
// requested, when given, gets the time at which the request itself has completed.
bool send_to_driver(const std::wstring& endpoint, DWORD state,
                    LONGLONG* requested = nullptr) noexcept;

// ---- threads ----------------------------------------------------------------------------

// The hand-off that the system's timed calls make: a manual-reset event, work queued with
// TrySubmitThreadpoolCallback (the callback keeps its module loaded until it has returned),
// CoWaitForMultipleHandles with a limit of 5 s until the work has signalled, and the event
// closed.
void run_on_pool(const std::function<void()>& work);

// Waits until every radio's watcher has reported the state a round switched it to, so no
// round's reports spill into the next one. Reports come on the watchers' threads.
class report_tracker {
 public:
  explicit report_tracker(unsigned radios);
  ~report_tracker();
  report_tracker(const report_tracker&) = delete;
  report_tracker& operator=(const report_tracker&) = delete;

  void expect(DWORD state);  // before the round's switch
  void report(unsigned radio, DWORD state) noexcept;
  void wait();  // until each radio reported the expected state at least once

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<bool> m_reached;
  unsigned m_missing = 0;
  DWORD m_expected = 0;
  HANDLE m_done;
};

// The radio number at the end of an instance key path ("...\Radio00042" gives 42).
unsigned radio_number(const wchar_t* path);

}  // namespace qelbench
