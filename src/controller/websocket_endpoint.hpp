#pragma once
// WebSocketEndpoint: GET /ws, the client sessions from the upgrade to the end of the connection.

#include <chrono>
#include <cstdint>
#include <string>

#include "controller/admission.hpp"
#include "controller/dispatch.hpp"
#include "controller/inflight.hpp"
#include "controller/metrics.hpp"
#include "controller/registry.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/http/server.hpp"
#include "utils/settings.hpp"

namespace velto::controller {

class WebSocketEndpoint {
 public:
  WebSocketEndpoint(net::any_io_executor executor, const utils::Settings& settings,
                    Registry& registry, Dispatcher& dispatcher, const Metrics& metrics);

  net::awaitable<void> HandleWebSocket(http::Context& ctx);

  // What the sessions use.
  // One result of a client's read: a text message goes to dispatch; false once reading has
  // ended.
  // `tokenUser` is the user of a token-authenticated connection, otherwise empty.
  // `charge`: what the message's deliveries count in flight, held until they are done.
  // `serial`: the connection's executor, on which its messages' dispatch starts in the order read.
  bool received(ws::ReadResult r, std::string clientID, std::string tokenUser,
                ClientInFlight::Charge charge, net::any_io_executor serial);
  const ws::Options& upgradeOptions() const { return upgrader_; }
  const std::string& nodeID() const { return nodeID_; }
  Registry& registry() { return registry_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  // Set only when tokens are on.
  const auth::Verifier& verifier() const { return *verifier_; }
  net::any_io_executor executor() const { return executor_; }
  // The read deadline that a pong grants.
  std::chrono::milliseconds pongWait() const { return pongWait_; }
  Admission& admission() { return admission_; }
  // Whether a client whose message budget stood at `due` may send one more now; `due` moves on.
  bool allowMessage(std::int64_t& due) const;
  std::size_t messagesPerSecond() const { return messagesPerSecond_; }
  NodeInFlight& inFlight() { return inFlight_; }
  const Metrics& metrics() const { return metrics_; }

 private:
  net::any_io_executor executor_;
  std::string nodeID_;
  // The upgrade settings, built from the node's settings once.
  ws::Options upgrader_;
  std::chrono::milliseconds pongWait_;
  Admission admission_;
  const std::size_t messagesPerSecond_;
  Registry& registry_;
  Dispatcher& dispatcher_;
  const Metrics& metrics_;
  // Checks the connection tokens; null when they are off.
  auth::VerifierPtr verifier_;
  NodeInFlight inFlight_;
};

}  // namespace velto::controller
