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

void SetupRoutes(http::Engine& router, std::shared_ptr<WebSocketController> wsCtrl,
                 http::Engine* apiRouter) {
  using controller::HttpApi;
  using controller::WebSocketEndpoint;
  HttpApi& api = wsCtrl->api();
  http::Engine& push = apiRouter ? *apiRouter : router;
  router.use(http::recovery());
  if (apiRouter) apiRouter->use(http::recovery());
  router.GET("/ws", handler(wsCtrl, wsCtrl->endpoint(), &WebSocketEndpoint::HandleWebSocket),
             "HandleWebSocket");
  push.POST("/send", handler(wsCtrl, api, &HttpApi::SendMessageHandler), "SendMessageHandler");
  push.POST("/bind", handler(wsCtrl, api, &HttpApi::BindHandler), "BindHandler");
  push.POST("/send-to-user", handler(wsCtrl, api, &HttpApi::SendToUserHandler),
            "SendToUserHandler");
  router.GET("/health", handler(wsCtrl, api, &HttpApi::HealthHandler), "HealthHandler");
  // Health on the internal listener too, so that it can be probed where it is served.
  if (apiRouter)
    apiRouter->GET("/health", handler(wsCtrl, api, &HttpApi::HealthHandler), "HealthHandler");
  router.GET("/ready", handler(wsCtrl, api, &HttpApi::ReadyHandler), "ReadyHandler");
  // With API_ADDR only there, as the push endpoints.
  push.GET("/metrics", handler(wsCtrl, api, &HttpApi::MetricsHandler), "MetricsHandler");
  if (apiRouter)
    apiRouter->GET("/ready", handler(wsCtrl, api, &HttpApi::ReadyHandler), "ReadyHandler");
}

}  // namespace velto::route
