// The engine: route table, middleware chains, listener and one coroutine per connection.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/http/detail.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"

namespace velto::http {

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
// A failing accept (out of descriptors, say) is retried after a pause that doubles up to 1 s.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A chain's layers and the kind of each, worked out once when the layer is added.
struct Layers {
  std::vector<Middleware> items;
  std::vector<detail::LayerKind> kinds;

  void push_back(Middleware layer) {
    kinds.push_back(detail::layer_kind(layer));
    items.push_back(std::move(layer));
  }
  std::size_t size() const { return items.size(); }
  // The first layer at or after `i` that is not one of the engine's own (size() when none is).
  std::size_t own_end(std::size_t i) const {
    while (i < kinds.size() && kinds[i] != detail::LayerKind::custom) ++i;
    return i;
  }
};

struct Route {
  std::string method;
  Layers layers;  // the engine's layers when the route was registered
  Handler handler;
};

// One run of a chain. A layer of the engine's own runs inline in the frame of its caller (the
// connection's coroutine for the layers at the head of a chain), together with the engine's
// layers right inside it; any other layer i gets a Next that calls layer i + 1, the last one the
// handler. Each connection keeps one, so the Next objects are made once per connection, and
// only when a chain has layers of its own.
struct ChainRun {
  const Layers* layers = nullptr;
  const Handler* handler = nullptr;
  Context* ctx = nullptr;
  // Made only when needed: the Next objects (chains with layers of their own) and the answer of
  // a trailing-slash redirect (when that is the handler).
  struct Extras {
    std::vector<Next> nexts;
    Handler redirect;
  };
  std::unique_ptr<Extras> extras;
  Extras& extra() {
    if (!extras) extras = std::make_unique<Extras>();
    return *extras;
  }
};

net::awaitable<void> call_layer(const ChainRun* run, std::size_t i);

// The engine's own layers first..end-1 (outermost first) once the layers inside them have
// returned or failed, innermost first: a recovery layer handles the failure that reaches it,
// a request logger writes its line unless a failure passes through it. A failure that no
// recovery layer handles goes on to the caller.
void finish_own_layers(const ChainRun& run, std::size_t first, std::size_t end,
                       Clock::time_point start, std::exception_ptr failure) {
  for (std::size_t k = end; k-- > first;) {
    try {
      if (run.layers->kinds[k] == detail::LayerKind::recovery) {
        if (failure) detail::recover(*run.ctx, std::exchange(failure, nullptr));
      } else if (!failure) {
        detail::log_request(*run.ctx, Clock::now() - start);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// A run of the engine's own layers reached through another layer's Next: one frame for all.
net::awaitable<void> run_own_layers(const ChainRun* run, std::size_t first) {
  std::size_t end = run->layers->own_end(first);
  auto start = Clock::now();
  std::exception_ptr failure;
  try {
    co_await call_layer(run, end);
  } catch (...) {
    failure = std::current_exception();
  }
  finish_own_layers(*run, first, end, start, std::move(failure));
}

net::awaitable<void> call_layer(const ChainRun* run, std::size_t i) {
  if (i == run->layers->size()) return (*run->handler)(*run->ctx);
  if (run->layers->kinds[i] != detail::LayerKind::custom) return run_own_layers(run, i);
  return run->layers->items[i](*run->ctx, run->extras->nexts[i]);
}

void prepare_chain(ChainRun& run, const Layers& layers, const Handler& handler, Context& ctx) {
  run.layers = &layers;
  run.handler = &handler;
  run.ctx = &ctx;
  if (layers.own_end(0) == layers.size()) return;  // only the engine's own layers: no Next
  // Two words of capture: std::function keeps them without allocating.
  std::vector<Next>& nexts = run.extra().nexts;
  for (std::size_t i = nexts.size(); i < layers.size(); ++i)
    nexts.emplace_back([r = &run, i] { return call_layer(r, i + 1); });
}

const Handler& not_found_handler() {
  static const Handler handler = [](Context& ctx) -> net::awaitable<void> {
    ctx.text(404, "text/plain", "404 page not found");
    co_return;
  };
  return handler;
}

}  // namespace

// Everything the engine holds; its connections share it with it.
struct EngineState : std::enable_shared_from_this<EngineState> {
  Layers layers;
  std::unordered_map<std::string, std::vector<Route>, StringHash, std::equal_to<>> routes;
  Limits limits;
  net::any_io_executor executor;  // where connections are served
  std::optional<tcp::acceptor> acceptor;
  std::atomic<unsigned short> port{0};

  const Route* find(std::string_view path, std::string_view method) const {
    auto it = routes.find(path);
    if (it == routes.end()) return nullptr;
    for (const Route& r : it->second)
      if (r.method == method) return &r;
    return nullptr;
  }

  // Prepares `run` with the chain for the request in `ctx`: its route's, or the engine's around
  // a 404 or redirect.
  void dispatch(Context& ctx, ChainRun& run) const;
  net::any_io_executor connection_executor() const;
  net::awaitable<void> accept_loop();
};

void EngineState::dispatch(Context& ctx, ChainRun& run) const {
  std::string_view path = ctx.path();
  std::string_view method = ctx.request().method_string();
  if (const Route* route = find(path, method))
    return prepare_chain(run, route->layers, route->handler, ctx);
  // The same path with or without a trailing slash, registered for this method: redirect.
  std::string other;
  if (path.size() > 1 && path.back() == '/')
    other.assign(path.substr(0, path.size() - 1));
  else
    other = std::string(path) + '/';
  if (!find(other, method)) return prepare_chain(run, layers, not_found_handler(), ctx);
  std::string_view target = ctx.request().target();
  std::size_t query = target.find('?');
  if (query != std::string_view::npos) other.append(target.substr(query));
  bool get = method == "GET";
  Handler& redirect = run.extra().redirect;
  redirect = [location = std::move(other), get](Context& c) -> net::awaitable<void> {
    c.header("Location", location);
    if (get)
      c.text(301, "text/html; charset=utf-8",
             fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
    else
      c.text(307, {}, {});
    co_return;
  };
  prepare_chain(run, layers, redirect, ctx);
}

net::any_io_executor EngineState::connection_executor() const {
  // The plain io_context executor when it is one: cheaper to hand around than the type-erased one.
  if (const auto* io = executor.target<net::io_context::executor_type>()) return *io;
  return executor;
}

namespace {

// One client connection. Its coroutine reads a request, runs the chain, writes the answer and
// starts over, with nothing else touching the socket, so it needs no strand. Time limits are kept
// by a watchdog on a strand of its own, which learns the deadline through atomics and,
// when it passes, shuts the descriptor down (a system call that is safe beside the coroutine's);
// the pending read or write then fails and the coroutine ends.
class Session {
 public:
  Session(std::shared_ptr<const EngineState> engine, tcp::socket socket, tcp::endpoint peer,
          net::any_io_executor watch_strand)
      : engine_(std::move(engine)),
        serving_(std::make_unique<Serving>(std::move(socket))),
        fd_(serving_->socket.native_handle()),
        peer_(peer),
        watch_(std::make_shared<Watch>(std::move(watch_strand))) {
    // Sends are tried directly first (see write_all); they must never wait.
    beast::error_code ec;
    serving_->socket.non_blocking(true, ec);
    watch_->deadline.store(ticks(Clock::now() + engine_->limits.keep_alive_idle));
  }

  // `self` keeps the session alive for as long as the connection is served; the descriptor is
  // closed with the session, once the watchdog has let go of it too. One frame serves every
  // request of the connection: for a taken-over connection it stays for the connection's life,
  // so what it holds across the handler is kept small (the parser lives in read_request()).
  net::awaitable<void> run(std::shared_ptr<Session> self) {
    net::dispatch(watch_->strand, [self, w = watch_]() mutable { watch(std::move(self), w); });
    try {
      for (bool more = true, first = true; more; first = false) {
        Request request;
        if (co_await read_request(request, first) != ReadOutcome::request) break;
        if (!start_handling()) break;  // timed out just now
        Context ctx(request, serving_->socket, serving_->extra, peer_);
        detail::ContextAccess::on_hijack(ctx, &Session::let_go, this);
        engine_->dispatch(ctx, chain_);
        {
          // The engine's own layers at the head of the chain run here, in this frame.
          auto start = Clock::now();
          std::exception_ptr failure;
          try {
            co_await call_layer(&chain_, chain_.layers->own_end(0));
          } catch (...) {
            failure = std::current_exception();
          }
          finish_own_layers(chain_, 0, chain_.layers->own_end(0), start, std::move(failure));
        }
        if (ctx.hijacked()) break;
        more = co_await answer(ctx, request);
      }
    } catch (...) {
      // Only a chain without a recovery layer lets a failure get this far.
      report_failure(std::current_exception());
    }
    ended();
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  // What the connection is doing, for the watchdog: only while serving (reading a request or
  // writing an answer) does a deadline apply; a running handler may own the socket (take-over).
  enum Phase { kServing, kHandling, kExpired, kDone };

  // The watchdog's strand, timer and what it watches, apart from the session so that they can
  // go with the watchdog when a handler takes the connection over. The timer is touched only on
  // the strand.
  struct Watch {
    explicit Watch(net::any_io_executor s) : strand(std::move(s)), timer(strand) {}
    net::any_io_executor strand;
    net::steady_timer timer;
    std::atomic<Clock::rep> deadline{0};
    std::atomic<Clock::rep> armed{kNever};  // the watchdog's alarm
    std::atomic<int> phase{kServing};
  };

  enum class ReadOutcome { request, closed, refused };

  // A later deadline costs nothing: the watchdog sees it when it wakes. Only one earlier than the
  // watchdog's alarm wakes it (a post to its strand), which happens for requests that arrive in
  // pieces and for the first request after a long handler.
  void set_deadline(Clock::time_point deadline) {
    watch_->deadline.store(ticks(deadline));
    if (ticks(deadline) < watch_->armed.load()) nudge();
  }

  // Only the session's coroutine calls it; after a take-over there is no watchdog left to wake.
  void nudge() {
    if (watch_) net::post(watch_->strand, [watch = watch_] { watch->timer.cancel(); });
  }

  // The watchdog, on its strand: one look, then a wait on its timer until the next. The session
  // is kept for the descriptor: it must not be closed (and its number reused) while the
  // watchdog may still shut it down. Completion handlers rather than a coroutine: nothing of
  // the watchdog outlives its last wait.
  static void watch(std::shared_ptr<Session> self, const std::shared_ptr<Watch>& w) {
    for (;;) {
      // While the watchdog looks, every new deadline counts as earlier and nudges it.
      w->armed.store(kNever);
      int phase = w->phase.load();
      if (phase == kDone || phase == kExpired) return;
      Clock::rep next = kNever;
      if (phase == kServing) {
        Clock::rep deadline = w->deadline.load();
        if (ticks(Clock::now()) >= deadline) {
          int expected = kServing;
          if (w->phase.compare_exchange_strong(expected, kExpired)) {
            ::shutdown(self->fd_, SHUT_RDWR);
            return;
          }
          continue;  // the phase changed meanwhile
        }
        next = deadline;
      }
      w->armed.store(next);
      w->timer.expires_at(Clock::time_point(Clock::duration(next)));
      w->timer.async_wait([self = std::move(self), w](const beast::error_code&) mutable {
        watch(std::move(self), w);
      });
      return;
    }
  }

  // Sends the answer: its head (in the out buffer) and `body`; true when it went out and the
  // connection is kept alive. An answer almost always fits the socket's send buffer: one direct
  // send, and the reactor (with the round trip through the scheduler that an asynchronous write
  // costs) only for the rest.
  net::awaitable<bool> write_all(std::string_view body, bool keep_alive) {
    std::array<net::const_buffer, 2> buffers{net::buffer(serving_->out), net::buffer(body)};
    beast::error_code ec;
    std::size_t total = net::buffer_size(buffers);
    std::size_t sent = serving_->socket.write_some(buffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return false;
    if (ec) sent = 0;
    if (sent == total) co_return keep_alive;
    auto rest = beast::buffers_suffix<std::array<net::const_buffer, 2>>(buffers);
    rest.consume(sent);
    auto [wec, n] = co_await net::async_write(serving_->socket, rest, use_tuple);
    co_return !wec && keep_alive;
  }

  // Reads one whole request into `request`; a request that cannot be served is answered here,
  // and the connection lingers before it is closed. Bytes of a pipelined request may already be
  // waiting in the read buffer. The parser is gone before the request is handled; it is a heap
  // block of its own rather than a part of a frame.
  //
  // The coroutine frames of a thread are recycled: a freed frame goes to the thread's cache and
  // is handed to the next frame made there that fits in it. The next frame after a request has
  // been read is often the handler's, which lives as long as a taken-over connection, so a
  // frame freed now that is larger than the handler's would keep the difference unused all that
  // time. A connection's first request has nearly always arrived whole by the time it is read,
  // and a pipelined one is in the buffer: such a request is read and parsed at once, leaving
  // only the small frame of the result, and the reading coroutine with its reads is for the rest.
  net::awaitable<ReadOutcome> read_request(Request& request, bool first) {
    std::unique_ptr<Parser> parser = make_parser();
    if (first && serving_->read.size() == 0) {
      beast::error_code ec;
      std::size_t n = serving_->socket.read_some(serving_->read.prepare(kHeaderReadSize), ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again)
        return ready(ReadOutcome::closed);
      if (!ec) serving_->read.commit(n);
    }
    const bool parsed = serving_->read.size() > 0;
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
          set_deadline(Clock::now() + engine_->limits.request_read);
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
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        engine_->limits.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(engine_->limits.body_bytes);
    parser->eager(true);
    return parser;
  }

  enum class Parsed { more, done, refused };

  // Feeds the parser what the read buffer holds. A request that cannot be served gets its answer
  // (status and reason, then the connection is closed) in the out buffer.
  Parsed parse(Parser& parser, Request& request) {
    beast::error_code ec;
    std::size_t used = parser.put(serving_->read.data(), ec);
    serving_->read.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) {
      prepare_refusal(ec);
      return Parsed::refused;
    }
    if (!parser.is_done()) return Parsed::more;
    request = parser.release();
    return Parsed::done;
  }

  static bool wants_continue(const Parser& parser) {
    return beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
  }

  // Commits what a read brought; false when it failed.
  bool received(const std::tuple<beast::error_code, std::size_t>& read) {
    if (std::get<0>(read)) return false;
    serving_->read.commit(std::get<1>(read));
    return true;
  }

  // What run() does between its suspensions lives in functions like these, so that its frame,
  // which a taken-over connection keeps for its whole life, holds none of it.

  // Bytes beyond the request stay in the read buffer for the next one; a handler that takes the
  // connection over gets a copy. False when the request has timed out just now.
  bool start_handling() {
    serving_->extra.assign(static_cast<const char*>(serving_->read.data().data()),
                           serving_->read.size());
    int serving = kServing;
    return watch_->phase.compare_exchange_strong(serving, kHandling);
  }

  // Sends the answer to a request that was handled; true when the connection goes on. One
  // deadline covers writing the answer and waiting for the next request.
  net::awaitable<bool> answer(const Context& ctx, const Request& request) {
    const bool keep_alive = request.keep_alive();
    set_deadline(Clock::now() + engine_->limits.keep_alive_idle);
    watch_->phase.store(kServing);
    std::string_view body = detail::ContextAccess::body(ctx);
    write_head(ctx, request, keep_alive, body.size());
    return write_all(request.method() == bhttp::verb::head ? std::string_view() : body, keep_alive);
  }

  void ended() {
    if (watch_) watch_->phase.store(kDone);  // else taken over: let_go() has told the watchdog
    if (serving_) {                          // not taken over
      beast::error_code ec;
      serving_->socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    nudge();
  }

  void report_failure(const std::exception_ptr& failure) const {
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

  // Called by Context::hijack(): the connection is the handler's now, for as long as it lives,
  // while this session's coroutine waits for the handler. The watchdog ends, and what only
  // served requests goes.
  static net::any_io_executor let_go(void* session) {
    auto* self = static_cast<Session*>(session);
    if (!self->watch_) return {};  // taken over already
    self->watch_->phase.store(kDone);
    self->nudge();
    // The watchdog's strand goes on with the connection: its new owner needs one too.
    net::any_io_executor strand = self->watch_->strand;
    self->watch_.reset();
    self->serving_.reset();
    return strand;
  }

  // The read itself, without a frame of its own; the caller commits what came.
  net::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(std::size_t size) {
    return serving_->socket.async_read_some(serving_->read.prepare(size), use_tuple);
  }

  // Sends the answer prepared by parse() and lingers; the connection is closed after it.
  net::awaitable<void> refuse() {
    co_await net::async_write(serving_->socket, net::buffer(serving_->out), use_tuple);
    co_await linger();
  }

  net::awaitable<bool> send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(serving_->socket, net::buffer(kContinue), use_tuple);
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
    serving_->out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Date: {}\r\nConnection: close\r\n\r\n{}",
        status, std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(status))), text.size(),
        detail::date_text(), text);
    set_deadline(Clock::now() + engine_->limits.request_read);
  }

  net::awaitable<void> linger() {
    beast::error_code ec;
    serving_->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    set_deadline(Clock::now() + kLingerTime);
    std::size_t total = 0;
    while (total < kLingerBytes) {
      serving_->read.clear();
      auto [rec, n] = co_await serving_->socket.async_read_some(
          serving_->read.prepare(kBodyReadSize), use_tuple);
      if (rec) break;
      total += n;
    }
  }

  void write_head(const Context& ctx, const Request& request, bool keep_alive,
                  std::size_t body_size) {
    std::string& out = serving_->out;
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
    std::string& out = serving_->out;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
  }

  std::shared_ptr<const EngineState> engine_;
  // What only serves requests: the socket, the read buffer, the head of an answer, the bytes
  // beyond a request. A taken-over connection lets go of it (see let_go), the socket having
  // gone to the new owner.
  struct Serving {
    explicit Serving(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer read;
    std::string out;
    std::string extra;
  };
  std::unique_ptr<Serving> serving_;
  const int fd_;  // kept apart: the watchdog may use it while the socket object is being moved
  tcp::endpoint peer_;
  std::shared_ptr<Watch> watch_;  // null once the connection has been taken over
  ChainRun chain_;
};

// A strand for a session's watchdog. On an io_context it is a strand of the context's own
// executor, which fits in the small buffer of the type-erased executor: no heap block for each
// copy of it (the timer's, the watchdog's, each pending wait's).
net::any_io_executor watch_strand(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<net::io_context::executor_type>())
    return net::strand<net::io_context::executor_type>(*io);
  return net::make_strand(ex);
}

// The completion of a session's coroutine, which handles its failures itself. Its executor is
// the system one, which the spawned coroutine's frame then keeps instead of a second copy of the
// connection's executor: a few dozen bytes, for as long as the connection lives.
struct SessionDone {
  using executor_type = net::system_executor;
  executor_type get_executor() const noexcept { return {}; }
  void operator()(std::exception_ptr) const {}
};

}  // namespace

net::awaitable<void> EngineState::accept_loop() {
  auto self = shared_from_this();
  auto pause = std::chrono::milliseconds(kAcceptPauseFirst);
  for (;;) {
    // Each connection gets a strand of its own: its coroutine and its watchdog never overlap.
    tcp::socket socket(connection_executor());
    tcp::endpoint peer;
    auto [ec] = co_await acceptor->async_accept(socket, peer, use_tuple);
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      log::stderr_sink().write(fmt::format("http: accept failed: {}; retrying in {}\n",
                                           ec.message(), log::format_duration(pause)));
      net::steady_timer timer(acceptor->get_executor(), pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptPauseMax);
      continue;
    }
    pause = kAcceptPauseFirst;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    auto executor = socket.get_executor();
    auto session = std::make_shared<Session>(self, std::move(socket), peer, watch_strand(executor));
    net::co_spawn(executor, session->run(session), SessionDone{});
  }
}

struct Engine::Impl : EngineState {};

namespace {

struct ListenAddress {
  net::ip::address host;
  unsigned short port = 0;
  // A wildcard host ("", "0.0.0.0", "::") listens on IPv4 and IPv6 where the system allows.
  bool wildcard = false;
};

ErrorPtr listen_error(std::string_view address, std::string_view what) {
  return make_error(fmt::format("listen tcp {}: {}", address, what));
}

// "host:port" with host an IP literal (IPv6 in brackets), "localhost" or empty.
std::variant<ListenAddress, ErrorPtr> parse_address(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return listen_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  ListenAddress out;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535)
    return listen_error(address, "invalid port");
  out.port = static_cast<unsigned short>(value);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return listen_error(address, "too many colons in address");
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    out.wildcard = true;
    out.host = net::ip::address_v6::any();
    return out;
  }
  if (host == "localhost") {
    out.host = net::ip::address_v4::loopback();
    return out;
  }
  beast::error_code aec;
  out.host = net::ip::make_address(std::string(host), aec);
  if (aec || (out.host.is_v6() && out.host.to_v6().scope_id() != 0))
    return listen_error(address, fmt::format("lookup {}: not an IP address", host));
  return out;
}

// Opens, binds and listens; returns the failed step and its error.
std::pair<std::string_view, beast::error_code> open_listener(tcp::acceptor& acceptor,
                                                             const tcp::endpoint& endpoint,
                                                             bool dual_stack) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return {"socket", ec};
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) {
    auto v6 = endpoint.address().to_v6();
    if (dual_stack || v6.is_v4_mapped()) acceptor.set_option(net::ip::v6_only(false), ec);
  }
  ec = {};
  acceptor.bind(endpoint, ec);
  if (ec) return {"bind", ec};
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {{}, {}};
}

}  // namespace

