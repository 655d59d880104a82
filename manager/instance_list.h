// The manager's instance list: entries in the order of addition, with an index by instance key
// path (exact, case-sensitive) so a rescan stays linear in the number of radios.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/com_ptr.h"
#include "common/hresult.h"
#include "common/interfaces.h"

namespace qel {

struct instance_entry {
  std::wstring path;  // the instance's identity
  bool seen = true;   // rescan bookkeeping
  com_ptr<ISampleRadioInstanceInternal> instance;
  instance_entry* prev = nullptr;
  instance_entry* next = nullptr;
};

// An entry for a path the list holds already: one instance per radio key.
inline constexpr HRESULT kAlreadyListed = hresult_from_win32(ERROR_ALREADY_EXISTS);

// Not synchronised: the manager's instance-list lock guards it.
class instance_list {
 public:
  instance_list() noexcept = default;
  instance_list(const instance_list&) = delete;
  instance_list& operator=(const instance_list&) = delete;
  ~instance_list() { clear(); }

  instance_entry* front() const noexcept { return m_first; }
  UINT32 size() const noexcept { return m_count; }

  // Appends entry at the end and takes ownership. When it is not added it stays the caller's:
  // E_OUTOFMEMORY when the index cannot grow, kAlreadyListed when its path is listed already.
  HRESULT append(instance_entry* entry) noexcept;
  // True when every entry has its seen flag set (also when there are none).
  bool all_seen() const noexcept;
  // The entry whose path equals path unit by unit, or null.
  instance_entry* find(std::wstring_view path) const noexcept;
  // Takes entry off the list; the caller owns it again.
  void unlink(instance_entry* entry) noexcept;
  // Frees every entry, releasing its instance, from the first to the last.
  void clear() noexcept;
  // Exchanges the entries of the two lists.
  void swap(instance_list& other) noexcept;

 private:
  instance_entry* m_first = nullptr;
  instance_entry* m_last = nullptr;
  UINT32 m_count = 0;
  std::unordered_map<std::wstring_view, instance_entry*> m_index;  // views into entry->path
};

}  // namespace qel
