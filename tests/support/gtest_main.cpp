// The main of every Wine-hosted test executable: GoogleTest's, plus
//  - a crash report: under Wine an unhandled exception in a GoogleTest executable starts
//    winedbg and the process can end with exit code 0; here it prints where it happened and
//    ends with exit code 255;
//  - a last-in-line taker of trace lines: an OutputDebugStringA that nobody takes goes to
//    Wine's debug monitor protocol (a mutex shared by every process of the prefix), which can
//    stall the writer; a trace_capture, installed first in line, still sees every line.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// "module+0xRVA" of an address, for addr2line on the module's file.
void print_place(DWORD64 address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"?";
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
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
  std::fprintf(stderr, "\nunhandled exception 0x%08lX on thread %lu at\n", record.ExceptionCode,
               GetCurrentThreadId());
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

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(report_crash);
  AddVectoredExceptionHandler(0, take_trace_line);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
