// GET /ws: the upgrade, the welcome frame, the read loop and the end of a connection.

#include <chrono>
#include <cstdio>
#include <exception>

#include "controller/websocket_controller.hpp"
#include "utils/id_generator.hpp"

namespace velto::controller {

using log::logf;
using std::chrono::steady_clock;

ws::Options upgrader{
    .check_origin = ws::origin_allow_list(""),
    .read_buffer_size = 1024,
    .max_message_size = 1024 * 1024,
    .data_write_timeout = std::chrono::seconds(10),
    .control_write_timeout = std::chrono::seconds(1),
};

namespace {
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
  logf("👤👤👤👤 客户端连接中: IP={}", ctx.client_ip());
}

// The connection of a successful upgrade; after a failure (logged and answered here) null. The
// client address is the one the context worked out, before or at the take-over alike.
ws::ConnectionPtr upgraded(http::Context& ctx, std::pair<ws::ConnectionPtr, ErrorPtr> result) {
  if (result.second) {
    logf("⚠️ WebSocket升级失败: {} | ClientIP={}", result.second->message(),
         ctx.client_ip());
    ctx.json(400, {{"error", std::string("无法升级为WebSocket连接")}});
    return nullptr;
  }
  return std::move(result.first);
}

// A new client ID for the connection, which joins the registry under it. The session keeps
// only its UUID (see ClientSession::clientID()).
utils::Uuid admit(WebSocketController& ctrl, const http::Context& ctx,
                  const ws::ConnectionPtr& conn, steady_clock::time_point start) {
  const utils::Uuid uuid = utils::NewUuid();
  const std::string clientID = utils::FormatClientID(ctrl.NodeID, uuid);
  logf("✅ 客户端已连接: \n  ClientID={} \n  IP={} \n  Duration={}", clientID, ctx.client_ip(),
       log::format_duration(steady_clock::now() - start));
  ctrl.addClient(clientID, conn);
  return uuid;
}

bool welcomed(const ErrorPtr& err, const std::string& clientID) {
  if (err) logf("⚠️ 发送客户端ID失败: {} | ClientID={}", err->message(), clientID);
  return !err;
}

// Each pong moves the read deadline `wait` ahead.
void extendReadOnPong(ws::Connection& conn, std::chrono::milliseconds wait) {
  conn.set_pong_handler([wait](ws::Connection& c, std::string_view) {
    c.set_read_deadline(steady_clock::now() + wait);
  });
}

// The completion of the removal from the registry; it runs where the removal ends.
struct Removed {
  using executor_type = net::system_executor;
  executor_type get_executor() const noexcept { return {}; }
  std::function<void(std::exception_ptr)> then;
  void operator()(std::exception_ptr e) const { then(e); }
};

// One client of GET /ws, from the upgrade to the end of its connection. It runs on completion
// handlers rather than as a coroutine: while the connection is idle, nothing of it waits but
// this object and the connection's own read, where a coroutine would keep its frame and the
// frame of each read it awaits. `Done` completes the handler's awaitable, with the failure that
// ended the session if one did; the request log line is written after it.
template <class Done>
class ClientSession {
 public:
  static void start(WebSocketController& ctrl, http::Context& ctx, Done done) {
    (new ClientSession(ctrl, ctx, std::move(done)))->begin();
  }

 private:
  ClientSession(WebSocketController& ctrl, http::Context& ctx, Done done)
      : ctrl_(ctrl), ctx_(ctx), done_(std::move(done)) {}

  // What only the next step needs (the start time here, the failure in end()) is handed on with
  // it rather than kept as a member for the connection's whole life.
  void begin() {
    const auto start = steady_clock::now();
    try {
      logConnecting(ctx_);
      ws::upgrade(
          ctx_, upgrader,
          [this, start](std::exception_ptr e, std::pair<ws::ConnectionPtr, ErrorPtr> result) {
            onUpgrade(e, std::move(result), start);
          });
    } catch (...) {
      finish(std::current_exception());
    }
  }

