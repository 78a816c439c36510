// GET /ws: the upgrade, the welcome frame, the read loop and the end of a connection.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "controller/websocket_endpoint.hpp"

#include <boost/asio/steady_timer.hpp>

#include "platform/json/json.hpp"
#include "platform/log/logger.hpp"
#include "utils/id_generator.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::infof;
using log::warnf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {

// The close code of a client that is going away (a page closed or navigated): an ordinary end.
constexpr int kCloseGoingAway = 1001;
// The close code of a client cut off for what it sent (too fast, say) or for its token (expired,
// or refused on refresh).
constexpr int kClosePolicyViolation = 1008;

// The read deadline that a pong grants: a client that answers no ping for this long is gone.
constexpr std::chrono::seconds kPongWait{60};

// A connection's read buffer: small, since an idle client should cost little.
constexpr std::size_t kBufferBytes = 1024;
// A data write that takes longer fails: a client that stops reading is cut off.
constexpr std::chrono::seconds kDataWriteTimeout{10};
// A control reply (pong, close) that cannot go out this soon is dropped.
constexpr std::chrono::seconds kControlWriteTimeout{1};

// A client that began a message and has not completed it this long after is cut off.
constexpr std::chrono::seconds kPartialMessageWait{30};

// How soon a client whose reads wait for its deliveries first looks whether they have drained
// (a frame of a few MiB takes about this long to write on loopback), and the longest it waits
// between looks: each look that finds them still there doubles the wait, so that many paused
// clients (a node over its bound) do not wake their threads hundreds of times a second each.
constexpr std::chrono::milliseconds kInFlightPoll{2};
constexpr unsigned kInFlightPollDoublings = 5;  // 64 ms

// The upgrade settings: no subprotocol, no compression, the buffers and bounds above, and the
// origin allow-list, the message size limit and the budget of incomplete messages from the
// settings.
ws::Options optionsFrom(const utils::Settings& settings, const net::any_io_executor& executor) {
  ws::Options options{
      .check_origin = ws::origin_allow_list(settings.allowedOrigins),
      .read_buffer_size = kBufferBytes,
      .max_message_size = settings.maxMessageBytes,
      .data_write_timeout = kDataWriteTimeout,
      .control_write_timeout = kControlWriteTimeout,
      .partial_message_timeout = settings.test.partialMessageWait.value_or(kPartialMessageWait),
      .pending_budget = std::make_shared<ws::PendingBudget>(settings.maxPendingBytes),
  };
  if (settings.test.writeTimeout) options.data_write_timeout = *settings.test.writeTimeout;
  if (settings.pingInterval.count() > 0)
    options.keepalive = std::make_shared<ws::Keepalive>(
        executor, settings.test.pingInterval.value_or(settings.pingInterval),
        settings.test.pongWait.value_or(kPongWait));
  return options;
}

// A dispatch task that fails by unwinding must not take the node down; report it and go on.
void reportTaskFailure(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch task failed\n");
  }
}

// What a client session does at its steps, in functions of their own.

void logConnecting(const http::Context& ctx) {
  infof("👤👤👤👤 客户端连接中: IP={}", untrusted(ctx.client_ip()));
}

// The connection of a successful upgrade; after a failure (logged and answered here) null. The
// client address is the one the context worked out, before or at the take-over alike.
ws::ConnectionPtr upgraded(http::Context& ctx, ws::UpgradeResult result) {
  if (result.second) {
    warnf("⚠️ WebSocket升级失败: {} | ClientIP={}", result.second->message(),
          untrusted(ctx.client_ip()));
    if (ctx.status() == 401)
      ctx.json(401, {{"error", std::string("unauthorized")}});
    else
      ctx.json(400, {{"error", std::string("无法升级为WebSocket连接")}});
    return nullptr;
  }
  return std::move(result.first);
}

// A new client ID for the connection, which joins the registry under it. The session keeps
// only its UUID (see ClientSession::clientID()).
utils::Uuid admit(WebSocketEndpoint& endpoint, const std::string& clientIP,
                  const ws::ConnectionPtr& conn, steady_clock::time_point start) {
  const utils::Uuid uuid = utils::NewUuid();
  const std::string clientID = utils::FormatClientID(endpoint.nodeID(), uuid);
  infof("✅ 客户端已连接: \n  ClientID={} \n  IP={} \n  Duration={}", clientID, untrusted(clientIP),
        log::took(steady_clock::now() - start));
  endpoint.registry().addClient(clientID, conn);
  return uuid;
}

