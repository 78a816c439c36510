#pragma once
// ClusterSubscriber: writes the frames that other nodes forward through Redis to this node's
// clients.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "controller/metrics.hpp"
#include "controller/registry.hpp"
#include "models/messages.hpp"

namespace velto::controller {

class ClusterSubscriber {
 public:
  // `onSubscribed` runs each time Redis confirms the subscription, after a reconnection too.
  ClusterSubscriber(net::any_io_executor executor, std::string nodeID,
                    std::shared_ptr<redis::Client> redis, Registry& registry,
                    std::function<void()> onSubscribed, const Metrics& metrics);

  // Returns only when the subscription's queue has been closed.
  net::awaitable<void> SubscribeToRedis();
  // Whether the subscription is confirmed on a connection that is open now (any thread).
  bool live() const;
  // The envelopes read and not yet delivered (any thread).
  std::size_t envelopesInFlight() const;

 private:
  struct Lanes;  // the subscriber's lanes and what each has gathered; see cluster.cpp

  // Decodes `msg` into `redisMsg` and finds its client's connection here; null (with the
  // envelope's lines written) when there is nothing to deliver.
  ws::ConnectionPtr recipientOf(const redis::Message& msg, models::RedisMessage& redisMsg);
  // Hands each lane's gathered envelopes to its strand in one piece.
  void handOver(Lanes& lanes);
  // Hands over what is gathered, then waits until fewer than the cap of envelopes are in flight.
  net::awaitable<void> makeRoom(Lanes& lanes);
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
  // The subscription SubscribeToRedis made, for live(); guarded by pubsubMutex_.
  mutable std::mutex pubsubMutex_;
  std::shared_ptr<redis::Subscription> pubsub_;
  std::shared_ptr<const std::atomic<std::size_t>> inFlight_;  // the lanes'; guarded by pubsubMutex_
  std::atomic<std::uint64_t> confirmations_{0};
  std::function<void()> onSubscribed_;
  const Metrics& metrics_;
};

}  // namespace velto::controller
