#include "bench/platform.h"

#include <objbase.h>
#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "bench/bench_core.h"
#include "testdriver_client.h"
#include "tests/support/win_error.h"
#include "qel_product.h"

namespace qelbench {

using qeltest::check_last_error;
using qeltest::check_status;

// Zero-padding makes the registry's name order match the numeric order: Radio00009 sorts before
// Radio00010. That holds up to 99999. The longest result, 5 letters and 10 digits, fits the
// buffer.
std::wstring radio_id(unsigned i) {
  wchar_t id[32];
  std::swprintf(id, 32, L"Radio%05u", i);
  return id;
}

// ---- the registry -----------------------------------------------------------------------

namespace {

qel::unique_hkey create_key(const std::wstring& path) {
  qel::unique_hkey key;
  check_status(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, key.put(), nullptr),
               "RegCreateKeyExW");
  return key;
}

void set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  check_status(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
               "RegSetValueExW");
}

}  // namespace

// The delete's status is ignored because the root normally does not exist yet; when it does,
// leftover radios must go, since m_count starts at 0.
radio_tree::radio_tree(const wchar_t* root) : m_root(root) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_root.c_str());
  create_key(m_root);
}

radio_tree::~radio_tree() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_root.c_str()); }

void radio_tree::resize(unsigned n) {
  static constexpr wchar_t kName[] = L"NFC";
  // m_count rises only after a radio has all its values. If a call throws halfway, the incomplete
  // key is not counted, but it still lies below the root and goes with it in the destructor.
  for (; m_count < n; ++m_count) {
    qel::unique_hkey key = create_key(path(m_count));
    // The size is in bytes and includes the terminator: 4 characters of 2 bytes give 8.
    set_value(key.get(), L"Name", REG_SZ, kName, sizeof kName);
    for (const wchar_t* value :
         {L"RadioState", L"PreviousRadioState", L"IsMultiComm", L"IsAssociatingDevice"}) {
      const DWORD zero = 0;
      set_value(key.get(), value, REG_DWORD, &zero, sizeof zero);
    }
  }
  // Deletes from the highest number down, so the remaining radios stay numbered without gaps:
  // going from 3 to 1 removes Radio00002, then Radio00001.
  for (; m_count > n; --m_count) {
    check_status(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path(m_count - 1).c_str()),
                 "RegDeleteTreeW");
  }
}

qel::unique_hkey radio_tree::open_root() const {
  qel::unique_hkey key;
  check_status(open_key(m_root, key), "RegOpenKeyExW of a root");
  return key;
}

qel::unique_hkey radio_tree::open(unsigned i) const {
  qel::unique_hkey key;
  check_status(open_key(path(i), key), "RegOpenKeyExW of a radio");
  return key;
}

LSTATUS open_key(const std::wstring& path, qel::unique_hkey& key) noexcept {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.put());
}

// value may be overwritten even on failure: 4 bytes of another type are copied before the type
// check returns ERROR_INVALID_DATA. Use it only after ERROR_SUCCESS.
LSTATUS read_dword(HKEY key, const wchar_t* name, DWORD& value) noexcept {
  DWORD type = REG_NONE, size = sizeof value;
  const LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS) return status;
  return type == REG_DWORD ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// The text is dropped; callers learn only whether the read succeeded.
LSTATUS read_name(HKEY key) noexcept {
  wchar_t buffer[128] = {};
  DWORD type = REG_NONE, size = sizeof buffer;
  return RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
}

LSTATUS write_dword(HKEY key, const wchar_t* name, DWORD value) noexcept {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// One arming gives one signal, so a watcher must call this again after each wake-up.
LSTATUS arm(HKEY key, DWORD filter, HANDLE event) noexcept {
  return RegNotifyChangeKeyValue(key, FALSE, filter, event, TRUE);
}

// With every output null, the call serves only for its status.
bool key_deleted(HKEY key) noexcept {
  return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_KEY_DELETED;
}

DWORD enumerate_subkeys(HKEY root, const std::function<void(const wchar_t*)>& visit) {
  wchar_t name[128];
  FILETIME written;
  DWORD index = 0;
  for (;; ++index) {
    // Set anew each time, because the call replaces the capacity with the length of the name it
    // found.
    DWORD length = 128;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, &written)) break;
    if (visit) visit(name);
  }
  // The failing index equals the number of subkeys visited: with three, indexes 0 to 2 succeed and
  // 3 ends the loop.
  return index;
}

woken_thread::woken_thread(HKEY key, DWORD filter, std::function<void()> on_change)
    : m_key(key),
      m_filter(filter),
      m_on_change(std::move(on_change)),
      m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  check_last_error(m_event.get() != nullptr, "CreateEventW");
  // Arming before the thread exists means that a change made right after construction is not
  // missed: the manual-reset event stays set until the thread looks. kThreadAgnostic keeps this
  // registration from ending with the thread that made it; run arms on the watcher's own thread
  // and leaves it out.
  check_status(arm(m_key, m_filter | kThreadAgnostic, m_event.get()), "RegNotifyChangeKeyValue");
  m_thread.reset(CreateThread(nullptr, 0, run, this, 0, nullptr));
  check_last_error(m_thread.get() != nullptr, "CreateThread");
}

woken_thread::~woken_thread() {
  m_stop = true;
  SetEvent(m_event.get());
  if (WaitForSingleObject(m_thread.get(), kWaitLimitMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "qel_bench: a floor's watcher thread did not stop\n");
    // Returning would destroy the members while the thread still uses them.
    std::abort();
  }
}

