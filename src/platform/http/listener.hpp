#pragma once
// Inside the HTTP framework only: the listening socket and its accept loop.

#include <memory>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace velto::http::detail {

// Accepts connections and hands each to a session of its own, until closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens the listening socket on `address` ("host:port", see Engine::start), on a strand of
  // `ex`; null and the error when it cannot.
  static std::pair<std::shared_ptr<Listener>, ErrorPtr> open(
      const net::any_io_executor& ex, std::string_view address,
      std::shared_ptr<const Router> router, const Limits& limits,
      std::shared_ptr<const tls::ServerContext> tls);
  // Starts the accept loop.
  void start();
  // The accept loop ends; connections already accepted go on.
  void close();
  unsigned short port() const { return port_; }

  Listener(tcp::acceptor acceptor, net::any_io_executor ex, std::shared_ptr<const Router> router,
           const Limits& limits, std::shared_ptr<const tls::ServerContext> tls);

 private:
  // `self` in the frame keeps the listener for as long as the loop runs.
  net::awaitable<void> accept_loop(std::shared_ptr<Listener> self);

  tcp::acceptor acceptor_;
  net::any_io_executor executor_;  // where connections are served
  std::shared_ptr<const Router> router_;
  const Limits limits_;
  const std::shared_ptr<const tls::ServerContext> tls_;  // null: plain connections
  unsigned short port_ = 0;
};

}  // namespace velto::http::detail
