// The run's handles and requests: each endpoint handle counted while open, each request sent as
// the DLL sends it and waited for until the limit, and an overdue one cancelled and, when it
// still does not complete, abandoned.
#include <windows.h>

#include "tools/nfcradio/conform/conform.h"
#include "tools/nfcradio/driver/driver.h"

namespace nfcradio::driver {

counted_file::counted_file(qel::unique_file file, std::atomic<int>& open_now)
    : m_file(std::move(file)), m_open_now(m_file ? &open_now : nullptr) {
  if (m_open_now) ++*m_open_now;
}

counted_file::counted_file(counted_file&& other) noexcept
    : m_file(std::move(other.m_file)), m_open_now(std::exchange(other.m_open_now, nullptr)) {}

counted_file& counted_file::operator=(counted_file&& other) noexcept {
  if (this != &other) {
    reset();
    m_file = std::move(other.m_file);
    m_open_now = std::exchange(other.m_open_now, nullptr);
  }
  return *this;
}

void counted_file::reset() {
  if (!m_open_now) return;
  m_file.reset();
  --*std::exchange(m_open_now, nullptr);
}

counted_file session::open(DWORD& error) {
  qel::unique_file file = open_endpoint(endpoint, error);
  if (file) ++opened;
  return counted_file(std::move(file), open_now);
}

std::unique_ptr<request> session::issue(HANDLE device, std::vector<BYTE> input) {
  ++requests;
  return request::send(device, std::move(input));
}

exchange session::send(std::vector<BYTE> input) {
  exchange x;
  x.file = open(x.open_error);
  if (!x.file) return x;
  x.r = issue(x.file.get(), std::move(input));
  // Done at the limit, as the caller of a switch is; an overdue request keeps its handle open.
  if (x.r->wait_until(limit_ms())) x.file.reset();
  return x;
}

std::string session::settle(exchange& x, const std::string& what) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  x.r->cancel();
  if (x.r->wait_for(kCancelMs)) {
    const double ms = conform::elapsed_ms(start);
    x.file.reset();
    return "cancelled, it completed " + conform::ms_text(ms) + " later with " +
           completion_text(*x.r);
  }
  abandoned.push_back({what, request::abandon(std::move(x.r)), std::move(x.file)});
  return "it did not complete within " + std::to_string(kCancelMs / 1000) +
         " s of its cancel: abandoned";
}

}  // namespace nfcradio::driver
