#pragma once
// Dispatcher: what a client's text message asks for (bind, send to a client, send to a user, or
// a message already in the delivered form), carried out.

#include <string>

#include "controller/registry.hpp"
#include "controller/routing.hpp"

namespace velto::controller {

class Dispatcher {
 public:
  Dispatcher(Registry& registry, Router& router);

  // `tokenUser` is the user of a token-authenticated sender, otherwise empty: such a client
  // binds only to that user, and every message it sends carries that user as its sender.
  // `charge` is what the message's deliveries hold in flight, given back once they are done.
  net::awaitable<void> handleClientMessage(std::string senderID, std::string message,
                                           std::string tokenUser = {},
                                           ClientInFlight::Charge charge = {});
  // The bind of a token-authenticated client to its token's user as it connects, with the
  // lines of a bind.
  net::awaitable<ErrorPtr> bindTokenUser(std::string clientID, std::string userID);

 private:
  Registry& registry_;
  Router& router_;
};

}  // namespace velto::controller
