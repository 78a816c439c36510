// The connection registry: which clients are connected to this node.

#include <mutex>

#include "controller/websocket_controller.hpp"

namespace velto::controller {

using log::logf;

void WebSocketController::addClient(const std::string& clientID, ws::ConnectionPtr conn) {
  std::unique_lock lock(ClientsMux);
  Clients[clientID] = std::move(conn);
  // Logged under the lock so consecutive lines show the counts in the order of the changes.
  logf("📌📌 添加客户端到连接池: \n  ClientID={} \n  当前连接数={}", clientID, Clients.size());
}

net::awaitable<void> WebSocketController::removeClient(std::string clientID) {
  {
    std::unique_lock lock(ClientsMux);
    auto it = Clients.find(clientID);
    if (it == Clients.end()) co_return;
    Clients.erase(it);
    logf("🗑🗑️ 从连接池移除客户端: \n  ClientID={} \n  当前连接数={}",
         clientID, Clients.size());
  }
  // The lock is released before the round trip: during a Redis outage the HDEL may take the
  // client's whole retry time, and no lookup or new connection should wait for it.
  redis::Result res =
      co_await RedisCli->command(redisCommand("hdel", "client_user_mapping", clientID));
  if (res.error) logf("⚠️ 删除client_user_mapping失败: {}", res.error->message());
}

ws::ConnectionPtr WebSocketController::getClient(const std::string& clientID) {
  std::shared_lock lock(ClientsMux);
  auto it = Clients.find(clientID);
  return it == Clients.end() ? nullptr : it->second;
}

}  // namespace velto::controller
