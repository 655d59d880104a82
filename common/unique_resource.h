// One move-only owner for every kind of handle; closing never clobbers the last error.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <setupapi.h>
#include <utility>

namespace qel {

// Traits supplies the handle type, its empty value and its close call; the empty value is never
// passed to close.
template <typename Traits>
class unique_resource {
 public:
  using type = typename Traits::type;

  unique_resource() noexcept = default;
  explicit unique_resource(type value) noexcept : m_value(value) {}
  unique_resource(const unique_resource&) = delete;
  unique_resource& operator=(const unique_resource&) = delete;
  unique_resource(unique_resource&& other) noexcept : m_value(other.release()) {}
  unique_resource& operator=(unique_resource&& other) noexcept {
    // The source gives up its handle before the old one here is closed, so two owners never hold
    // the same handle.
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_resource() { reset(); }

  type get() const noexcept { return m_value; }
  explicit operator bool() const noexcept { return m_value != Traits::invalid(); }

  // Closes the held value, then hands out the address for an out parameter.
  type* put() noexcept {
    // Without this, the callee would overwrite a handle still held and leak it.
    reset();
    return &m_value;
  }
  // Gives up ownership without closing.
  type release() noexcept { return std::exchange(m_value, Traits::invalid()); }
  void reset(type value = Traits::invalid()) noexcept {
    // The new value is in place before the old one is closed. Do not pass the handle already held:
    // it would be closed and then kept as a stale value.
    type old = std::exchange(m_value, value);
    if (old != Traits::invalid()) {
      const DWORD saved = GetLastError();
      Traits::close(old);
      SetLastError(saved);
    }
  }

 private:
  type m_value = Traits::invalid();
};

struct handle_traits {
  using type = HANDLE;
  static constexpr HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; under handle_traits a failed open
// would test as true.
struct file_handle_traits {
  using type = HANDLE;
  // Not constexpr, because INVALID_HANDLE_VALUE is an integer cast to a pointer, which a constant
  // expression does not allow.
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct hkey_traits {
  using type = HKEY;
  static constexpr HKEY invalid() noexcept { return nullptr; }
  static void close(HKEY k) noexcept { RegCloseKey(k); }
};
struct bstr_traits {
  using type = BSTR;
  static constexpr BSTR invalid() noexcept { return nullptr; }
  static void close(BSTR s) noexcept { SysFreeString(s); }
};
// A failed SetupDiGetClassDevs also yields INVALID_HANDLE_VALUE, but a device information set
// needs its own destroy call instead of CloseHandle.
struct devinfo_traits {
  using type = HDEVINFO;
  static HDEVINFO invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HDEVINFO h) noexcept { SetupDiDestroyDeviceInfoList(h); }
};

using unique_handle = unique_resource<handle_traits>;     // events, threads
using unique_file = unique_resource<file_handle_traits>;  // CreateFileW results
using unique_hkey = unique_resource<hkey_traits>;
using unique_bstr = unique_resource<bstr_traits>;
using unique_devinfo = unique_resource<devinfo_traits>;

}  // namespace qel
