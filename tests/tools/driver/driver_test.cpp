// `nfcradio driver` against the test driver in each of its modes, with the prefix's real radio
// store: the verdict of every check and the exit code, the requests the driver received in
// order, the store's state sent back last, and a stuck request abandoned without the process
// hanging at its exit.
#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "tests/tools/common/child_process.h"
#include "tests/tools/common/device_presence.h"
#include "tests/tools/common/json_value.h"
#include "tests/tools/common/registry_dump.h"
#include "tests/tools/conform/conform_run.h"
#include "testdriver_client.h"

namespace qeltest::tools {
namespace {

using namespace std::chrono_literals;
using conform::run;
using args = std::vector<std::wstring>;
using qeltest::narrow;

// Every line of a run, in the order printed: the seven checks and the closing send.
const std::vector<std::string>& all_lines() {
  // Each id is the group and the name of a JSON line joined by a dot. The same list is the
  // expected order of a run and of --list, so a new or moved check has to be entered here at its
  // place. The static is built on the first call, and the reference stays valid afterwards.
  static const std::vector<std::string> names = {
      "driver.interface", "driver.open",  "driver.request", "driver.cancel",
      "driver.bad_input", "driver.concurrent", "driver.close", "restore.state"};
  return names;
}

// The interface class as the command names it: "{...}".
std::string class_text() {
  wchar_t text[40] = {};
  // A GUID in braces takes 38 characters, 39 with the terminating null, so 40 is enough. With too
  // small a buffer StringFromGUID2 returns 0 and the expected texts would lack the class.
  StringFromGUID2(testdriver::kInterfaceClass, text, 40);
  return narrow(text);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The number after "min " in a request's figures, in ms.
double min_ms(const std::string& seen) {
  // For "min 201.5 ms" the number starts 4 characters after the match, and stod stops at the space
  // behind it, giving 201.5. Text without "min " gives -1, which fails a lower bound such as 190
  // instead of passing unnoticed.
  const size_t at = seen.find("min ");
  return at == std::string::npos ? -1 : std::stod(seen.substr(at + 4));
}

// Shared setup for the tests that run the command: a store with Radio1, and a control handle to
// the test driver, whose log tells what arrived. The members are public because the rows' lambdas,
// which are outside the class, call unlink, simple_log and requests on it.
class DriverCommand : public ::testing::Test {
 public:
  // A failed ASSERT here leaves SetUp early. gtest then skips the test's body but still calls
  // TearDown, which therefore has to cope with a driver that was never opened.
  void SetUp() override {
    m_store.emplace(store_kind::real_store);
    ASSERT_EQ(m_driver.open(), 0u) << "the test driver is not installed in this prefix";
    // The log counts from the last reset, so this one gives each test a log holding only its own
    // requests.
    ASSERT_EQ(m_driver.reset(), 0u);
    m_interface = testdriver::interface_path();
    // Stops the test before the command has sent anything if the interface found is not the test
    // driver's; the log would otherwise say nothing about the requests.
    ASSERT_TRUE(testdriver::is_test_driver_interface(m_interface));
    // Off, so that the state sent back differs from the last one the rounds send.
    m_store->add_radio(L"Radio1", {.name = L"Front reader", .radio_state = 1});
  }
  // The order matters: the interface is linked again for the next test, the driver finishes what
  // it holds, the open handles are counted, and the store goes last.
  void TearDown() override {
    if (m_unlinked) set_interface_linked(m_interface, 1);
    if (m_driver.is_open()) {
      // The reset completes requests a hold mode still keeps. Only after the wait of up to 10 s
      // for the driver to be idle does the count of open handles mean anything.
      EXPECT_EQ(m_driver.reset(), 0u);
      EXPECT_EQ(m_driver.wait_idle(10000), 0u);
      QELTESTNFC_STATE s{};
      EXPECT_EQ(m_driver.state(s), 0u);
      EXPECT_EQ(s.open_simple, 0u) << "a Windows.Simple handle was left open";
    }
    m_store.reset();
  }

  // The limit here is for the whole run of the command. It is separate from --limit, the time each
  // request gets, which is 5 s when not given.
  run driver(args a, std::chrono::milliseconds limit = 60s) {
    return conform::run_json(L"driver", a, limit);
  }

  // The driver's log of Windows.Simple since the last reset.
  std::vector<testdriver::log_entry> simple_log() {
    // The driver logs its other endpoints too; the filter keeps the order of the entries. Reading
    // leaves the log as it is, so a test can call requests() and expect_every_open_closed() one
    // after the other.
    std::vector<testdriver::log_entry> all, simple;
    EXPECT_EQ(m_driver.log(all), 0u);
    for (auto& e : all) {
      if (e.endpoint == QELTESTNFC_ENDPOINT_SIMPLE) simple.push_back(std::move(e));
    }
    return simple;
  }
  // Each request's input: its state when it has 4 bytes, else its length as "N bytes".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : simple_log()) {
      // Opens and closes are in the same log and are passed over; what remains is one string for
      // each request, in the order of arrival.
      if (e.event != QELTESTNFC_EVENT_IOCTL) continue;
      EXPECT_EQ(e.code, QELTESTNFC_IOCTL_RADIO_STATE);
      EXPECT_EQ(e.output_length, 0u);
      // The state is put together from little-endian bytes: 03 00 00 00 gives "3". The bytes are
      // read only when there are exactly 4, so a short input becomes "2 bytes" and an empty one "0
      // bytes".
      out.push_back(e.input_length == 4 ? std::to_string(e.input[0] | e.input[1] << 8 |
                                                          e.input[2] << 16 | e.input[3] << 24)
                                        : std::to_string(e.input_length) + " bytes");
    }
    return out;
  }
  // Every open of Windows.Simple was closed.
  void expect_every_open_closed() {
    int opens = 0, closes = 0;
    for (const auto& e : simple_log()) {
      // The comparisons add 1 or 0, so one pass counts both kinds of event.
      opens += e.event == QELTESTNFC_EVENT_OPEN;
      closes += e.event == QELTESTNFC_EVENT_CLOSE;
    }
    EXPECT_EQ(opens, closes);
  }

