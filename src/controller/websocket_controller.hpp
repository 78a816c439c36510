#pragma once
// WebSocketController: the composition root of the node. It owns the settings, the Redis
// client and the parts (registry, router, dispatcher, cluster subscriber, heartbeat, HTTP API,
// WebSocket endpoint), and runs the start-up steps in the order main calls them.

#include <functional>
#include <memory>
#include <string>

#include "controller/cluster.hpp"
#include "controller/dispatch.hpp"
#include "controller/drain.hpp"
#include "controller/heartbeat.hpp"
#include "controller/http_handlers.hpp"
#include "controller/metrics.hpp"
#include "controller/readiness.hpp"
#include "controller/registry.hpp"
#include "controller/routing.hpp"
#include "controller/runs.hpp"
#include "controller/startup.hpp"
#include "controller/websocket_endpoint.hpp"
#include "utils/settings.hpp"

namespace velto::controller {

class WebSocketController {
 public:
  WebSocketController(net::any_io_executor executor, utils::Settings settings);

  void ConfigureSystem() { startup_.ConfigureSystem(); }
  void InitRedisClient() { startup_.InitRedisClient(*redis_); }
  net::awaitable<void> registerNode() { return heartbeat_.registerNode(); }
  void PrintStartupInfo() { startup_.PrintStartupInfo(); }
  // The upgrade settings were read with the others; their trace lines come here, where the
  // upgrader has always been configured.
  void configureUpgrader();
  net::awaitable<void> SubscribeToRedis() { return cluster_.SubscribeToRedis(); }
  // SIGTERM and SIGINT drain the node from now on; `stopListening` closes the client listener.
  void DrainOnSignals(std::function<void()> stopListening) {
    drain_.awaitSignals(std::move(stopListening));
  }
  // Once the node listens: the entries of an earlier run of this node that did not end cleanly.
  net::awaitable<void> removePreviousRuns() { return runs_.removePreviousRuns(); }

  const utils::Settings& settings() const { return settings_; }
  Metrics& metrics() { return metrics_; }
  HttpApi& api() { return api_; }
  WebSocketEndpoint& endpoint() { return endpoint_; }

 private:
  void addGauges();

  const utils::Settings settings_;
  Metrics metrics_;
  Startup startup_;
  // Connects lazily: the first command is the start-up check's PING.
  std::shared_ptr<redis::Client> redis_;
  Registry registry_;
  Router router_;
  Dispatcher dispatcher_;
  ClusterSubscriber cluster_;
  Runs runs_;
  Heartbeat heartbeat_;
  Readiness readiness_;
  HttpApi api_;
  WebSocketEndpoint endpoint_;
  Drain drain_;
};

std::shared_ptr<WebSocketController> NewWebSocketController(net::any_io_executor executor,
                                                            utils::Settings settings);

}  // namespace velto::controller
