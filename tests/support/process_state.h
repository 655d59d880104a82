// What one test case can leave behind in its process for the cases after it, read as lines, so
// that the test main can hold a case to leaving the process as it found it when several cases
// share a process (see gtest_main.cpp).
#pragma once
#include <string>
#include <vector>

namespace qeltest {

// The process-wide state a case may change, one line per item, sorted:
//  - each loaded module outside the Windows folder (a DLL of the build still loaded);
//  - each running thread that this process's own code started: its start address in a module
//    outside the Windows folder, or in the C runtime (std::thread);
//  - each running child process (not Wine's conhost.exe and explorer.exe, which come and go
//    on Wine's own schedule);
//  - the COM apartment, locale and priority of the calling thread (the main thread, where the
//    cases run), the error mode, the current directory, the environment;
//  - in a process with a private radio store (HKEY_LOCAL_MACHINE redirected), the store and the
//    manager's class key as it sees them, value by value (before the first redirection: as a
//    new private store has them, absent);
//  - the support library's objects that exist once per process: live recording_sink and
//    not_a_sink objects, an active trace_capture, trace_session or fault_injector, import slots
//    patched by iat_hook objects (also in the platform's own DLLs).
// The prefix's real store and the test driver are not in it: they are shared with the other
// processes of the prefix, whose suites empty and reset them around each use.
std::vector<std::string> process_state();

// The lines only in before ("- line") and only in after ("+ line").
std::vector<std::string> state_changes(const std::vector<std::string>& before,
                                       const std::vector<std::string>& after);

}  // namespace qeltest
