#pragma once
// Registry: which clients are connected to this node, and their bindings to users in Redis.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/key_commands.hpp"
#include "controller/redis_keys.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/websocket/websocket.hpp"

namespace velto::controller {

class Registry {
 public:
  // `runID`: this run of the node, whose clients hash (websocket:runs:RUN:clients) lists the
  // bindings of its clients, so that another node can remove them should this one die.
  // `layout`: how the writes that span several keys are sent.
  Registry(std::shared_ptr<redis::Client> redis, std::string runID,
           KeyLayout layout = KeyLayout::scripts);

  // Adds (or replaces) the client's connection.
  void addClient(const std::string& clientID, ws::ConnectionPtr conn);
  // Removes the client, then its client_user_mapping field, its id from the set of the user the
  // field names and, when it was bound here, from its users' sets and its run's clients hash;
  // nothing when it is unknown. Every way a connection ends (a drain too) comes here.
  net::awaitable<void> removeClient(std::string clientID);
  // The client's connection, or null when it is not connected here.
  ws::ConnectionPtr getClient(const std::string& clientID) const;
  // Every client's connection now (a stopping node closes them).
  std::vector<ws::ConnectionPtr> connections() const;
  std::size_t size() const;
  bool contains(const std::string& clientID) const;

  // Records the binding both ways (client → user, user → its clients) and renews the user's
  // TTL; a failed renewal is only logged. A client of this node (`own`: the client asked for
  // it itself, so it is one even when it has left meanwhile) is also noted in memory and in its
  // run's clients hash, and a client that left while the writes were under way has them
  // removed again once they landed.
  net::awaitable<ErrorPtr> bindClientToUser(std::string clientID, std::string userID,
                                            bool own = false);
  // The user's client ids (SMEMBERS), as the reply's elements.
  net::awaitable<redis::Result> clientsOfUser(const std::string& userID);

  // Writes every binding of this node's clients back, in batches, for a Redis that lost them.
  net::awaitable<ErrorPtr> writeBack();

  const std::string& runID() const { return runID_; }

 private:
  struct Entry {
    ws::ConnectionPtr conn;
    std::vector<std::string> users;  // bound here, the latest last; usually one or none
  };

  // Notes `userID` as the client's latest user; false when the client is not connected here.
  bool noteBinding(const std::string& clientID, const std::string& userID);
  net::awaitable<ErrorPtr> writeBinding(std::string clientID, std::string userID, bool tracked);
  // Redis's side of a removal: the field, and the set members and run entries of `users`.
  net::awaitable<void> removeBindings(std::string clientID, std::vector<std::string> users);
  Bindings bindings() const;
  // Those of `batch` that are no longer connected here.
  Bindings gone(const Bindings& batch) const;

  std::shared_ptr<redis::Client> redis_;
  KeyCommands keys_;
  const std::string runID_;
  const std::string runClients_;  // websocket:runs:RUN:clients
  // Lookups (every delivery) share the lock; only connections, disconnections and bindings take
  // it alone.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> clients_;
};

}  // namespace velto::controller
