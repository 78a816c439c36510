#include "route/route.hpp"

namespace velto::route {

using controller::WebSocketController;

namespace {
// Binds a handler operation to the part of the one controller that serves it; the handler
// keeps the controller alive.
template <class Part>
http::Handler handler(const std::shared_ptr<WebSocketController>& ctrl, Part& part,
                      net::awaitable<void> (Part::*op)(http::Context&)) {
  return [ctrl, &part, op](http::Context& ctx) { return (part.*op)(ctx); };
}
}  // namespace

void SetupRoutes(http::Engine& router, std::shared_ptr<WebSocketController> wsCtrl) {
  using controller::HttpApi;
  using controller::WebSocketEndpoint;
  HttpApi& api = wsCtrl->api();
  router.use(http::recovery());
  router.GET("/ws", handler(wsCtrl, wsCtrl->endpoint(), &WebSocketEndpoint::HandleWebSocket),
             "HandleWebSocket");
  router.POST("/send", handler(wsCtrl, api, &HttpApi::SendMessageHandler), "SendMessageHandler");
  router.POST("/bind", handler(wsCtrl, api, &HttpApi::BindHandler), "BindHandler");
  router.POST("/send-to-user", handler(wsCtrl, api, &HttpApi::SendToUserHandler),
              "SendToUserHandler");
  router.GET("/health", handler(wsCtrl, api, &HttpApi::HealthHandler), "HealthHandler");
}

}  // namespace velto::route
