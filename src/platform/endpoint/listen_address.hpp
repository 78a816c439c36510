#pragma once
// The "host:port" text a listener is given, read into where to listen. Apart from the HTTP
// framework, so that settings can be checked at start without linking the server.

#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/net.hpp"

namespace velto::endpoint {

struct ListenAddress {
  net::ip::address host;
  unsigned short port = 0;
  // A wildcard host ("", "0.0.0.0", "::") listens on IPv4 and IPv6 where the system allows.
  bool wildcard = false;
};

// The error as a listener reports it: "listen tcp ADDRESS: WHAT".
ErrorPtr listen_error(std::string_view address, std::string_view what);

// "host:port" with host an IP literal (IPv6 in brackets), "localhost" or empty.
std::variant<ListenAddress, ErrorPtr> parse_listen_address(std::string_view address);

}  // namespace velto::endpoint
