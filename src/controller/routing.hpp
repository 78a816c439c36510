#pragma once
// Router: delivery to one client (a local write, or a forward through Redis to the node that
// has it) and to every client of a user.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/inflight.hpp"
#include "controller/metrics.hpp"
#include "controller/registry.hpp"
#include "models/messages.hpp"

namespace velto::controller {

// Where the envelopes for clients of other nodes are published (CLUSTER_ROUTING).
struct Routing {
  // On the channel of the node that holds the client only (its node id is the client id's
  // head); false: on ws_messages, which every node reads.
  bool toNode = false;
  // The command that publishes on a node's own channel: "publish", or "spublish" where those
  // channels are sharded.
  std::string_view publishVerb = "publish";
  // Whether PUBLISH on ws_messages counts every node that received it; false on a Redis Cluster,
  // where it counts only the subscribers of the one server it ran on.
  bool broadcastCounts = true;
};

class Router {
 public:
  Router(std::string nodeID, Routing routing, std::shared_ptr<redis::Client> redis,
         Registry& registry, const Metrics& metrics);

  // `charge`, when a client's message asks for the delivery: what it holds in flight, marked as
  // the sender's own while it waits on the sender's own socket.
  net::awaitable<ErrorPtr> sendMessageToClient(std::string clientID,
                                               models::ClientReceivedMessage msg,
                                               ClientInFlight::Charge* charge = nullptr);
  // The user's clients are delivered to at once, so that one that stops reading holds up none
  // of the others: each local write is started on its connection's executor, where writes keep
  // the order they were started in (so the pushes of one caller reach each device in the order
  // they were made), and the forwards go out one after the other beside the writes. The outcome
  // and its counts come once all of them are done; a failure's line then, in the order of the
  // user's clients.
  net::awaitable<ErrorPtr> sendMessageToUser(std::string userID, models::ClientReceivedMessage msg,
                                             ClientInFlight::Charge* charge = nullptr);

 private:
  // Delivers `msg` to every one of `members` at once, the outcome of each in `results` (as
  // many as members).
  net::awaitable<void> deliverAll(const std::vector<redis::Reply>& members,
                                  const models::ClientReceivedMessage& msg,
                                  ClientInFlight::Charge* charge, std::vector<ErrorPtr>& results);
  // The forwards of deliverAll (`remote`: indices into members), in turn.
  net::awaitable<void> forwardInTurn(const std::vector<redis::Reply>& members,
                                     const models::ClientReceivedMessage& msg,
                                     std::vector<std::size_t> remote,
                                     std::vector<ErrorPtr>& results);

  std::string nodeID_;
  Routing routing_;
  std::shared_ptr<redis::Client> redis_;
  Registry& registry_;
  const Metrics& metrics_;
};

}  // namespace velto::controller
