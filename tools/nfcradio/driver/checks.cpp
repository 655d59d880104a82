// The driver's checks, each one function registered once in the table at the end: the DLL's
// road to the driver (interface, endpoint, requests, two at once, every handle closed), what
// the radio manager service needs when a request outlives its limit (cancel), and input the
// DLL never sends (the vendor's choice).
#include <windows.h>

#include <algorithm>

#include "driver/driver_request.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/driver/driver.h"

namespace nfcradio::driver {
namespace {

using conform::ms_text;
using conform::verdict;

const char kOff[] = "off";
const char kOn[] = "on";

std::string limit_text(const session& s) { return std::to_string(s.limit_ms()) + " ms"; }

std::string requests_text(size_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests");
}

std::string rounds_text(size_t n) { return std::to_string(n) + (n == 1 ? " round" : " rounds"); }

void check_interface(session& s, verdict& v) {
  const interface_found found = find_interface();
  const std::string cls = interface_class_text();
  if (!found.path.empty()) {
    s.interface_path = found.path;
    return v.pass("the first present interface of the proximity class " + cls +
                  ", the one the DLL uses: " + to_utf8(found.path));
  }
  if (found.error == ERROR_NO_MORE_ITEMS) {
    return v.fail("no interface of the proximity class " + cls +
                  " is present, so the DLL has no driver to send a radio state to (each switch "
                  "gives S_FALSE): install the NFC driver and check in Device Manager that its "
                  "device is present and working");
  }
  v.fail("the interfaces of the proximity class " + cls + " cannot be listed: " +
         win32_text(found.error) + ": check the device installation services (SetupAPI)");
}

void check_open(session& s, verdict& v) {
  if (s.interface_path.empty()) return v.skip("no interface to open");
  const std::wstring endpoint = endpoint_of(s.interface_path);
  DWORD error = ERROR_SUCCESS;
  s.endpoint = endpoint;
  counted_file file = s.open(error);
  if (!file) {
    s.endpoint.clear();
    return v.fail("the endpoint " + to_utf8(endpoint) + " does not open: " + win32_text(error) +
                  "; the DLL cannot open it either, so each switch gives S_FALSE: check that "
                  "the NFC driver is started and serves " +
                  to_utf8(qel::kDriverEndpoint));
  }
  file.reset();
  v.pass("opened " + to_utf8(endpoint) +
         " as the DLL opens it (read and write, shared, overlapped) and closed it");
}

void check_request(session& s, verdict& v) {
  if (s.endpoint.empty()) return v.skip("the endpoint does not open");
  std::vector<double> times;
  int failed = 0;
  std::string first_failure, stopped;
  bool interrupted = false;
  for (std::uint32_t round = 1; round <= s.opt.rounds && stopped.empty() && !interrupted; ++round) {
    for (const DWORD state : {DWORD{1}, DWORD{0}}) {
      if (s.stopping()) {
        interrupted = true;
        break;
      }
      const std::string what = "round " + std::to_string(round) + " " + (state ? kOff : kOn);
      exchange x = s.send(state_input(state));
      if (!x.r) {
        stopped = what + ": the endpoint did not open: " + win32_text(x.open_error);
        ++failed;
        break;
      }
      s.last_sent = state;
      s.sent_any = true;
      if (x.overdue()) {
        stopped = what + ": no completion within the limit of " + limit_text(s) +
                  "; the rounds stopped there (driver.cancel cancels it)";
        s.overdue_what = what;
        s.overdue = std::move(x);
        break;
      }
      times.push_back(x.r->ms());
      if (!x.r->succeeded()) {
        if (++failed == 1)
          first_failure = what + ": the driver failed it: " + completion_text(*x.r);
      } else if (x.r->ms() > s.limit_ms()) {
        stopped = what + ": completed after " + ms_text(x.r->ms()) + ", over the limit of " +
                  limit_text(s) + "; the rounds stopped there";
        break;
      }
    }
  }
  const std::string timing =
      times.empty() ? std::string()
                    : "from the open to the completion, " + requests_text(times.size()) + ": " +
                          conform::latency_text(times) + "; limit " + limit_text(s);
  if (interrupted && stopped.empty() && failed == 0) {
    // Not judged: the rounds were cut short.
    return v.skip("stopped by Ctrl+C after " + requests_text(times.size()) +
                  ", each completed with success" + (timing.empty() ? "" : "; " + timing));
  }
  if (!stopped.empty()) v.fail(stopped);
  if (failed > 0 && !first_failure.empty()) {
    v.fail(std::to_string(failed) + " of " + requests_text(times.size()) +
           " failed, the first: " + first_failure);
  }
  if (stopped.empty() && failed == 0) {
    v.pass(requests_text(times.size()) + " (" + rounds_text(times.size() / 2) +
           " of off and on), each completed with success");
  }
  if (!timing.empty()) v.pass(timing);
}

void check_cancel(session& s, verdict& v) {
  if (!s.sent_any) return v.skip("no request was sent");
  if (!s.overdue) {
    return v.skip("no request was pending at the limit: nothing to cancel");
  }
  const std::string what = s.overdue_what;
  const std::string settled = s.settle(*s.overdue, what);
  const bool completed = s.overdue->r != nullptr;
  s.overdue.reset();
  const std::string pending = what + " was still pending at the limit of " + limit_text(s);
  if (completed) return v.pass(pending + "; " + settled);
  v.fail(pending + " and did not complete within " + std::to_string(kCancelMs / 1000) +
         " s of its cancel: the check abandons it; the radio manager service would lose a "
         "thread the same way (the DLL waits for each request until the driver completes it)");
}

void check_bad_input(session& s, verdict& v) {
  if (s.endpoint.empty()) return v.skip("the endpoint does not open");
  struct bad {
    const char* what;
    std::vector<BYTE> input;
  };
  const bad inputs[] = {{"a short input (2 bytes)", {0x01, 0x00}},
                        {"an empty one (no input)", {}},
                        {"the state 5 (the DLL never sends it)", state_input(5)}};
  std::string accepted, refused, silent;
  // The accepted inputs are named alone; the others with what came back, which has commas.
  const auto add = [&accepted](std::string& list, const std::string& item) {
    list += (list.empty() ? "" : &list == &accepted ? ", " : "; ") + item;
  };
  for (const bad& b : inputs) {
    if (s.stopping()) return v.skip("stopped by Ctrl+C");
    exchange x = s.send(b.input);
    if (!x.r) {
      add(silent, std::string(b.what) + ": the endpoint did not open: " + win32_text(x.open_error));
    } else if (x.overdue()) {
      add(silent, std::string(b.what) + ": no answer within the limit of " + limit_text(s) + "; " +
                      s.settle(x, b.what));
    } else if (x.r->succeeded()) {
      add(accepted, b.what);
    } else {
      add(refused, std::string(b.what) + " with " + completion_text(*x.r));
    }
  }
  if (!refused.empty()) v.pass("the driver refused " + refused);
  if (!accepted.empty()) {
    v.warn("the driver accepted " + accepted +
           ": the DLL never sends them, so this is the vendor's choice");
  }
  if (!silent.empty()) v.warn(silent);
}

void check_concurrent(session& s, verdict& v) {
  if (s.endpoint.empty()) return v.skip("the endpoint does not open");
  exchange both[2];
  for (exchange& x : both) {
    x.file = s.open(x.open_error);
    if (!x.file) return v.fail("a second handle does not open: " + win32_text(x.open_error));
  }
  // Both sent before either is waited for.
  for (exchange& x : both) x.r = s.issue(x.file.get(), state_input(s.last_sent));
  const char* const names[] = {"the first handle's request", "the second handle's request"};
  std::string done;
  for (int i = 0; i < 2; ++i) {
    exchange& x = both[i];
    if (!x.r->wait_until(s.limit_ms())) {
      v.fail(std::string(names[i]) + ": no completion within the limit of " + limit_text(s) + "; " +
             s.settle(x, names[i]));
      continue;
    }
    x.file.reset();
    if (!x.r->succeeded()) {
      v.fail(std::string(names[i]) + ": the driver failed it: " + completion_text(*x.r));
    } else {
      done += (done.empty() ? "" : " and ") + ms_text(x.r->ms());
    }
  }
  if (v.outcome() != conform::status::fail) {
    v.pass("two handles open at once, a request on each, both " + conform::state_name(s.last_sent) +
           ": both completed with success, in " + done);
  }
}

void check_close(session& s, verdict& v) {
  if (s.opened == 0) return v.skip("no handle was opened");
  // Every handle first, then a second for all of their requests together.
  for (abandoned_request& a : s.abandoned) a.file.reset();
  const ULONGLONG deadline = GetTickCount64() + kCancelMs;
  std::string stuck;
  std::vector<std::pair<std::string, std::string>> late;  // what completed with what
  for (abandoned_request& a : s.abandoned) {
    const ULONGLONG now = GetTickCount64();
    if (!a.r->wait_for(now < deadline ? static_cast<DWORD>(deadline - now) : 0)) {
      stuck += (stuck.empty() ? "" : "; ") + a.what;
      continue;
    }
    const std::string how = completion_text(*a.r);
    const auto same = std::find_if(late.begin(), late.end(), [&](const auto& l) {
      return l.second == how;
    });
    if (same == late.end()) late.emplace_back(a.what, how);
    else same->first += "; " + a.what;
  }
  const int open_now = s.open_now.load();
  if (open_now != 0) v.fail(std::to_string(open_now) + " handles are still open");
  if (!stuck.empty()) {
    v.fail("still pending after their handles were closed: " + stuck +
           "; the driver keeps each until it completes it, and a service thread waiting for one "
           "stays blocked as long");
  }
  if (stuck.empty() && open_now == 0) {
    v.pass("every handle closed (" + std::to_string(s.opened) + " opened), nothing left pending (" +
           std::to_string(s.requests) + " requests, each completed)");
  }
  for (const auto& [what, how] : late) {
    v.pass("abandoned after the cancel, completed when the handle was closed, with " + how + ": " +
           what);
  }
}

}  // namespace

const std::vector<conform::check<session>>& checks() {
  using conform::origin;
  using conform::severity;
  static const std::vector<conform::check<session>> table = {
      {{"driver", "interface", origin::dll, severity::fail,
        "An interface of the proximity class is present; the DLL uses the first"},
       check_interface},
      {{"driver", "open", origin::dll, severity::fail,
        "The driver's endpoint below it opens as the DLL opens it"},
       check_open},
      {{"driver", "request", origin::dll, severity::fail,
        "Each request of the 4-byte state, off and on in turn, completes with success within the "
        "limit"},
       check_request},
      {{"driver", "cancel", origin::platform, severity::fail,
        "A request still pending at the limit completes within a second of its cancel; skipped "
        "when none pends"},
       check_cancel},
      {{"driver", "bad_input", origin::vendor, severity::warn,
        "A short input, an empty one and a state the DLL never sends are refused"},
       check_bad_input},
      {{"driver", "concurrent", origin::dll, severity::fail,
        "Requests on two handles at once both complete with success"},
       check_concurrent},
      {{"driver", "close", origin::dll, severity::fail,
        "Every handle is closed and nothing is left pending"},
       check_close},
  };
  return table;
}

const conform::check_info& send_back_check() {
  static const conform::check_info info{
      "restore", "state", conform::origin::dll, conform::severity::fail,
      "Always runs, last: the state the radio store holds for the radio under test is sent to "
      "the driver as the DLL sends it"};
  return info;
}

}  // namespace nfcradio::driver
