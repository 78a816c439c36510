// The composition root: the parts, built from the settings and given what each needs.

#include "controller/websocket_controller.hpp"

#include "controller/redis_keys.hpp"

namespace velto::controller {

namespace {
std::shared_ptr<redis::Client> redisClient(net::any_io_executor executor,
                                           const utils::Settings& settings) {
  redis::Options options;
  options.addr = settings.redisAddr;
  options.password = settings.redisPassword;
  return std::make_shared<redis::Client>(std::move(executor), std::move(options));
}
}  // namespace

WebSocketController::WebSocketController(net::any_io_executor executor, utils::Settings settings)
    : settings_(std::move(settings)),
      startup_(executor, settings_),
      redis_(redisClient(executor, settings_)),
      registry_(redis_),
      router_(settings_.nodeId, redis_, registry_),
      dispatcher_(registry_, router_),
      cluster_(executor, settings_.nodeId, redis_, registry_),
      heartbeat_(executor, settings_.nodeId, settings_.port, redis_,
                 settings_.test.heartbeatPeriod.value_or(kNodeKeyRefresh), settings_.advertiseAddr),
      readiness_(redis_, cluster_),
      api_(settings_.nodeId, settings_.port, router_, registry_, keys::KeySet(settings_.apiKeys),
           readiness_),
      endpoint_(executor, settings_, registry_, dispatcher_),
      drain_(executor, settings_.drainWindow, registry_, endpoint_, heartbeat_, readiness_) {}

void WebSocketController::configureUpgrader() {
  settings_.trace("WS_ALLOWED_ORIGINS");
  settings_.trace("WS_MAX_MESSAGE_BYTES");
}

std::shared_ptr<WebSocketController> NewWebSocketController(net::any_io_executor executor,
                                                            utils::Settings settings) {
  return std::make_shared<WebSocketController>(std::move(executor), std::move(settings));
}

}  // namespace velto::controller
