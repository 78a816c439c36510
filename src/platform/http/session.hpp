#pragma once
// Inside the HTTP framework only: the serving of one accepted connection.

#include <memory>

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace velto::http::detail {

// Reads requests on `socket`, runs each through its chain and writes the answers, within
// `limits`, until the connection closes, times out or a handler takes it over. Returns at once.
// With `tls` (not empty), the TLS handshake comes first, within limits.request_read.
void serve_connection(std::shared_ptr<const Router> router, const Limits& limits,
                      tcp::socket socket, const tcp::endpoint& peer, tls::Stream tls);

}  // namespace velto::http::detail
