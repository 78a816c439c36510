#pragma once
// The route table of the HTTP API.

#include <memory>

#include "controller/websocket_controller.hpp"
#include "platform/http/server.hpp"

namespace velto::route {

// Adds a second recovery layer, then registers the five routes, each bound to `wsCtrl`.
void SetupRoutes(http::Engine& router, std::shared_ptr<controller::WebSocketController> wsCtrl);

}  // namespace velto::route
