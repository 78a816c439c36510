#pragma once
// HttpApi: the handlers of the HTTP API (health, push to a client or a user, bind).

#include <string>

#include "controller/metrics.hpp"
#include "controller/readiness.hpp"
#include "controller/registry.hpp"
#include "controller/routing.hpp"
#include "platform/http/server.hpp"
#include "platform/keys/key_set.hpp"

namespace velto::controller {

class HttpApi {
 public:
  // With `apiKeys` empty the push requests are open to anyone who reaches the port.
  HttpApi(std::string nodeID, std::string port, Router& router, Registry& registry,
          keys::KeySet apiKeys, const Readiness& readiness, const Metrics& metrics);

  net::awaitable<void> HealthHandler(http::Context& ctx);
  // 200 {"status":"ready"}, or 503 {"reason":…,"status":"not ready"} (see Readiness).
  net::awaitable<void> ReadyHandler(http::Context& ctx);
  net::awaitable<void> SendMessageHandler(http::Context& ctx);
  net::awaitable<void> SendToUserHandler(http::Context& ctx);
  net::awaitable<void> BindHandler(http::Context& ctx);
  // The metrics in the Prometheus text format 0.0.4; behind the API keys when there are any.
  net::awaitable<void> MetricsHandler(http::Context& ctx);

 private:
  // The one shape of the three push requests: the body read, checked, acted on, answered.
  template <class Request>
  net::awaitable<void> push(http::Context& ctx);
  // Whether the request carries one of the API keys, when there are any.
  bool admitted(const http::Context& ctx) const;

  std::string nodeID_;
  std::string port_;
  Router& router_;
  Registry& registry_;
  const keys::KeySet apiKeys_;
  const Readiness& readiness_;
  const Metrics& metrics_;
};

}  // namespace velto::controller
