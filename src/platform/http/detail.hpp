#pragma once
// Inside the HTTP framework only: clocks as text, the verbose-mode printer, and the server's view
// of a Context's buffered answer.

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

// What the server reads out of a Context after the handler chain (and what nobody else needs).
struct ContextAccess {
  static const std::string& content_type(const Context& c) { return c.content_type_; }
  static const std::vector<std::pair<std::string, std::string>>& headers(const Context& c) {
    return c.headers_;
  }
  static const std::string& body(const Context& c) { return c.body_; }
};

}  // namespace velto::http::detail
