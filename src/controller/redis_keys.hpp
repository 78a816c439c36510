#pragma once
// Every Redis key and channel the node uses, with their lifetimes (README, "Redis keys"), and
// how the words of a command are put together.

#include <chrono>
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

// The pub/sub channel of the envelopes that nodes forward to each other.
inline constexpr std::string_view kMessagesChannel = "ws_messages";

// The words of one Redis command. Built outside the coroutines that send it: braced lists of
// string literals inside a coroutine body trip a g++ 12 code generation bug.
template <class... Words>
std::vector<std::string> redisCommand(Words&&... words) {
  return {std::string(std::forward<Words>(words))...};
}

}  // namespace velto::controller
