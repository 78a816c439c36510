#pragma once
// Server-side WebSocket (RFC 6455) over a connection taken from the HTTP server: upgrade checks,
// message reads with control frames handled inside, and writes that never overlap.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "platform/error.hpp"
#include "platform/http/server.hpp"
#include "platform/net.hpp"
#include "platform/websocket/keepalive.hpp"
#include "platform/websocket/pending_budget.hpp"
#include "platform/websocket/waiter.hpp"

namespace velto::ws {

using namespace std::chrono_literals;

struct Options {
  // Whether a request that carries an Origin header is admitted. Requests without one always are.
  std::function<bool(const http::Request&)> check_origin;
  std::size_t read_buffer_size = 1024;
  // A larger message closes the connection with 1009 and fails the read.
  std::size_t max_message_size = 1024 * 1024;
  std::chrono::milliseconds data_write_timeout = 10s;    // a data write fails after this
  std::chrono::milliseconds control_write_timeout = 1s;  // a control reply is dropped after this
  // A message not complete this long after the reader first had to wait for its rest closes the
  // connection with 1008 and fails the read.
  std::chrono::milliseconds partial_message_timeout = 30s;
  // Shared by the connections that hold incomplete messages; a message whose received part
  // would pass its limit closes the connection with 1009 and fails the read. Null: no bound.
  std::shared_ptr<PendingBudget> pending_budget = nullptr;
  // The sweep that pings the connections and times out their reads (see Keepalive). Null: no
  // pings, and each connection times its reads out with a timer of its own.
  std::shared_ptr<Keepalive> keepalive = nullptr;
};

// The origin allow-list: "*" admits every origin; otherwise a comma-separated list of origins
// (scheme://host[:port], compared without regard to letter case). An empty list admits only
// same-origin pages (the Origin's host and port equal the request's Host header).
std::function<bool(const http::Request&)> origin_allow_list(std::string_view setting);

// Answers an upgrade request that the application refuses before upgrade() as upgrade() answers
// its own refusals (see there), with `status`.
void refuse_upgrade(http::Context& ctx, unsigned status);

enum class MessageKind : std::uint8_t { kText, kBinary };

struct ReadResult {
  ErrorPtr error;      // set when the read failed; the connection is then finished
  int close_code = 0;  // when the failure is a close frame: the peer's code (1005 for none)
  int sent_code = 0;   // when a broken rule ended reading: the code of the close frame sent
  bool timed_out = false;
  MessageKind kind = MessageKind::kText;
  std::string data;
};

// The completion token of a connection's operations when none is given: awaited in a coroutine.
using DefaultToken = net::use_awaitable_t<>;

class Connection {
 public:
  using PongHandler = std::function<void(Connection& conn, std::string_view payload)>;

  virtual ~Connection() = default;

  // Only the owning task reads. Ping, pong and close frames are handled inside: a ping gets a
  // pong with its payload, a close is echoed with the same code and the read fails, a pong goes
  // to the pong handler.
  //
  // try_read() takes the result that the bytes already read hold, if they hold one, without
  // waiting; async_read() waits for the next one, completing with void(ReadResult) on the
  // handler's executor (the connection's when it has none). A waiting read keeps no coroutine
  // frame and no read buffer of its own, which matters for a connection that stays idle long.
  virtual std::optional<ReadResult> try_read() = 0;
  template <class Token = DefaultToken>
  auto async_read(Token&& token = {}) {
    return net::async_initiate<Token, void(ReadResult)>(
        [this](auto handler) { start_read(detail::make_waiter<ReadResult>(std::move(handler))); },
        token);
  }

  // Runs inside a read, for each pong received: on the reading task, or on the connection's
  // executor while the read waits; never for two pongs at once.
  virtual void set_pong_handler(PongHandler handler) = 0;
  // A read still waiting when `deadline` passes fails with timed_out set; so does a read that
  // starts after it. Set it from the reading task or the pong handler; time_point{} or
  // time_point::max() clears it.
  virtual void set_read_deadline(std::chrono::steady_clock::time_point deadline) = 0;

  // Writes one text message as a single final frame, completing with void(ErrorPtr) on the
  // handler's executor (the connection's when it has none), never inside this call. Writes to
  // one connection never overlap, whichever task makes them; each writer gets the outcome of
  // its own write. A write that cannot finish within the data write time-out fails.
  template <class Token = DefaultToken>
  auto async_write_text(std::shared_ptr<const std::string> payload, Token&& token = {}) {
    return net::async_initiate<Token, void(ErrorPtr)>(
        [this](auto handler, std::shared_ptr<const std::string> text) {
          start_write_text(std::move(text), detail::make_waiter<ErrorPtr>(std::move(handler)));
        },
        token, std::move(payload));
  }

