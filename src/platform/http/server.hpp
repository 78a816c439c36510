#pragma once
// A small HTTP/1.1 framework on Beast: exact-path router with trailing-slash redirects, a
// middleware chain (request logger, recovery), JSON answers and connection take-over.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/ip/ranges.hpp"
#include "platform/json/json.hpp"
#include "platform/net.hpp"
#include "platform/tls/stream.hpp"

namespace velto::http {

namespace bhttp = beast::http;
using Request = bhttp::request<bhttp::string_body>;

// Protective limits of the server.
struct Limits {
  std::size_t header_bytes = 16 * 1024;                             // larger request headers: 431
  std::size_t body_bytes = 2 * 1024 * 1024;                         // larger bodies: 413
  std::chrono::seconds request_read = std::chrono::seconds(30);     // one whole request
  std::chrono::seconds keep_alive_idle = std::chrono::seconds(60);  // idle between requests
  // The peers whose X-Forwarded-For and X-Real-IP count; none (the default): every peer's.
  std::shared_ptr<const ip::RangeList> trusted_proxies;
};

// What the request line of a taken-over request needs, as it was at the take-over.
struct RequestLine {
  std::string method;
  std::string path;  // the target without its query
  std::string client_ip;
  std::chrono::steady_clock::time_point start;  // when the request began to be handled
};

// The connection handed over by Context::hijack().
struct Hijacked {
  tcp::socket socket;
  // Bytes the server had already read beyond the request.
  std::string extra;
  // The request logger writes no line for a taken-over request: the new owner writes it with
  // log_taken_over() when it is done with the connection.
  RequestLine line;
  // The connection's TLS, empty for a plain one. It may hold decrypted bytes beyond `extra`
  // (see tls::Stream::pending).
  tls::Stream tls;
};

// The request logger's line for a taken-over request, as if its handler had returned just now
// without writing an answer (status 200, the latency since line.start).
void log_taken_over(const RequestLine& line);
// The recovery layer's report for a failure that ended a taken-over request after its handler
// had returned (the same text as for a failure that unwinds out of a handler).
void report_failure(const RequestLine& line, const std::exception_ptr& failure);

namespace detail {
struct ContextAccess;
}

// One request and its answer. The answer is buffered and sent when the handler chain returns.
class Context {
 public:
  // `peer` (the server learns it once per connection) must outlive the context, and so must
  // `proxies`, the peers trusted as proxies (null: every peer). The request begins to be
  // handled now.
  Context(Request& request, tcp::socket& socket, std::string& extra, const tcp::endpoint& peer,
          const ip::RangeList* proxies = nullptr, tls::Stream* tls = nullptr);
  const Request& request() const { return request_; }
  const std::string& body() const { return request_.body(); }
  std::string_view path() const;
  // The client address: the first X-Forwarded-For entry when every entry is a valid IP, else
  // X-Real-IP when it is one, else the TCP peer's address. With trusted proxies, only a trusted
  // peer's headers count, and the X-Forwarded-For entry is the last one that is not a trusted
  // proxy (each proxy appends the address it saw; what a client wrote comes first).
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
  // the standard logger. What only served the request goes now (the handler may go on for long):
  // request() keeps its method, target and version but no header fields or body, and
  // client_ip() answers with the address worked out at the take-over. The server's session
  // ends as soon as the handler returns; the request logger writes no line for it.
  Hijacked hijack();
  bool hijacked() const { return hijacked_; }
  // What the request line needs, now (after a take-over: as it was then).
  RequestLine request_line() const;

 private:
  friend struct detail::ContextAccess;

  Request& request_;
  tcp::socket& socket_;
  std::string& extra_;
  const tcp::endpoint& peer_;
  const ip::RangeList* proxies_;
  tls::Stream* tls_;  // null for a plain connection
  std::chrono::steady_clock::time_point start_;
  unsigned status_ = 0;
  bool hijacked_ = false;
  // The buffered answer, made by the first call that writes to it (a taken-over connection's
  // context never has one).
  struct Answer {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;
  };
  std::unique_ptr<Answer> answer_;
  Answer& answer();
  std::string hijacked_client_ip_;
};

using Handler = std::function<net::awaitable<void>(Context&)>;
using Next = std::function<net::awaitable<void>()>;
using Middleware = std::function<net::awaitable<void>(Context&, const Next&)>;

// One line per request on standard output: time, status, latency, client address, method, path.
// A taken-over request gets none here (see Hijacked::line).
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
  // through all of the engine's layers.
  void use(Middleware middleware);
  // Exact path and method; `handler_name` is shown in the verbose route line.
  void handle(std::string_view method, std::string path, Handler handler, std::string handler_name);
  void GET(std::string path, Handler handler, std::string handler_name);
  void POST(std::string path, Handler handler, std::string handler_name);

  // Opens the listener on `address` ("host:port") and starts serving on `ex`. Returns the error
  // when the address cannot be listened on (bad port text, port in use). The host is an IP
  // literal (IPv6 in brackets), "localhost", or a wildcard ("", "0.0.0.0", "::"), which listens
  // on IPv6 and IPv4 where the system allows. One start per engine.
  // With `tls`, every connection is a TLS one (HTTPS, and WSS after a take-over), its handshake
  // bounded by limits.request_read.
  ErrorPtr start(net::any_io_executor ex, std::string_view address, Limits limits = {},
                 std::shared_ptr<const tls::ServerContext> tls = nullptr);
  // The listening port (useful after listening on port 0).
  unsigned short port() const;
  // Stops accepting connections (any thread); those already accepted go on being served.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::http
