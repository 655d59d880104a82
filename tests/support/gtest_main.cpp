// The main of every Wine-hosted test executable: GoogleTest's, plus
//  - a crash report: under Wine an unhandled exception in a GoogleTest executable starts
//    winedbg and the process can end with exit code 0; here it prints where it happened and in
//    which case, and ends with exit code 255;
//  - a last-in-line taker of trace lines: an OutputDebugStringA that nobody takes goes to
//    Wine's debug monitor protocol (a mutex shared by every process of the prefix), which can
//    stall the writer; a trace_capture, installed first in line, still sees every line;
//  - what running many cases in one process needs (QelTests.cmake runs a program's cases so):
//    after each case, the process-wide state it could leave for the next (process_state.h)
//    must be as it was before the case, or the case fails with what it left (waited for up to
//    5 s, for threads and DLLs that are still on their way out); a case that ran out of its
//    time ends the process with its name; a skipped case fails (no case passes by skipping).
//
// Options, besides GoogleTest's:
//   --qel_list            lists every case as "qel-case shared NAME" or "qel-case own NAME
//                         WHY" (the cases marked with QEL_OWN_PROCESS, own_process.h), runs
//                         none; fails when a mark matches no case
//   --qel_shared          runs the cases not marked, in this one process (GTEST_FILTER and
//                         GoogleTest's sharding variables narrow them further)
//   --qel_own=NAME        runs the one marked case NAME, alone
//   --qel_case_timeout=S  a case that runs longer than S seconds ends the process (exit 1)
//   --qel_settle_ms=MS    how long a case's changes may take to go (default 5000)
// Without --qel_shared or --qel_own, every case the filter picks runs here, marked or not.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/own_process.h"
#include "tests/support/process_state.h"

namespace qeltest {
namespace {

std::vector<own_process_mark>& marks() {
  static std::vector<own_process_mark> all;
  return all;
}

// The case that runs now, for the crash report and the time limit (read without a lock by a
// crashing thread: a fixed buffer).
char g_current_case[512] = "(no case)";

// "Prefix/Suite" and "Suite/0" are Suite; "Name/Param" is Name.
std::string base_suite(const char* suite) {
  std::string s(suite);
  const size_t first = s.find('/');
  if (first == std::string::npos) return s;
  const size_t last = s.rfind('/');
  if (first != last) return s.substr(first + 1, last - first - 1);
  // One slash: an instantiation's prefix (value-parameterised) or a type's index (typed).
  const std::string after = s.substr(first + 1);
  const bool index = !after.empty() && after.find_first_not_of("0123456789") == std::string::npos;
  return index ? s.substr(0, first) : after;
}

std::string base_name(const char* name) {
  std::string n(name);
  return n.substr(0, n.find('/'));
}

std::string full_name(const testing::TestInfo& info) {
  return std::string(info.test_suite_name()) + "." + info.name();
}

const own_process_mark* mark_of(const testing::TestInfo& info) {
  const std::string suite = base_suite(info.test_suite_name());
  const std::string name = base_name(info.name());
  for (const auto& mark : marks()) {
    if (suite == mark.suite && (mark.name == nullptr || name == mark.name)) return &mark;
  }
  return nullptr;
}

template <typename Fn>
void for_each_case(Fn&& fn) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) fn(*suite.GetTestInfo(j));
  }
}

// --qel_list: exit code 0, or 1 when a mark matches nothing.
int list_cases() {
  std::vector<bool> used(marks().size(), false);
  for_each_case([&](const testing::TestInfo& info) {
    const own_process_mark* mark = mark_of(info);
    if (mark == nullptr) {
      std::printf("qel-case shared %s\n", full_name(info).c_str());
      return;
    }
    used[static_cast<size_t>(mark - marks().data())] = true;
    std::printf("qel-case own %s %s\n", full_name(info).c_str(), mark->why);
  });
  int status = 0;
  for (size_t i = 0; i < marks().size(); ++i) {
    const own_process_mark& mark = marks()[i];
    if (!used[i]) {
      std::printf("qel-list: %s:%d: QEL_OWN_PROCESS(%s, %s) matches no case\n", mark.file,
                  mark.line, mark.suite, mark.name ? mark.name : "*");
      status = 1;
    }
    if (mark.why == nullptr || *mark.why == 0) {
      std::printf("qel-list: %s:%d: QEL_OWN_PROCESS gives no reason\n", mark.file, mark.line);
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

// "module+0xRVA" of an address, for addr2line on the module's file.
void print_place(DWORD64 address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"?";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    GetModuleFileNameW(module, path, MAX_PATH);
  }
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  std::fprintf(stderr, "  %ls+0x%llx\n", name,
               static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)));
}

