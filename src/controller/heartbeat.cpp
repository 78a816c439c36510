// The heartbeat: SET websocket:nodes:NODE_ID OUTBOUND_IP:PORT EX 30, again every period.

#include "controller/heartbeat.hpp"

#include <algorithm>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::logf;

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
                     std::shared_ptr<redis::Client> redis, HeartbeatTiming timing, Runs& runs)
    : executor_(std::move(executor)),
      nodeID_(std::move(nodeID)),
      port_(std::move(port)),
      redis_(std::move(redis)),
      timing_(timing),
      runs_(runs) {}

net::awaitable<void> Heartbeat::registerOnce(bool onlyIfMissing) {
  std::string key = nodeKey(nodeID_);
  std::string value = fmt::format("{}:{}", utils::GetOutboundIP(), port_);
  redis::Result res = co_await redis_->command(registration(key, value, timing_, onlyIfMissing));
  if (res.error)
    logf("⚠️ 节点注册失败: {}", res.error->message());
  else if (res.reply.type != redis::Reply::Type::nil)
    logf("📌📌📌📌 节点已注册: {} = {}", key, value);
}

net::awaitable<void> Heartbeat::registerNode() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    co_await registerOnce(false);
    const bool lost = co_await runs_.refresh();
    if (lost) co_await runs_.restore();
    if (!registered_.exchange(true)) net::co_spawn(executor_, watch(), net::detached);
    co_await runs_.sweep();
    timer.expires_after(timing_.period);
    co_await timer.async_wait(use_tuple);
  }
}

void Heartbeat::checkState() {
  if (registered_) net::co_spawn(executor_, check(), net::detached);
}

net::awaitable<void> Heartbeat::check() {
  // Awaited before the test: g++ 12 miscompiled this coroutine with the co_await inside the
  // condition (an illegal instruction at its first resumption).
  const bool lost = co_await runs_.refresh();
  if (!lost) co_return;
  // The node's key went with the run's, most likely; NX leaves a twin's refresh alone.
  co_await registerOnce(true);
  co_await runs_.restore();
}

net::awaitable<void> Heartbeat::watch() {
  const std::chrono::milliseconds every =
      timing_.ttl ? std::min(kStateCheck, *timing_.ttl / 3) : kStateCheck;
  net::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(use_tuple);
    co_await check();
  }
}

}  // namespace velto::controller
