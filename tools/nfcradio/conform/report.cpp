/*
 * Stores check results in one list behind a slim reader/writer lock and prints each accepted
 * result as it comes in. The summary, the exit code and the JUnit file are all worked out later
 * from a copy of that list, so they can run while other threads still add results. Sealing closes
 * the list to ordinary additions but not to the closing ones, and by itself makes the exit code a
 * failure. The JUnit text is built by a free function that needs only a command name and a list of
 * results.
 */
#include "tools/nfcradio/conform/report.h"

#include <cstdio>
#include <map>

#include "common/unique_resource.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::conform {
namespace {

// Text for XML content and attribute values; characters XML 1.0 cannot carry become '?'.
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    // Compared as unsigned, since char may be signed: the UTF-8 byte 0xC3 would then be -61, fall
    // below 0x20 and turn into '?'.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += (byte < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') ? '?' : ch;
    }
  }
  return out;
}

std::string seconds_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms / 1000.0);
  return text;
}

// The result goes into the JSON line without quotes, as a number: 12.34 becomes 12.3.
std::string json_ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

}  // namespace

void report::print(const result& r) const {
  if (m_json) {
    console::out("{\"group\":" + json_string(r.group) + ",\"name\":" + json_string(r.name) +
                 ",\"status\":" + json_string(status_word(r.outcome)) +
                 ",\"seen\":" + json_string(r.seen) + ",\"ms\":" + json_ms(r.ms) + "}");
    return;
  }
  std::string word = status_word(r.outcome);
  // Pads the status to a column of six, so "pass" gets two spaces and the names line up.
  word.resize(6, ' ');
  console::out(word + r.group + "." + r.name + ": " + r.seen);
}

void report::add(result r) {
  AcquireSRWLockExclusive(&m_lock);
  // Decided under the lock and kept in a local, so that storing and printing agree even if the
  // seal comes in between.
  const bool taken = !m_sealed;
  if (taken) m_results.push_back(r);
  ReleaseSRWLockExclusive(&m_lock);
  // Printed after the lock is released, so console output holds up no other thread; lines from
  // several threads may therefore appear in another order than they are stored.
  if (taken) print(r);
}

void report::last(result r) {
  AcquireSRWLockExclusive(&m_lock);
  m_results.push_back(r);
  ReleaseSRWLockExclusive(&m_lock);
  print(r);
}

void report::summary(const std::string& note) const {
  // JSON output stays one object per check, with no text line among them.
  if (m_json) return;
  std::map<status, int> counts;
  double ms = 0;
  const auto all = results();
  for (const auto& r : all) {
    ++counts[r.outcome];
    // The sum of the checks' own times, not the time from start to end of the run.
    ms += r.ms;
  }
  // A status that never occurred is created as 0 by the map's operator[], so all four counts are
  // printed.
  console::out("summary: " + std::to_string(all.size()) +
               " checks: " + std::to_string(counts[status::pass]) + " pass, " +
               std::to_string(counts[status::fail]) + " fail, " +
               std::to_string(counts[status::warn]) + " warn, " +
               std::to_string(counts[status::skip]) + " skip, in " + seconds_text(ms) + " s" +
               (note.empty() ? "" : "; " + note));
}

bool report::failed() const {
  for (const auto& r : results()) {
    if (r.outcome == status::fail) return true;
  }
  return false;
}

int report::exit_code(bool cut_short) const {
  return failed() || sealed() || cut_short ? kExitFailed : kExitOk;
}

// Hands out a copy so that callers loop without the lock. SRW locks are not recursive: code that
// already holds m_lock must not call this.
std::vector<result> report::results() const {
  AcquireSRWLockShared(&m_lock);
  std::vector<result> copy = m_results;
  ReleaseSRWLockShared(&m_lock);
  return copy;
}

std::string junit_xml(const std::string& command, const std::vector<result>& results) {
  // Groups in the order of their first check.
  std::vector<std::string> groups;
  for (const auto& r : results) {
    bool known = false;
    // Compares with every group so far, not just the previous one, so a group whose checks are not
    // adjacent still gets a single suite.
    for (const auto& g : groups) known = known || g == r.group;
    if (!known) groups.push_back(r.group);
  }
  struct totals {
    int tests = 0, failures = 0, skipped = 0;
    double ms = 0;
  };
  // Totals for one group, or for all results when group is null. A pass, a warn, a fail and a skip
  // give tests 4, failures 1, skipped 1.
  const auto sum = [&](const std::string* group) {
    totals t;
    for (const auto& r : results) {
      if (group && r.group != *group) continue;
      ++t.tests;
      t.failures += r.outcome == status::fail;
      t.skipped += r.outcome == status::skip;
      t.ms += r.ms;
    }
    return t;
  };
  const auto counts = [](const totals& t) {
    return " tests=\"" + std::to_string(t.tests) + "\" failures=\"" + std::to_string(t.failures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(t.skipped) + "\" time=\"" +
           seconds_text(t.ms) + "\"";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml +=
      "<testsuites name=\"nfcradio " + xml_escaped(command) + "\"" + counts(sum(nullptr)) + ">\n";
  for (const auto& g : groups) {
    xml += "  <testsuite name=\"" + xml_escaped(g) + "\"" + counts(sum(&g)) + ">\n";
    for (const auto& r : results) {
      if (r.group != g) continue;
      xml += "    <testcase classname=\"" + xml_escaped(command) + "." + xml_escaped(g) +
             "\" name=\"" + xml_escaped(r.name) + "\" time=\"" + seconds_text(r.ms) + "\">\n";
      const std::string seen = xml_escaped(r.seen);
      switch (r.outcome) {
        case status::fail:
          xml += "      <failure message=\"" + seen + "\" type=\"fail\">" + seen + "</failure>\n";
          break;
        case status::skip: xml += "      <skipped message=\"" + seen + "\"/>\n"; break;
        case status::pass:
        case status::warn:
          // JUnit knows no warnings: a warn passes, and says so in its output.
          xml += "      <system-out>" + std::string(status_word(r.outcome)) + ": " + seen +
                 "</system-out>\n";
          break;
      }
      xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n";
  }
  return xml + "</testsuites>\n";
}

bool report::write_junit(const std::wstring& path) const {
  // The results are copied before the file is opened; a check added later is not in it.
  const std::string xml = junit_xml(m_command, results());
  qel::unique_file file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  // A write that succeeds but stores fewer bytes than asked also counts as a failure.
  if (!file ||
      !WriteFile(file.get(), xml.data(), static_cast<DWORD>(xml.size()), &written, nullptr) ||
      written != xml.size()) {
    console::err("nfcradio: cannot write the JUnit file " + to_utf8(path) + ": " +
                 hresult_sentence(HRESULT_FROM_WIN32(GetLastError()), hr_context::general));
    return false;
  }
  return true;
}

}  // namespace nfcradio::conform
