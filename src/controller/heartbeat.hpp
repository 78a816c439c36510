#pragma once
// Heartbeat: the node's registration in Redis, websocket:nodes:NODE_ID = OUTBOUND_IP:PORT (or
// ADVERTISE_ADDR).

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

class Heartbeat {
 public:
  // `advertised` replaces the detected OUTBOUND_IP:PORT when not empty.
  Heartbeat(net::any_io_executor executor, std::string nodeID, std::string port,
            std::shared_ptr<redis::Client> redis, std::chrono::milliseconds period,
            std::string advertised = {});

  // Registers the node, then again after every period, until deregisterNode().
  net::awaitable<void> registerNode();
  // Ends the refreshes and deletes the node's key, after a refresh already sent has been
  // answered (else it could write the key back); waits at most `limit` in all.
  net::awaitable<ErrorPtr> deregisterNode(std::chrono::milliseconds limit);

 private:
  // What the refreshes and their end share, on one strand so that they never race; held by
  // the tasks as well, which may outlive the heartbeat.
  struct State;
  static net::awaitable<void> refresh(std::shared_ptr<State> s);
  static net::awaitable<ErrorPtr> deregister(std::shared_ptr<State> s,
                                             std::chrono::milliseconds limit);

  std::shared_ptr<State> state_;
};

}  // namespace velto::controller