  // The flag makes TearDown link the interface again. It uses the path kept in m_interface, since
  // an unlinked interface is no longer found as present.
  void unlink() {
    set_interface_linked(m_interface, 0);
    m_unlinked = true;
  }

  // Optional, so that the store is made in SetUp and released at a chosen point of TearDown, not
  // whenever the fixture is destroyed.
  std::optional<radio_store> m_store;
  testdriver::control m_driver;
  std::wstring m_interface;
  bool m_unlinked = false;
};

TEST_F(DriverCommand, ImmediateSuccessPassesAndSendsTheStoresStateBack) {
  // Taken before the run, to be compared with the same dump at the end: any value the command
  // wrote under the root would show as a difference.
  const std::string store_before = dump_key(HKEY_LOCAL_MACHINE, kStoreRoot);
  const run r = driver({L"--rounds", L"5"});
  ASSERT_EQ(r.raw.exit_code, 0u) << conform::describe(r);
  EXPECT_EQ(r.order, all_lines()) << conform::describe(r);
  // The exit code is 0 although one check warns and one is skipped: neither counts as a failure.
  // driver.bad_input warns because the driver accepts all three odd inputs in this mode.
  const std::map<std::string, std::string> status = {
      {"driver.interface", "pass"}, {"driver.open", "pass"},       {"driver.request", "pass"},
      {"driver.cancel", "skip"},    {"driver.bad_input", "warn"}, {"driver.concurrent", "pass"},
      {"driver.close", "pass"},     {"restore.state", "pass"}};
  for (const auto& [name, want] : status) {
    EXPECT_EQ(r.checks.at(name).status, want) << name << ": " << r.checks.at(name).seen;
  }
  // The first line, on stderr beside --json, says that the radio is switched.
  EXPECT_EQ(lines_of(r.raw.err).at(0),
            "driver: this switches the NFC radio: 5 rounds of off and on go straight to the NFC "
            "driver, limit 5 s; at the end it sends back the state the store holds for Radio1, "
            "RadioState 1 = off (software)");
  EXPECT_EQ(r.checks.at("driver.interface").seen,
            "the first present interface of the proximity class " + class_text() +
                ", the one the DLL uses: " + narrow(m_interface));
  // The expected text ends at "min " because the times after it differ from run to run.
  EXPECT_TRUE(contains(r.checks.at("driver.request").seen,
                       "10 requests (5 rounds of off and on), each completed with success; from "
                       "the open to the completion, 10 requests: min "))
      << r.checks.at("driver.request").seen;
  EXPECT_TRUE(contains(r.checks.at("driver.request").seen, "; limit 5000 ms"));
  EXPECT_EQ(r.checks.at("driver.cancel").seen,
            "no request was pending at the limit: nothing to cancel");
  EXPECT_EQ(r.checks.at("driver.bad_input").seen,
            "the driver accepted a short input (2 bytes), an empty one (no input), the state 5 "
            "(the DLL never sends it): the DLL never sends them, so this is the vendor's choice");
  // The 15 requests are 10 from the rounds, 3 bad inputs and 2 at once. The state sent back comes
  // after this check and is not among them, so the driver's log below has 16.
  EXPECT_TRUE(contains(r.checks.at("driver.close").seen,
                       "every handle closed (16 opened), nothing left pending (15 requests, each "
                       "completed)"))
      << r.checks.at("driver.close").seen;
  EXPECT_TRUE(contains(r.checks.at("restore.state").seen,
                       "sent RadioState 1 = off (software), the state the store holds for "
                       "Radio1: completed with success in "))
      << r.checks.at("restore.state").seen;

  // What reached the driver, in order: the rounds, the bad inputs, two at once, the store's
  // state last.
  EXPECT_EQ(requests(), (std::vector<std::string>{"1", "0", "1", "0", "1", "0", "1", "0", "1",
                                                  "0", "2 bytes", "0 bytes", "5", "0", "0", "1"}));
  expect_every_open_closed();
  // The store is the radio manager's: the command only reads it.
  EXPECT_EQ(dump_key(HKEY_LOCAL_MACHINE, kStoreRoot), store_before);
}

TEST_F(DriverCommand, ADriverThatRefusesWhatTheDllNeverSendsPassesBadInput) {
  // The second rule makes the driver refuse inputs the DLL never sends. The first, used by the
  // EndpointMissing row, keeps Windows.Simple from opening.
  ASSERT_EQ(m_driver.set_rules({0, 1}), 0u);
  const run r = driver({L"--rounds", L"1"});
  EXPECT_EQ(r.raw.exit_code, 0u) << conform::describe(r);
  const conform::check& bad = r.checks.at("driver.bad_input");
  EXPECT_EQ(bad.status, "pass") << bad.seen;
  // Ends at the bracket, so that the system's wording of the message is not part of what is
  // expected.
  const std::string refused = " with ERROR_INVALID_PARAMETER 87 (";
  EXPECT_TRUE(contains(bad.seen, "the driver refused a short input (2 bytes)" + refused)) << bad.seen;
  EXPECT_TRUE(contains(bad.seen, "; an empty one (no input)" + refused)) << bad.seen;
  EXPECT_TRUE(contains(bad.seen, "; the state 5 (the DLL never sends it)" + refused)) << bad.seen;
  // 0xC000000D is STATUS_INVALID_PARAMETER, the NTSTATUS that Windows turns into error 87; the
  // command shows both.
  EXPECT_TRUE(contains(bad.seen, "the driver's status 0xC000000D")) << bad.seen;
}

// One mode of the driver: what to set up, the arguments, the status and words of the checks
// that tell it apart, and the exit code.
struct mode_row {
  const char* name;
  // Runs after SetUp and before the command starts. It returns void, which the ASSERT_ macros
  // inside the lambdas require.
  std::function<void(DriverCommand&, testdriver::control&)> setup;
  args extra;
  // From a check's id to its status and the pieces its text must contain. An empty list tests the
  // status alone, and a check left out of the map is tested only for its place in the order.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> expect;
  DWORD exit_code;
  // Further expectations on the run or the driver's log, called after the common ones; nullptr
  // when a row has none.
  std::function<void(DriverCommand&, const run&)> more;
};

// gtest finds this by argument lookup, so it has to stay in the namespace of mode_row. Without it
// a failure would print the row as raw bytes.
void PrintTo(const mode_row& row, std::ostream* os) { *os << row.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one DriverCommand already has.
class DriverModes : public DriverCommand, public ::testing::WithParamInterface<mode_row> {};

TEST_P(DriverModes, GiveTheirVerdicts) {
  const mode_row& row = GetParam();
  row.setup(*this, m_driver);
  args a = {L"--rounds", L"2"};
  a.insert(a.end(), row.extra.begin(), row.extra.end());
  // More time than the default, because in the hold modes one request after another runs into its
  // limit.
  const run r = driver(a, 90s);
  EXPECT_EQ(r.raw.exit_code, row.exit_code) << conform::describe(r);
  // The order is the same in every mode: a check that cannot run still prints its line, as a skip.
  EXPECT_EQ(r.order, all_lines()) << conform::describe(r);
  for (const auto& [name, want] : row.expect) {
    // at() throws for a missing id; this stops first and prints the whole run instead.
    ASSERT_EQ(r.checks.count(name), 1u) << name << "\n" << conform::describe(r);
    const conform::check& c = r.checks.at(name);
    EXPECT_EQ(c.status, want.first) << name << ": " << c.seen;
    for (const auto& words : want.second) EXPECT_TRUE(contains(c.seen, words)) << name << ": " << c.seen;
  }
  if (row.more) row.more(*this, r);
}

// Goes with the rows that pass --limit 1: the option is in seconds, the text in ms. These strings
// are defined above kModeRows because objects of one source file are initialised in the order they
// are defined.
const std::string kLimit1 = "no completion within the limit of 1000 ms";
const std::string kAborted = "ERROR_OPERATION_ABORTED 995 (I/O operation aborted), the driver's status 0xC0000120";
const std::string kLostThread =
    "the check abandons it; the radio manager service would lose a thread the same way (the DLL "
    "waits for each request until the driver completes it)";

// The hold modes differ in what ends a request: with hold its cancel does, with hold_ignore_cancel
// only the close of its handle. So the second fails driver.cancel but still passes driver.close.
// Any failed check makes the exit code 1.
const mode_row kModeRows[] = {
    {"ImmediateError",
     [](DriverCommand&, testdriver::control& d) { ASSERT_EQ(d.set_mode(testdriver::mode::immediate_error), 0u); },
     {},
     {{"driver.request",
       {"fail",
        {"4 of 4 requests failed, the first: round 1 off: the driver failed it: ERROR_IO_DEVICE 1117 (I/O device "
         "error), the driver's status 0xC0000185"}}},
      {"driver.cancel", {"skip", {"nothing to cancel"}}},
      {"driver.concurrent", {"fail", {"the first handle's request: the driver failed it: ERROR_IO_DEVICE 1117"}}},
      {"driver.close", {"pass", {}}},
      {"restore.state", {"fail", {"sent RadioState 1 = off (software), the state the store holds for Radio1: the "
                                  "driver failed it: ERROR_IO_DEVICE 1117"}}}},
     1, nullptr},
    {"PendedCompletion",
     [](DriverCommand&, testdriver::control& d) {
       // The driver completes each request after 200 ms. The row asks for a minimum of 190, which
       // leaves 10 ms for the coarseness of the timers.
       ASSERT_EQ(d.set_mode(testdriver::mode::pended_success, 0, 200), 0u);
     },
     {},
     {{"driver.request", {"pass", {"4 requests (2 rounds of off and on), each completed with success"}}},
      {"driver.cancel", {"skip", {}}},
      {"driver.concurrent", {"pass", {"both completed with success"}}},
      {"restore.state", {"pass", {"completed with success"}}}},
     0,
     [](DriverCommand&, const run& r) {
       // Each request waited for the driver's work item: the times are the driver's.
       EXPECT_GE(min_ms(r.checks.at("driver.request").seen), 190.0) << r.checks.at("driver.request").seen;
     }},
    {"HoldCompletesOnCancel",
     [](DriverCommand&, testdriver::control& d) { ASSERT_EQ(d.set_mode(testdriver::mode::hold), 0u); },
     {L"--limit", L"1"},
     {{"driver.request", {"fail", {"round 1 off: " + kLimit1 + "; the rounds stopped there"}}},
      {"driver.cancel",
       {"pass", {"round 1 off was still pending at the limit of 1000 ms; cancelled, it completed ", kAborted}}},
      {"driver.bad_input", {"warn", {"a short input (2 bytes): no answer within the limit of 1000 ms; cancelled"}}},
      {"driver.concurrent", {"fail", {"the first handle's request: " + kLimit1 + "; cancelled"}}},
      {"driver.close", {"pass", {"nothing left pending"}}},
      {"restore.state", {"fail", {kLimit1}}}},
     1, nullptr},
    {"HoldIgnoringTheCancel",
     [](DriverCommand&, testdriver::control& d) {
       ASSERT_EQ(d.set_mode(testdriver::mode::hold_ignore_cancel), 0u);
     },
     {L"--limit", L"1"},
     {{"driver.request", {"fail", {"round 1 off: " + kLimit1}}},
      {"driver.cancel",
       {"fail", {"round 1 off was still pending at the limit of 1000 ms and did not complete within 1 s of its "
                 "cancel: " + kLostThread}}},
      // Its close completes what the cancel did not.
      {"driver.close",
       {"pass", {"abandoned after the cancel, completed when the handle was closed, with " + kAborted +
                 ": round 1 off; a short input (2 bytes)"}}}},
     1, nullptr},
    {"NoDevice", [](DriverCommand& t, testdriver::control&) { t.unlink(); },
     {},
     {{"driver.interface",
       {"fail", {"no interface of the proximity class " + class_text() + " is present, so the "
                 "DLL has no driver to send a radio state to (each switch gives S_FALSE): install the NFC "
                 "driver"}}},
      {"driver.open", {"skip", {"no interface to open"}}},
      {"driver.request", {"skip", {}}},
      {"driver.cancel", {"skip", {"no request was sent"}}},
      {"driver.close", {"skip", {"no handle was opened"}}},
      {"restore.state", {"pass", {"nothing sent back: there is no interface"}}}},
     1, [](DriverCommand& t, const run&) { EXPECT_TRUE(t.simple_log().empty()); }},
    {"EndpointMissing",
     [](DriverCommand&, testdriver::control& d) { ASSERT_EQ(d.set_rules({1, 0}), 0u); },
     {},
     {{"driver.interface", {"pass", {}}},
      {"driver.open",
       {"fail", {narrow(testdriver::simple_path(L"")) + " does not open: ERROR_PATH_NOT_FOUND 3 (",
                 "check that the NFC driver is started and serves " + narrow(testdriver::simple_path(L""))}}},
      {"driver.request", {"skip", {"the endpoint does not open"}}},
      {"driver.bad_input", {"skip", {}}},
      {"driver.concurrent", {"skip", {}}},
      {"driver.close", {"skip", {}}},
      {"restore.state", {"pass", {"nothing sent back: the endpoint does not open"}}}},
     1, [](DriverCommand& t, const run&) { EXPECT_TRUE(t.requests().empty()); }},
};

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Modes, DriverModes, ::testing::ValuesIn(kModeRows),
                         [](const ::testing::TestParamInfo<mode_row>& p) { return p.param.name; });

// A request that nothing completes, not its cancel nor its handle's close: each check abandons
// its own, and the process still ends at once after its last line.
TEST_F(DriverCommand, StuckRequestsAreAbandonedAndTheProcessStillExits) {
  ASSERT_EQ(m_driver.set_mode(testdriver::mode::hold_stuck), 0u);
  // Started directly and not through driver(), because the test needs the moment of the last line
  // as well as that of the exit.
  child_process child(conform::nfcradio_exe(),
                      {L"driver", L"--rounds", L"1", L"--limit", L"1", L"--json"});
  // restore.state is the last line printed, so its group marks the end of the checks; what follows
  // is only the process ending.
  ASSERT_TRUE(child.wait_for_output("\"group\":\"restore\"", 90s)) << child.out() << child.err();
  const ULONGLONG last_line = GetTickCount64();
  // The wait is longer than the 5 s allowed below, so a slow exit is still measured and reported
  // with its time.
  ASSERT_TRUE(child.wait(30s)) << "the process did not end after its last line";
  const ULONGLONG exit_ms = GetTickCount64() - last_line;
  std::printf("the process ended %llu ms after its last line, with 7 requests stuck\n", exit_ms);
  EXPECT_LT(exit_ms, 5000u);
  EXPECT_EQ(child.exit_code(), 1u);
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& line : lines_of(child.out())) {
    const json_value v = parse_json(line);
    // Joined as in all_lines(). Looking up an id that was not printed gives two empty strings, so
    // the comparisons below fail with a message instead of throwing.
    seen[v["group"].text + "." + v["name"].text] = {v["status"].text, v["seen"].text};
  }
  EXPECT_EQ(seen["driver.cancel"].first, "fail") << seen["driver.cancel"].second;
  EXPECT_TRUE(contains(seen["driver.cancel"].second, kLostThread)) << seen["driver.cancel"].second;
  EXPECT_EQ(seen["driver.close"].first, "fail");
  // Six are named here: the round stopped at its first request, so "on" was never sent, then come
  // three bad inputs and two at once. The state sent back is the seventh; it follows this check
  // and is counted only in the total on stderr.
  EXPECT_EQ(seen["driver.close"].second,
            "still pending after their handles were closed: round 1 off; a short input (2 bytes); "
            "an empty one (no input); the state 5 (the DLL never sends it); the first handle's "
            "request; the second handle's request; the driver keeps each until it completes it, and "
            "a service thread waiting for one stays blocked as long");
  EXPECT_TRUE(contains(child.err(), "nfcradio: 7 requests were never completed by the driver; they "
                                    "stay with it"))
      << child.err();
  // The process is gone, and the driver still holds them: the test's reset completes them.
  std::uint32_t held = 0;
  // Asked after the child has ended and before TearDown, whose reset would bring the count to 0.
  ASSERT_EQ(m_driver.held_count(held), 0u);
  EXPECT_EQ(held, 7u);
}

