// conform's report: one line (or one JSON object) per check as it ends, the summary, the
// restore line last, and the same as JUnit XML for CI systems.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "tools/nfcradio/conform/conform.h"

namespace nfcradio::conform {

class report {
 public:
  explicit report(bool json) : m_json(json) {}
  // Prints the check at once; thread-safe.
  void add(result r);
  // The summary line (text only) before the restore.
  void summary() const;
  // The restore, the last line of every output.
  void restore(result r);
  bool failed() const;
  // Writes the JUnit XML; false (and a message) when the file cannot be written.
  bool write_junit(const std::wstring& path) const;

  std::vector<result> results() const;

 private:
  void print(const result& r) const;
  bool m_json;
  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<result> m_results;
};

// The JUnit document of a list of results: one testsuite per group, one testcase per check.
std::string junit_xml(const std::vector<result>& results);

}  // namespace nfcradio::conform
