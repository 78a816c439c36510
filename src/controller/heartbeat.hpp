#pragma once
// Heartbeat: the node's registration in Redis, websocket:nodes:NODE_ID = OUTBOUND_IP:PORT (or
// ADVERTISE_ADDR), the watch that puts the node's run back when Redis lost it, and the key's
// removal when the node stops.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/runs.hpp"
#include "platform/error.hpp"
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
  // `advertised` replaces the detected OUTBOUND_IP:PORT when not empty.
  Heartbeat(net::any_io_executor executor, std::string nodeID, std::string port,
            std::shared_ptr<redis::Client> redis, HeartbeatTiming timing, Runs& runs,
            std::string advertised = {});

  // Registers the node, then again after every period, each time also refreshing the run and
  // cleaning up after dead runs, until deregisterNode(). After the first round it starts the
  // watch.
  net::awaitable<void> registerNode();
  // Puts the node's key and run back should Redis have lost them (the subscription calls it
  // when it has reconnected); nothing before the first registration or after the end.
  void checkState();
  // Ends the refreshes and the watch and deletes the node's key, after a write already sent has
  // been answered (else it could put the key back); waits at most `limit` in all.
  net::awaitable<ErrorPtr> deregisterNode(std::chrono::milliseconds limit);

 private:
  // The strand's own: the refreshes, the watch and the end never run at once.
  net::awaitable<void> refreshLoop();
  // One SET of the node's key, with its line.
  net::awaitable<void> registerOnce(bool onlyIfMissing);
  net::awaitable<void> check();
  // Checks often enough for a Redis that restarted empty to have every binding back within a
  // few seconds, without waiting for the next heartbeat.
  net::awaitable<void> watch();
  net::awaitable<ErrorPtr> deregister(std::chrono::milliseconds limit);

  net::strand<net::any_io_executor> strand_;
  const std::string nodeID_;
  const std::string port_;
  const std::shared_ptr<redis::Client> redis_;
  const HeartbeatTiming timing_;
  Runs& runs_;
  const std::string advertised_;
  std::atomic<bool> registered_{false};
  // Strand only.
  net::steady_timer timer_;    // the pause between refreshes
  net::steady_timer written_;  // the end waits on it for a write in flight
  bool writing_ = false;
  bool stopped_ = false;
};

}  // namespace velto::controller
