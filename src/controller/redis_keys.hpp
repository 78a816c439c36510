#pragma once
// Every Redis key and channel the node uses, with their lifetimes (README, "Redis keys"), and
// how the words of a command are put together.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto::controller {

// websocket:nodes:NODE_ID = OUTBOUND_IP:PORT, the heartbeat. The TTL outlives one missed
// refresh, so a node is only forgotten once it has stopped.
inline constexpr std::string_view kNodeKeyPrefix = "websocket:nodes:";
inline constexpr std::string_view kNodeKeyTtlSeconds = "30";  // as SET … EX takes it
inline constexpr std::chrono::seconds kNodeKeyTtl{30};
inline constexpr std::chrono::seconds kNodeKeyRefresh{20};

inline std::string nodeKey(std::string_view nodeID) {
  return fmt::format("{}{}", kNodeKeyPrefix, nodeID);
}

// The hash client id → user id; a field lives as long as its client is connected.
inline constexpr std::string_view kClientUserMapping = "client_user_mapping";

// user_client_mapping:USER, the set of the user's client ids. Each binding renews its TTL, so a
// user who stays away a day leaves no stale set behind.
inline constexpr std::string_view kUserClientMapping = "user_client_mapping";
inline constexpr std::string_view kUserClientTtlSeconds = "86400";  // 24 h, as EXPIRE takes it

inline std::string userClientKey(std::string_view userID) {
  return fmt::format("{}:{}", kUserClientMapping, userID);
}

// What lets the other nodes clean up after a run of a node (one process's life) that ended
// without doing so itself. Per run rather than per NODE_ID: two live nodes started with one id
// must never take each other for dead.
//   websocket:runs                 hash run id → NODE_ID, every run whose entries may remain
//   websocket:runs:RUN             the run's liveness, "IP:PORT HOST", TTL as the heartbeat's
//   websocket:runs:RUN:clients     hash client id → user id of the run's bound clients
//   websocket:runs:RUN:cleanup     the claim of the node cleaning up after RUN (SET NX PX)
inline constexpr std::string_view kRuns = "websocket:runs";

inline std::string runKey(std::string_view runID) {
  return fmt::format("{}:{}", kRuns, runID);
}
inline std::string runClientsKey(std::string_view runID) {
  return fmt::format("{}:{}:clients", kRuns, runID);
}
inline std::string runCleanupKey(std::string_view runID) {
  return fmt::format("{}:{}:cleanup", kRuns, runID);
}

// Client ids written or removed by one script call: a bound on the time Redis spends in it.
inline constexpr std::size_t kBindingsPerBatch = 256;

// Removes bindings: KEYS are client_user_mapping, a run's clients hash, then one user's set per
// binding; ARGV the sets' prefix, then the client id of each binding, in the same order. The
// set of the user that the client's field names goes too: a bind through another node's API
// may have made it, and only the field knows of it (that set cannot be declared beforehand).
inline constexpr std::string_view kRemoveBindingsScript = R"(for i = 3, #KEYS do
  local c = ARGV[i - 1]
  local u = redis.call('hget', KEYS[1], c)
  if u then redis.call('srem', ARGV[1] .. ':' .. u, c) end
  redis.call('hdel', KEYS[1], c)
  redis.call('srem', KEYS[i], c)
  redis.call('hdel', KEYS[2], c)
end)";

// Removes a client bound nowhere on its own node: KEYS is client_user_mapping; ARGV the sets'
// prefix and the client id. Its field, and the set of the user the field names (see above).
inline constexpr std::string_view kRemoveClientScript =
    R"(local u = redis.call('hget', KEYS[1], ARGV[2])
if u then redis.call('srem', ARGV[1] .. ':' .. u, ARGV[2]) end
return redis.call('hdel', KEYS[1], ARGV[2]))";

// Removes a page of a dead run's clients: KEYS are client_user_mapping, the run's clients hash,
// its liveness key and websocket:runs; ARGV the sets' prefix, the run id, "1" on the last page,
// then the client ids. Nothing when the run is alive after all (-1): checked here, in the same
// step as the removal, so that no removal lands after a run that was only cut off from Redis
// has put itself back. After the last page the run goes off the list.
inline constexpr std::string_view kCleanUpRunScript =
    R"(if redis.call('exists', KEYS[3]) == 1 then return -1 end
for i = 4, #ARGV do
  for k = 1, 2 do
    local u = redis.call('hget', KEYS[k], ARGV[i])
    if u then redis.call('srem', ARGV[1] .. ':' .. u, ARGV[i]) end
    redis.call('hdel', KEYS[k], ARGV[i])
  end
end
if ARGV[3] == '1' and redis.call('exists', KEYS[2]) == 0 then
  redis.call('hdel', KEYS[4], ARGV[2])