// Which radio's stored state is sent back, and what is said when there is none to send.
struct radio_row {
  const char* name;
  // Changes the store SetUp made, which already holds Radio1 with RadioState 1.
  std::function<void(radio_store&)> setup;
  args extra;
  DWORD exit_code;
  std::string restore_status;
  // Compared from the start only, since times or the system's message can follow.
  std::string restore_seen;       // the start of restore.state's text
  std::string first_line_end;     // how the first line ends
  std::vector<std::string> last;  // the last requests the driver received
};

void PrintTo(const radio_row& row, std::ostream* os) { *os << row.name; }

class RadioUnderTest : public DriverCommand, public ::testing::WithParamInterface<radio_row> {};

TEST_P(RadioUnderTest, HasItsStoredStateSentBack) {
  const radio_row& row = GetParam();
  row.setup(*m_store);
  args a = {L"--rounds", L"1"};
  a.insert(a.end(), row.extra.begin(), row.extra.end());
  const run r = driver(a);
  EXPECT_EQ(r.raw.exit_code, row.exit_code) << conform::describe(r);
  ASSERT_EQ(r.checks.count("restore.state"), 1u) << conform::describe(r);
  EXPECT_EQ(r.checks.at("restore.state").status, row.restore_status);
  // A text shorter than the expected start is compared whole and fails; substr(0, n) does not
  // throw.
  EXPECT_EQ(r.checks.at("restore.state").seen.substr(0, row.restore_seen.size()), row.restore_seen)
      << r.checks.at("restore.state").seen;
  const std::string first = lines_of(r.raw.err).at(0);
  // The min keeps the subtraction from wrapping below zero: a line of 10 characters against an
  // expected end of 40 starts at 10 - 10 = 0 and is compared whole.
  EXPECT_EQ(first.substr(first.size() - std::min(first.size(), row.first_line_end.size())),
            row.first_line_end)
      << first;
  const std::vector<std::string> sent = requests();
  // Must be an ASSERT: with fewer requests than expected, the iterator below would point before
  // the beginning of the vector.
  ASSERT_GE(sent.size(), row.last.size());
  // One round sends 1, 0, 2 bytes, 0 bytes, 5, 0, 0 and then the stored state. A tail of 0, 0, 1
  // thus shows state 1 sent back, and 5, 0, 0 shows that nothing followed the two requests at
  // once.
  EXPECT_EQ(std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(row.last.size()), sent.end()),
            row.last);
}

