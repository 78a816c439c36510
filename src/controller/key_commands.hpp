#pragma once
// The node's writes that span several keys (a binding's removal or write-back, a dead run's
// cleanup), as one script each or as commands that each keep their keys in one hash slot.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/redis_keys.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace velto::controller {

enum class KeyLayout {
  // One script per step, which runs at once: its keys lie in several hash slots, and some are
  // named inside the script.
  scripts,
  // Each command touches keys of one slot only, as a Redis Cluster requires: per-key commands
  // sent together (see sendTogether), with the same key names.
  oneSlotPerCommand,
};

// One command of a group and its order key (see redis::Client::command).
struct KeyedCommand {
  std::vector<std::string> words;
  std::uint64_t order = 0;
};

// Sends `commands` together, without waiting for each: Redis runs commands of one order key in
// the order given. The first error among their results, or null.
net::awaitable<ErrorPtr> sendTogether(redis::Client& redis, std::vector<KeyedCommand> commands);

class KeyCommands {
 public:
  KeyCommands(std::shared_ptr<redis::Client> redis, KeyLayout layout);

  // A client bound nowhere on its own node: its client_user_mapping field, and its id in the set
  // of the user the field names.
  net::awaitable<ErrorPtr> removeClient(std::string clientID);
  // `bindings` kept by their run in `runClients`: the field and the set of the user it names,
  // each binding's set member and its entry in the run's hash.
  net::awaitable<ErrorPtr> removeBindings(std::string runClients, Bindings bindings);
  // Writes `bindings` back to the run's hash, the field, the set and its TTL.
  net::awaitable<ErrorPtr> writeBindings(std::string runClients, Bindings bindings);

  // What cleanUpRun's reply holds when nothing was removed: the run was alive, or came back
  // while its page was removed (then its liveness key was taken again, so that the run writes
  // its bindings back once more; the caller keeps its claim until the key is back).
  static constexpr std::int64_t kRunAlive = -1;
  static constexpr std::int64_t kRunCameBack = -2;
  // Removes a page of dead run `runID`'s clients, and the run from websocket:runs after its
  // `last` page once its hash is empty: the number of clients of the page, or one of the above.
  net::awaitable<redis::Result> cleanUpRun(std::string runID, Bindings page, bool last);

 private:
  net::awaitable<ErrorPtr> removeOneSlot(std::string runClients, Bindings bindings);
  net::awaitable<redis::Result> cleanUpOneSlot(std::string runID, Bindings page, bool last);

  std::shared_ptr<redis::Client> redis_;
  const KeyLayout layout_;
};

}  // namespace velto::controller
