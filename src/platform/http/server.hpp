#pragma once
// A small HTTP/1.1 framework on Beast: exact-path router with trailing-slash redirects, a
// middleware chain (request logger, recovery), JSON answers and connection take-over.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net.hpp"

namespace velto::http {

namespace bhttp = beast::http;
using Request = bhttp::request<bhttp::string_body>;

// Protective limits of the server.
struct Limits {
  std::size_t header_bytes = 16 * 1024;                             // larger request headers: 431
  std::size_t body_bytes = 2 * 1024 * 1024;                         // larger bodies: 413
  std::chrono::seconds request_read = std::chrono::seconds(30);     // one whole request
  std::chrono::seconds keep_alive_idle = std::chrono::seconds(60);  // idle between requests
};

// The connection handed over by Context::hijack().
struct Hijacked {
  tcp::socket socket;
  // Bytes the server had already read beyond the request.
  std::string extra;
  // A strand of the socket's execution context that the server used for the connection and
  // no longer needs (null when it had none): the new owner may serialise its work on it rather
  // than make one of its own.
  net::any_io_executor strand = {};
};

namespace detail {
struct ContextAccess;
}

// One request and its answer. The answer is buffered and sent when the handler chain returns.
class Context {
 public:
  // Asks the socket for the peer's address when it is needed.
  Context(Request& request, tcp::socket& socket, std::string& extra);
  // With the peer's address already known (the server learns it once per connection); `peer`
  // must outlive the context.
  Context(Request& request, tcp::socket& socket, std::string& extra, const tcp::endpoint& peer);
  const Request& request() const { return request_; }
  const std::string& body() const { return request_.body(); }
  std::string_view path() const;
  // The client address: the first X-Forwarded-For entry when every entry is a valid IP, else
  // X-Real-IP when it is one, else the TCP peer's address.
  std::string client_ip() const;

  // The first answer call sets the status and the headers; later calls only append to the body
  // (and in verbose mode a warning is printed when they ask for another status).
  void json(unsigned status, const json::Map& map);  // application/json; charset=utf-8
  void text(unsigned status, std::string_view content_type, std::string_view body);
  // An extra answer header; only before the first answer call.
  void header(std::string_view name, std::string_view value);
  bool written() const { return status_ != 0; }
  unsigned status() const { return status_; }

  // Takes the connection out of the server: it will neither answer nor read it again, and none
  // of its time limits remains on the socket. An answer call after this only records a line on
  // the standard logger. A taken-over connection may live for days, so what only served the
  // request goes now: request() keeps its method, target and version but no header fields or
  // body, and client_ip() answers with the address worked out at the take-over.
  Hijacked hijack();
  bool hijacked() const { return hijacked_; }

  // Used by the server: the answer to send, if any.
  std::optional<bhttp::response<bhttp::string_body>> take_response();

 private:
  friend struct detail::ContextAccess;

  Request& request_;
  tcp::socket& socket_;
  std::string& extra_;
  const tcp::endpoint* peer_ = nullptr;  // null: ask the socket
  unsigned status_ = 0;
  bool hijacked_ = false;
  // The buffered answer, made by the first call that writes to it: the context of a taken-over
  // connection, which lives as long as the connection, never has one.
  struct Answer {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;
  };
  std::unique_ptr<Answer> answer_;
  Answer& answer();
  std::string hijacked_client_ip_;
  // Told by hijack() so that the server can let go of what it held for the connection; it
  // returns the strand that goes with the connection (see Hijacked).
  net::any_io_executor (*on_hijack_)(void*) = nullptr;
  void* on_hijack_arg_ = nullptr;
};

using Handler = std::function<net::awaitable<void>(Context&)>;
using Next = std::function<net::awaitable<void>()>;
using Middleware = std::function<net::awaitable<void>(Context&, const Next&)>;

// One line per request on standard output: time, status, latency, client address, method, path.
Middleware request_logger();
// Catches a failure that unwinds out of the layers inside it: a report with the time, the
// failure and the stack on standard error, and 500 with an empty body if nothing was written.
Middleware recovery();

// Verbose mode (the default) prints the framework's startup lines on standard output;
// set_verbose(false), called before the first engine is made, switches it off.
bool verbose();
void set_verbose(bool on);

class Engine {
 public:
  // An engine with the request logger and one recovery layer already in its chain.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Layers and routes are added before start(); a route's chain is the engine's layers at the
  // time it is registered, plus its handler. Requests that match no route (404, redirects) run
  // through all of the engine's layers. The engine's own layers (request_logger(), recovery())
  // run inside the frame of whatever calls them, not in a coroutine frame each: a chain stays
  // suspended for the whole life of a taken-over connection.
  void use(Middleware middleware);
  // Exact path and method; `handler_name` is shown in the verbose route line.
  void handle(std::string_view method, std::string path, Handler handler, std::string handler_name);
  void GET(std::string path, Handler handler, std::string handler_name);
  void POST(std::string path, Handler handler, std::string handler_name);

  // Opens the listener on `address` ("host:port") and starts serving on `ex`. Returns the error
  // when the address cannot be listened on (bad port text, port in use). The host is an IP
  // literal (IPv6 in brackets), "localhost", or a wildcard ("", "0.0.0.0", "::"), which listens
  // on IPv6 and IPv4 where the system allows. One start per engine.
  ErrorPtr start(net::any_io_executor ex, std::string_view address, Limits limits = {});
  // The listening port (useful after listening on port 0).
  unsigned short port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::http