Engine::Engine() : impl_(std::make_shared<Impl>()) {
  detail::debug_print(
      "[WARNING] New engine: the request logger and the recovery layer are attached.");
  detail::debug_print(
      "[WARNING] Verbose (debug) mode is on; set VELTO_HTTP_MODE=release to switch it off.");
  impl_->layers.push_back(request_logger());
  impl_->layers.push_back(recovery());
}

Engine::~Engine() {
  // The listener stops; connections already accepted go on. The close runs on the acceptor's
  // strand so that it never races the accept loop.
  if (impl_->acceptor) {
    auto impl = impl_;
    net::post(impl->acceptor->get_executor(), [impl] {
      beast::error_code ec;
      impl->acceptor->close(ec);
    });
  }
}

void Engine::use(Middleware middleware) {
  impl_->layers.push_back(std::move(middleware));
}

void Engine::handle(std::string_view method, std::string path, Handler handler,
                    std::string handler_name) {
  Route route{std::string(method), impl_->layers, std::move(handler)};
  detail::debug_print(fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, path, handler_name,
                                  route.layers.size() + 1));
  std::vector<Route>& routes = impl_->routes[std::move(path)];
  // A second registration of the same path and method replaces the first.
  for (Route& r : routes)
    if (r.method == route.method) {
      r = std::move(route);
      return;
    }
  routes.push_back(std::move(route));
}

