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
    .write_buffer_size = 1024,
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

// HandleWebSocket's coroutine frame lives as long as the connection, and every local of it and
// every temporary of an expression that it awaits has a place of its own in that frame. These
// helpers do the work between its suspensions in their own, short-lived stack frames.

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

// A new client ID for the connection, which joins the registry under it.
std::string admit(WebSocketController& ctrl, const http::Context& ctx,
                  const ws::ConnectionPtr& conn, steady_clock::time_point start) {
  std::string clientID = utils::GenerateClientID(ctrl.NodeID);
  logf("✅ 客户端已连接: \n  ClientID={} \n  IP={} \n  Duration={}", clientID, ctx.client_ip(),
       log::format_duration(steady_clock::now() - start));
  ctrl.addClient(clientID, conn);
  return clientID;
}

// The frame's shared buffer is released once written, not kept for the connection's life.
net::awaitable<ErrorPtr> sendWelcome(ws::Connection& conn, const std::string& clientID) {
  return conn.write_text(std::make_shared<const std::string>(models::welcome_frame(clientID)));
}

bool welcomed(const ErrorPtr& err, const std::string& clientID) {
  if (err) logf("⚠️ 发送客户端ID失败: {} | ClientID={}", err->message(), clientID);
  return !err;
}

// The pong handler runs inside read(), while the connection's task waits for it: the raw
// pointer cannot dangle.
void extendReadOnPong(ws::Connection& conn, std::chrono::milliseconds wait) {
  ws::Connection* raw = &conn;
  conn.set_pong_handler(
      [raw, wait](std::string_view) { raw->set_read_deadline(steady_clock::now() + wait); });
}

net::awaitable<void> removeFromRegistry(WebSocketController& ctrl, const std::string& clientID) {
  return ctrl.removeClient(clientID);
}
}  // namespace

// One message that the connection's read returned: a text message goes to dispatch. False
// once reading has ended (logged here).
bool WebSocketController::received(ws::ReadResult r, const std::string& clientID) {
  if (r.error) {
    if (r.close_code != 0 && r.close_code != 1001)
      logf("❌❌❌❌ 连接意外断开: {} | ClientID={}", r.error->message(), clientID);
    else
      logf("⚠️ 连接正常关闭: ClientID={}", clientID);
    return false;
  }
  if (r.kind == ws::MessageKind::text)
    net::co_spawn(executor_, handleClientMessage(clientID, std::move(r.data)), reportTaskFailure);
  return true;
}

net::awaitable<void> WebSocketController::HandleWebSocket(http::Context& ctx) {
  auto start = steady_clock::now();
  logConnecting(ctx);
  ws::ConnectionPtr conn = upgraded(ctx, co_await ws::upgrade(ctx, upgrader));
  if (!conn) co_return;
  std::string clientID = admit(*this, ctx, conn, start);

  std::exception_ptr failure;
  try {
    if (welcomed(co_await sendWelcome(*conn, clientID), clientID)) {
      extendReadOnPong(*conn, pongWait_);
      while (received(co_await conn->read(), clientID)) {
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whichever way the connection ended: out of the registry first, then closed.
  co_await removeFromRegistry(*this, clientID);
  conn->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velto::controller