// In the first row Radio2 holds 0, so the 1 that is sent can only be Radio1's. The second asks for
// "radio2" and gets Radio2: the case of the name does not matter. Having nothing to send back is a
// pass, except for an unreadable state, which warns; the exit code is 0 in both cases.
const radio_row kRadioRows[] = {
    {"TheFirstByDefault", [](radio_store& s) { s.add_radio(L"Radio2", {.radio_state = 0}); }, {}, 0, "pass",
     "sent RadioState 1 = off (software), the state the store holds for Radio1: completed with success",
     "the state the store holds for Radio1, RadioState 1 = off (software)", {"0", "0", "1"}},
    {"TheOneAskedFor", [](radio_store& s) { s.add_radio(L"Radio2", {.radio_state = 3}); }, {L"--radio", L"radio2"},
     0, "pass", "sent RadioState 3 = off (software and hardware), the state the store holds for Radio2",
     "for Radio2, RadioState 3 = off (software and hardware)", {"0", "0", "3"}},
    {"NoRadio", [](radio_store& s) { s.delete_key(L"Radio1"); }, {}, 0, "pass",
     "nothing sent back: the store holds no radio; the driver was left with DRS_RADIO_ON (0), the last "
     "state the checks sent",
     "the store holds no radio, so nothing is sent back at the end", {"5", "0", "0"}},
    {"NoStore", [](radio_store& s) { s.delete_root(); }, {}, 0, "pass",
     "nothing sent back: the radio store does not exist;", "the radio store does not exist, so nothing is sent "
                                                           "back at the end",
     {"5", "0", "0"}},
    {"Uncontrolled", [](radio_store& s) { s.set_dword(L"Radio1", L"RadioState", 4); }, {}, 0, "pass",
     "nothing sent back: Radio1's RadioState 4 = on, uncontrolled: software does not control it, and the DLL "
     "sends no such state; the driver was left with DRS_RADIO_ON (0)",
     "the state the store holds for Radio1, RadioState 4 = on, uncontrolled", {"5", "0", "0"}},
    {"Unreadable", [](radio_store& s) { s.delete_value(L"Radio1", L"RadioState"); }, {}, 0, "warn",
     "nothing sent back: Radio1 has no readable RadioState: ERROR_FILE_NOT_FOUND 2 (",
     "so nothing is sent back at the end", {"5", "0", "0"}},
};

