/*
 * Keeps entries in a doubly linked list for order and in a hash index for lookup by path. append
 * and unlink change both together. The index keys are views of the entries' own strings, so a path
 * must not change while its entry is listed.
 */
#include "manager/instance_list.h"

#include <new>
#include <utility>

namespace qel {

HRESULT instance_list::append(instance_entry* entry) noexcept {
  try {
    // The list and its index never disagree: an entry the index cannot take is not linked.
    if (!m_index.try_emplace(entry->path, entry).second) return kAlreadyListed;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  entry->prev = m_last;
  entry->next = nullptr;
  (m_last ? m_last->next : m_first) = entry;
  m_last = entry;
  ++m_count;
  return S_OK;
}

bool instance_list::all_seen() const noexcept {
  for (const instance_entry* entry = m_first; entry; entry = entry->next) {
    if (!entry->seen) return false;
  }
  return true;
}

instance_entry* instance_list::find(std::wstring_view path) const noexcept {
  const auto it = m_index.find(path);
  return it == m_index.end() ? nullptr : it->second;
}

void instance_list::unlink(instance_entry* entry) noexcept {
  // Erased while the path is still alive, and only if it maps to this very entry.
  if (const auto it = m_index.find(entry->path); it != m_index.end() && it->second == entry) {
    m_index.erase(it);
  }
  (entry->prev ? entry->prev->next : m_first) = entry->next;
  (entry->next ? entry->next->prev : m_last) = entry->prev;
  entry->prev = entry->next = nullptr;
  --m_count;
}

void instance_list::swap(instance_list& other) noexcept {
  std::swap(m_first, other.m_first);
  std::swap(m_last, other.m_last);
  std::swap(m_count, other.m_count);
  // The entries do not move in memory, so the views used as keys stay valid.
  m_index.swap(other.m_index);
}

void instance_list::clear() noexcept {
  while (instance_entry* entry = m_first) {
    // Unlinking advances m_first and still reads the entry, so it must precede the delete.
    unlink(entry);
    delete entry;
  }
}

}  // namespace qel
