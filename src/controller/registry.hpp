#pragma once
// Registry: which clients are connected to this node, and their bindings to users in Redis.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/websocket/websocket.hpp"

namespace velto::controller {

class Registry {
 public:
  explicit Registry(std::shared_ptr<redis::Client> redis);

  // Adds (or replaces) the client's connection.
  void addClient(const std::string& clientID, ws::ConnectionPtr conn);
  // Removes the client, then deletes its client_user_mapping field; nothing when it is unknown.
  net::awaitable<void> removeClient(std::string clientID);
  // The client's connection, or null when it is not connected here.
  ws::ConnectionPtr getClient(const std::string& clientID) const;
  // Every client's connection now (a stopping node closes them).
  std::vector<ws::ConnectionPtr> connections() const;
  std::size_t size() const;
  bool contains(const std::string& clientID) const;

  // Records the binding both ways (client → user, user → its clients) and renews the user's
  // TTL; a failed renewal is only logged.
  net::awaitable<ErrorPtr> bindClientToUser(std::string clientID, std::string userID);
  // The user's client ids (SMEMBERS), as the reply's elements.
  net::awaitable<redis::Result> clientsOfUser(const std::string& userID);

 private:
  std::shared_ptr<redis::Client> redis_;
  // Lookups (every delivery) share the lock; only connections and disconnections take it alone.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ws::ConnectionPtr> clients_;
};

}  // namespace velto::controller
