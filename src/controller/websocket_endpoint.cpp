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

// HandleWebSocket's coroutine frame lives as long as the connection, and every temporary of an
// expression that it awaits has a place of its own in that frame. These helpers build such
// temporaries (answer maps, strings passed by value) in their own, short-lived stack frames.

void answerUpgradeFailure(http::Context& ctx) {
  ctx.json(400, {{"error", std::string("无法升级为WebSocket连接")}});
}

std::shared_ptr<const std::string> welcomeFrameFor(const std::string& clientID) {
  return std::make_shared<const std::string>(models::welcome_frame(clientID));
}

net::awaitable<void> removeFromRegistry(WebSocketController& ctrl, const std::string& clientID) {
  return ctrl.removeClient(clientID);
}
}  // namespace

net::awaitable<void> WebSocketController::HandleWebSocket(http::Context& ctx) {
  auto start = steady_clock::now();
  std::string clientIP = ctx.client_ip();
  logf("👤👤👤👤 客户端连接中: IP={}", clientIP);

  auto [conn, err] = co_await ws::upgrade(ctx, upgrader);
  if (err) {
    logf("⚠️ WebSocket升级失败: {} | ClientIP={}", err->message(), clientIP);
    answerUpgradeFailure(ctx);
    co_return;
  }

  std::string clientID = utils::GenerateClientID(NodeID);
  logf("✅ 客户端已连接: \n  ClientID={} \n  IP={} \n  Duration={}", clientID, clientIP,
       log::format_duration(steady_clock::now() - start));
  addClient(clientID, conn);

  std::exception_ptr failure;
  try {
    // The frame's shared buffer is released once written, not kept for the connection's life.
    if (ErrorPtr werr = co_await conn->write_text(welcomeFrameFor(clientID))) {
      logf("⚠️ 发送客户端ID失败: {} | ClientID={}", werr->message(), clientID);
    } else {
      // The pong handler runs inside read(), while this task waits for it: the raw pointer
      // cannot dangle.
      ws::Connection* raw = conn.get();
      auto wait = pongWait_;
      conn->set_pong_handler(
          [raw, wait](std::string_view) { raw->set_read_deadline(steady_clock::now() + wait); });

      for (;;) {
        ws::ReadResult r = co_await conn->read();
        if (r.error) {
          if (r.close_code != 0 && r.close_code != 1001)
            logf("❌❌❌❌ 连接意外断开: {} | ClientID={}", r.error->message(), clientID);
          else
            logf("⚠️ 连接正常关闭: ClientID={}", clientID);
          break;
        }
        if (r.kind != ws::MessageKind::text) continue;
        net::co_spawn(executor_, handleClientMessage(clientID, std::move(r.data)),
                      reportTaskFailure);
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
