#pragma once
// Runs: this run of the node (one process's life) in Redis, how it is put back when Redis lost
// it, and the cleanup after runs that ended without removing their clients' entries.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "controller/key_commands.hpp"
#include "controller/registry.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

class Runs {
 public:
  // `ttl`: the liveness key's, as the heartbeat's own key; the key is refreshed well within it.
  // `layout`: how a cleanup's writes are sent.
  Runs(std::string nodeID, const std::string& port, std::shared_ptr<redis::Client> redis,
       Registry& registry, std::chrono::milliseconds ttl, KeyLayout layout = KeyLayout::scripts);

  // Refreshes the run's liveness key. True when the run has to be put back: the key was gone
  // (Redis lost it, or the run was taken for dead), or the last restore did not finish.
  net::awaitable<bool> refresh();
  // The run's liveness and its place among the runs, then every binding of its clients. One at
  // a time: a call while one runs makes that one go round again.
  net::awaitable<void> restore();
  // Cleans up after every other run whose liveness key is gone, each run by one node only.
  net::awaitable<void> sweep();
  // Once this node listens: cleans up after earlier runs of its NODE_ID that announced this
  // address and host. None of them can be alive, since the port was free to take.
  net::awaitable<void> removePreviousRuns();

 private:
  // Claims the cleanup after `run` for this node; false when another holds it.
  net::awaitable<bool> claim(const std::string& run);
  // Removes `run`'s bindings in batches, then the run; stops should the run come back to life.
  net::awaitable<void> cleanUp(std::string run, std::string nodeID);

  const std::string nodeID_;
  std::shared_ptr<redis::Client> redis_;
  KeyCommands keys_;
  Registry& registry_;
  const std::string ttl_;       // in milliseconds, as SET … PX takes it
  const std::string liveness_;  // "IP:PORT HOST"
  std::atomic<bool> restoring_{false};
  std::atomic<bool> again_{false};
  std::atomic<bool> incomplete_{false};
};

}  // namespace velto::controller
