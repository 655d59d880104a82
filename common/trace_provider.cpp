#include "common/trace_provider.h"

#include <evntprov.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace qel {
namespace {

// 0 while unregistered. Written only at attach and detach, when no other thread of the library
// runs; read by every trace line.
std::atomic<REGHANDLE> g_provider{0};

// Long enough for every line the library writes; a longer one goes through the heap.
constexpr int kStackUnits = 256;

void write_wide(REGHANDLE provider, UCHAR level, const char* text) noexcept {
  wchar_t stack[kStackUnits];
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, stack, kStackUnits);
  if (units > 0) {
    EventWriteString(provider, level, 0, stack);
    return;
  }
  units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return;
  const std::unique_ptr<wchar_t[]> heap(new (std::nothrow) wchar_t[static_cast<size_t>(units)]);
  if (heap && MultiByteToWideChar(CP_ACP, 0, text, -1, heap.get(), units) > 0) {
    EventWriteString(provider, level, 0, heap.get());
  }
}

}  // namespace

UCHAR trace_level_of(const char* text) noexcept {
  return std::strstr(text, "FAILED") != nullptr ? kTraceLevelError : kTraceLevelInformation;
}

void trace_provider_register() noexcept {
  REGHANDLE provider = 0;
  // No enable callback: the platform then never calls into the library, which keeps the
  // registration here and the unregistration at detach safe under the loader lock.
  if (EventRegister(&kTraceProviderGuid, nullptr, nullptr, &provider) == ERROR_SUCCESS) {
    g_provider.store(provider, std::memory_order_release);
  }
}

void trace_provider_unregister() noexcept {
  if (const REGHANDLE provider = g_provider.exchange(0)) EventUnregister(provider);
}

void trace_provider_write(const char* text) noexcept {
  const REGHANDLE provider = g_provider.load(std::memory_order_acquire);
  // The error level is the lowest that any line has: when it is off, every line is.
  if (provider == 0 || !EventProviderEnabled(provider, kTraceLevelError, 0)) return;
  const UCHAR level = trace_level_of(text);
  if (level != kTraceLevelError && !EventProviderEnabled(provider, level, 0)) return;
  const DWORD saved = GetLastError();
  write_wide(provider, level, text);
  SetLastError(saved);
}

}  // namespace qel
