#include "route/route.hpp"

namespace velto::route {

using controller::WebSocketController;

namespace {
// Binds a handler operation to the one controller instance.
http::Handler bind(std::shared_ptr<WebSocketController> ctrl,
                   net::awaitable<void> (WebSocketController::*op)(http::Context&)) {
  return [ctrl = std::move(ctrl), op](http::Context& ctx) { return ((*ctrl).*op)(ctx); };
}
}  // namespace

void SetupRoutes(http::Engine& router, std::shared_ptr<WebSocketController> wsCtrl) {
  router.use(http::recovery());
  router.GET("/ws", bind(wsCtrl, &WebSocketController::HandleWebSocket), "HandleWebSocket");
  router.POST("/send", bind(wsCtrl, &WebSocketController::SendMessageHandler),
              "SendMessageHandler");
  router.POST("/bind", bind(wsCtrl, &WebSocketController::BindHandler), "BindHandler");
  router.POST("/send-to-user", bind(wsCtrl, &WebSocketController::SendToUserHandler),
              "SendToUserHandler");
  router.GET("/health", bind(wsCtrl, &WebSocketController::HealthHandler), "HealthHandler");
}

}  // namespace velto::route
