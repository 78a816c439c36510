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

  net::awaitable<void> handleClientMessage(std::string senderID, std::string message);

 private:
  Registry& registry_;
  Router& router_;
};

}  // namespace velto::controller