LONG WINAPI report_crash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  std::fprintf(stderr, "\nunhandled exception 0x%08lX in case %s on thread %lu at\n",
               record.ExceptionCode, g_current_case, GetCurrentThreadId());
  CONTEXT context = *info->ContextRecord;
  for (int frame = 0; frame < 32 && context.Rip != 0; ++frame) {
    print_place(context.Rip);
    DWORD64 image = 0;
    RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &image, nullptr);
    if (function == nullptr) {
      // A leaf function: the return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, context.Rip, function, &context, &handler_data,
                     &establisher, nullptr);
  }
  std::fflush(stderr);
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 255);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG CALLBACK take_trace_line(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  return code == 0x40010006 || code == 0x4001000A ? EXCEPTION_CONTINUE_EXECUTION
                                                  : EXCEPTION_CONTINUE_SEARCH;
}

// Ends the process when a case runs past its limit: a hung case must not hold the cases after
// it until CTest's limit for the whole program, and its name must be in the output.
class case_timer {
 public:
  explicit case_timer(DWORD seconds) : m_seconds(seconds) {
    m_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_changed == nullptr || m_running == nullptr ||
        CreateThread(nullptr, 0, run, this, 0, nullptr) == nullptr) {
      std::fprintf(stderr, "case_timer: cannot start (%lu)\n", GetLastError());
      std::exit(1);
    }
    // Running before the first case: a thread that has not begun yet is not in the process's
    // list of threads, and would look like one that the first case left.
    WaitForSingleObject(m_running, INFINITE);
  }
  void start() { set(GetTickCount64() + static_cast<ULONGLONG>(m_seconds) * 1000); }
  void stop() { set(0); }

 private:
  void set(ULONGLONG deadline) {
    AcquireSRWLockExclusive(&m_lock);
    m_deadline = deadline;
    ReleaseSRWLockExclusive(&m_lock);
    SetEvent(m_changed);
  }
  static DWORD WINAPI run(void* self) {
    auto& timer = *static_cast<case_timer*>(self);
    SetEvent(timer.m_running);
    for (;;) {
      AcquireSRWLockExclusive(&timer.m_lock);
      const ULONGLONG deadline = timer.m_deadline;
      ReleaseSRWLockExclusive(&timer.m_lock);
      const ULONGLONG now = GetTickCount64();
      if (deadline != 0 && now >= deadline) {
        std::fprintf(stderr,
                     "\n[ TIMEOUT  ] %s: still running after %lu s; the process ends here\n",
                     g_current_case, timer.m_seconds);
        std::fflush(stderr);
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
      }
      WaitForSingleObject(timer.m_changed,
                          deadline == 0 ? INFINITE : static_cast<DWORD>(deadline - now));
    }
  }
  DWORD m_seconds;
  HANDLE m_changed = nullptr;
  HANDLE m_running = nullptr;
  SRWLOCK m_lock = SRWLOCK_INIT;
  ULONGLONG m_deadline = 0;
};

class case_guard : public testing::EmptyTestEventListener {
 public:
  case_guard(bool check_state, DWORD settle_ms, case_timer* timer, bool allow_none)
      : m_check_state(check_state),
        m_settle_ms(settle_ms),
        m_timer(timer),
        m_allow_none(allow_none) {}
  bool ran_none() const { return m_ran_none; }

  void OnTestIterationStart(const testing::UnitTest& unit, int) override {
    if (unit.test_to_run_count() == 0 && !m_allow_none) {
      std::fprintf(stderr, "no case to run: the filter matches none\n");
      m_ran_none = true;
    }
  }
  void OnTestStart(const testing::TestInfo& info) override {
    std::snprintf(g_current_case, sizeof g_current_case, "%s", full_name(info).c_str());
    if (m_check_state) m_before = process_state();
    if (m_timer) m_timer->start();
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Skipped()) {
      ADD_FAILURE() << "the case was skipped: a case never passes by skipping";
    }
    if (m_check_state) check_left_as_found();
    if (m_timer) m_timer->stop();
    std::snprintf(g_current_case, sizeof g_current_case, "(between cases, after %s)",
                  full_name(info).c_str());
  }

 private:
  // The changes less what went away of what an earlier case was found to leave: a thread it
  // left that ends now is not this case's doing.
  std::vector<std::string> changes_of_this_case(const std::vector<std::string>& after) {
    std::vector<std::string> changes;
    for (const auto& change : state_changes(m_before, after)) {
      const bool gone = change.rfind("- ", 0) == 0;
      if (gone && std::find(m_left.begin(), m_left.end(), change.substr(2)) != m_left.end()) {
        continue;
      }
      changes.push_back(change);
    }
    return changes;
  }
  void check_left_as_found() {
    const ULONGLONG deadline = GetTickCount64() + m_settle_ms;
    std::vector<std::string> changes;
    for (;;) {
      changes = changes_of_this_case(process_state());
      if (changes.empty() || GetTickCount64() >= deadline) break;
      Sleep(20);
    }
    if (changes.empty()) return;
    for (const auto& change : changes) {
      if (change.rfind("+ ", 0) == 0) m_left.push_back(change.substr(2));
    }
    std::string text;
    for (const auto& line : changes) text += "\n  " + line;
    ADD_FAILURE() << "the case leaves its process otherwise than it found it, for the cases after "
                     "it (still so after "
                  << m_settle_ms
                  << " ms); it must put back what it changes, or be marked QEL_OWN_PROCESS:"
                  << text;
  }
  bool m_check_state;
  DWORD m_settle_ms;
  case_timer* m_timer;
  bool m_allow_none;
  bool m_ran_none = false;
  std::vector<std::string> m_before;
  std::vector<std::string> m_left;  // what earlier cases were found to leave
};

