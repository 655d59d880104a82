#include "tests/support/handle_count.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "tests/support/win_error.h"

namespace qeltest {
namespace {

constexpr ULONG kObjectTypeInformation = 2;
constexpr ULONG kSlotsBeyondHighest = 1024;  // about 30 ms per scan

// The highest handle value seen in this process; the next scan goes this far and beyond.
std::atomic<ULONG> g_highest{0};

// Handle values are multiples of 4, so slots are turned into values by that factor. The first scan
// stops at 4096; once 0x1a4 (420) has been seen, the next goes to 4516.
std::vector<ULONG> live_values() {
  const ULONG limit = g_highest.load() + 4 * kSlotsBeyondHighest;
  std::vector<ULONG> values;
  ULONG highest = 0;
  for (ULONG value = 4; value <= limit; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), &flags)) {
      values.push_back(value);
      highest = value;
    }
  }
  ULONG seen = g_highest.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored a value at
  // least as high. The mark never goes down.
  while (highest > seen && !g_highest.compare_exchange_weak(seen, highest)) {
  }
  return values;
}

std::wstring type_name_of(ULONG value) {
  alignas(8) BYTE buffer[1024];
  ULONG needed = 0;
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
  // A handle closed since the scan fails here and gets an empty name.
  if (NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(kObjectTypeInformation), buffer,
                    sizeof buffer, &needed) < 0) {
    return {};
  }
  // Begins with the type's name as a UNICODE_STRING.
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  if (name->Buffer == nullptr) return {};
  // Length is in bytes: "Event" has 10, giving 5 characters. The copy is needed because the name's
  // text lies in the local buffer.
  return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

}  // namespace

ULONG process_handle_count() { return static_cast<ULONG>(live_values().size()); }

std::vector<handle_entry> process_handles() {
  std::vector<handle_entry> out;
  for (ULONG value : live_values()) out.push_back({value, type_name_of(value)});
  return out;
}

std::vector<handle_entry> new_handles(const std::vector<handle_entry>& before,
                                      const std::vector<handle_entry>& after) {
  std::vector<handle_entry> added;
  for (const auto& entry : after) {
    // A value closed and reused for another type counts as new; reused for the same type, it looks
    // unchanged.
    const bool old = std::any_of(before.begin(), before.end(), [&](const handle_entry& b) {
      return b.value == entry.value && b.type_name == entry.type_name;
    });
    if (!old) added.push_back(entry);
  }
  return added;
}

std::string describe_new_handles(const std::vector<handle_entry>& before,
                                 const std::vector<handle_entry>& after) {
  std::string text;
  for (const auto& entry : new_handles(before, after)) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%lx ", entry.value);
    if (!text.empty()) text += ", ";
    text += value;
    text += entry.type_name.empty() ? std::string("(type unknown)") : narrow(entry.type_name);
  }
  return text.empty() ? "none" : text;
}

ULONG process_thread_count() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  check_last_error(snapshot != INVALID_HANDLE_VALUE, "CreateToolhelp32Snapshot");
  const DWORD process = GetCurrentProcessId();
  ULONG count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace qeltest
