#pragma once
// The retry rules that the single-server client and the cluster client share.

#include <chrono>
#include <string_view>

#include "platform/redis/client.hpp"

namespace velto::redis {

// The pause before retry number `retry` (1 for the first); see client.cpp.
std::chrono::milliseconds backoff(const Options& o, int retry);

// The first word of an encoded command; empty when it has none.
std::string_view command_name(std::string_view payload);

}  // namespace velto::redis
