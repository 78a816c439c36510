// This run's liveness and bindings in Redis, restored after Redis lost them, and the cleanup
// after runs that died.

#include "controller/runs.hpp"

#include <unistd.h>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/log_text.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using utils::untrusted;

namespace {

bool isNil(const redis::Result& res) {
  return !res.error && res.reply.type == redis::Reply::Type::nil;
}

// The fields and values of a hash as HGETALL or HSCAN give them.
std::vector<std::pair<std::string, std::string>> pairsOf(const redis::Reply& array) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto& e = array.elements;
  for (std::size_t i = 0; i + 1 < e.size(); i += 2) pairs.emplace_back(e[i].str, e[i + 1].str);
  return pairs;
}

// What tells this run from a twin's: a predecessor at the same address and host is dead, since
// this run could take the port.
std::string livenessValue(const std::string& port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}:{} {}", utils::GetOutboundIP(), port, host);
}

}  // namespace

Runs::Runs(std::string nodeID, const std::string& port, std::shared_ptr<redis::Client> redis,
           Registry& registry, std::chrono::milliseconds ttl, KeyLayout layout)
    : nodeID_(std::move(nodeID)),
      redis_(std::move(redis)),
      keys_(redis_, layout),
      registry_(registry),
      ttl_(std::to_string(ttl.count())),
      liveness_(livenessValue(port)) {}

net::awaitable<bool> Runs::refresh() {
  // XX: a key that is gone stays gone until restore() has put the run back.
  redis::Result res = co_await redis_->command(
      redisCommand("set", runKey(registry_.runID()), liveness_, "px", ttl_, "xx"));
  co_return isNil(res) || incomplete_.load();
}

net::awaitable<void> Runs::restore() {
  if (restoring_.exchange(true)) {
    again_ = true;
    co_return;
  }
  do {
    again_ = false;
    incomplete_ = true;
    // Alive first, so that no other node takes the run for dead while its bindings go back.
    redis::Result res = co_await redis_->command(
        redisCommand("set", runKey(registry_.runID()), liveness_, "px", ttl_));
    if (!res.error)
      res = co_await redis_->command(redisCommand("hset", kRuns, registry_.runID(), nodeID_));
    ErrorPtr err = res.error;
    if (!err) err = co_await registry_.writeBack();
    if (err)
      errorf("⚠️ 恢复客户端绑定失败: {}", err->message());
    else
      incomplete_ = false;
  } while (again_.exchange(false));
  restoring_ = false;
}

net::awaitable<bool> Runs::claim(const std::string& run) {
  redis::Result res = co_await redis_->command(
      redisCommand("set", runCleanupKey(run), registry_.runID(), "nx", "px", ttl_));
  co_return !res.error && res.reply.type != redis::Reply::Type::nil;
}

net::awaitable<void> Runs::sweep() {
  redis::Result res = co_await redis_->command(redisCommand("hgetall", kRuns));
  if (res.error) co_return;
  for (auto& [run, nodeID] : pairsOf(res.reply)) {
    if (run == registry_.runID()) continue;
    redis::Result alive = co_await redis_->command(redisCommand("exists", runKey(run)));
    if (alive.error || alive.reply.integer != 0) continue;
    const bool claimed = co_await claim(run);
    if (claimed) co_await cleanUp(std::move(run), std::move(nodeID));
  }
}

net::awaitable<void> Runs::removePreviousRuns() {
  redis::Result res = co_await redis_->command(redisCommand("hgetall", kRuns));
  if (res.error) co_return;
  for (auto& [run, nodeID] : pairsOf(res.reply)) {
    if (run == registry_.runID() || nodeID != nodeID_) continue;
    redis::Result live = co_await redis_->command(redisCommand("get", runKey(run)));
    if (live.error || (!isNil(live) && live.reply.str != liveness_)) continue;
    const bool claimed = co_await claim(run);
    if (!claimed) continue;
    co_await redis_->command(redisCommand("del", runKey(run)));
    co_await cleanUp(std::move(run), std::move(nodeID));
  }
}

net::awaitable<void> Runs::cleanUp(std::string run, std::string nodeID) {
  const std::string clients = runClientsKey(run);
  std::string cursor = "0";
  std::size_t removed = 0;
  for (;;) {
    redis::Result page = co_await redis_->command(
        redisCommand("hscan", clients, cursor, "count", std::to_string(kBindingsPerBatch)));
    // On any failure the claim runs out, and a later sweep takes over.
    if (page.error || page.reply.elements.size() != 2) co_return;
    cursor = page.reply.elements[0].str;
    const bool last = cursor == "0";
    redis::Result res = co_await keys_.cleanUpRun(run, pairsOf(page.reply.elements[1]), last);
    if (res.error) {
      errorf("⚠️ 清理已停止的节点失败: {} | NodeID={}", res.error->message(),
             untrusted(nodeID));
      co_return;
    }
    // Alive after all: it was only cut off from Redis for a while, and is putting itself back.
    if (res.reply.integer == KeyCommands::kRunAlive) break;
    // Back while the page was removed: the claim stays until the run has written it all again.
    if (res.reply.integer == KeyCommands::kRunCameBack) co_return;
    removed += static_cast<std::size_t>(res.reply.integer);
    if (last) {
      infof("🧹 已清理停止的节点的客户端: NodeID={} | Run={} | 客户端数={}",
            untrusted(nodeID), untrusted(run), removed);
      break;
    }
    // A long cleanup keeps its claim.
    co_await redis_->command(redisCommand("pexpire", runCleanupKey(run), ttl_));
  }
  co_await redis_->command(redisCommand("del", runCleanupKey(run)));
}

}  // namespace velto::controller
