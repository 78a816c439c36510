// Readiness: the node is not stopping, Redis answers a PING, and the subscription is live.

#include "controller/readiness.hpp"

#include <chrono>

#include "controller/redis_keys.hpp"

namespace velto::controller {

namespace {
// A probe is answered in about this long at most, whatever Redis does: a load balancer's own
// time-out is commonly a few seconds.
constexpr std::chrono::milliseconds kPingWait{1000};
}  // namespace

Readiness::Readiness(std::shared_ptr<redis::Client> redis, const ClusterSubscriber& cluster)
    : redis_(std::move(redis)), cluster_(cluster) {}

// Redis is asked at each probe rather than judged by the last heartbeat (20 s apart): a probe
// then sees an outage as it begins, for one pipelined PING per probe. The subscription comes
// last, so that a Redis that is down is named as the cause rather than what follows from it.
net::awaitable<std::optional<std::string>> Readiness::notReady() const {
  if (draining_.load(std::memory_order_relaxed)) co_return "draining";
  redis::Result res = co_await redis_->command_within(redisCommand("ping"), kPingWait);
  if (res.error) co_return "redis unavailable";
  if (!cluster_.live()) co_return "subscription down";
  co_return std::nullopt;
}

}  // namespace velto::controller
