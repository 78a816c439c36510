// The engine: what a program sees of the route table and the listener.

#include <fmt/format.h>

#include "platform/http/detail.hpp"
#include "platform/http/listener.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace velto::http {

// The router is shared with the connections, which may outlive the engine.
struct Engine::Impl {
  std::shared_ptr<detail::Router> router = std::make_shared<detail::Router>();
  std::shared_ptr<detail::Listener> listener;
};

Engine::Engine() : impl_(std::make_shared<Impl>()) {
  detail::debug_print(
      "[WARNING] New engine: the request logger and the recovery layer are attached.");
  detail::debug_print(
      "[WARNING] Verbose (debug) mode is on; set VELTO_HTTP_MODE=release to switch it off.");
  impl_->router->use(request_logger());
  impl_->router->use(recovery());
}

Engine::~Engine() {
  // The listener stops; connections already accepted go on.
  if (impl_->listener) impl_->listener->close();
}

void Engine::use(Middleware middleware) {
  impl_->router->use(std::move(middleware));
}

void Engine::handle(std::string_view method, std::string path, Handler handler,
                    std::string handler_name) {
  std::string shown = fmt::format("{:<6} {:<25} --> {}", method, path, handler_name);
  std::size_t handlers = impl_->router->handle(method, std::move(path), std::move(handler));
  detail::debug_print(fmt::format("{} ({} handlers)", shown, handlers));
}

void Engine::GET(std::string path, Handler handler, std::string handler_name) {
  handle("GET", std::move(path), std::move(handler), std::move(handler_name));
}

void Engine::POST(std::string path, Handler handler, std::string handler_name) {
  handle("POST", std::move(path), std::move(handler), std::move(handler_name));
}

ErrorPtr Engine::start(net::any_io_executor ex, std::string_view address, Limits limits,
                       std::shared_ptr<const tls::ServerContext> tls) {
  if (impl_->listener)
    return make_error(fmt::format("listen tcp {}: the engine is already serving", address));
  auto [listener, err] = detail::Listener::open(ex, address, impl_->router, limits, std::move(tls));
  if (err) return err;
  impl_->listener = std::move(listener);
  if (!limits.trusted_proxies)
    detail::debug_print(
        "[WARNING] Every peer is trusted as a proxy: X-Forwarded-For and X-Real-IP decide the "
        "client address.");
  detail::debug_print(fmt::format("Listening and serving HTTP on {}", address));
  impl_->listener->start();
  return nullptr;
}

unsigned short Engine::port() const {
  return impl_->listener ? impl_->listener->port() : 0;
}

void Engine::stop() {
  if (impl_->listener) impl_->listener->close();
}

}  // namespace velto::http
