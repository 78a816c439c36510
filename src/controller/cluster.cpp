// The cluster subscriber: writes frames that other nodes forward to this node's clients.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "controller/cluster.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using namespace net::experimental::awaitable_operators;
using log::errorf;
using log::infof;
using log::warnf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {

// Envelopes being handled at once. A client that stops reading holds up only its own
// envelopes, never those of every other client, and a flood cannot pile up tasks without bound
// (the subscription's own queue then takes the pressure).
constexpr std::size_t kEnvelopesInFlight = 4096;

// Lanes: half the I/O threads (the other half serve the clients' own reads and the
// writes' receiving side), at least one, and no more than eight, past which more lanes only
// split bursts into hand-overs too small to pay for their wake-ups.
constexpr std::size_t kMinLanes = 1;
constexpr std::size_t kMaxLanes = 8;

// How long the subscriber waits before it looks again whether deliveries have finished.
constexpr std::chrono::milliseconds kFullBackoff{1};

// One envelope for a client of this node, on its way to the client's connection.
struct Delivery {
  models::RedisMessage redisMsg;
  std::size_t size;
  steady_clock::time_point start;
  ws::ConnectionPtr conn;
};

}  // namespace

ClusterSubscriber::ClusterSubscriber(net::any_io_executor executor, std::string nodeID,
                                     std::shared_ptr<redis::Client> redis, Registry& registry,
                                     std::function<void()> onSubscribed, const Metrics& metrics,
                                     std::size_t ioThreads, OpenSubscription ownChannel)
    : executor_(std::move(executor)),
      nodeID_(std::move(nodeID)),
      redis_(std::move(redis)),
      registry_(registry),
      onSubscribed_(std::move(onSubscribed)),
      metrics_(metrics),
      ioThreads_(ioThreads),
      ownChannel_(std::move(ownChannel)) {}

// Writing a frame costs a system call that also does the receiving side's work on loopback, so
// one task writing every client's frames caps the whole node. The envelopes of a burst are
// therefore split into lanes, each lane handed to the I/O threads in one piece; a client always
// falls into the same lane, and a lane is a strand, so the frames for one client keep their
// order. One hand-over per lane and burst, not per envelope: each hand-over may have to wake a
// sleeping thread, which costs more than the write.
struct ClusterSubscriber::Lanes {
  Lanes(const net::any_io_executor& executor, std::shared_ptr<std::atomic<std::size_t>> counter,
        std::size_t ioThreads)
      : inFlight(std::move(counter)),
        count(std::clamp<std::size_t>(ioThreads / 2, kMinLanes, kMaxLanes)),
        pending(count),
        backoff(executor) {
    for (std::size_t i = 0; i < count; ++i) strands.push_back(net::make_strand(executor));
  }

  bool full() const { return inFlight->load(std::memory_order_relaxed) >= kEnvelopesInFlight; }

  // Gathers `d` into its client's lane, to be handed over with the rest of the burst.
  void add(Delivery d) {
    inFlight->fetch_add(1, std::memory_order_relaxed);
    std::size_t lane = std::hash<std::string>{}(d.redisMsg.ClientID) % count;
    pending[lane].push_back(std::move(d));
  }

  // Shared with the deliveries, which may end after the subscriber.
  std::shared_ptr<std::atomic<std::size_t>> inFlight;
  const std::size_t count;
  std::vector<net::strand<net::any_io_executor>> strands;
  std::vector<std::vector<Delivery>> pending;
  net::steady_timer backoff;
};

net::awaitable<void> ClusterSubscriber::SubscribeToRedis() {
  auto inFlight = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<redis::Subscription> pubsub = open(
      [this](std::string channel, std::function<void()> onSubscribed) {
        return redis_->subscribe(std::move(channel), std::move(onSubscribed));
      },
      std::string(kMessagesChannel));
  std::shared_ptr<redis::Subscription> own;
  if (ownChannel_) own = open(ownChannel_, nodeChannel(nodeID_));
  {
    std::lock_guard lock(pubsubMutex_);
    pubsub_ = pubsub;
    own_ = own;
    inFlight_ = inFlight;
  }
  infof("🔔🔔🔔🔔 开始监听Redis消息...");
  if (own)
    co_await (listen(std::move(pubsub), inFlight) && listen(std::move(own), inFlight));
  else
    co_await listen(std::move(pubsub), std::move(inFlight));
}

std::shared_ptr<redis::Subscription> ClusterSubscriber::open(const OpenSubscription& opener,
                                                             std::string channel) {
  auto confirmations = std::make_shared<std::atomic<std::uint64_t>>(0);
  return opener(std::move(channel), [this, confirmations] {
    // Each confirmation after the first follows a lost connection.
    if (confirmations->fetch_add(1) > 0) metrics_.subscriptionReconnects.add();
    onSubscribed_();
  });
}

