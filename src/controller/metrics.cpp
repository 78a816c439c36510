/*
 * Registers the node's counters, gauge and histograms once, in the constructor, and keeps their
 * handles in the object, so that other parts count through the handles and a scrape reads the
 * registry. Reasons for closes and drops become labels by array position, the enum value being the
 * index. Redis commands are matched by name at run time, and the last histogram takes those that
 * match none.
 */
#include "controller/metrics.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace velto::controller {

namespace {
// Indexed by CloseReason, so the order here must follow the enum: kNone (0) is labelled "unknown",
// kTooBig (4) "too_big". The assertion below checks only the number of entries, and two swapped
// names would still compile.
constexpr const char* kCloseReasons[] = {
    "unknown",        "client_close", "read_error",    "read_timeout",  "too_big",
    "protocol_error", "rate_limit",   "token_expired", "token_invalid", "welcome_failed"};
static_assert(std::size(kCloseReasons) == static_cast<std::size_t>(CloseReason::kCount));
constexpr const char* kDropReasons[] = {"write_failed", "write_timeout", "publish_failed"};
static_assert(std::size(kDropReasons) == static_cast<std::size_t>(DropReason::kCount));
// The commands the node sends; any other is counted as "other".
constexpr const char* kRedisCommands[] = {
    "del",     "eval", "exists",  "expire", "get", "hdel",     "hgetall",  "hmget", "hscan", "hset",
    "pexpire", "ping", "publish", "sadd",   "set", "smembers", "spublish", "srem",  "other"};
// From 100 µs to 1 s; slower ones fall in +Inf.
const std::vector<double> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  0.5,    1};
}  // namespace

Metrics::Metrics() {
  auto& r = registry_;
  // Derived at each call from the counters, with no count of its own to keep. The closes are
  // summed before the opens are read: with 10 opened and 10 closed, a client that joins and leaves
  // between reads in the other order would give 10 - 11, which wraps in unsigned arithmetic. The
  // callback holds `this`, so the object must stay at its address.
  r.gauge("velto_connections", "WebSocket clients connected now.", [this] {
    std::uint64_t closed = 0;
    for (const auto& c : closed_) closed += registry_.total(c);
    return static_cast<double>(registry_.total(connectionsOpened) - closed);
  });
  connectionsOpened = r.counter("velto_connections_opened_total",
                                "WebSocket clients that joined after the upgrade.");
  for (std::size_t i = 0; i < closed_.size(); ++i)
    closed_[i] = r.counter("velto_connections_closed_total", "WebSocket clients that left, by why.",
                           {{"reason", kCloseReasons[i]}});
  messagesReceived = r.counter("velto_client_messages_received_total",
                               "Data messages (text or binary) read from WebSocket clients.");
  bytesIn = r.counter("velto_received_bytes_total",
                      "Payload bytes of the data messages read from WebSocket clients.");
  bytesOut = r.counter("velto_sent_bytes_total",
                       "Payload bytes of the data messages written to WebSocket clients.");
  deliveredLocal = r.counter("velto_deliveries_local_total",
                             "Messages written to a client of this node by a send on this node.");
  forwarded = r.counter("velto_deliveries_forwarded_total",
                        "Messages for a client of another node published to the Redis channel.");
  deliveredFromChannel =
      r.counter("velto_deliveries_from_channel_total",
                "Messages from the Redis channel written to a client of this node.");
  for (std::size_t i = 0; i < dropped_.size(); ++i)
    dropped_[i] =
        r.counter("velto_deliveries_dropped_total", "Messages that reached no client, by why.",
                  {{"reason", kDropReasons[i]}});
  writeTimeouts = r.counter("velto_write_timeouts_total",
                            "Data writes to a client that did not finish within their time limit.");
  subscriptionReconnects =
      r.counter("velto_redis_subscription_reconnects_total",
                "Confirmations of the channel subscription on a new connection after a lost one.");
  // Keeps the order of kRedisCommands, whose last entry must stay "other": redisCommand falls back
  // to the last histogram.
  for (const char* name : kRedisCommands)
    redisLatency_.emplace_back(
        name, r.histogram("velto_redis_command_duration_seconds",
                          "Time from a Redis command's call to its reply, retries included.",
                          kLatencyBounds, {{"command", name}}));
  metrics::add_process_metrics(r);
}

void Metrics::redisCommand(std::string_view name, std::chrono::nanoseconds took) const {
  // Stops one short of the end, so 18 of the 19 names are compared, ignoring case: "HGETALL" lands
  // in "hgetall", while "zadd" goes through to "other".
  for (std::size_t i = 0; i + 1 < redisLatency_.size(); ++i)
    if (boost::iequals(name, redisLatency_[i].first)) return redisLatency_[i].second.observe(took);
  redisLatency_.back().second.observe(took);
}

}  // namespace velto::controller