DWORD WINAPI woken_thread::run(void* parameter) noexcept {
  auto* self = static_cast<woken_thread*>(parameter);
  for (;;) {
    // The system's watchers wait like this; the destructor's stop ends the wait.
    WaitForSingleObject(self->m_event.get(), INFINITE);
    if (self->m_stop) return 0;
    // The order matters. Resetting after the arming could erase a new change's signal, and arming
    // after the callback would miss changes made while it runs. As it stands, such a change sets
    // the event and causes another pass.
    ResetEvent(self->m_event.get());
    // Read once, so that arm_start and arm_end belong to the same wake-up even if marking is
    // switched in between.
    const bool marking = self->marking;
    if (marking) self->arm_start = now();
    const LSTATUS armed = arm(self->m_key, self->m_filter, self->m_event.get());
    if (marking) self->arm_end = now();
    self->m_on_change();
    // A failed arming, as on a deleted key, would leave nothing to wake the thread, so it ends,
    // but only after the callback has handled the last change.
    if (armed != ERROR_SUCCESS) return 1;
  }
}

// ---- the driver -------------------------------------------------------------------------

std::wstring beside_store(const wchar_t* name) {
  const std::wstring store = kStoreRoot;
  const size_t slash = store.rfind(L'\\');
  return (slash == std::wstring::npos ? std::wstring() : store.substr(0, slash + 1)) + name;
}

std::wstring discover_device() {
  const GUID proximity = testdriver::kInterfaceClass;
  HDEVINFO set =
      SetupDiGetClassDevsW(&proximity, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::wstring path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  DWORD required = 0;
  // The first detail call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // which delivers the size to allocate. Any other outcome leaves the path empty.
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &proximity, 0, &data) &&
      !SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::malloc(required));
    if (detail != nullptr) {
      // The size of the fixed structure, not of the allocation, which also holds the path's
      // characters.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &required, nullptr)) {
        path = detail->DevicePath;
      }
      std::free(detail);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

bool send_to_driver(const std::wstring& endpoint, DWORD state, LONGLONG* requested) noexcept {
  HANDLE device = CreateFileW(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD input = state, returned = 0;
  bool sent = overlapped.hEvent != nullptr;
  if (sent && !DeviceIoControl(device, QEL_DRIVER_CONTROL_CODE, &input, sizeof input, nullptr, 0, &returned,
                               &overlapped)) {
    sent = GetLastError() == ERROR_IO_PENDING &&
           WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0 &&
           GetOverlappedResult(device, &overlapped, &returned, FALSE);
  }
  if (requested != nullptr) *requested = now();
  if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  CloseHandle(device);
  return sent;
}

// ---- threads ----------------------------------------------------------------------------

namespace {

// Borrows both members: the function belongs to run_on_pool's caller, the event to run_on_pool.
struct pool_work {
  const std::function<void()>* work;
  HANDLE done;
};

// As the system's work items: a loader reference on the module for the callback's life, given
// back by the pool once the callback has returned.
void CALLBACK run_pool_work(PTP_CALLBACK_INSTANCE instance, void* parameter) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&run_pool_work), &self);
  auto* w = static_cast<pool_work*>(parameter);
  (*w->work)();
  SetEvent(w->done);  // the caller owns w: nothing touches it after this
  if (self) FreeLibraryWhenCallbackReturns(instance, self);
}

}  // namespace

void run_on_pool(const std::function<void()>& work) {
  pool_work w{&work, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  check_last_error(w.done != nullptr, "CreateEventW");
  check_last_error(TrySubmitThreadpoolCallback(run_pool_work, &w, nullptr) != FALSE,
                   "TrySubmitThreadpoolCallback");
  DWORD index = 0;
  const HRESULT waited = CoWaitForMultipleHandles(0, 5000, 1, &w.done, &index);
  CloseHandle(w.done);
  // A timeout also comes back as something other than S_OK and throws.
  if (waited != S_OK) qeltest::throw_error("a floor's work item did not finish", waited);
}

report_tracker::report_tracker(unsigned radios)
    : m_reached(radios, false), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  check_last_error(m_done != nullptr, "CreateEventW");
}

report_tracker::~report_tracker() { CloseHandle(m_done); }

// Marks every radio as missing again and clears the event under the lock, so no report can fall
// between the new state and the new count.
void report_tracker::expect(DWORD state) {
  AcquireSRWLockExclusive(&m_lock);
  m_expected = state;
  m_reached.assign(m_reached.size(), false);
  m_missing = static_cast<unsigned>(m_reached.size());
  ResetEvent(m_done);
  ReleaseSRWLockExclusive(&m_lock);
}

// Counts a radio once per round and ignores late reports of another state and numbers out of
// range, including radio_number's ~0u. With 2 radios expecting state 1, reports (0,1), (0,1),
// (1,1) take m_missing from 2 to 1, leave it, then reach 0 and set the event.
void report_tracker::report(unsigned radio, DWORD state) noexcept {
  // Needed even for different radios: vector<bool> packs its flags into shared words.
  AcquireSRWLockExclusive(&m_lock);
  if (state == m_expected && radio < m_reached.size() && !m_reached[radio]) {
    m_reached[radio] = true;
    if (--m_missing == 0) SetEvent(m_done);
  }
  ReleaseSRWLockExclusive(&m_lock);
}

// Takes no lock, so reports can still come in. The event stays set until the next expect, so a
// wait that starts after the last report returns at once.
void report_tracker::wait() { wait_or_throw(m_done, "the watchers' reports"); }

unsigned radio_number(const wchar_t* path) {
  const wchar_t* name = std::wcsrchr(path, L'\\');
  // A path without a backslash is taken as the name itself.
  name = name ? name + 1 : path;
  if (std::wcsncmp(name, L"Radio", 5) != 0) return ~0u;
  return static_cast<unsigned>(std::wcstoul(name + 5, nullptr, 10));
}

}  // namespace qelbench