// Why reading ended, for the metrics: the peer's close, a broken rule (1009 for a message too
// big), a read deadline, or a failed socket.
CloseReason readEnding(const ws::ReadResult& r) {
  if (r.timed_out) return CloseReason::kReadTimeout;
  if (r.close_code != 0) return CloseReason::kClientClose;
  if (r.sent_code == 1009) return CloseReason::kTooBig;
  if (r.sent_code != 0) return CloseReason::kProtocolError;
  return CloseReason::kReadError;
}

bool welcomed(const ErrorPtr& err, const std::string& clientID) {
  if (err) warnf("⚠️ 发送客户端ID失败: {} | ClientID={}", err->message(), clientID);
  return !err;
}

// Each pong moves the read deadline `wait` ahead.
void extendReadOnPong(ws::Connection& conn, std::chrono::milliseconds wait) {
  conn.set_pong_handler([wait](ws::Connection& c, std::string_view) {
    c.set_read_deadline(steady_clock::now() + wait);
  });
}

// One client of GET /ws, from the upgrade to the end of its connection, which the HTTP server
// has let go of. It lives as long as one of its pending operations (the welcome write, the read,
// the removal from the registry) holds it, and runs on their completion handlers rather than as
// a coroutine: while the connection is idle, nothing of it waits but this object and the
// connection's own read, where a coroutine would keep its frame and the frame of each read it
// awaits. The request line of GET /ws is written when the session ends, whichever way.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // `claims`: those of the connection's token; an empty subject when tokens are off.
  ClientSession(WebSocketEndpoint& endpoint, ws::ConnectionPtr conn, http::RequestLine line,
                auth::Claims claims)
      : endpoint_(endpoint),
        conn_(std::move(conn)),
        line_(std::move(line)),
        inFlight_(endpoint.inFlight()) {
    if (!claims.subject.empty())
      token_ =
          std::make_unique<Token>(std::move(claims.subject),
                                  endpoint_.verifier().deadline(claims.expires), conn_->executor());
  }

  // `start` (when the upgrade began) is handed on to the step that needs it rather than kept
  // for the connection's whole life.
  void start(steady_clock::time_point start) {
    endpoint_.metrics().connectionsOpened.add();
    try {
      uuid_ = admit(endpoint_, line_.client_ip, conn_, start);
    } catch (...) {
      return finish(std::current_exception());
    }
    // From here on the client leaves the registry and its connection is closed, however the
    // session ends. (A read or write that fails as it starts never calls back.)
    if (!token_) return welcome();
    // A token's user is bound before the client hears of its ID, so that nothing sent to the
    // user after the welcome can miss it.
    try {
      awaitExpiry();
      net::co_spawn(endpoint_.executor(),
                    endpoint_.dispatcher().bindTokenUser(clientID(), token_->user),
                    [self = shared_from_this()](std::exception_ptr e, ErrorPtr err) {
                      if (e) return self->end(e);
                      if (err) return self->end(nullptr);
                      self->welcome();
                    });
    } catch (...) {
      end(std::current_exception());
    }
  }

 private:
  // The frame's shared buffer is released once written.
  void welcome() {
    try {
      auto frame = std::make_shared<const std::string>(models::welcome_frame(clientID()));
      const std::size_t size = frame->size();
      conn_->async_write_text(std::move(frame), [self = shared_from_this(), size](ErrorPtr err) {
        if (err) {
          if (Metrics::timedOut(err)) self->endpoint_.metrics().writeTimeouts.add();
          self->closing(CloseReason::kWelcomeFailed);
        } else {
          self->endpoint_.metrics().bytesOut.add(size);
        }
        self->onWelcome(err);
      });
    } catch (...) {
      end(std::current_exception());
    }
  }

  void onWelcome(const ErrorPtr& err) {
    try {
      if (!welcomed(err, clientID())) return end(nullptr);
      extendReadOnPong(*conn_, endpoint_.pongWait());
    } catch (...) {
      return end(std::current_exception());
    }
    read();
  }

  // Reads until a read has to wait: the messages that the bytes already read hold are taken
  // here one after the other, with no trip through the scheduler and no recursion.
  void read() {
    for (;;) {
      if (inFlight_.paused()) return pause();
      if (resume_) resume_->looks = 0;
      std::optional<ws::ReadResult> r;
      try {
        r = conn_->try_read();
        if (!r)
          conn_->async_read([self = shared_from_this()](ws::ReadResult later) {
            if (self->onRead(std::move(later))) self->read();
          });
      } catch (...) {
        return end(std::current_exception());
      }
      if (!r || !onRead(std::move(*r))) return;
    }
  }

  // Leaves the client's bytes in the socket until its deliveries have drained: back-pressure on
  // the client, which loses nothing. The timer is made at the first pause, as most clients never
  // have one.
  void pause() {
    try {
      if (!resume_) resume_ = std::make_unique<Resume>(conn_->executor());
      resume_->timer.expires_after(kInFlightPoll * (1u << resume_->looks));
      if (resume_->looks < kInFlightPollDoublings) ++resume_->looks;
      resume_->timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->read();
      });
    } catch (...) {
      end(std::current_exception());
    }
  }

  // What a token-authenticated session keeps of its token: the user, and when the connection
  // is closed unless a refresh comes first. The timer runs on the connection's executor, where
  // the reads are taken too.
  struct Token {
    Token(std::string u, std::int64_t d, net::any_io_executor ex)
        : user(std::move(u)), deadline(d), expiry(std::move(ex)) {}
    std::string user;
    std::int64_t deadline;  // seconds since the epoch
    net::steady_timer expiry;
  };

  static std::int64_t epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void awaitExpiry() {
    token_->expiry.expires_after(std::chrono::seconds(token_->deadline - epochSeconds()));
    token_->expiry.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A refresh cancels the wait and starts another. A wait that ends before the deadline (a
      // refresh came just after it ended, or the clocks disagree) waits on.
      if (ec) return;
      if (epochSeconds() < self->token_->deadline) return self->awaitExpiry();
      warnf("⚠️ 令牌已过期: ClientID={}", self->clientID());
      self->closing(CloseReason::kTokenExpired);
      self->conn_->async_close(kClosePolicyViolation, "token expired", [](ErrorPtr) {});
    });
  }

  // `{"request_type":"refresh","token":"…"}` from a token-authenticated client: a valid token
  // for the same user moves the deadline to its own (when later); any other closes the
  // connection at once. False when `text` is no refresh, which then goes to dispatch.
  bool refreshed(const std::string& text) {
    if (text.find("refresh") == std::string::npos) return false;
    std::string type;
    std::string token;
    const json::Member members[] = {json::TextMember{"request_type", &type},
                                    json::TextMember{"token", &token}};
    if (json::read_object(text, json::Mode::frame, members) || type != "refresh") return false;
    auth::Claims claims;
    if (ErrorPtr err = endpoint_.verifier().verify(token, claims)) {
      warnf("⚠️ 令牌更新失败: {} | ClientID={}", err->message(), clientID());
      closing(CloseReason::kTokenInvalid);
      conn_->async_close(kClosePolicyViolation, "invalid token", [](ErrorPtr) {});
    } else if (claims.subject != token_->user) {
      warnf("⚠️ 令牌更新失败: token for another user | ClientID={}", clientID());
      closing(CloseReason::kTokenInvalid);
      conn_->async_close(kClosePolicyViolation, "invalid token", [](ErrorPtr) {});
    } else if (const std::int64_t d = endpoint_.verifier().deadline(claims.expires);
               d > token_->deadline) {
      token_->deadline = d;
      awaitExpiry();
    }
    return true;
  }

  // True when reading goes on; otherwise the session is ending.
  bool onRead(ws::ReadResult r) {
    if (r.error) {
      closing(readEnding(r));
    } else {
      endpoint_.metrics().messagesReceived.add();
      endpoint_.metrics().bytesIn.add(r.data.size());
    }
    if (!r.error && !endpoint_.allowMessage(messageDue_)) {
      overRate();
      return false;
    }
    bool more = false;
    try {
      if (token_ && !r.error && r.kind == ws::MessageKind::kText && refreshed(r.data)) return true;
      // Counted from here, before the delivery task begins, so that the next read already sees
      // it; the count lives in the session, which each charge keeps alive.
      ClientInFlight::Charge charge;
      if (!r.error && r.kind == ws::MessageKind::kText)
        charge = ClientInFlight::charge(
            std::shared_ptr<ClientInFlight>(shared_from_this(), &inFlight_), r.data.size());
      more = endpoint_.received(std::move(r), clientID(), token_ ? token_->user : std::string(),
                                std::move(charge), conn_->executor());
    } catch (...) {
      end(std::current_exception());
      return false;
    }
    if (!more) end(nullptr);
    return more;
  }

  // A client that sends faster than its budget allows is told why and cut off; the session then
  // ends as any other.
  void overRate() {
    warnf("⚠️ 客户端消息过于频繁，断开连接: ClientID={} | Limit={}/s", clientID(),
          endpoint_.messagesPerSecond());
    closing(CloseReason::kRateLimit);
    try {
      conn_->async_close(kClosePolicyViolation, "rate limit",
                         [self = shared_from_this()](ErrorPtr) { self->end(nullptr); });
    } catch (...) {
      end(std::current_exception());
    }
  }

  // The completion of the removal from the registry; it runs where the removal ends.
  struct Removed {
    using executor_type = net::system_executor;
    executor_type get_executor() const noexcept { return {}; }
    std::shared_ptr<ClientSession> self;
    std::exception_ptr failure;  // the one that ended the session, if one did
    void operator()(std::exception_ptr e) const { self->removed(e, failure); }
  };

  // Whichever way the connection ended: out of the registry first, then closed.
  void end(std::exception_ptr failure) {
    // The expiry's wait holds the session; it goes with the connection.
    if (token_)
      net::dispatch(conn_->executor(),
                    [self = shared_from_this()] { self->token_->expiry.cancel(); });
    net::co_spawn(endpoint_.executor(), endpoint_.registry().removeClient(clientID()),
                  Removed{shared_from_this(), std::move(failure)});
  }

  // A failure of the removal itself is the one reported, and the connection is then left to go
  // with its last owner.
  void removed(const std::exception_ptr& removal, const std::exception_ptr& failure) {
    if (removal) return finish(removal);
    conn_->close();
    finish(failure);
  }

  // What the HTTP server would have written had the request ended here: the recovery report of
  // a failure, then the request line, with the connection's whole life as its latency.
  void finish(const std::exception_ptr& failure) {
    endpoint_.metrics().closed(closeReason_);
    endpoint_.admission().leave(line_.client_ip);
    if (failure) http::report_failure(line_, failure);
    http::log_taken_over(line_);
  }

  // The first reason given is the one counted: a close that this side began is then echoed by
  // the client's close frame. Runs where the reads are taken.
  void closing(CloseReason reason) {
    if (closeReason_ == CloseReason::kNone) closeReason_ = reason;
  }

  // The client ID as text is made when needed (per message it is handed on anyway) rather than
  // kept: 16 bytes instead of a string and its heap block for the connection's whole life.
  std::string clientID() const { return utils::FormatClientID(endpoint_.nodeID(), uuid_); }

  WebSocketEndpoint& endpoint_;
  ws::ConnectionPtr conn_;
  http::RequestLine line_;
  utils::Uuid uuid_{};
  std::int64_t messageDue_ = 0;  // see WebSocketEndpoint::allowMessage
  CloseReason closeReason_ = CloseReason::kNone;
  // Kept apart so that a connection without a token pays one pointer for it.
  std::unique_ptr<Token> token_;
  ClientInFlight inFlight_;
  // See pause(): the timer, and the looks since the client was last read.
  struct Resume {
    explicit Resume(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    unsigned looks = 0;
  };
  std::unique_ptr<Resume> resume_;
};
}  // namespace

