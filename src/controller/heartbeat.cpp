// The heartbeat: SET websocket:nodes:NODE_ID OUTBOUND_IP:PORT EX 30, again every period.

#include "controller/heartbeat.hpp"

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;

Heartbeat::Heartbeat(std::string nodeID, std::string port, std::shared_ptr<redis::Client> redis,
                     std::chrono::milliseconds period, std::string advertised)
    : nodeID_(std::move(nodeID)),
      port_(std::move(port)),
      redis_(std::move(redis)),
      period_(period),
      advertised_(std::move(advertised)) {}

net::awaitable<void> Heartbeat::registerNode() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    std::string key = nodeKey(nodeID_);
    std::string value =
        advertised_.empty() ? fmt::format("{}:{}", utils::GetOutboundIP(), port_) : advertised_;
    redis::Result res =
        co_await redis_->command(redisCommand("set", key, value, "ex", kNodeKeyTtlSeconds));
    if (res.error)
      errorf("⚠️ 节点注册失败: {}", res.error->message());
    else
      infof("📌📌📌📌 节点已注册: {} = {}", key, value);
    timer.expires_after(period_);
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace velto::controller
