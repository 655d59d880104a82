// Trace lines on the debugger output channel, with the exact texts the system writes, and the
// same lines to the event-tracing provider while a session listens (common/trace_provider.h).
#pragma once

namespace qel {

// Writes one trace line with OutputDebugStringA, then to the provider.
void trace(const char* text) noexcept;

// Writes "NAME (IN)" now and "NAME (OUT)" when the scope ends, unless dismissed first
// (early returns that write only their "(IN)" line call dismiss()).
class [[nodiscard]] trace_scope {
 public:
  explicit trace_scope(const char* in_line, const char* out_line) noexcept;
  trace_scope(const trace_scope&) = delete;
  trace_scope& operator=(const trace_scope&) = delete;
  ~trace_scope();
  void dismiss() noexcept { m_out = nullptr; }

 private:
  const char* m_out;
};

}  // namespace qel

// Declares a scope that traces "name (IN)" and "name (OUT)".
#define QEL_TRACE_SCOPE(var, name) ::qel::trace_scope var(name " (IN)", name " (OUT)")