  // Sends a close frame with `code` and `reason` (at most 123 bytes of it) after the frames
  // already queued, then closes the network connection as close() does, without waiting for the
  // peer's answer; completes with void(ErrorPtr), the outcome of the frame's write, on the
  // handler's executor (the connection's when it has none) once the connection is closed. A read
  // in progress fails as close() makes it.
  template <class Token = DefaultToken>
  auto async_close(int code, std::string reason, Token&& token = {}) {
    return net::async_initiate<Token, void(ErrorPtr)>(
        [this](auto handler, int c, std::string r) {
          start_close(c, std::move(r), detail::make_waiter<ErrorPtr>(std::move(handler)));
        },
        token, code, std::move(reason));
  }

  // Closes the network connection at once, without a closing handshake: pending reads and
  // writes fail and the peer sees the end of the stream. The socket itself is released when the
  // peer has ended its side too, or after 2 s, so that a reset cannot destroy what the peer has
  // not read yet (such as a close frame).
  virtual void close() = 0;

  // The connection's serial executor. Tasks started on it in some order reach the write queue
  // in that order, which lets a caller keep the order of messages for one client without
  // waiting for each write.
  virtual net::any_io_executor executor() = 0;

 protected:
  virtual void start_read(std::unique_ptr<detail::Waiter<ReadResult>> waiter) = 0;
  virtual void start_write_text(std::shared_ptr<const std::string> payload,
                                std::unique_ptr<detail::Waiter<ErrorPtr>> waiter) = 0;
  virtual void start_close(int code, std::string reason,
                           std::unique_ptr<detail::Waiter<ErrorPtr>> waiter) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Wraps an already upgraded connection (the 101 answer has been written). `extra` holds bytes
// that were read beyond the handshake. The connection is served on a strand of the socket's
// io_context: `strand` when it is one, else the socket's own strand if it has one, else a new
// one. A socket whose executor is neither an io_context's nor a strand of one is refused with
// std::invalid_argument. With `tls` (not empty) the connection's bytes go through it.
ConnectionPtr make_connection(tcp::socket socket, std::string extra, const Options& options,
                              const net::any_io_executor& strand = {}, tls::Stream tls = {});

// The connection of a successful upgrade, or why there is none.
using UpgradeResult = std::pair<ConnectionPtr, ErrorPtr>;
using UpgradeSignature = void(std::exception_ptr, UpgradeResult);

namespace detail {
void start_upgrade(http::Context& ctx, const Options& options, ErrorPtr unauthorized,
                   net::any_completion_handler<UpgradeSignature> done);
}

// Checks the upgrade request in order (Connection, Upgrade, method, version, origin, key), and
// on success takes the connection from `ctx` and writes the 101 answer. On a refusal the answer
// (status, Sec-Websocket-Version, Content-Type, X-Content-Type-Options, reason phrase and a
// line feed as the body) is set on `ctx`, or the connection is closed, and the error says why.
// All of this happens when the operation starts, the 101 answer being sent directly: it then
// completes within its start, unless the socket did not take the whole answer at once (normally
// it does), in which case it completes once the rest has been written. A failure that unwinds
// out of it is the first argument of the completion. `ctx` is used only as the operation starts;
// `options` must outlive it.
template <net::completion_token_for<UpgradeSignature> Token>
auto upgrade(http::Context& ctx, const Options& options, Token&& token) {
  return upgrade(ctx, options, nullptr, std::forward<Token>(token));
}

// The same for a request that its caller has already judged: `unauthorized`, when set, refuses
// it with 401 after all the other checks (in the same answer form), and is the upgrade's error.
template <net::completion_token_for<UpgradeSignature> Token>
auto upgrade(http::Context& ctx, const Options& options, ErrorPtr unauthorized, Token&& token) {
  return net::async_initiate<Token, UpgradeSignature>(
      [](auto done, http::Context* c, const Options* o, ErrorPtr denied) {
        detail::start_upgrade(*c, *o, std::move(denied), std::move(done));
      },
      token, &ctx, &options, std::move(unauthorized));
}

}  // namespace velto::ws
