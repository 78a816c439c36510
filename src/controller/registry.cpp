// The connection registry: which clients are connected to this node, and their bindings.

#include "controller/registry.hpp"

#include <mutex>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using utils::untrusted;

Registry::Registry(std::shared_ptr<redis::Client> redis) : redis_(std::move(redis)) {}

void Registry::addClient(const std::string& clientID, ws::ConnectionPtr conn) {
  std::unique_lock lock(mutex_);
  clients_[clientID] = std::move(conn);
  // Logged under the lock so consecutive lines show the counts in the order of the changes.
  infof("📌📌 添加客户端到连接池: \n  ClientID={} \n  当前连接数={}", clientID, clients_.size());
}

net::awaitable<void> Registry::removeClient(std::string clientID) {
  {
    std::unique_lock lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end()) co_return;
    clients_.erase(it);
    infof("🗑🗑️ 从连接池移除客户端: \n  ClientID={} \n  当前连接数={}",
          clientID, clients_.size());
  }
  // The lock is released before the round trip: during a Redis outage the HDEL may take the
  // client's whole retry time, and no lookup or new connection should wait for it.
  redis::Result res = co_await redis_->command(redisCommand("hdel", kClientUserMapping, clientID));
  if (res.error) errorf("⚠️ 删除{}失败: {}", kClientUserMapping, res.error->message());
}

ws::ConnectionPtr Registry::getClient(const std::string& clientID) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(clientID);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<ws::ConnectionPtr> Registry::connections() const {
  std::shared_lock lock(mutex_);
  std::vector<ws::ConnectionPtr> all;
  all.reserve(clients_.size());
  for (const auto& [id, conn] : clients_) all.push_back(conn);
  return all;
}

std::size_t Registry::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

bool Registry::contains(const std::string& clientID) const {
  std::shared_lock lock(mutex_);
  return clients_.count(clientID) != 0;
}

net::awaitable<ErrorPtr> Registry::bindClientToUser(std::string clientID, std::string userID) {
  redis::Result res =
      co_await redis_->command(redisCommand("hset", kClientUserMapping, clientID, userID));
  if (res.error) co_return wrap_error("保存client-user映射失败: ", res.error);

  std::string key = userClientKey(userID);
  res = co_await redis_->command(redisCommand("sadd", key, clientID));
  if (res.error) co_return wrap_error("保存user-client映射失败: ", res.error);

  res = co_await redis_->command(redisCommand("expire", key, kUserClientTtlSeconds));
  if (res.error) errorf("⚠️ 设置过期时间失败: {}", res.error->message());

  infof("🔗🔗🔗🔗 用户绑定成功: \n  ClientID={} → UserID={}", untrusted(clientID), untrusted(userID));
  co_return nullptr;
}

net::awaitable<redis::Result> Registry::clientsOfUser(const std::string& userID) {
  return redis_->command(redisCommand("smembers", userClientKey(userID)));
}

}  // namespace velto::controller