  void onUpgrade(std::exception_ptr e, std::pair<ws::ConnectionPtr, ErrorPtr> result,
                 steady_clock::time_point start) {
    if (e) return finish(e);
    try {
      conn_ = upgraded(ctx_, std::move(result));
      if (!conn_) return finish(nullptr);
      uuid_ = admit(ctrl_, ctx_, conn_, start);
    } catch (...) {
      return finish(std::current_exception());
    }
    // From here on the client leaves the registry and its connection is closed, however the
    // session ends. (A read or write that fails as it starts never calls back.) The frame's
    // shared buffer is released once written.
    try {
      conn_->async_write_text(
          std::make_shared<const std::string>(models::welcome_frame(clientID())),
          [this](ErrorPtr err) { onWelcome(err); });
    } catch (...) {
      end(std::current_exception());
    }
  }

  void onWelcome(const ErrorPtr& err) {
    try {
      if (!welcomed(err, clientID())) return end(nullptr);
      extendReadOnPong(*conn_, ctrl_.pongWait());
    } catch (...) {
      return end(std::current_exception());
    }
    read();
  }

  // Reads until a read has to wait: the messages that the bytes already read hold are taken
  // here one after the other, with no trip through the scheduler and no recursion.
  void read() {
    for (;;) {
      std::optional<ws::ReadResult> r;
      try {
        r = conn_->try_read();
        if (!r)
          conn_->async_read([this](ws::ReadResult later) {
            if (onRead(std::move(later))) read();
          });
      } catch (...) {
        return end(std::current_exception());
      }
      if (!r || !onRead(std::move(*r))) return;
    }
  }

  // True when reading goes on; otherwise the session is ending.
  bool onRead(ws::ReadResult r) {
    bool more = false;
    try {
      more = ctrl_.received(std::move(r), clientID());
    } catch (...) {
      end(std::current_exception());
      return false;
    }
    if (!more) end(nullptr);
    return more;
  }

  // Whichever way the connection ended: out of the registry first, then closed. A failure of
  // the removal itself is the one reported, and the connection is then left to go with its
  // last owner.
  void end(std::exception_ptr failure) {
    net::co_spawn(ctrl_.executor(), ctrl_.removeClient(clientID()),
                  Removed{[this, failure](std::exception_ptr e) {
                    if (e) return finish(e);
                    conn_->close();
                    finish(failure);
                  }});
  }

  // Hands the outcome to the handler's awaitable, on its own executor, once this is gone.
  void finish(std::exception_ptr failure) {
    Done done = std::move(done_);
    delete this;
    auto ex = net::get_associated_executor(done);
    net::post(ex, [done = std::move(done), failure]() mutable { std::move(done)(failure); });
  }

  // The client ID as text is made when needed (per message it is handed on anyway) rather than
  // kept: 16 bytes instead of a string and its heap block for the connection's whole life.
  std::string clientID() const { return utils::FormatClientID(ctrl_.NodeID, uuid_); }

  WebSocketController& ctrl_;
  http::Context& ctx_;
  Done done_;
  ws::ConnectionPtr conn_;
  utils::Uuid uuid_{};
};
}  // namespace

// One message that a client's read returned: a text message goes to dispatch. False once
// reading has ended (logged here).
bool WebSocketController::received(ws::ReadResult r, std::string clientID) {
  if (r.error) {
    if (r.close_code != 0 && r.close_code != 1001)
      logf("❌❌❌❌ 连接意外断开: {} | ClientID={}", r.error->message(), clientID);
    else
      logf("⚠️ 连接正常关闭: ClientID={}", clientID);
    return false;
  }
  if (r.kind == ws::MessageKind::kText)
    net::co_spawn(executor_, handleClientMessage(std::move(clientID), std::move(r.data)),
                  reportTaskFailure);
  return true;
}

net::awaitable<void> WebSocketController::HandleWebSocket(http::Context& ctx) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr)>(
      [this, &ctx](auto done) {
        ClientSession<decltype(done)>::start(*this, ctx, std::move(done));
      },
      net::use_awaitable);
}

}  // namespace velto::controller