WebSocketEndpoint::WebSocketEndpoint(net::any_io_executor executor, const utils::Settings& settings,
                                     Registry& registry, Dispatcher& dispatcher,
                                     const Metrics& metrics)
    : executor_(std::move(executor)),
      nodeID_(settings.nodeId),
      upgrader_(optionsFrom(settings, executor_)),
      pongWait_(settings.test.pongWait.value_or(kPongWait)),
      admission_(settings.maxConnections, settings.maxConnectionsPerIp),
      messagesPerSecond_(settings.maxMessagesPerSecond),
      registry_(registry),
      dispatcher_(dispatcher),
      metrics_(metrics),
      verifier_(settings.jwt),
      inFlight_(settings.maxInFlightBytes) {}

// One message that a client's read returned: a text message goes to dispatch. False once
// reading has ended (logged here).
bool WebSocketEndpoint::received(ws::ReadResult r, std::string clientID, std::string tokenUser,
                                 ClientInFlight::Charge charge, net::any_io_executor serial) {
  if (r.error) {
    if (r.close_code != 0 && r.close_code != kCloseGoingAway)
      warnf("❌❌❌❌ 连接意外断开: {} | ClientID={}", r.error->message(), clientID);
    else
      infof("⚠️ 连接正常关闭: ClientID={}", clientID);
    return false;
  }
  // On the connection's serial executor: one client's messages reach the write queues and the
  // Redis client in the order read, while the read loop goes on without waiting for them.
  if (r.kind == ws::MessageKind::kText)
    net::co_spawn(serial,
                  dispatcher_.handleClientMessage(std::move(clientID), std::move(r.data),
                                                  std::move(tokenUser), std::move(charge)),
                  reportTaskFailure);
  return true;
}

