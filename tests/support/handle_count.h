// The process's open handles and threads. GetProcessHandleCount always gives 0 under Wine, and the
// system's handle table (NtQuerySystemInformation class 16) crashes Wine 8's wineserver when
// another process starts or exits meanwhile; so handles are found by asking about each
// handle value in turn (Wine hands out the lowest free value first).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace qeltest {

// The number of handles this process holds now. Values above the highest handle seen so far
// in the process plus 1024 slots are not looked at.
ULONG process_handle_count();

struct handle_entry {
  ULONG value = 0;         // the handle's value
  std::wstring type_name;  // e.g. L"Event", L"Key", L"Thread"; empty when unknown
};

// This process's handles now, with their object types, for leak reports.
std::vector<handle_entry> process_handles();

// The handles of after that are not in before (by value and type).
std::vector<handle_entry> new_handles(const std::vector<handle_entry>& before,
                                      const std::vector<handle_entry>& after);

// The handles of after that are not in before, as text ("0x1a4 Event, 0x1b0 Key"), or "none".
std::string describe_new_handles(const std::vector<handle_entry>& before,
                                 const std::vector<handle_entry>& after);

// The number of threads this process has now (the system's thread list, which counts a thread
// until it has ended, whoever holds its handle). Throws win32_error when there is no list.
ULONG process_thread_count();

}  // namespace qeltest
