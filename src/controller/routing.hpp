#pragma once
// Router: delivery to one client (a local write, or a forward through Redis to the node that
// has it) and to every client of a user.

#include <memory>
#include <string>

#include "controller/inflight.hpp"
#include "controller/metrics.hpp"
#include "controller/registry.hpp"
#include "models/messages.hpp"

namespace velto::controller {

class Router {
 public:
  Router(std::string nodeID, std::shared_ptr<redis::Client> redis, Registry& registry,
         const Metrics& metrics);

  // `charge`, when a client's message asks for the delivery: what it holds in flight, marked as
  // the sender's own while it waits on the sender's own socket.
  net::awaitable<ErrorPtr> sendMessageToClient(std::string clientID,
                                               models::ClientReceivedMessage msg,
                                               ClientInFlight::Charge* charge = nullptr);
  net::awaitable<ErrorPtr> sendMessageToUser(std::string userID, models::ClientReceivedMessage msg,
                                             ClientInFlight::Charge* charge = nullptr);

 private:
  std::string nodeID_;
  std::shared_ptr<redis::Client> redis_;
  Registry& registry_;
  const Metrics& metrics_;
};

}  // namespace velto::controller
