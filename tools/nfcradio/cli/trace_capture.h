// `--trace`: shows the DLL's trace lines (OutputDebugStringA, from any of its threads) among the
// tool's own output, as "[dll tid=0x0124] text" with control characters such as a trailing
// "\n" written out visibly.
#pragma once

#include "tools/nfcradio/cli/console.h"

namespace nfcradio {

// Starts showing trace lines on the given stream for the rest of the process. Call before the
// DLL is loaded, so its first lines are seen too.
void start_trace_capture(console::stream to);

}  // namespace nfcradio
