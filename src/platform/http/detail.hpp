#pragma once
// Inside the HTTP framework only: clocks as text, the verbose-mode printer, the request line and
// the recovery report that the layers and the public functions share, and the server's view of
// a Context's buffered answer.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"

namespace velto::http::detail {

// Local time as "YYYY/MM/DD - HH:MM:SS", recomputed at most once a second per thread.
std::string_view clock_text();
// The current time as an HTTP Date value (RFC 9110 IMF-fixdate), cached per second per thread.
std::string_view date_text();

// One "[HTTP-debug] " line on standard output in verbose mode; nothing in release mode.
void debug_print(std::string_view message);

// True for an IPv4 dotted quad or an IPv6 text (no zone), as client address headers carry them.
bool valid_ip(std::string_view text);

// The request logger's line: time, status, latency, client address, method and path.
void log_request(unsigned status, std::chrono::steady_clock::duration latency,
                 std::string_view client_ip, std::string_view method, std::string_view path);
// The recovery layer's report of a failure on standard error: time, request, failure, stack.
void report_failure(std::string_view method, std::string_view path,
                    const std::exception_ptr& failure);

// What the server reads out of a Context after the handler chain (and what nobody else needs).
struct ContextAccess {
  static std::string_view content_type(const Context& c) {
    return c.answer_ ? std::string_view(c.answer_->content_type) : std::string_view();
  }
  static const std::vector<std::pair<std::string, std::string>>& headers(const Context& c) {
    static const std::vector<std::pair<std::string, std::string>> none;
    return c.answer_ ? c.answer_->headers : none;
  }
  static std::string_view body(const Context& c) {
    return c.answer_ ? std::string_view(c.answer_->body) : std::string_view();
  }
};

}  // namespace velto::http::detail
