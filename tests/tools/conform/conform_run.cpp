/*
 * Starts the built tool as a child process, asks it for JSON output and files every non-empty
 * stdout line as a check under "group.name". The shorter run_json only supplies the "conform"
 * command; the longer one builds the arguments, times the child and parses. Unexpected keys or a
 * repeated name are recorded as test failures without ending the loop, so the caller still gets
 * the run and can print it with describe.
 */
#include "tests/tools/conform/conform_run.h"

#include <gtest/gtest.h>

#include "tests/tools/common/json_value.h"

namespace qeltest::conform {

std::wstring nfcradio_exe() { return tools::wine_path(QEL_NFCRADIO_UNIX_PATH); }

run run_json(const std::vector<std::wstring>& args, std::chrono::milliseconds limit) {
  return run_json(L"conform", args, limit);
}

run run_json(const std::wstring& command, const std::vector<std::wstring>& args,
             std::chrono::milliseconds limit) {
  std::vector<std::wstring> all{command};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(L"--json");
  run r;
  const ULONGLONG start = GetTickCount64();
  r.raw = tools::run(nfcradio_exe(), all, limit);
  // Milliseconds to seconds: a difference of 1500 ticks gives 1.5.
  r.seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
  for (const auto& line : tools::lines_of(r.raw.out)) {
    if (line.empty()) continue;
    const tools::json_value v = tools::parse_json(line);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a run.
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"group", "name", "status", "seen", "ms"})) << line;
    const std::string key = v["group"].text + "." + v["name"].text;
    EXPECT_EQ(r.checks.count(key), 0u) << key << " reported twice";
    r.order.push_back(key);
    // A repeated key overwrites the earlier result here, while order keeps both entries; after a
    // duplicate, order is longer than checks.
    r.checks[key] = {v["status"].text, v["seen"].text, v["ms"].number};
  }
  return r;
}

const std::vector<std::string>& all_checks() {
  static const std::vector<std::string> names = {
      "object.create_mta",
      "object.create_sta",
      "object.sta_radios",
      "object.identity",
      "object.unknown_interface",
      "object.null_out",
      "object.aggregation",
      "object.references",
      "object.can_unload_now",
      "object.unload",
      "collection.indices",
      "collection.past_end",
      "collection.null_out",
      "collection.snapshot",
      "instance.manager_signature",
      "instance.ids",
      "instance.friendly_name",
      "instance.state",
      "instance.invalid_args",
      "instance.others_unchanged",
      "events.connection_point",
      "events.advise",
      "events.unadvise",
      "events.enum_connections",
      "events.cookies",
      "events.reported",
      "events.once",
      "events.no_change",
      "events.after_unadvise",
      "rounds.calls",
      "rounds.limit",
      "persistence.recreate",
      "persistence.system_off",
      "persistence.system_on",
      "robustness.threads",
      "robustness.release_during_switch",
      "robustness.release_in_event",
      "robustness.unload",
      "restore.states"};
  return names;
}

std::string describe(const run& r) {
  return "--- exit " + std::to_string(r.raw.exit_code) + " after " + std::to_string(r.seconds) +
         " s\n--- stdout\n" + r.raw.out + "--- stderr\n" + r.raw.err;
}

}  // namespace qeltest::conform
