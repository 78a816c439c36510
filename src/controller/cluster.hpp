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

// Opens a subscription to a channel, `onSubscribed` told of each confirmation (as
// redis::Client::subscribe does): how the node's own channel is subscribed, so that a sharded
// subscription can take the place of a classic one.
using OpenSubscription = std::function<std::shared_ptr<redis::Subscription>(
    std::string channel, std::function<void()> onSubscribed)>;

class ClusterSubscriber {
 public:
  // `onSubscribed` runs each time Redis confirms a subscription, after a reconnection too.
  // `ownChannel`, when given, subscribes the node's own channel (ws_messages:NODE_ID) beside
  // ws_messages (CLUSTER_ROUTING=node). `ioThreads` (THREADS) sizes the lanes.
  ClusterSubscriber(net::any_io_executor executor, std::string nodeID,
                    std::shared_ptr<redis::Client> redis, Registry& registry,
                    std::function<void()> onSubscribed, const Metrics& metrics,
                    std::size_t ioThreads, OpenSubscription ownChannel = {});

  // Returns only when the subscriptions' queues have been closed.
  net::awaitable<void> SubscribeToRedis();
  // Whether the subscriptions are confirmed on connections that are open now (any thread).
  bool live() const;
  // The envelopes read and not yet delivered (any thread).
  std::size_t envelopesInFlight() const;

 private:
  struct Lanes;  // the subscriber's lanes and what each has gathered; see cluster.cpp

  // Opens `channel` through `opener`, each confirmation after its first counted as a reconnect.
  std::shared_ptr<redis::Subscription> open(const OpenSubscription& opener, std::string channel);
  // Delivers what `pubsub` receives until its queue is closed; `inFlight` counts the envelopes
  // in flight of every subscription.
  net::awaitable<void> listen(std::shared_ptr<redis::Subscription> pubsub,
                              std::shared_ptr<std::atomic<std::size_t>> inFlight);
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
  // The subscriptions SubscribeToRedis made, for live(); guarded by pubsubMutex_.
  mutable std::mutex pubsubMutex_;
  std::shared_ptr<redis::Subscription> pubsub_;
  std::shared_ptr<redis::Subscription> own_;  // the node's own channel, when subscribed
  std::shared_ptr<const std::atomic<std::size_t>> inFlight_;  // the lanes'; guarded by pubsubMutex_
  std::function<void()> onSubscribed_;
  const Metrics& metrics_;
  std::size_t ioThreads_;
  OpenSubscription ownChannel_;
};

}  // namespace velto::controller
