#include "tools/nfcradio/cli/trace_capture.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/nfcradio/cli/format.h"

namespace nfcradio {
namespace {

constexpr DWORD kPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintExceptionWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

console::stream g_stream = console::stream::out;

// Runs on the writing thread, in the middle of its OutputDebugString call: the line is shown
// before that thread goes on, which keeps it in order with everything else.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  const bool wide = record.ExceptionCode == kPrintExceptionWide;
  if (!wide && record.ExceptionCode != kPrintException) return EXCEPTION_CONTINUE_SEARCH;
  if (record.NumberParameters < 2 || record.ExceptionInformation[1] == 0) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  const DWORD saved_error = GetLastError();
  try {
    // [0] counts the terminator; stop at the first zero all the same.
    const size_t limit = static_cast<size_t>(record.ExceptionInformation[0]);
    std::string text;
    if (wide) {
      const auto* p = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
      text = to_utf8(std::wstring_view(p, wcsnlen(p, limit)));
    } else {
      const auto* p = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
      text.assign(p, strnlen(p, limit));
    }
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "[dll tid=0x%04lX] ",
                  static_cast<unsigned long>(GetCurrentThreadId()));
    console::line(g_stream, prefix + visible(text));
  } catch (...) {
    // Out of memory: the line is lost, the DLL goes on.
  }
  SetLastError(saved_error);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void start_trace_capture(console::stream to) {
  g_stream = to;
  AddVectoredExceptionHandler(1, on_exception);
}

}  // namespace nfcradio
