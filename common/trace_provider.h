// The library's event-tracing provider: a trace session on a field machine switches it on by
// its GUID and receives every trace line, while the debugger output keeps getting them too.
#pragma once
#include <windows.h>

#include "qel_product.h"

namespace qel {

// The provider of the trace lines (the product's QEL_TRACE_PROVIDER). Fixed for good for a
// product, so that a capture set up once keeps working with every version of the library.
inline constexpr GUID kTraceProviderGuid = QEL_TRACE_PROVIDER_INIT;

// The event levels of the trace lines: error for the lines that report a failure (those that
// contain "FAILED"), informational for all others.
inline constexpr UCHAR kTraceLevelError = 2;        // TRACE_LEVEL_ERROR
inline constexpr UCHAR kTraceLevelInformation = 4;  // TRACE_LEVEL_INFORMATION
UCHAR trace_level_of(const char* text) noexcept;

// Registers the provider. Called at process attach, before any thread of the library runs; a
// failure leaves it unregistered, and the trace lines then go to the debugger output alone.
void trace_provider_register() noexcept;
// Unregisters it, if registered; later lines go to the debugger output alone. Called at detach
// when the library is freed, after which none of its threads runs.
void trace_provider_unregister() noexcept;
// Writes text (8-bit, as the debugger output gets it) to the provider in its UTF-16 form, with
// the line's level and keyword 0, when a session listens at that level. When none listens it
// costs one query of the platform's enable flag. Keeps the thread's last error.
void trace_provider_write(const char* text) noexcept;

}  // namespace qel
