// driverlog.exe, for the demo only: prints what the test driver (standing in for the NFC driver)
// has received: opens, control codes and their input bytes. --clear empties the log; --reset also
// puts the driver back in its default answer mode (complete every request at once, with success).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testdriver_client.h"

namespace {

// An event number missing from the switch still prints, as the plain word "event". The longest
// word, "completed", has 9 letters, which is the width line_of reserves for this column.
const char* event_words(std::uint32_t event) {
  switch (event) {
    case QELTESTNFC_EVENT_OPEN: return "open";
    case QELTESTNFC_EVENT_IOCTL: return "request";
    case QELTESTNFC_EVENT_COMPLETE: return "completed";
    case QELTESTNFC_EVENT_CLOSE: return "close";
    default: return "event";
  }
}

const char* endpoint_words(std::uint32_t endpoint) {
  switch (endpoint) {
    // The last name of the product's endpoint: "Windows.Simple" of "\\Subs\\Windows.Simple".
    case QELTESTNFC_ENDPOINT_SIMPLE: return std::strrchr(QEL_DRIVER_ENDPOINT_TEXT, '\\') + 1;
    case QELTESTNFC_ENDPOINT_CONTROL: return "Control";
    default: return "unknown endpoint";
  }
}

// Builds the line piece by piece: text is a scratch buffer reused for each piece and line collects
// them. Input bytes are added one at a time, so a long input is not cut at the size of the buffer.
// A request with input 01 00 00 00 ends in "input 01 00 00 00", then the radio state if the code
// is that one, then the status.
std::string line_of(const testdriver::log_entry& e) {
  char text[200];
  std::snprintf(text, sizeof(text), "  #%-3u %-9s %-14s handle %u", e.seq, event_words(e.event),
                endpoint_words(e.endpoint), e.handle_id);
  std::string line = text;
  if (e.event == QELTESTNFC_EVENT_IOCTL || e.event == QELTESTNFC_EVENT_COMPLETE) {
    std::snprintf(text, sizeof(text), "  code 0x%08X", e.code);
    line += text;
  }
  if (e.event == QELTESTNFC_EVENT_IOCTL) {
    line += "  input";
    for (const auto b : e.input) {
      std::snprintf(text, sizeof(text), " %02X", b);
      line += text;
    }
    // Only an input of exactly 4 bytes is read as a number; any other length shows just its bytes.
    // On little-endian Windows 01 00 00 00 gives state 1.
    if (e.code == QELTESTNFC_IOCTL_RADIO_STATE && e.input.size() == 4) {
      std::uint32_t state = 0;
      std::memcpy(&state, e.input.data(), 4);
      std::snprintf(text, sizeof(text), "  (radio state %u)", state);
      line += text;
    }
  }
  // A close line ends after its handle, with neither code nor status.
  if (e.event != QELTESTNFC_EVENT_CLOSE) {
    std::snprintf(text, sizeof(text), "  status 0x%08X", static_cast<std::uint32_t>(e.status));
    line += text;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  bool clear = false;
  bool reset = false;
  // The arguments are read to the end before the driver is opened, so a wrong word returns 2
  // without touching it.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--clear") == 0) {
      clear = true;
    } else if (std::strcmp(argv[i], "--reset") == 0) {
      reset = true;
    } else {
      std::fprintf(stderr,
                   "usage: driverlog [--clear | --reset]\n"
                   "  prints the test driver's request log; --clear empties it, --reset also\n"
                   "  restores the driver's default answer mode\n");
      return 2;
    }
  }
  testdriver::control control;
  if (const DWORD error = control.open(); error != 0) {
    std::fprintf(stderr,
                 "driverlog: cannot open the test driver's Control endpoint (error %lu): "
                 "is qeltestnfc installed in this prefix?\n",
                 error);
    return 1;
  }
  // Tested before --clear, so when both flags are given the reset runs and the clear is skipped.
  if (reset) {
    if (const DWORD error = control.reset(); error != 0) {
      std::fprintf(stderr, "driverlog: cannot reset the test driver (error %lu)\n", error);
      return 1;
    }
    std::printf("test driver reset: default answer mode, empty log\n");
    return 0;
  }
  if (clear) {
    if (const DWORD error = control.clear_log(); error != 0) {
      std::fprintf(stderr, "driverlog: cannot clear the log (error %lu)\n", error);
      return 1;
    }
    std::printf("test driver log cleared\n");
    return 0;
  }
  std::vector<testdriver::log_entry> entries;
  if (const DWORD error = control.log(entries); error != 0) {
    std::fprintf(stderr, "driverlog: cannot read the log (error %lu)\n", error);
    return 1;
  }
  // The Control endpoint's own traffic (this program) is left out.
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    // Entries keep their own seq numbers, so the printed numbers can have gaps where Control
    // entries were dropped. The count in the heading is taken after this filter and matches the
    // lines below it.
    if (e.endpoint != QELTESTNFC_ENDPOINT_CONTROL) lines.push_back(line_of(e));
  }
  std::printf("the test driver received %zu event%s:\n", lines.size(),
              lines.size() == 1 ? "" : "s");
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
