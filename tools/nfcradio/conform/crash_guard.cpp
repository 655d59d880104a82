// The crash guard; see crash_guard.h.
#include "tools/nfcradio/conform/crash_guard.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/conform/report.h"

namespace nfcradio::conform {
namespace {

enum phase : int { checking, crashed, closing_down, done };

// One guard per process: the unhandled-exception filter and the abort handler reach it here.
struct guard_state {
  check_runner* runner = nullptr;
  const check_info* closing = nullptr;
  std::function<int(std::string)> finish;
  DWORD hold_ms = 0, finish_ms = 0;
  DWORD main_thread = 0, finisher_thread = 0;
  qel::unique_handle wake{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  qel::unique_handle thread;
  std::atomic<int> now{checking};
  // Set by the crashing thread before it wakes the guard's thread.
  std::string what;
  const check_info* during = nullptr;
  double during_ms = 0;
  DWORD crashed_thread = 0;
};
guard_state* g_state = nullptr;

std::string hex64(DWORD64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

// The module an address lies in, and whether it is one of the system's own DLLs.
HMODULE module_at(DWORD64 address, std::wstring* path) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
  if (path) path->assign(buffer, n);
  return module;
}

bool is_system(const std::wstring& path) {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return n > 0 && path.size() > n &&
         CompareStringOrdinal(path.c_str(), static_cast<int>(n), folder, static_cast<int>(n),
                              TRUE) == CSTR_EQUAL;
}

// "qel_faulty_rm.dll+0x12AB", or "no module".
std::string place(DWORD64 address) {
  std::wstring path;
  const HMODULE module = module_at(address, &path);
  if (!module) return "no module";
  char offset[24];
  std::snprintf(offset, sizeof offset, "+0x%llX",
                static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)));
  return to_utf8(last_component(path)) + offset;
}

// The code address of each frame of a thread's stack, from the given context upwards.
template <typename Visit>
void walk(CONTEXT context, Visit visit) {
  for (int frame = 0; frame < 48 && context.Rip != 0; ++frame) {
    if (!visit(context.Rip)) return;
    DWORD64 image = 0;
    RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &image, nullptr);
    if (!function) {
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
}

// The first frame from the context upwards whose code is not the system's (nor, while
// skip_own, the kit's own): the caller that led into a system DLL.
DWORD64 first_caller(const CONTEXT& context, bool skip_own) {
  const HMODULE own = GetModuleHandleW(nullptr);
  DWORD64 found = 0;
  walk(context, [&](DWORD64 rip) {
    std::wstring path;
    const HMODULE module = module_at(rip, &path);
    if (skip_own && module == own) return true;
    skip_own = false;
    if (module && is_system(path)) return true;
    found = rip;
    return false;
  });
  return found;
}

const char* code_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_INVALID_HANDLE: return "EXCEPTION_INVALID_HANDLE";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xE06D7363: return "a C++ exception of the Microsoft runtime";
    case 0x20474343: return "a C++ exception of the GNU runtime";
    default: return "exception";
  }
}

// Which thread crashed, as the fail line says it.
std::string thread_words(DWORD main_thread) {
  const check_info* started_by = nullptr;
  if (GetCurrentThreadId() == main_thread) return "on the kit's main thread";
  if (on_worker(&started_by)) {
    return "on a worker thread of the kit" +
           (started_by ? " started by " + started_by->id() : std::string());
  }
  return "on a thread the kit did not start (the radio manager's own, or the platform's)";
}