bool take_option(const char* arg, const char* option, std::string* value) {
  const size_t length = std::strlen(option);
  if (std::strncmp(arg, option, length) != 0) return false;
  if (value == nullptr) return arg[length] == 0;
  if (arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace

bool mark_own_process(const own_process_mark& mark) noexcept {
  marks().push_back(mark);
  return true;
}

}  // namespace qeltest

int main(int argc, char** argv) {
  using namespace qeltest;
  SetUnhandledExceptionFilter(report_crash);
  AddVectoredExceptionHandler(0, take_trace_line);
  testing::InitGoogleTest(&argc, argv);

  bool list = false;
  bool shared = false;
  std::string own;
  std::string timeout;
  std::string settle = "5000";
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (take_option(arg, "--qel_list", nullptr)) {
      list = true;
    } else if (take_option(arg, "--qel_shared", nullptr)) {
      shared = true;
    } else if (take_option(arg, "--qel_own", &own)) {
    } else if (take_option(arg, "--qel_case_timeout", &timeout)) {
    } else if (take_option(arg, "--qel_settle_ms", &settle)) {
    } else {
      std::fprintf(stderr, "unknown option '%s' (GoogleTest's --help lists its own)\n", arg);
      return 2;
    }
  }
  if (list) return list_cases();

  if (shared && !own.empty()) {
    std::fprintf(stderr, "--qel_shared and --qel_own exclude each other\n");
    return 2;
  }
  if (!own.empty()) {
    const own_process_mark* mark = nullptr;
    for_each_case([&](const testing::TestInfo& info) {
      if (full_name(info) == own) mark = mark_of(info);
    });
    if (mark == nullptr) {
      std::fprintf(stderr, "--qel_own=%s: no such case marked QEL_OWN_PROCESS\n", own.c_str());
      return 1;
    }
    std::printf("[ OWN PROC ] %s: %s\n", own.c_str(), mark->why);
    GTEST_FLAG_SET(filter, own);
  } else if (shared) {
    // The filter as given, less every marked case.
    std::string filter = GTEST_FLAG_GET(filter);
    std::string negative;
    for_each_case([&](const testing::TestInfo& info) {
      if (mark_of(info) == nullptr) return;
      negative += negative.empty() ? "" : ":";
      negative += full_name(info);
    });
    if (!negative.empty()) {
      filter += filter.find('-') == std::string::npos ? "-" : ":";
      filter += negative;
    }
    GTEST_FLAG_SET(filter, filter);
  }

  case_timer* timer = nullptr;
  if (!timeout.empty()) {
    const unsigned long seconds = std::strtoul(timeout.c_str(), nullptr, 10);
    if (seconds == 0) {
      std::fprintf(stderr, "--qel_case_timeout=%s: a number of seconds above 0\n", timeout.c_str());
      return 2;
    }
    timer = new case_timer(static_cast<DWORD>(seconds));
  }
  // A case alone in its process leaves nothing for another. A filter of the user's own
  // (GTEST_FILTER) may match no case of this program.
  const bool allow_none = std::getenv("GTEST_FILTER") != nullptr && own.empty();
  // GoogleTest keeps a thread of its own for each thread that has used its assertions, until
  // that thread ends: the main thread's is started here, before the first case's baseline.
  { SCOPED_TRACE("warm-up"); }
  auto* guard =
      new case_guard(own.empty(), static_cast<DWORD>(std::strtoul(settle.c_str(), nullptr, 10)),
                     timer, allow_none);
  testing::UnitTest::GetInstance()->listeners().Append(guard);
  const int status = RUN_ALL_TESTS();
  return guard->ran_none() ? 1 : status;
}
