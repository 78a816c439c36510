#pragma once
// ClusterSubscriber: writes the frames that other nodes forward through Redis to this node's
// clients.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "controller/registry.hpp"
#include "models/messages.hpp"

namespace velto::controller {

class ClusterSubscriber {
 public:
  ClusterSubscriber(net::any_io_executor executor, std::string nodeID,
                    std::shared_ptr<redis::Client> redis, Registry& registry);

  // Returns only when the subscription's queue has been closed.
  net::awaitable<void> SubscribeToRedis();

 private:
  // The lines for an envelope of this node's own or for a client that is not here.
  void noteEnvelope(const models::RedisMessage& redisMsg, std::size_t size);
  // One envelope that the subscriber read, for the connection its lookup found.
  net::awaitable<void> deliverEnvelope(models::RedisMessage redisMsg, std::size_t size,
                                       std::chrono::steady_clock::time_point start,
                                       ws::ConnectionPtr conn);

  net::any_io_executor executor_;
  std::string nodeID_;
  std::shared_ptr<redis::Client> redis_;
  Registry& registry_;
};

}  // namespace velto::controller