[[noreturn]] void end_now(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

// A crash while the run already closes: the closing line fails with it, and the process ends.
[[noreturn]] void fail_closing(const std::string& text) {
  const check_info& c = *g_state->closing;
  g_state->runner->out().last({c.group, c.name, status::fail, text, 0});
  end_now(1);
}

// Runs on the crashing thread, which never goes back to the code that crashed.
[[noreturn]] void on_crash(std::string what) {
  guard_state& g = *g_state;
  what += ", " + thread_words(g.main_thread);
  if (g.now.load() == done) {
    // Every line is out: the crash still means the radio manager failed.
    console::err("nfcradio: the process crashed after the run: " + what);
    end_now(1);
  }
  if (GetCurrentThreadId() == g.finisher_thread || g.now.load() == closing_down) {
    fail_closing("the restore did not finish: the process crashed: " + what);
  }
  int expected = checking;
  if (!g.now.compare_exchange_strong(expected, crashed)) {
    // Another crash is being dealt with: this thread waits for the end with the others.
    for (;;) Sleep(INFINITE);
  }
  g.runner->out().seal();
  g.what = std::move(what);
  g.during = check_runner::current();
  g.during_ms = check_runner::current_ms();
  g.crashed_thread = GetCurrentThreadId();
  SetEvent(g.wake.get());
  if (WaitForSingleObject(g.thread.get(), g.hold_ms + g.finish_ms) != WAIT_OBJECT_0) {
    fail_closing("the restore did not finish within " + std::to_string(g.finish_ms) +
                 " ms after the crash");
  }
  end_now(1);
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  if (!g_state) return EXCEPTION_CONTINUE_SEARCH;
  std::string what = crash_guard::describe(*info->ExceptionRecord);
  std::wstring path;
  if (module_at(info->ContextRecord->Rip, &path) && is_system(path)) {
    if (const DWORD64 caller = first_caller(*info->ContextRecord, false)) {
      what += ", called from " + place(caller);
    }
  }
  on_crash(std::move(what));
}

void on_abort(int) {
  if (!g_state) return;
  CONTEXT context{};
  RtlCaptureContext(&context);
  const DWORD64 caller = first_caller(context, true);
  on_crash("abort() was called (where an unhandled C++ exception ends, among others)" +
           (caller ? " from " + place(caller) : std::string()));
}

DWORD WINAPI finisher(void*) {
  guard_state& g = *g_state;
  WaitForSingleObject(g.wake.get(), INFINITE);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The checks' thread stops at its next step; it must call the radio manager no more.
  if (g.crashed_thread != g.main_thread) WaitForSingleObject(g.runner->held(), g.hold_ms);
  const std::string group = g.during ? g.during->group : "kit";
  const std::string name = g.during ? g.during->name : "crash";
  g.runner->out().last({group, name, status::fail,
                        "the process crashed: " + g.what + "; the checks after it were not run",
                        g.during_ms});
  const int code = g.finish("the run ended at the crash");
  if (SUCCEEDED(com)) CoUninitialize();
  end_now(code);
}

}  // namespace

crash_guard::crash_guard(check_runner& runner, const check_info& closing,
                         std::function<int(std::string)> finish, DWORD hold_ms, DWORD finish_ms) {
  auto* g = new guard_state;
  g->runner = &runner;
  g->closing = &closing;
  g->finish = std::move(finish);
  g->hold_ms = hold_ms;
  g->finish_ms = finish_ms;
  g->main_thread = GetCurrentThreadId();
  g_state = g;
  g->thread.reset(CreateThread(nullptr, 0, finisher, nullptr, 0, &g->finisher_thread));
  SetUnhandledExceptionFilter(on_unhandled);
  std::signal(SIGABRT, on_abort);
}

crash_guard::~crash_guard() {
  // The guard's state stays: an abandoned worker may still crash on the way out.
}

void crash_guard::closing() {
  int expected = checking;
  if (!g_state->now.compare_exchange_strong(expected, closing_down)) {
    SetEvent(g_state->runner->held());
    for (;;) Sleep(INFINITE);
  }
}

void crash_guard::closed() { g_state->now = done; }

std::string crash_guard::describe(const EXCEPTION_RECORD& record) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(record.ExceptionCode));
  std::string text = std::string(code_name(record.ExceptionCode)) + " " + code;
  if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
       record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
      record.NumberParameters >= 2) {
    const ULONG_PTR kind = record.ExceptionInformation[0];
    text += std::string(" (") +
            (kind == 0   ? "reading"
             : kind == 1 ? "writing"
                         : "executing") +
            " address " + hex64(record.ExceptionInformation[1]) + ")";
  }
  const auto at = reinterpret_cast<DWORD64>(record.ExceptionAddress);
  return text + " at " + hex64(at) + " in " + place(at);
}

}  // namespace nfcradio::conform
