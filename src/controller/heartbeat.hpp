#pragma once
// Heartbeat: the node's registration in Redis, websocket:nodes:NODE_ID = OUTBOUND_IP:PORT, and
// the watch that puts the node's run back when Redis lost it.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/runs.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

struct HeartbeatTiming {
  std::chrono::milliseconds period;
  // The key's TTL when it is not the usual 30 s (a test's); the command then says PX.
  std::optional<std::chrono::milliseconds> ttl;
};

class Heartbeat {
 public:
  Heartbeat(net::any_io_executor executor, std::string nodeID, std::string port,
            std::shared_ptr<redis::Client> redis, HeartbeatTiming timing, Runs& runs);

  // Registers the node, then again after every period, each time also refreshing the run and
  // cleaning up after dead runs; never returns. After the first round it starts the watch.
  net::awaitable<void> registerNode();
  // Puts the node's key and run back should Redis have lost them (the subscription calls it
  // when it has reconnected); nothing before the first registration.
  void checkState();

 private:
  // One SET of the node's key, with its line.
  net::awaitable<void> registerOnce(bool onlyIfMissing);
  net::awaitable<void> check();
  // Checks often enough for a Redis that restarted empty to have every binding back within a
  // few seconds, without waiting for the next heartbeat.
  net::awaitable<void> watch();

  net::any_io_executor executor_;
  std::string nodeID_;
  std::string port_;
  std::shared_ptr<redis::Client> redis_;
  HeartbeatTiming timing_;
  Runs& runs_;
  std::atomic<bool> registered_{false};
};

}  // namespace velto::controller
