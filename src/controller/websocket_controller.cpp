// The composition root: the parts, built from the settings and given what each needs.

#include "controller/websocket_controller.hpp"

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/id_generator.hpp"

namespace velto::controller {

namespace {
std::shared_ptr<redis::Client> redisClient(net::any_io_executor executor,
                                           const utils::Settings& settings,
                                           const Metrics& metrics) {
  redis::Options options;
  options.on_command = [&metrics](std::string_view name, std::chrono::nanoseconds took) {
    metrics.redisCommand(name, took);
  };
  options.addr = settings.redisAddr;
  options.pool_size = 10 * settings.threads;  // as many per I/O thread as the pool's default
  options.password = settings.redisPassword;
  options.sentinel_addrs = settings.redisSentinelAddrs;
  options.sentinel_master = settings.redisSentinelMaster;
  options.sentinel_password = settings.redisSentinelPassword;
  if (!options.sentinel_addrs.empty())
    options.on_master = [](std::string_view addr) { log::infof("📡📡📡📡 Redis主节点: {}", addr); };
  options.cluster_seeds = settings.redisClusterAddrs;
  return std::make_shared<redis::Client>(std::move(executor), std::move(options));
}

// This process's run of the node: random, so that a restart or a twin with the same NODE_ID is
// another run.
std::string newRunID() {
  const utils::Uuid uuid = utils::NewUuid();
  std::string id;
  for (unsigned char byte : uuid) id += fmt::format("{:02x}", byte);
  return id;
}

// CLUSTER_ROUTING=node: envelopes go to their client's node alone, on its own channel, which a
// classic subscription reads; on a Redis Cluster a sharded one (SPUBLISH/SSUBSCRIBE), so that
// each node's channel lives on one shard and the others never see its envelopes.
Routing routing(const utils::Settings& settings) {
  const bool sharded = !settings.redisClusterAddrs.empty();
  return {.toNode = settings.routeToNode,
          .publishVerb = sharded ? "spublish" : "publish",
          .broadcastCounts = !sharded};
}
OpenSubscription ownChannel(const utils::Settings& settings,
                            const std::shared_ptr<redis::Client>& redis) {
  if (!settings.routeToNode) return {};
  if (!settings.redisClusterAddrs.empty())
    return [redis](std::string channel, std::function<void()> onSubscribed) {
      return redis->ssubscribe(std::move(channel), std::move(onSubscribed));
    };
  return [redis](std::string channel, std::function<void()> onSubscribed) {
    return redis->subscribe(std::move(channel), std::move(onSubscribed));
  };
}

std::chrono::milliseconds heartbeatTtl(const utils::Settings& settings) {
  return settings.test.heartbeatTtl.value_or(kNodeKeyTtl);
}

// A Redis Cluster refuses a command whose keys lie in several slots; a single Redis takes both.
KeyLayout keyLayout(const utils::Settings& settings) {
  return settings.test.oneSlotCommands || !settings.redisClusterAddrs.empty()
             ? KeyLayout::oneSlotPerCommand
             : KeyLayout::scripts;
}
}  // namespace

WebSocketController::WebSocketController(net::any_io_executor executor, utils::Settings settings)
    : settings_(std::move(settings)),
      startup_(executor, settings_),
      redis_(redisClient(executor, settings_, metrics_)),
      registry_(redis_, newRunID(), keyLayout(settings_)),
      router_(settings_.nodeId, routing(settings_), redis_, registry_, metrics_),
      dispatcher_(registry_, router_),
      cluster_(
          executor, settings_.nodeId, redis_, registry_, [this] { heartbeat_.checkState(); },
          metrics_, settings_.threads, ownChannel(settings_, redis_)),
      runs_(settings_.nodeId, settings_.port, redis_, registry_, heartbeatTtl(settings_),
            keyLayout(settings_)),
      heartbeat_(
          executor, settings_.nodeId, settings_.port, redis_,
          {settings_.test.heartbeatPeriod.value_or(kNodeKeyRefresh), settings_.test.heartbeatTtl},
          runs_, settings_.advertiseAddr),
      readiness_(redis_, cluster_),
      api_(settings_.nodeId, settings_.port, router_, registry_, keys::KeySet(settings_.apiKeys),
           readiness_, metrics_),
      endpoint_(executor, settings_, registry_, dispatcher_, metrics_),
      drain_(executor, settings_.drainWindow, registry_, endpoint_, heartbeat_, readiness_) {
  addGauges();
}

// The gauges of /metrics that other parts' state answers, read at each scrape.
void WebSocketController::addGauges() {
  metrics::Registry& r = metrics_.registry();
  const char* pool = "velto_redis_pool_connections";
  const char* poolHelp = "Open connections of the Redis pool, by whether commands are on them.";
  r.gauge(pool, poolHelp, [this] { return double(redis_->pool_connections().first); },
          {{"state", "in_use"}});
  r.gauge(pool, poolHelp, [this] { return double(redis_->pool_connections().second); },
          {{"state", "idle"}});
  r.gauge("velto_envelope_queue_depth",
          "Envelopes read from the Redis channel and not yet delivered.",
          [this] { return double(cluster_.envelopesInFlight()); });
  r.gauge("velto_log_queue_depth",
          "Log entries the writer thread has taken and not yet written out.",
          [] { return double(log::standard().queued()); });
  r.counter_callback("velto_log_dropped_writes_total",
                     "Writes of log entries (one or more whole ones each) that the output failed "
                     "on, their entries lost.",
                     [] { return double(log::standard().lost_writes()); });
}

void WebSocketController::configureUpgrader() {
  settings_.trace("WS_ALLOWED_ORIGINS");
  settings_.trace("WS_MAX_MESSAGE_BYTES");
}

std::shared_ptr<WebSocketController> NewWebSocketController(net::any_io_executor executor,
                                                            utils::Settings settings) {
  return std::make_shared<WebSocketController>(std::move(executor), std::move(settings));
}

}  // namespace velto::controller
