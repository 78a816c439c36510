#pragma once
// Heartbeat: the node's registration in Redis, websocket:nodes:NODE_ID = OUTBOUND_IP:PORT.

#include <chrono>
#include <memory>
#include <string>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

class Heartbeat {
 public:
  Heartbeat(std::string nodeID, std::string port, std::shared_ptr<redis::Client> redis,
            std::chrono::milliseconds period);

  // Registers the node, then again after every period; never returns.
  net::awaitable<void> registerNode();

 private:
  std::string nodeID_;
  std::string port_;
  std::shared_ptr<redis::Client> redis_;
  std::chrono::milliseconds period_;
};

}  // namespace velto::controller