end
return #ARGV - 3)";

// Writes bindings back: KEYS as for removing them (kRemoveBindingsScript); ARGV the sets' TTL,
// then client id and user id of each binding. A client's latest user comes last, so the hashes
// end with it.
inline constexpr std::string_view kWriteBindingsScript = R"(for i = 3, #KEYS do
  local c, u = ARGV[2 * i - 4], ARGV[2 * i - 3]
  redis.call('hset', KEYS[2], c, u)
  redis.call('hset', KEYS[1], c, u)
  redis.call('sadd', KEYS[i], c)
  redis.call('expire', KEYS[i], ARGV[1])
end)";

// Bindings as client id and user id, a client's latest user last.
using Bindings = std::vector<std::pair<std::string, std::string>>;

// EVAL of `script` for `bindings`, kept by their run in `runClients`, up to its arguments.
inline std::vector<std::string> bindingsScript(std::string_view script,
                                               const std::string& runClients,
                                               const Bindings& bindings) {
  std::vector<std::string> words;
  words.reserve(6 + 3 * bindings.size());
  words.emplace_back("eval");
  words.emplace_back(script);
  words.push_back(std::to_string(2 + bindings.size()));
  words.emplace_back(kClientUserMapping);
  words.push_back(runClients);
  for (const auto& b : bindings) words.push_back(userClientKey(b.second));
  return words;
}

inline std::vector<std::string> removeBindingsCommand(const std::string& runClients,
                                                      const Bindings& bindings) {
  std::vector<std::string> words = bindingsScript(kRemoveBindingsScript, runClients, bindings);
  words.emplace_back(kUserClientMapping);
  for (const auto& b : bindings) words.push_back(b.first);
  return words;
}

inline std::vector<std::string> removeClientCommand(const std::string& clientID) {
  std::vector<std::string> words;
  for (std::string_view w : {std::string_view("eval"), kRemoveClientScript, std::string_view("1"),
                             kClientUserMapping, kUserClientMapping})
    words.emplace_back(w);
  words.push_back(clientID);
  return words;
}

inline std::vector<std::string> cleanUpRunCommand(const std::string& runID, const Bindings& page,
                                                  bool last) {
  std::vector<std::string> words;
  words.reserve(10 + page.size());
  for (std::string_view w :
       {std::string_view("eval"), kCleanUpRunScript, std::string_view("4"), kClientUserMapping})
    words.emplace_back(w);
  words.push_back(runClientsKey(runID));
  words.push_back(runKey(runID));
  words.emplace_back(kRuns);
  words.emplace_back(kUserClientMapping);
  words.push_back(runID);
  words.emplace_back(last ? "1" : "0");
  for (const auto& b : page) words.push_back(b.first);
  return words;
}

inline std::vector<std::string> writeBindingsCommand(const std::string& runClients,
                                                     const Bindings& bindings) {
  std::vector<std::string> words = bindingsScript(kWriteBindingsScript, runClients, bindings);
  words.emplace_back(kUserClientTtlSeconds);
  for (const auto& b : bindings) {
    words.push_back(b.first);
    words.push_back(b.second);
  }
  return words;
}

// The pub/sub channel of the envelopes that nodes forward to each other.
inline constexpr std::string_view kMessagesChannel = "ws_messages";

// ws_messages:NODE_ID, a node's own channel with CLUSTER_ROUTING=node: the envelopes for its
// clients alone.
inline constexpr std::string_view kNodeChannelPrefix = "ws_messages:";

inline std::string nodeChannel(std::string_view nodeID) {
  return fmt::format("{}{}", kNodeChannelPrefix, nodeID);
}

// The node id in a client id, which is NODE_ID, a hyphen and a 36-character UUID; empty for an
// id of another shape (not one that a node made).
inline std::string_view holderOf(std::string_view clientID) {
  constexpr std::size_t kUuidTail = 37;  // the hyphen and the UUID
  if (clientID.size() <= kUuidTail || clientID[clientID.size() - kUuidTail] != '-') return {};
  return clientID.substr(0, clientID.size() - kUuidTail);
}

// The words of one Redis command. Built outside the coroutines that send it: braced lists of
// string literals inside a coroutine body trip a g++ 12 code generation bug.
template <class... Words>
std::vector<std::string> redisCommand(Words&&... words) {
  return {std::string(std::forward<Words>(words))...};
}

// The order key of the commands about one client or user (see redis::Client::command): the same
// for the same id, and never 0, which the client takes for "no order".
inline std::uint64_t orderKey(std::string_view id) {
  constexpr std::uint64_t kNonZero = 1;
  return std::hash<std::string_view>{}(id) | kNonZero;
}

}  // namespace velto::controller
