#pragma once
// Heartbeat: the node's registration in Redis, websocket:nodes:NODE_ID = OUTBOUND_IP:PORT (or
// ADVERTISE_ADDR).

#include <chrono>
#include <memory>
#include <string>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

class Heartbeat {
 public:
  // `advertised` replaces the detected OUTBOUND_IP:PORT when not empty.
  Heartbeat(std::string nodeID, std::string port, std::shared_ptr<redis::Client> redis,
            std::chrono::milliseconds period, std::string advertised = {});

  // Registers the node, then again after every period; never returns.
  net::awaitable<void> registerNode();

 private:
  std::string nodeID_;
  std::string port_;
  std::shared_ptr<redis::Client> redis_;
  std::chrono::milliseconds period_;
  std::string advertised_;
};

}  // namespace velto::controller