INSTANTIATE_TEST_SUITE_P(Store, RadioUnderTest, ::testing::ValuesIn(kRadioRows),
                         [](const ::testing::TestParamInfo<radio_row>& p) { return p.param.name; });

TEST_F(DriverCommand, ARadioTheStoreDoesNotHoldSendsNothing) {
  // A second radio, so that the message has to list all the store holds and not just the first.
  m_store->add_radio(L"Radio2");
  // Written with tools:: because run alone is conform's type here. No --json is given: the whole
  // stderr is compared, which also shows that the radio is looked up before the line about
  // switching is printed.
  const run_result r = tools::run(conform::nfcradio_exe(), {L"driver", L"--radio", L"Nope"}, 60s);
  EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nfcradio: the radio store has no radio Nope (it has Radio1, Radio2); nothing was sent\n");
  EXPECT_TRUE(simple_log().empty());
}

TEST_F(DriverCommand, UsageErrorsExit2AndSendNothing) {
  // Values just outside the range (no rounds, a limit of 0 or of 3601 s), names that cannot be a
  // store key (empty, or with a backslash, which separates registry keys), an unknown option, and
  // an argument without an option.
  const std::vector<args> rows = {{L"--rounds", L"0"}, {L"--limit", L"0"},     {L"--limit", L"3601"},
                                  {L"--radio", L""},   {L"--radio", L"a\\b"}, {L"--quick"},
                                  {L"Radio1"}};
  for (const args& extra : rows) {
    args a = {L"driver"};
    a.insert(a.end(), extra.begin(), extra.end());
    const run_result r = tools::run(conform::nfcradio_exe(), a, 60s);
    // Exit code 2 sets a wrong command line apart from a run that failed, which gives 1, as an
    // unknown radio does.
    EXPECT_EQ(r.exit_code, 2u) << narrow(extra[0]) << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: nfcradio driver [OPTIONS]")) << r.err;
  }
  EXPECT_TRUE(simple_log().empty());
}

