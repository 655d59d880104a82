/*
 * Sends each line to the debugger, then the provider; a scope stores only a pointer to its closing
 * text.
 */
#include "common/trace.h"

#include <windows.h>

#include "common/trace_provider.h"

namespace qel {

void trace(const char* text) noexcept {
  OutputDebugStringA(text);
  trace_provider_write(text);
}

trace_scope::trace_scope(const char* in_line, const char* out_line) noexcept : m_out(out_line) {
  trace(in_line);
}

trace_scope::~trace_scope() {
  if (m_out) trace(m_out);
}

}  // namespace qel
