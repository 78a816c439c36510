#pragma once
// Inside the HTTP framework only: clocks as text, the verbose-mode printer, and the server's view
// of a Context's buffered answer.

#include <chrono>
#include <cstdint>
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

// The engine's own layers. The Middleware that request_logger() and recovery() return holds a
// type of its own, so the engine can tell them from other layers and run them without a
// coroutine frame each (see Engine::use).
enum class LayerKind : std::uint8_t { custom, request_logger, recovery };
LayerKind layer_kind(const Middleware& layer);

// What the request logger does once the layers inside it have returned: its line on standard
// output.
void log_request(const Context& ctx, std::chrono::steady_clock::duration latency);
// What a recovery layer does with a failure that unwound out of the layers inside it: the report
// on standard error, and 500 with an empty body if nothing was written yet.
void recover(Context& ctx, const std::exception_ptr& failure);

// What the server reads out of a Context after the handler chain (and what nobody else needs).
struct ContextAccess {
  static void on_hijack(Context& c, net::any_io_executor (*call)(void*), void* arg) {
    c.on_hijack_ = call;
    c.on_hijack_arg_ = arg;
  }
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
