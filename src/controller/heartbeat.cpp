// The heartbeat: SET websocket:nodes:NODE_ID OUTBOUND_IP:PORT EX 30, again every period, and the
// DEL of a stopping node.

#include "controller/heartbeat.hpp"

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;

struct Heartbeat::State {
  State(net::any_io_executor executor, std::string node, std::string p,
        std::shared_ptr<redis::Client> r, std::chrono::milliseconds every, std::string adv)
      : strand(net::make_strand(std::move(executor))),
        nodeID(std::move(node)),
        port(std::move(p)),
        redis(std::move(r)),
        period(every),
        advertised(std::move(adv)),
        timer(strand),
        written(strand) {}

  net::strand<net::any_io_executor> strand;
  const std::string nodeID;
  const std::string port;
  const std::shared_ptr<redis::Client> redis;
  const std::chrono::milliseconds period;
  const std::string advertised;  // replaces the detected OUTBOUND_IP:PORT when not empty
  // Strand only.
  net::steady_timer timer;    // the pause between refreshes
  net::steady_timer written;  // a deregistration waits on it for the refresh in flight
  bool writing = false;
  bool stopped = false;
};

Heartbeat::Heartbeat(net::any_io_executor executor, std::string nodeID, std::string port,
                     std::shared_ptr<redis::Client> redis, std::chrono::milliseconds period,
                     std::string advertised)
    : state_(std::make_shared<State>(std::move(executor), std::move(nodeID), std::move(port),
                                     std::move(redis), period, std::move(advertised))) {}

net::awaitable<void> Heartbeat::registerNode() {
  return net::co_spawn(state_->strand, refresh(state_), net::use_awaitable);
}

net::awaitable<void> Heartbeat::refresh(std::shared_ptr<State> s) {
  while (!s->stopped) {
    std::string key = nodeKey(s->nodeID);
    std::string value = s->advertised.empty()
                            ? fmt::format("{}:{}", utils::GetOutboundIP(), s->port)
                            : s->advertised;
    s->writing = true;
    redis::Result res =
        co_await s->redis->command(redisCommand("set", key, value, "ex", kNodeKeyTtlSeconds));
    s->writing = false;
    s->written.cancel();
    if (res.error)
      errorf("⚠️ 节点注册失败: {}", res.error->message());
    else
      infof("📌📌📌📌 节点已注册: {} = {}", key, value);
    if (s->stopped) break;
    s->timer.expires_after(s->period);
    co_await s->timer.async_wait(use_tuple);
  }
}

net::awaitable<ErrorPtr> Heartbeat::deregister(std::shared_ptr<State> s,
                                               std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  s->stopped = true;
  s->timer.cancel();
  if (s->writing) {
    s->written.expires_at(until);
    co_await s->written.async_wait(use_tuple);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) co_return make_error("删除节点心跳超时");
  redis::Result res =
      co_await s->redis->command_within(redisCommand("del", nodeKey(s->nodeID)), left);
  co_return res.error;
}

net::awaitable<ErrorPtr> Heartbeat::deregisterNode(std::chrono::milliseconds limit) {
  return net::co_spawn(state_->strand, deregister(state_, limit), net::use_awaitable);
}

}  // namespace velto::controller
