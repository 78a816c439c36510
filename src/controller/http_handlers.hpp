#pragma once
// HttpApi: the handlers of the HTTP API (health, push to a client or a user, bind).

#include <string>

#include "controller/registry.hpp"
#include "controller/routing.hpp"
#include "platform/http/server.hpp"

namespace velto::controller {

class HttpApi {
 public:
  HttpApi(std::string nodeID, std::string port, Router& router, Registry& registry);

  net::awaitable<void> HealthHandler(http::Context& ctx);
  net::awaitable<void> SendMessageHandler(http::Context& ctx);
  net::awaitable<void> SendToUserHandler(http::Context& ctx);
  net::awaitable<void> BindHandler(http::Context& ctx);

 private:
  // The one shape of the three push requests: the body read, checked, acted on, answered.
  template <class Request>
  net::awaitable<void> push(http::Context& ctx);

  std::string nodeID_;
  std::string port_;
  Router& router_;
  Registry& registry_;
};

}  // namespace velto::controller