void Engine::GET(std::string path, Handler handler, std::string handler_name) {
  handle("GET", std::move(path), std::move(handler), std::move(handler_name));
}

void Engine::POST(std::string path, Handler handler, std::string handler_name) {
  handle("POST", std::move(path), std::move(handler), std::move(handler_name));
}

ErrorPtr Engine::start(net::any_io_executor ex, std::string_view address, Limits limits) {
  if (impl_->acceptor) return listen_error(address, "the engine is already serving");
  auto parsed = parse_address(address);
  if (auto* err = std::get_if<ErrorPtr>(&parsed)) return *err;
  const ListenAddress& where = std::get<ListenAddress>(parsed);

  tcp::acceptor acceptor(net::make_strand(ex));
  auto [step, ec] = open_listener(acceptor, tcp::endpoint(where.host, where.port), where.wildcard);
  if (ec && where.wildcard && step == "socket") {
    // No IPv6 on this system: IPv4 only.
    acceptor = tcp::acceptor(net::make_strand(ex));
    std::tie(step, ec) =
        open_listener(acceptor, tcp::endpoint(net::ip::address_v4::any(), where.port), false);
  }
  if (ec) return listen_error(address, fmt::format("{}: {}", step, ec.message()));

  beast::error_code lec;
  impl_->port = acceptor.local_endpoint(lec).port();
  impl_->limits = limits;
  impl_->executor = ex;
  impl_->acceptor.emplace(std::move(acceptor));
  detail::debug_print(
      "[WARNING] Every peer is trusted as a proxy: X-Forwarded-For and X-Real-IP decide the "
      "client address.");
  detail::debug_print(fmt::format("Listening and serving HTTP on {}", address));
  net::co_spawn(impl_->acceptor->get_executor(), impl_->accept_loop(), net::detached);
  return nullptr;
}

unsigned short Engine::port() const {
  return impl_->port;
}

}  // namespace velto::http
