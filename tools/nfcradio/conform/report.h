// A check run's report: one line (or one JSON object) per check as it ends, the summary, the
// closing line last (conform's restore), and the same as JUnit XML for CI systems.
#pragma once
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "tools/nfcradio/conform/checks.h"

namespace nfcradio::conform {

class report {
 public:
  // command: the subcommand whose checks these are ("conform"); it names the JUnit suites.
  report(std::string command, bool json) : m_command(std::move(command)), m_json(json) {}
  // Prints the check at once; thread-safe. Dropped once the report is sealed.
  void add(result r);
  // Takes no more checks (after a crash): every later add is dropped. Allocates nothing.
  void seal() { m_sealed = true; }
  bool sealed() const { return m_sealed.load(); }
  // Adds a result even when sealed: the crash's line, and the closing line (conform's restore),
  // the last of every output.
  void last(result r);
  // The summary line (text only) before the closing line; note, when not empty, follows it.
  void summary(const std::string& note = {}) const;
  bool failed() const;
  // The run's exit code: 0 when nothing failed, 1 when a check failed, the report was sealed by
  // a crash, or the run was cut short otherwise (Ctrl+C, a report file not written).
  int exit_code(bool cut_short) const;
  // Writes the JUnit XML; false (and a message) when the file cannot be written.
  bool write_junit(const std::wstring& path) const;

  std::vector<result> results() const;

 private:
  void print(const result& r) const;
  std::string m_command;
  bool m_json;
  std::atomic<bool> m_sealed{false};
  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<result> m_results;
};

// The JUnit document of a command's results: one testsuite per group, one testcase per check
// (classname "command.group").
std::string junit_xml(const std::string& command, const std::vector<result>& results);

}  // namespace nfcradio::conform
