#pragma once
// Drain: how a node stops on SIGTERM or SIGINT. It takes no new clients, answers /ready with
// 503, and closes its clients with 1001 "going away" spread over DRAIN_SECONDS, so that they do
// not all reconnect elsewhere in the same instant; then it deletes its heartbeat key, writes out
// its log and exits 0, bounded whatever the clients or Redis do.

#include <chrono>
#include <csignal>
#include <functional>

#include "controller/heartbeat.hpp"
#include "controller/readiness.hpp"
#include "controller/registry.hpp"
#include "controller/websocket_endpoint.hpp"
#include "platform/net.hpp"

namespace velto::controller {

class Drain {
 public:
  Drain(net::any_io_executor executor, std::chrono::seconds window, Registry& registry,
        WebSocketEndpoint& endpoint, Heartbeat& heartbeat, Readiness& readiness);

  // From now on SIGTERM and SIGINT start the drain, which ends the process; a second one ends it
  // at once with status 1. `stopListening` closes the listeners that take new clients.
  void awaitSignals(std::function<void()> stopListening);

 private:
  void onSignal(int signal);
  net::awaitable<void> run(int signal);
  // The clients' closes, spread evenly over the window from `start`.
  net::awaitable<void> closeSpread(std::chrono::steady_clock::time_point start);
  // Waits until every client session has ended (its removal done) or `until` has passed.
  net::awaitable<void> awaitSessions(std::chrono::steady_clock::time_point until);

  net::any_io_executor executor_;
  const std::chrono::seconds window_;
  Registry& registry_;
  WebSocketEndpoint& endpoint_;
  Heartbeat& heartbeat_;
  Readiness& readiness_;
  std::function<void()> stopListening_;
  net::signal_set signals_;
  bool started_ = false;  // only in the signal handler, which never runs twice at once
};

}  // namespace velto::controller
