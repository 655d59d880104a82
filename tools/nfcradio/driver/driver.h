// driver: checks the vendor's NFC driver on its own, talking to it exactly as the DLL does and
// to nothing else, so that a failing switch says whose fault it is. It switches the radio:
// rounds of off and on go straight to the driver, and at the end the state the radio store
// holds for the radio under test is sent back. Its checks form a table of the group `driver`
// with the conformance kit's outputs and exit codes.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_resource.h"
#include "tools/nfcradio/conform/checks.h"
#include "tools/nfcradio/driver/channel.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace nfcradio::driver {

struct options {
  std::optional<std::wstring> radio;  // the store's radio whose state is sent back; none: first
  std::uint32_t rounds = 50;
  std::uint32_t limit_sec = 5;
  bool json = false;
  std::wstring junit;  // empty: no JUnit file
  bool list = false;   // print the checks and run nothing
};

// An endpoint handle of the run; the run counts those still open.
class counted_file {
 public:
  counted_file() = default;
  counted_file(qel::unique_file file, std::atomic<int>& open_now);
  counted_file(counted_file&& other) noexcept;
  counted_file& operator=(counted_file&& other) noexcept;
  counted_file(const counted_file&) = delete;
  counted_file& operator=(const counted_file&) = delete;
  ~counted_file() { reset(); }
  HANDLE get() const { return m_file.get(); }
  explicit operator bool() const { return static_cast<bool>(m_file); }
  void reset();

 private:
  qel::unique_file m_file;
  std::atomic<int>* m_open_now = nullptr;
};

// One request as the DLL makes it: the endpoint opened, the request sent and waited for, here
// at most until the limit from the open.
struct exchange {
  DWORD open_error = ERROR_SUCCESS;  // the open failed when not 0; r is then null
  counted_file file;
  std::unique_ptr<request> r;
  bool overdue() const { return r && !r->completed(); }
};

// A request that did not complete even when cancelled: abandoned, with its handle kept open
// until driver.close.
struct abandoned_request {
  std::string what;
  request* r = nullptr;  // valid for the process's life
  counted_file file;
};

// What the checks share; they run one after the other on the command's thread.
struct session {
  options opt;
  const std::atomic<bool>* stop = nullptr;  // Ctrl+C
  std::wstring interface_path;              // driver.interface found it
  std::wstring endpoint;                    // driver.open opened it
  DWORD last_sent = 0;                      // the last state a request of the checks carried
  bool sent_any = false;
  // A request of driver.request still pending at the limit, for driver.cancel.
  std::optional<exchange> overdue;
  std::string overdue_what;
  std::vector<abandoned_request> abandoned;
  std::atomic<int> open_now{0};
  int opened = 0;
  int requests = 0;

  DWORD limit_ms() const { return opt.limit_sec * 1000u; }
  bool stopping() const { return stop && stop->load(); }

  // Opens the endpoint as the DLL does; counted while open.
  counted_file open(DWORD& error);
  // Sends input on an open handle; counted.
  std::unique_ptr<request> issue(HANDLE device, std::vector<BYTE> input);
  // Opens the endpoint, sends input and waits for it until the limit; the handle is closed
  // unless the request is overdue.
  exchange send(std::vector<BYTE> input);
  // Cancels an overdue request and waits a second for it; one that still does not complete is
  // abandoned. Words for what happened: "cancelled, it completed in 2.1 ms with ...".
  std::string settle(exchange& x, const std::string& what);
};

// How long a cancelled request may take to complete.
inline constexpr DWORD kCancelMs = 1000;

// The seven checks, in the order they run: the group `driver` of the kit's table form.
const std::vector<conform::check<session>>& checks();
// The closing line: the state the store holds for the radio under test, sent back.
const conform::check_info& send_back_check();

// The options of `nfcradio driver` on its subcommand: they go to opt, radio_id checks --radio.
void add_options(CLI::App& command, options& opt, const CLI::Validator& radio_id);
// The exit code: 0 nothing failed, 1 a check or the closing send failed.
int run(const options& opt);

}  // namespace nfcradio::driver
