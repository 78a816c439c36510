#pragma once
// Readiness: whether the node should be sent new clients and requests (GET /ready). Unlike
// /health, which only says the process answers, it asks Redis and the subscription, and turns
// false for good once the node has begun to stop.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "controller/cluster.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

class Readiness {
 public:
  Readiness(std::shared_ptr<redis::Client> redis, const ClusterSubscriber& cluster);

  // Why the node is not ready ("draining", "redis unavailable", "subscription down"), or
  // nothing when it is. Asks Redis with a PING of its own, answered or given up within 1 s.
  net::awaitable<std::optional<std::string>> notReady() const;
  // The node has begun to stop (any thread); it stays not ready.
  void startDraining() { draining_.store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<redis::Client> redis_;
  const ClusterSubscriber& cluster_;
  std::atomic<bool> draining_{false};
};

}  // namespace velto::controller
