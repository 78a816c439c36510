#pragma once
// Pieces of the opening handshake that need no connection: header token lists, the key check
// and the accept key.

#include <string>
#include <string_view>

#include "platform/http/server.hpp"

namespace velto::ws::detail {

// Whether any `name` header of `request` holds `token` in its comma-separated list (letter case
// ignored, white space around the items ignored).
bool header_has_token(const http::Request& request, std::string_view name, std::string_view token);

// Whether `key` is the Base64 text (with padding) of exactly 16 bytes.
bool valid_client_key(std::string_view key);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace velto::ws::detail
