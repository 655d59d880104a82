// `nfcradio conform` run as a child process, its --json lines read back per check.
#pragma once
#include <windows.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/common/child_process.h"

namespace qeltest::conform {

struct check {
  std::string status;  // pass, warn, fail, skip
  std::string seen;
  double ms = 0;
};

struct run {
  tools::run_result raw;
  std::vector<std::string> order;     // "group.name" in the order printed
  std::map<std::string, check> checks;  // by "group.name"
  double seconds = 0;                 // the run's wall time
};

// The built nfcradio.exe.
std::wstring nfcradio_exe();

// Runs `nfcradio conform ARGS --json`; every stdout line must be one check's JSON object.
run run_json(const std::vector<std::wstring>& args, std::chrono::milliseconds limit);
// The same for another command that reports checks in the kit's form (`nfcradio driver`).
run run_json(const std::wstring& command, const std::vector<std::wstring>& args,
             std::chrono::milliseconds limit);

// Every check of the kit, in its order: the test's view of the seven groups and the restore.
const std::vector<std::string>& all_checks();

// The run as text for a failure message.
std::string describe(const run& r);

}  // namespace qeltest::conform
