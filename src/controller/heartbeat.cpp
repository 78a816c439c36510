// The heartbeat: SET websocket:nodes:NODE_ID OUTBOUND_IP:PORT EX 30, again every period, and
// DEL when the node stops.

#include "controller/heartbeat.hpp"

#include <algorithm>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;

namespace {

// How often the watch looks whether Redis lost the node's run; at most a third of the TTL, so
// that the run's key is refreshed twice before it could expire.
constexpr std::chrono::milliseconds kStateCheck{1000};

std::vector<std::string> registration(const std::string& key, const std::string& value,
                                      const HeartbeatTiming& timing, bool onlyIfMissing) {
  std::vector<std::string> words =
      timing.ttl ? redisCommand("set", key, value, "px", std::to_string(timing.ttl->count()))
                 : redisCommand("set", key, value, "ex", kNodeKeyTtlSeconds);
  if (onlyIfMissing) words.emplace_back("nx");
  return words;
}

}  // namespace

Heartbeat::Heartbeat(net::any_io_executor executor, std::string nodeID, std::string port,
                     std::shared_ptr<redis::Client> redis, HeartbeatTiming timing, Runs& runs,
                     std::string advertised)
    : strand_(net::make_strand(std::move(executor))),
      nodeID_(std::move(nodeID)),
      port_(std::move(port)),
      redis_(std::move(redis)),
      timing_(timing),
      runs_(runs),
      advertised_(std::move(advertised)),
      timer_(strand_),
      written_(strand_) {}

net::awaitable<void> Heartbeat::registerOnce(bool onlyIfMissing) {
  std::string key = nodeKey(nodeID_);
  std::string value =
      advertised_.empty() ? fmt::format("{}:{}", utils::GetOutboundIP(), port_) : advertised_;
  writing_ = true;
  redis::Result res = co_await redis_->command(registration(key, value, timing_, onlyIfMissing));
  writing_ = false;
  written_.cancel();
  if (res.error)
    errorf("⚠️ 节点注册失败: {}", res.error->message());
  else if (res.reply.type != redis::Reply::Type::nil)
    infof("📌📌📌📌 节点已注册: {} = {}", key, value);
}

net::awaitable<void> Heartbeat::registerNode() {
  return net::co_spawn(strand_, refreshLoop(), net::use_awaitable);
}

net::awaitable<void> Heartbeat::refreshLoop() {
  while (!stopped_) {
    co_await registerOnce(false);
    if (stopped_) break;
    const bool lost = co_await runs_.refresh();
    if (lost) co_await runs_.restore();
    if (!registered_.exchange(true)) net::co_spawn(strand_, watch(), net::detached);
    co_await runs_.sweep();
    if (stopped_) break;
    timer_.expires_after(timing_.period);
    co_await timer_.async_wait(use_tuple);
  }
}

void Heartbeat::checkState() {
  if (registered_) net::co_spawn(strand_, check(), net::detached);
}

net::awaitable<void> Heartbeat::check() {
  if (stopped_) co_return;
  // Awaited before the test: g++ 12 miscompiled this coroutine with the co_await inside the
  // condition (an illegal instruction at its first resumption).
  const bool lost = co_await runs_.refresh();
  if (!lost || stopped_) co_return;
  // The node's key went with the run's, most likely; NX leaves a twin's refresh alone.
  co_await registerOnce(true);
  co_await runs_.restore();
}

net::awaitable<void> Heartbeat::watch() {
  const std::chrono::milliseconds every =
      timing_.ttl ? std::min(kStateCheck, *timing_.ttl / 3) : kStateCheck;
  net::steady_timer timer(strand_);
  while (!stopped_) {
    timer.expires_after(every);
    co_await timer.async_wait(use_tuple);
    co_await check();
  }
}

net::awaitable<ErrorPtr> Heartbeat::deregister(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  stopped_ = true;
  timer_.cancel();
  if (writing_) {
    written_.expires_at(until);
    co_await written_.async_wait(use_tuple);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) co_return make_error("删除节点心跳超时");
  redis::Result res = co_await redis_->command_within(redisCommand("del", nodeKey(nodeID_)), left);
  co_return res.error;
}

net::awaitable<ErrorPtr> Heartbeat::deregisterNode(std::chrono::milliseconds limit) {
  return net::co_spawn(strand_, deregister(limit), net::use_awaitable);
}

}  // namespace velto::controller
