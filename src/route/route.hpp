#pragma once
// The route table of the HTTP API.

#include <memory>

#include "controller/websocket_controller.hpp"
#include "platform/http/server.hpp"

namespace velto::route {

// Adds a second recovery layer, then registers the five routes, each bound to `wsCtrl`. With
// `apiRouter` (the API_ADDR listener's engine), POST /send, /bind and /send-to-user go there
// instead, with a GET /health of its own, and `router` keeps GET /ws and GET /health.
void SetupRoutes(http::Engine& router, std::shared_ptr<controller::WebSocketController> wsCtrl,
                 http::Engine* apiRouter = nullptr);

}  // namespace velto::route
