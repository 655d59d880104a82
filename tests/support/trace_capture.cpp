/*
 * Records what the process writes as debug output while a trace_capture exists. A vectored
 * exception handler picks up the exceptions that carry such text, appends thread, text and width
 * to a shared list and wakes waiters; the query methods read that list from the test's side. One
 * lock guards the list, and g_active both admits a single capture and tells the handler whether to
 * record.
 */
#include "tests/support/trace_capture.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qeltest {
namespace {

constexpr DWORD kPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintExceptionWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

// Win32 primitives, not std::mutex: the handler runs inside exception dispatch.
SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_changed = CONDITION_VARIABLE_INIT;
std::vector<trace_line> g_lines;
std::atomic<bool> g_active{false};

class shared_guard {
 public:
  shared_guard() noexcept { AcquireSRWLockShared(&g_lock); }
  ~shared_guard() { ReleaseSRWLockShared(&g_lock); }
};
class exclusive_guard {
 public:
  exclusive_guard() noexcept { AcquireSRWLockExclusive(&g_lock); }
  ~exclusive_guard() { ReleaseSRWLockExclusive(&g_lock); }
};

std::string text_of(const EXCEPTION_RECORD& record, bool wide) {
  // [0]: length with the terminator, [1]: the text.
  if (record.NumberParameters < 2 || record.ExceptionInformation[1] == 0) return {};
  // The limit includes the terminator and strnlen stops before it: NFC arrives as 4 and gives 3.
  // It also bounds the read when the terminator is missing.
  const size_t limit = static_cast<size_t>(record.ExceptionInformation[0]);
  if (!wide) {
    const char* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    return std::string(text, strnlen(text, limit));
  }
  const wchar_t* text = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
  const int units = static_cast<int>(wcsnlen(text, limit));
  if (units == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), size, nullptr, nullptr);
  return out;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  const bool wide = record.ExceptionCode == kPrintExceptionWide;
  if (!wide && record.ExceptionCode != kPrintException) return EXCEPTION_CONTINUE_SEARCH;
  if (!g_active.load(std::memory_order_acquire)) return EXCEPTION_CONTINUE_SEARCH;
  // Recording may change the thread's last error, and the code that printed the line must find it
  // as it was.
  const DWORD saved_error = GetLastError();
  try {
    trace_line line{GetCurrentThreadId(), text_of(record, wide), wide};
    exclusive_guard guard;
    g_lines.push_back(std::move(line));
  } catch (...) {
    // Out of memory while recording: the line is lost, the writer goes on.
  }
  WakeAllConditionVariable(&g_changed);
  SetLastError(saved_error);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

trace_capture::trace_capture() {
  bool expected = false;
  // Claims the single slot in one atomic step; a second capture throws before it can clear the
  // lines of the first.
  if (!g_active.compare_exchange_strong(expected, true)) {
    throw std::logic_error("only one trace_capture at a time");
  }
  {
    exclusive_guard guard;
    g_lines.clear();
  }
  m_handler = AddVectoredExceptionHandler(1, on_exception);
  if (m_handler == nullptr) {
    // The destructor does not run after a throwing constructor, so the slot is given back here.
    g_active = false;
    throw std::runtime_error("AddVectoredExceptionHandler failed");
  }
}

trace_capture::~trace_capture() {
  g_active.store(false, std::memory_order_release);
  RemoveVectoredExceptionHandler(m_handler);
  exclusive_guard guard;
  g_lines.clear();
}

bool trace_capture::active() noexcept { return g_active.load(); }

std::vector<trace_line> trace_capture::lines() const {
  shared_guard guard;
  return g_lines;
}

std::vector<std::string> trace_capture::texts() const {
  shared_guard guard;
  std::vector<std::string> out;
  out.reserve(g_lines.size());
  for (const auto& line : g_lines) out.push_back(line.text);
  return out;
}

std::vector<std::string> trace_capture::texts_of_thread(DWORD thread) const {
  shared_guard guard;
  std::vector<std::string> out;
  for (const auto& line : g_lines) {
    if (line.thread == thread) out.push_back(line.text);
  }
  return out;
}

std::vector<std::string> trace_capture::matching(const std::vector<std::string>& set) const {
  shared_guard guard;
  std::vector<std::string> out;
  for (const auto& line : g_lines) {
    for (const auto& wanted : set) {
      if (line.text == wanted) {
        out.push_back(line.text);
        // Keeps a line from being returned twice when set holds duplicates; a text recorded twice
        // is still returned twice.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> trace_capture::matching(std::initializer_list<std::string_view> set) const {
  return matching(std::vector<std::string>(set.begin(), set.end()));
}

size_t trace_capture::count(std::string_view text) const {
  shared_guard guard;
  size_t n = 0;
  for (const auto& line : g_lines) n += line.text == text ? 1 : 0;
  return n;
}

size_t trace_capture::size() const {
  shared_guard guard;
  return g_lines.size();
}

void trace_capture::clear() {
  exclusive_guard guard;
  g_lines.clear();
}

bool trace_capture::wait_for(const std::function<bool(const std::vector<trace_line>&)>& done,
                             std::chrono::milliseconds timeout) const {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  // Exclusive although it reads, because SleepConditionVariableSRW with flags 0 expects that mode.
  // It gives the lock up while asleep, so the handler can add lines. done runs with the lock held:
  // it must use the list passed in and neither call these methods nor print debug output.
  exclusive_guard guard;
  for (;;) {
    if (done(g_lines)) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // The remaining time is worked out anew after each wake, so lines that do not satisfy done
    // cannot extend the wait: with 100 ms, a wake after 30 sleeps at most 70 more.
    SleepConditionVariableSRW(&g_changed, &g_lock, static_cast<DWORD>(deadline - now), 0);
  }
}

bool trace_capture::wait_for_text(std::string_view text, std::chrono::milliseconds timeout,
                                  size_t times) const {
  return wait_for(
      [&](const std::vector<trace_line>& lines) {
        // Lines recorded before the call count too, and times 0 succeeds at once.
        size_t n = 0;
        for (const auto& line : lines) n += line.text == text ? 1 : 0;
        return n >= times;
      },
      timeout);
}

}  // namespace qeltest
