// The cluster subscriber: writes frames that other nodes forward to this node's clients.

#include <chrono>

#include "controller/websocket_controller.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::logf;
using std::chrono::steady_clock;
using utils::untrusted;

net::awaitable<void> WebSocketController::SubscribeToRedis() {
  std::shared_ptr<redis::Subscription> pubsub = RedisCli->subscribe("ws_messages");
  logf("🔔🔔🔔🔔 开始监听Redis消息...");

  while (std::optional<redis::Message> msg = co_await pubsub->receive()) {
    auto start = steady_clock::now();
    models::RedisMessage redisMsg;
    if (std::string err = models::decode(msg->payload, json::Mode::frame, redisMsg); !err.empty()) {
      logf("❌❌❌❌ 解析Redis消息失败: {}", untrusted(err));
      continue;
    }
    logf("📥📥📥📥 收到Redis消息: \n  Sender={} \n  ClientID={} \n  Size={} bytes",
         untrusted(redisMsg.SenderNodeID), untrusted(redisMsg.ClientID), msg->payload.size());
    if (redisMsg.SenderNodeID == NodeID) {
      logf("ℹℹℹℹ️ 忽略本节点转发的消息");
      continue;
    }
    ws::ConnectionPtr conn = getClient(redisMsg.ClientID);
    if (!conn) {
      logf("⚠️ 目标客户端不在本节点: ClientID={}", untrusted(redisMsg.ClientID));
      continue;
    }
    auto frame = std::make_shared<const std::string>(std::move(redisMsg.Message));
    if (ErrorPtr err = co_await conn->write_text(frame)) {
      logf("❌❌❌❌ 处理Redis消息失败: {} | ClientID={}", err->message(),
           untrusted(redisMsg.ClientID));
      co_await removeClient(redisMsg.ClientID);
    } else {
      logf("✅ Redis消息已处理: \n  ClientID={} \n  Duration={}", untrusted(redisMsg.ClientID),
           log::format_duration(steady_clock::now() - start));
    }
  }
  pubsub->close();
}

}  // namespace velto::controller
