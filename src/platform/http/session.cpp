// One accepted connection: its request loop, the answers, and the watchdog that keeps its time
// limits.

#include "platform/http/session.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/http/detail.hpp"
#include "platform/log/logger.hpp"

namespace velto::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the kernel per read while a header arrives, and while a body does.
constexpr std::size_t kHeaderReadSize = 8 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
// Before closing a connection on a refused request, the rest of what the client sends is read
// and dropped for a moment: closing with unread data makes the kernel reset the connection,
// and the client would lose the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// One client connection, from its first request until it closes, times out or is taken over.
// Its coroutine reads a request, runs the chain, writes the answer and starts over, with nothing
// else touching the socket, so it needs no strand. Time limits are kept by a watchdog on a strand
// of its own, which learns the deadline through atomics and, when it passes, shuts the
// descriptor down (a system call that is safe beside the coroutine's); the pending read or write
// then fails and the coroutine ends. The session lives as long as one of its operations (the
// coroutine, the watchdog's wait, a nudge) holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const Router> router, const Limits& limits, tcp::socket socket,
          const tcp::endpoint& peer, net::any_io_executor strand, tls::Stream tls)
      : router_(std::move(router)),
        limits_(limits),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        peer_(peer),
        tls_(std::move(tls)),
        strand_(std::move(strand)),
        timer_(strand_) {
    // Sends are tried directly first (see write_all); they must never wait.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    // A TLS client has as long for its handshake as for a request.
    deadline_.store(ticks(Clock::now() + (tls_ ? limits_.request_read : limits_.keep_alive_idle)));
  }

  void start() {
    net::dispatch(strand_, [self = shared_from_this()]() mutable { watch(std::move(self)); });
    net::co_spawn(socket_.get_executor(), run(shared_from_this()), Done{});
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // The completion of the session's coroutine, which handles its failures itself. Its executor
  // is the system one, which the spawned coroutine's frame then keeps instead of a second copy
  // of the connection's executor.
  struct Done {
    using executor_type = net::system_executor;
    executor_type get_executor() const noexcept { return {}; }
    void operator()(std::exception_ptr) const {}
  };

  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  // What the connection is doing, for the watchdog: only while serving (reading a request or
  // writing an answer) does a deadline apply; a running handler may own the socket (take-over),
  // and once the session is done the descriptor is no longer its own.
  enum Phase { kServing, kHandling, kExpired, kDone };

  enum class ReadOutcome { request, closed, refused };

  // `self` in the frame keeps the session for as long as the loop runs.
  net::awaitable<void> run([[maybe_unused]] std::shared_ptr<Session> self) {
    try {
      // A failed handshake ends the connection without a line: nothing was asked of the node.
      bool more = !tls_ || co_await handshake();
      for (bool first = true; more; first = false) {
        Request request;
        if (co_await read_request(request, first) != ReadOutcome::request) break;
        if (!start_handling()) break;  // timed out just now
        Context ctx(request, socket_, extra_, peer_, limits_.trusted_proxies.get(),
                    tls_ ? &tls_ : nullptr);
        co_await chain_.run(router_->route(ctx), ctx);
        if (ctx.hijacked()) break;  // the connection has left the server
        more = co_await answer(ctx, request);
      }
    } catch (...) {
      // Only a chain without a recovery layer lets a failure get this far.
      report_connection_failure(std::current_exception());
    }
    ended();
  }

  // The TLS handshake; after it the connection waits for its first request as long as for any.
  net::awaitable<bool> handshake() {
    auto [ec] = co_await tls::async_handshake(socket_, tls_, use_tuple);
    if (ec) co_return false;
    set_deadline(Clock::now() + limits_.keep_alive_idle);
    co_return true;
  }

  // The socket's reads and writes, through TLS when the connection has it.
  std::size_t read_now(net::mutable_buffer buffer, beast::error_code& ec) {
    return tls_ ? tls_.read_some(buffer, ec) : socket_.read_some(buffer, ec);
  }
  template <class Buffers>
  std::size_t write_now(const Buffers& buffers, beast::error_code& ec) {
    return tls_ ? tls_.write_some(buffers, ec) : socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  net::awaitable<std::tuple<beast::error_code, std::size_t>> write_rest(const Buffers& buffers) {
    if (tls_) return tls::async_write(socket_, tls_, buffers, use_tuple);
    return net::async_write(socket_, buffers, use_tuple);
  }

  // A later deadline costs nothing: the watchdog sees it when it wakes. Only one earlier than the
  // watchdog's alarm wakes it (a post to its strand), which happens for requests that arrive in
  // pieces and for the first request after a long handler.
  void set_deadline(Clock::time_point deadline) {
    deadline_.store(ticks(deadline));
    if (ticks(deadline) < armed_.load()) nudge();
  }

  void nudge() {
    net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // The watchdog, on its strand: one look, then a wait on its timer until the next. Completion
  // handlers rather than a coroutine: nothing of the watchdog outlives its last wait. It holds
  // the session for the descriptor, which must not be closed (and its number reused) while the
  // watchdog may still shut it down.
  static void watch(std::shared_ptr<Session> self) {
    Session& s = *self;
    for (;;) {
      // While the watchdog looks, every new deadline counts as earlier and nudges it.
      s.armed_.store(kNever);
      int phase = s.phase_.load();
      if (phase == kDone || phase == kExpired) return;
      Clock::rep next = kNever;
      if (phase == kServing) {
        Clock::rep deadline = s.deadline_.load();
        if (ticks(Clock::now()) >= deadline) {
          int expected = kServing;
          if (s.phase_.compare_exchange_strong(expected, kExpired)) {
            ::shutdown(s.fd_, SHUT_RDWR);
            return;
          }
          continue;  // the phase changed meanwhile
        }
        next = deadline;
      }
      s.armed_.store(next);
      s.timer_.expires_at(Clock::time_point(Clock::duration(next)));
      s.timer_.async_wait(
          [self = std::move(self)](const beast::error_code&) mutable { watch(std::move(self)); });
      return;
    }
  }

  // Sends the answer: its head (in the out buffer) and `body`; true when it went out and the
  // connection is kept alive. An answer almost always fits the socket's send buffer: one direct
  // send, and the reactor (with the round trip through the scheduler that an asynchronous write
  // costs) only for the rest.
  net::awaitable<bool> write_all(std::string_view body, bool keep_alive) {
    std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::buffer(body)};
    beast::error_code ec;
    std::size_t total = net::buffer_size(buffers);
    std::size_t sent = write_now(buffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return false;
    if (ec) sent = 0;
    if (sent == total) co_return keep_alive;
    auto rest = beast::buffers_suffix<std::array<net::const_buffer, 2>>(buffers);
    rest.consume(sent);
    auto [wec, n] = co_await write_rest(rest);
    co_return !wec && keep_alive;
  }

  // Reads one whole request into `request`; a request that cannot be served is answered here,
  // and the connection lingers before it is closed. Bytes of a pipelined request may already be
  // waiting in the read buffer. The parser is a heap block of its own rather than a part of a
  // frame, gone before the request is handled.
  //
  // A connection's first request has nearly always arrived whole by the time it is read, and a
  // pipelined one is in the buffer: such a request is read and parsed at once, with no
  // coroutine frame of the reading's own and no trip through the reactor; the reading coroutine
  // with its reads is for the rest.
  net::awaitable<ReadOutcome> read_request(Request& request, bool first) {
    std::unique_ptr<Parser> parser = make_parser();
    if (first && read_.size() == 0) {
      beast::error_code ec;
      std::size_t n = read_now(read_.prepare(kHeaderReadSize), ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again)
        return ready(ReadOutcome::closed);
      if (!ec) read_.commit(n);
    }
    const bool parsed = read_.size() > 0;
    if (parsed) {
      switch (parse(*parser, request)) {
        case Parsed::refused:
          return refused();
        case Parsed::done:
          return ready(ReadOutcome::request);
        case Parsed::more:
          break;
      }
    }
    return read_rest(std::move(parser), request, parsed);
  }

  // The rest of read_request(): `parsed` when the parser has been given bytes already (parsing
  // again what it has not consumed yet changes nothing).
  net::awaitable<ReadOutcome> read_rest(std::unique_ptr<Parser> parser, Request& request,
                                        bool parsed) {
    bool timed = false;
    bool continue_sent = false;
    // Idle between requests the buffer is empty, and the keep-alive deadline set with the last
    // answer applies to the first read.
    for (bool parse_first = parsed;; parse_first = true) {
      if (parse_first) {
        switch (parse(*parser, request)) {
          case Parsed::refused:
            co_await refuse();
            co_return ReadOutcome::refused;
          case Parsed::done:
            co_return ReadOutcome::request;
          case Parsed::more:
            break;
        }
        if (!timed) {
          // The request is not whole yet: from its first bytes on it has a time limit.
          set_deadline(Clock::now() + limits_.request_read);
          timed = true;
        }
        if (parser->is_header_done() && !continue_sent) {
          continue_sent = true;
          if (wants_continue(*parser) && !co_await send_continue()) co_return ReadOutcome::closed;
        }
      }
      if (!received(co_await read_some(parser->is_header_done() ? kBodyReadSize : kHeaderReadSize)))
        co_return ReadOutcome::closed;
    }
  }

  static net::awaitable<ReadOutcome> ready(ReadOutcome outcome) { co_return outcome; }

  net::awaitable<ReadOutcome> refused() {
    co_await refuse();
    co_return ReadOutcome::refused;
  }

  // The helpers of read_request(), which keep what they use off its frame.
  std::unique_ptr<Parser> make_parser() const {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(limits_.body_bytes);
    parser->eager(true);
    return parser;
  }

  enum class Parsed { more, done, refused };

  // Feeds the parser what the read buffer holds. A request that cannot be served gets its answer
  // (status and reason, then the connection is closed) in the out buffer.
  Parsed parse(Parser& parser, Request& request) {
    beast::error_code ec;
    std::size_t used = parser.put(read_.data(), ec);
    read_.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && parser.is_header_done() && !framed(parser)) ec = bhttp::error::bad_transfer_encoding;
    if (ec) {
      prepare_refusal(ec);
      return Parsed::refused;
    }
    if (!parser.is_done()) return Parsed::more;
    request = parser.release();
    return Parsed::done;
  }

  // RFC 9112 §6: a Transfer-Encoding whose final coding is not chunked leaves the body's end
  // unknown, so the bytes after the header could be taken for a second request (smuggling).
  // The parser ignores such a coding and, after it, a Content-Length; it refuses chunked with a
  // Content-Length itself.
  static bool framed(const Parser& parser) {
    return parser.chunked() || parser.get().count(bhttp::field::transfer_encoding) == 0;
  }

  static bool wants_continue(const Parser& parser) {
    return beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
  }

  // Commits what a read brought; false when it failed.
  bool received(const std::tuple<beast::error_code, std::size_t>& read) {
    if (std::get<0>(read)) return false;
    read_.commit(std::get<1>(read));
    return true;
  }

  // Bytes beyond the request stay in the read buffer for the next one; a handler that takes the
  // connection over gets a copy. False when the request has timed out just now.
  bool start_handling() {
    extra_.assign(static_cast<const char*>(read_.data().data()), read_.size());
    int serving = kServing;
    return phase_.compare_exchange_strong(serving, kHandling);
  }

  // Sends the answer to a request that was handled; true when the connection goes on. One
  // deadline covers writing the answer and waiting for the next request.
  net::awaitable<bool> answer(const Context& ctx, const Request& request) {
    const bool keep_alive = request.keep_alive();
    set_deadline(Clock::now() + limits_.keep_alive_idle);
    phase_.store(kServing);
    std::string_view body = ContextAccess::body(ctx);
    write_head(ctx, request, keep_alive, body.size());
    return write_all(request.method() == bhttp::verb::head ? std::string_view() : body, keep_alive);
  }

  // The watchdog is told to go; a socket that was not taken over is shut down.
  void ended() {
    phase_.store(kDone);
    if (socket_.is_open()) {
      if (tls_) tls_.shutdown();
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    nudge();
  }

  void report_connection_failure(const std::exception_ptr& failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::stderr_sink().write(fmt::format("http: connection from {} ended by a failure: {}\n",
                                           peer_.address().to_string(), e.what()));
    } catch (...) {
      log::stderr_sink().write(fmt::format("http: connection from {} ended by a failure\n",
                                           peer_.address().to_string()));
    }
  }

  // The read itself, without a frame of its own; the caller commits what came.
  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(std::size_t size) {
    if (tls_) return tls::async_read_some(socket_, tls_, read_.prepare(size), use_tuple);
    return socket_.async_read_some(read_.prepare(size), use_tuple);
  }

  // Sends the answer prepared by parse() and lingers; the connection is closed after it.
  net::awaitable<void> refuse() {
    co_await write_rest(net::buffer(out_));
    co_await linger();
  }

  net::awaitable<bool> send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await write_rest(net::buffer(kContinue));
    co_return !ec;
  }

  // The answer to a request that cannot be served; the connection is closed after it.
  void prepare_refusal(const beast::error_code& ec) {
    unsigned status = 400;
    std::string_view text = "400 Bad Request";
    if (ec == bhttp::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    } else if (ec == bhttp::error::body_limit) {
      status = 413;
      text = "413 Request Entity Too Large";
    }
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Date: {}\r\nConnection: close\r\n\r\n{}",
        status, std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(status))), text.size(),
        detail::date_text(), text);
    set_deadline(Clock::now() + limits_.request_read);
  }

  // What the client still sends is dropped unread, TLS records included.
  net::awaitable<void> linger() {
    if (tls_) tls_.shutdown();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    set_deadline(Clock::now() + kLingerTime);
    std::size_t total = 0;
    while (total < kLingerBytes) {
      read_.clear();
      auto [rec, n] = co_await socket_.async_read_some(read_.prepare(kBodyReadSize), use_tuple);
      if (rec) break;
      total += n;
    }
  }

  void write_head(const Context& ctx, const Request& request, bool keep_alive,
                  std::size_t body_size) {
    std::string& out = out_;
    unsigned status = ctx.written() ? ctx.status() : 200;
    out.clear();
    out += request.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_number(status);
    out += ' ';
    std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    out += reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
    out += "\r\n";
    std::string_view content_type = detail::ContextAccess::content_type(ctx);
    if (!content_type.empty()) {
      out += "Content-Type: ";
      out += content_type;
      out += "\r\n";
    }
    for (const auto& [name, value] : detail::ContextAccess::headers(ctx)) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "Content-Length: ";
    append_number(body_size);
    out += "\r\nDate: ";
    out += detail::date_text();
    out += "\r\n";
    if (!keep_alive)
      out += "Connection: close\r\n";
    else if (request.version() == 10)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
  }

  void append_number(std::size_t value) {
    std::string& out = out_;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
  }

  std::shared_ptr<const Router> router_;
  const Limits limits_;
  tcp::socket socket_;  // moved out when a handler takes the connection over
  const int fd_;        // kept apart: the watchdog may use it while the socket is being moved
  const tcp::endpoint peer_;
  tls::Stream tls_;  // empty for a plain connection; moved out with the socket at a take-over
  beast::flat_buffer read_;
  std::string out_;    // the head of an answer
  std::string extra_;  // the bytes beyond a request, for a handler that takes the connection
  ChainRun chain_;
  // The watchdog's: its strand and timer (touched only on the strand) and what it watches.
  net::any_io_executor strand_;
  net::steady_timer timer_;
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> armed_{kNever};  // the watchdog's alarm
  std::atomic<int> phase_{kServing};
};

// A strand for a session's watchdog. On an io_context it is a strand of the context's own
// executor, which fits in the small buffer of the type-erased executor: no heap block for each
// copy of it (the timer's, the watchdog's, each pending wait's).
net::any_io_executor watch_strand(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<net::io_context::executor_type>())
    return net::strand<net::io_context::executor_type>(*io);
  return net::make_strand(ex);
}

}  // namespace

void serve_connection(std::shared_ptr<const Router> router, const Limits& limits,
                      tcp::socket socket, const tcp::endpoint& peer, tls::Stream tls) {
  auto executor = socket.get_executor();
  std::make_shared<Session>(std::move(router), limits, std::move(socket), peer,
                            watch_strand(executor), std::move(tls))
      ->start();
}

}  // namespace velto::http::detail