// A token bucket whose burst equals the rate, kept as the one number of its equivalent
// "generic cell rate" form: `due` is when the client's budget is back to full, and a message is
// allowed while that is less than a second ahead. Nothing is kept or computed without a limit.
bool WebSocketEndpoint::allowMessage(std::int64_t& due) const {
  if (messagesPerSecond_ == 0) return true;
  using std::chrono::nanoseconds;
  const std::int64_t now =
      std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const std::int64_t interval = 1'000'000'000 / static_cast<std::int64_t>(messagesPerSecond_);
  const std::int64_t from = std::max(due, now);
  if (from + interval - now > interval * static_cast<std::int64_t>(messagesPerSecond_))
    return false;
  due = from + interval;
  return true;
}

// Returns as soon as the client session is started: the connection has left the HTTP server by
// then, and the session writes the request line when it ends.
net::awaitable<void> WebSocketEndpoint::HandleWebSocket(http::Context& ctx) {
  const auto start = steady_clock::now();
  logConnecting(ctx);
  // Counted from here; given back when the session finishes, or below when there is none.
  if (auto refused = admission_.enter(ctx.client_ip())) {
    ws::refuse_upgrade(ctx, refused->status);
    upgraded(ctx, {nullptr, make_error(std::move(refused->reason))});
    co_return;
  }
  struct Counted {
    Admission& admission;
    std::string ip;
    bool handedOn = false;
    ~Counted() {
      if (!handedOn) admission.leave(ip);
    }
  } counted{admission_, ctx.client_ip()};
  ErrorPtr unauthorized;
  auth::Claims claims;
  if (verifier_) {
    const http::Request& request = ctx.request();
    unauthorized = verifier_->verify(
        auth::request_token(request.target(), request[http::bhttp::field::authorization]), claims);
  }
  auto [failure, result] = co_await ws::upgrade(ctx, upgrader_, std::move(unauthorized),
                                                net::as_tuple(net::use_awaitable));
  try {
    if (failure) std::rethrow_exception(failure);
    if (ws::ConnectionPtr conn = upgraded(ctx, std::move(result))) {
      auto session = std::make_shared<ClientSession>(*this, std::move(conn), ctx.request_line(),
                                                     std::move(claims));
      counted.handedOn = true;
      session->start(start);
    } else if (ctx.hijacked())
      http::log_taken_over(ctx.request_line());
  } catch (...) {
    // Before the take-over, the HTTP server's recovery layer and request logger see to it.
    if (!ctx.hijacked()) throw;
    const http::RequestLine line = ctx.request_line();
    http::report_failure(line, std::current_exception());
    http::log_taken_over(line);
  }
}

}  // namespace velto::controller