net::awaitable<void> ClusterSubscriber::listen(std::shared_ptr<redis::Subscription> pubsub,
                                               std::shared_ptr<std::atomic<std::size_t>> inFlight) {
  Lanes lanes(executor_, std::move(inFlight), ioThreads_);
  // Reused while envelopes are only noted; one that is delivered takes its texts along.
  models::RedisMessage redisMsg;

  for (;;) {
    std::vector<redis::Message> burst = co_await pubsub->receive_all();
    if (burst.empty()) break;
    for (redis::Message& msg : burst) {
      auto start = steady_clock::now();
      ws::ConnectionPtr conn = recipientOf(msg, redisMsg);
      if (!conn) continue;
      // Rarely full; then the loop waits (the subscription's queue takes the pressure meanwhile).
      if (lanes.full()) co_await makeRoom(lanes);
      lanes.add(Delivery{std::move(redisMsg), msg.payload.size(), start, std::move(conn)});
    }
    handOver(lanes);
  }
  pubsub->close();
}

bool ClusterSubscriber::live() const {
  std::lock_guard lock(pubsubMutex_);
  return pubsub_ && pubsub_->live() && (!own_ || own_->live());
}

std::size_t ClusterSubscriber::envelopesInFlight() const {
  std::lock_guard lock(pubsubMutex_);
  return inFlight_ ? inFlight_->load(std::memory_order_relaxed) : 0;
}

ws::ConnectionPtr ClusterSubscriber::recipientOf(const redis::Message& msg,
                                                 models::RedisMessage& redisMsg) {
  if (ErrorPtr err = models::decode_over(msg.payload, json::Mode::frame, redisMsg)) {
    errorf("❌❌❌❌ 解析Redis消息失败: {}", untrusted(err->message()));
    return nullptr;
  }
  // The envelopes for nobody here cost two log lines: handled right in the subscriber's loop.
  ws::ConnectionPtr conn;
  if (redisMsg.SenderNodeID != nodeID_) conn = registry_.getClient(redisMsg.ClientID);
  if (!conn) noteEnvelope(redisMsg, msg.payload.size());
  return conn;
}

void ClusterSubscriber::handOver(Lanes& lanes) {
  for (std::size_t i = 0; i < lanes.count; ++i) {
    if (lanes.pending[i].empty()) continue;
    net::post(lanes.strands[i], [this, inFlight = lanes.inFlight,
                                 batch = std::move(lanes.pending[i])]() mutable {
      for (Delivery& d : batch) {
        // On the connection's own executor: it runs here and now when the connection is
        // idle, and after what the connection is doing otherwise.
        net::any_io_executor where = d.conn->executor();
        net::co_spawn(where,
                      deliverEnvelope(std::move(d.redisMsg), d.size, d.start, std::move(d.conn)),
                      [inFlight](std::exception_ptr failure) {
                        inFlight->fetch_sub(1, std::memory_order_relaxed);
                        if (failure) std::fprintf(stderr, "cluster delivery task failed\n");
                      });
      }
    });
    lanes.pending[i].clear();
  }
}

net::awaitable<void> ClusterSubscriber::makeRoom(Lanes& lanes) {
  handOver(lanes);
  while (lanes.full()) {
    lanes.backoff.expires_after(kFullBackoff);
    co_await lanes.backoff.async_wait(use_tuple);
  }
}

void ClusterSubscriber::noteEnvelope(const models::RedisMessage& redisMsg, std::size_t size) {
  infof("📥📥📥📥 收到Redis消息: \n  Sender={} \n  ClientID={} \n  Size={} bytes",
        untrusted(redisMsg.SenderNodeID), untrusted(redisMsg.ClientID), size);
  if (redisMsg.SenderNodeID == nodeID_) {
    infof("ℹℹℹℹ️ 忽略本节点转发的消息");
  } else {
    infof("⚠️ 目标客户端不在本节点: ClientID={}", untrusted(redisMsg.ClientID));
  }
}

net::awaitable<void> ClusterSubscriber::deliverEnvelope(models::RedisMessage redisMsg,
                                                        std::size_t size,
                                                        steady_clock::time_point start,
                                                        ws::ConnectionPtr conn) {
  infof("📥📥📥📥 收到Redis消息: \n  Sender={} \n  ClientID={} \n  Size={} bytes",
        untrusted(redisMsg.SenderNodeID), untrusted(redisMsg.ClientID), size);
  auto frame = std::make_shared<const std::string>(std::move(redisMsg.Message));
  if (ErrorPtr err = co_await conn->async_write_text(frame)) {
    metrics_.writeFailed(err);
    warnf("❌❌❌❌ 处理Redis消息失败: {} | ClientID={}", err->message(), untrusted(redisMsg.ClientID));
    co_await registry_.removeClient(redisMsg.ClientID);
  } else {
    metrics_.deliveredFromChannel.add();
    metrics_.bytesOut.add(frame->size());
    infof("✅ Redis消息已处理: \n  ClientID={} \n  Duration={}", untrusted(redisMsg.ClientID),
          log::took(steady_clock::now() - start));
  }
}

}  // namespace velto::controller
