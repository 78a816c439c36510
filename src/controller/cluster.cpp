// The cluster subscriber: writes frames that other nodes forward to this node's clients.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "controller/websocket_controller.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::logf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {

// Envelopes being handled at once. A client that stops reading holds up only its own
// envelopes, never those of every other client, and a flood cannot pile up tasks without bound
// (the subscription's own queue then takes the pressure).
constexpr std::size_t kEnvelopesInFlight = 512;

}  // namespace

net::awaitable<void> WebSocketController::SubscribeToRedis() {
  std::shared_ptr<redis::Subscription> pubsub = RedisCli->subscribe("ws_messages");
  logf("🔔🔔🔔🔔 开始监听Redis消息...");

  auto inFlight = std::make_shared<std::atomic<std::size_t>>(0);
  net::steady_timer backoff(executor_);

  while (std::optional<redis::Message> msg = co_await pubsub->receive()) {
    auto start = steady_clock::now();
    models::RedisMessage redisMsg;
    if (std::string err = models::decode(msg->payload, json::Mode::frame, redisMsg); !err.empty()) {
      logf("❌❌❌❌ 解析Redis消息失败: {}", untrusted(err));
      continue;
    }
    ws::ConnectionPtr conn;
    if (redisMsg.SenderNodeID != NodeID) conn = getClient(redisMsg.ClientID);
    // Rarely full; then the loop waits (the subscription's queue takes the pressure meanwhile).
    while (inFlight->load(std::memory_order_relaxed) >= kEnvelopesInFlight) {
      backoff.expires_after(std::chrono::milliseconds(1));
      co_await backoff.async_wait(use_tuple);
    }
    inFlight->fetch_add(1, std::memory_order_relaxed);
    // On the connection's own executor, the envelopes for one client keep their order.
    // Posted, not spawned from here: spawning onto an idle executor from an I/O thread runs the
    // task inline, and its log writes would then hold up every envelope behind it.
    net::any_io_executor where = conn ? conn->executor() : executor_;
    net::post(where, [this, where, inFlight, redisMsg = std::move(redisMsg),
                      size = msg->payload.size(), start, conn]() mutable {
      net::co_spawn(where, deliverEnvelope(std::move(redisMsg), size, start, std::move(conn)),
                    [inFlight](std::exception_ptr failure) {
                      inFlight->fetch_sub(1, std::memory_order_relaxed);
                      if (failure) std::fprintf(stderr, "cluster delivery task failed\n");
                    });
    });
  }
  pubsub->close();
}

net::awaitable<void> WebSocketController::deliverEnvelope(models::RedisMessage redisMsg,
                                                          std::size_t size,
                                                          steady_clock::time_point start,
                                                          ws::ConnectionPtr conn) {
  logf("📥📥📥📥 收到Redis消息: \n  Sender={} \n  ClientID={} \n  Size={} bytes",
       untrusted(redisMsg.SenderNodeID), untrusted(redisMsg.ClientID), size);
  if (redisMsg.SenderNodeID == NodeID) {
    logf("ℹℹℹℹ️ 忽略本节点转发的消息");
    co_return;
  }
  if (!conn) {
    logf("⚠️ 目标客户端不在本节点: ClientID={}", untrusted(redisMsg.ClientID));
    co_return;
  }
  auto frame = std::make_shared<const std::string>(std::move(redisMsg.Message));
  if (ErrorPtr err = co_await conn->write_text(frame)) {
    logf("❌❌❌❌ 处理Redis消息失败: {} | ClientID={}", err->message(), untrusted(redisMsg.ClientID));
    co_await removeClient(redisMsg.ClientID);
  } else {
    logf("✅ Redis消息已处理: \n  ClientID={} \n  Duration={}", untrusted(redisMsg.ClientID),
         log::format_duration(steady_clock::now() - start));
  }
}

}  // namespace velto::controller