TEST_F(DriverCommand, ListPrintsTheTableAndSendsNothing) {
  const run_result text = tools::run(conform::nfcradio_exe(), {L"driver", L"--list"}, 60s);
  EXPECT_EQ(text.exit_code, 0u) << text.err;
  std::vector<std::string> ids;
  // The id is the text up to the first space; a line without one is taken whole.
  for (const auto& line : lines_of(text.out)) ids.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(ids, all_lines()) << text.out;
  // The second column is the status a check gets when it does not hold, the same value --json
  // gives as "breaking". The spaces are part of the expected text, so a change of column width
  // shows here.
  EXPECT_TRUE(contains(text.out, "driver.bad_input   warn  vendor    ")) << text.out;
  EXPECT_TRUE(contains(text.out, "driver.cancel      fail  platform  ")) << text.out;
  const run_result json = tools::run(conform::nfcradio_exe(), {L"driver", L"--list", L"--json"}, 60s);
  EXPECT_EQ(json.exit_code, 0u) << json.err;
  const std::vector<std::string> lines = lines_of(json.out);
  // An ASSERT, because the loop uses the line's index in all_lines() as well.
  ASSERT_EQ(lines.size(), all_lines().size()) << json.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const json_value v = parse_json(lines[i]);
    EXPECT_EQ(v["id"].text, all_lines()[i]);
    EXPECT_EQ(v["breaking"].text, v["id"].text == "driver.bad_input" ? "warn" : "fail");
  }
  EXPECT_TRUE(simple_log().empty());
}

}  // namespace
}  // namespace qeltest::tools
