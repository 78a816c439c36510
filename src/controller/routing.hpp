#pragma once
// Router: delivery to one client (a local write, or a forward through Redis to the node that
// has it) and to every client of a user.

#include <memory>
#include <string>

#include "controller/metrics.hpp"
#include "controller/registry.hpp"
#include "models/messages.hpp"

namespace velto::controller {

class Router {
 public:
  Router(std::string nodeID, std::shared_ptr<redis::Client> redis, Registry& registry,
         const Metrics& metrics);

  net::awaitable<ErrorPtr> sendMessageToClient(std::string clientID,
                                               models::ClientReceivedMessage msg);
  net::awaitable<ErrorPtr> sendMessageToUser(std::string userID, models::ClientReceivedMessage msg);

 private:
  std::string nodeID_;
  std::shared_ptr<redis::Client> redis_;
  Registry& registry_;
  const Metrics& metrics_;
};

}  // namespace velto::controller
