// doctor: runs the checks in the order of an installation (DLL, class, creation, store, access,
// device) and prints one line per check, or one JSON object per line with --json.
#include "tools/nfcradio/doctor/doctor.h"

#include <algorithm>

#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/registration.h"

namespace nfcradio {
namespace doctor {

// An ok finding carries no fix, but it still adds its fact, so a check that later warns or fails
// also tells what was in order.
void check_builder::ok(std::string fact) { add(status::ok, std::move(fact), {}); }
void check_builder::warn(std::string fact, std::string fix) {
  add(status::warn, std::move(fact), std::move(fix));
}
void check_builder::fail(std::string fact, std::string fix) {
  add(status::fail, std::move(fact), std::move(fix));
}

// The result only ever gets worse, which relies on status being ordered ok, warn, fail. A fix
// already in the list is not added again, so several findings with the same remedy show it once.
void check_builder::add(status level, std::string fact, std::string fix) {
  m_result = std::max(m_result, level);
  if (!fact.empty()) m_facts.push_back(std::move(fact));
  if (!fix.empty() && std::find(m_fixes.begin(), m_fixes.end(), fix) == m_fixes.end()) {
    m_fixes.push_back(std::move(fix));
  }
}

// Facts and fixes are each joined with "; ". The builder is left unchanged.
check check_builder::done() const {
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
  };
  return {m_name, m_radio, m_result, joined(m_facts),
          m_result == status::ok ? std::string() : joined(m_fixes)};
}

std::string check::label() const {
  if (radio.empty()) return name;
  // "store.radio" and Radio1 read as "store\Radio1", the key's place below the store.
  return name.substr(0, name.find('.')) + "\\" + radio;
}

namespace {

const char* status_word(status s) {
  switch (s) {
    case status::ok: return "ok";
    case status::warn: return "warn";
    case status::fail: return "fail";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can point out a status that was added but not handled.
  return "?";
}

console::tone tone_of(status s) {
  switch (s) {
    case status::ok: return console::tone::good;
    case status::warn: return console::tone::warning;
    case status::fail: return console::tone::bad;
  }
  return console::tone::neutral;
}

// In JSON an empty radio or fix becomes null, so each check's record has the same five fields.
void print(const check& c, bool json) {
  if (json) {
    console::out("{\"name\":" + json_string(c.name) +
                 ",\"radio\":" + (c.radio.empty() ? std::string("null") : json_string(c.radio)) +
                 ",\"status\":" + json_string(status_word(c.result)) +
                 ",\"found\":" + json_string(c.found) +
                 ",\"fix\":" + (c.fix.empty() ? std::string("null") : json_string(c.fix)) + "}");
    return;
  }
  const std::string word = status_word(c.result);
  // The padding is counted from the plain word, not the painted text, which may hold colour codes:
  // "ok" gets 4 spaces and "warn" 2. A status word longer than 6 characters would make the
  // subtraction wrap around.
  std::string line = console::painted(console::stream::out, word, tone_of(c.result)) +
                     std::string(6 - word.size(), ' ') + c.label() + ": " + c.found;
  if (!c.fix.empty()) line += " -- fix: " + c.fix;
  console::out(line);
}

std::string count_text(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace
}  // namespace doctor

int run_doctor(const doctor_options& options) {
  using namespace doctor;
  std::wstring path;
  if (options.dll.empty() || full_path(options.dll, path) != ERROR_SUCCESS) {
    // A given path that cannot be made absolute is used as it was typed.
    path = options.dll.empty() ? default_dll_path() : options.dll;
  }
  // The fix for a registration: the plain command registers the DLL next to nfcradio.exe.
  const advice how{options.dll.empty() ? "run `nfcradio register`"
                                       : "run `nfcradio register \"" + to_utf8(path) + "\"`"};

  // Indexed by the value of status, so the enumeration must stay within 0 to 2.
  size_t counts[3] = {};
  // Prints each check as soon as it is made and counts it, so the totals match the lines shown.
  const auto report = [&](const check& c) {
    print(c, options.json);
    ++counts[static_cast<int>(c.result)];
  };

  // The order matters: check_dll fills file for check_class, which fills registered for
  // check_creation, which fills made for check_store. The access lines refer back to the creation
  // line, so they come after it.
  dll_file file;
  report(check_dll(path, options.verbose, file));
  registration registered;
  report(check_class(file, how, registered));
  creation made;
  report(check_creation(registered, how, made));
  for (const auto& c : check_store(made)) report(c);
  for (const auto& c : check_access()) report(c);
  for (const auto& c : check_device(options.probe_driver)) report(c);

  const size_t failed = counts[static_cast<int>(status::fail)];
  const size_t warned = counts[static_cast<int>(status::warn)];
  const size_t ok = counts[static_cast<int>(status::ok)];
  // For example "1 check failed, 2 warnings, 5 checks ok: the fixes are given above".
  std::string summary =
      failed ? count_text(failed, "check failed", "checks failed") : "nothing failed";
  summary += ", " + count_text(warned, "warning", "warnings") + ", " +
             count_text(ok, "check ok", "checks ok");
  if (failed || warned) summary += ": the fixes are given above";
  if (options.json) {
    // The last record, as the text's last line: a reader needs no count of its own.
    const status worst = failed ? status::fail : warned ? status::warn : status::ok;
    console::out("{\"name\":\"summary\",\"status\":" + json_string(status_word(worst)) +
                 ",\"checks\":" + std::to_string(failed + warned + ok) + ",\"failed\":" +
                 std::to_string(failed) + ",\"warnings\":" + std::to_string(warned) +
                 ",\"ok\":" + std::to_string(ok) + ",\"text\":" + json_string(summary) + "}");
  } else {
    console::out(summary);
  }
  // Warnings alone do not change the exit code; only a failed check does.
  return failed ? kExitFailed : kExitOk;
}

}  // namespace nfcradio
