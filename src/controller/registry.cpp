// The connection registry: which clients are connected to this node, and their bindings.

#include "controller/registry.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "platform/log/logger.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using namespace net::experimental::awaitable_operators;
using log::errorf;
using log::infof;
using utils::untrusted;

Registry::Registry(std::shared_ptr<redis::Client> redis, std::string runID, KeyLayout layout)
    : redis_(std::move(redis)),
      keys_(redis_, layout),
      runID_(std::move(runID)),
      runClients_(runClientsKey(runID_)) {}

void Registry::addClient(const std::string& clientID, ws::ConnectionPtr conn) {
  std::unique_lock lock(mutex_);
  clients_[clientID] = Entry{std::move(conn), {}};
  // Logged under the lock so consecutive lines show the counts in the order of the changes.
  infof("📌📌 添加客户端到连接池: \n  ClientID={} \n  当前连接数={}", clientID, clients_.size());
}

net::awaitable<void> Registry::removeClient(std::string clientID) {
  std::vector<std::string> users;
  {
    std::unique_lock lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end()) co_return;
    users = std::move(it->second.users);
    clients_.erase(it);
    infof("🗑🗑️ 从连接池移除客户端: \n  ClientID={} \n  当前连接数={}",
          clientID, clients_.size());
  }
  // The lock is released before the round trip: during a Redis outage the removal may take the
  // client's whole retry time, and no lookup or new connection should wait for it.
  co_await removeBindings(std::move(clientID), std::move(users));
}

net::awaitable<void> Registry::removeBindings(std::string clientID,
                                              std::vector<std::string> users) {
  ErrorPtr err;
  if (users.empty()) {
    // Never bound here, though perhaps through another node's API: what its field names.
    err = co_await keys_.removeClient(std::move(clientID));
  } else {
    Bindings bindings;
    for (std::string& user : users) bindings.emplace_back(clientID, std::move(user));
    err = co_await keys_.removeBindings(runClients_, std::move(bindings));
  }
  if (err) errorf("⚠️ 删除{}失败: {}", kClientUserMapping, err->message());
}

ws::ConnectionPtr Registry::getClient(const std::string& clientID) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(clientID);
  return it == clients_.end() ? nullptr : it->second.conn;
}

std::vector<ws::ConnectionPtr> Registry::connections() const {
  std::shared_lock lock(mutex_);
  std::vector<ws::ConnectionPtr> all;
  all.reserve(clients_.size());
  for (const auto& [id, entry] : clients_) all.push_back(entry.conn);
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

bool Registry::noteBinding(const std::string& clientID, const std::string& userID) {
  std::unique_lock lock(mutex_);
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return false;
  std::vector<std::string>& users = it->second.users;
  std::erase(users, userID);
  users.push_back(userID);
  return true;
}

net::awaitable<ErrorPtr> Registry::bindClientToUser(std::string clientID, std::string userID,
                                                    bool own) {
  const bool tracked = noteBinding(clientID, userID) || own;
  ErrorPtr err = co_await writeBinding(clientID, userID, tracked);
  // The client's removal may have run before these writes landed; now that none is still to
  // come, a client that is gone has them removed again.
  if (tracked && !contains(clientID))
    co_await removeBindings(std::move(clientID), std::vector<std::string>(1, userID));
  co_return err;
}

net::awaitable<ErrorPtr> Registry::writeBinding(std::string clientID, std::string userID,
                                                bool tracked) {
  // The writes go out together, one after the other on the client's connection of the pool
  // (which keeps a key's commands in the order given), so Redis runs them in this order at the
  // cost of one round trip: the run's entry first (should the node die between them, the run's
  // cleanup finds whatever of them landed), the field, the set member, the set's TTL.
  const std::uint64_t order = orderKey(clientID);
  std::string key = userClientKey(userID);
  auto field = redis_->command(redisCommand("hset", kClientUserMapping, clientID, userID), order);
  auto member = redis_->command(redisCommand("sadd", key, clientID), order);
  auto ttl = redis_->command(redisCommand("expire", key, kUserClientTtlSeconds), order);
  redis::Result run, mapped, added, expiry;
  if (tracked) {
    std::tie(run, mapped, added, expiry) =
        co_await (redis_->command(redisCommand("hset", runClients_, clientID, userID), order) &&
                  std::move(field) && std::move(member) && std::move(ttl));
  } else {
    std::tie(mapped, added, expiry) =
        co_await (std::move(field) && std::move(member) && std::move(ttl));
  }
  if (run.error) co_return wrap_error("保存client-user映射失败: ", run.error);
  if (mapped.error) co_return wrap_error("保存client-user映射失败: ", mapped.error);
  if (added.error) co_return wrap_error("保存user-client映射失败: ", added.error);
  if (expiry.error) errorf("⚠️ 设置过期时间失败: {}", expiry.error->message());

  infof("🔗🔗🔗🔗 用户绑定成功: \n  ClientID={} → UserID={}", untrusted(clientID), untrusted(userID));
  co_return nullptr;
}

net::awaitable<redis::Result> Registry::clientsOfUser(const std::string& userID) {
  // Keyed by the user: the lookups of one sender's messages to a user are answered in the order
  // asked, so their deliveries start in that order too.
  return redis_->command(redisCommand("smembers", userClientKey(userID)), orderKey(userID));
}

Bindings Registry::bindings() const {
  Bindings all;
  std::shared_lock lock(mutex_);
  for (const auto& [clientID, entry] : clients_)
    for (const std::string& user : entry.users) all.emplace_back(clientID, user);
  return all;
}

Bindings Registry::gone(const Bindings& batch) const {
  Bindings left;
  std::shared_lock lock(mutex_);
  for (const auto& b : batch)
    if (clients_.count(b.first) == 0) left.push_back(b);
  return left;
}

net::awaitable<ErrorPtr> Registry::writeBack() {
  const Bindings all = bindings();
  for (std::size_t from = 0; from < all.size(); from += kBindingsPerBatch) {
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(from);
    const Bindings batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kBindingsPerBatch, all.size() - from)));
    if (ErrorPtr err = co_await keys_.writeBindings(runClients_, batch)) co_return err;
    // As after a bind: a client that left meanwhile may have had its removal land first.
    for (const auto& [clientID, user] : gone(batch))
      co_await removeBindings(clientID, std::vector<std::string>(1, user));
  }
  co_return nullptr;
}

}  // namespace velto::controller
