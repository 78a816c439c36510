#include "platform/endpoint/listen_address.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace velto::endpoint {

ErrorPtr listen_error(std::string_view address, std::string_view what) {
  return make_error(fmt::format("listen tcp {}: {}", address, what));
}

std::variant<ListenAddress, ErrorPtr> parse_listen_address(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return listen_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  ListenAddress out;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535)
    return listen_error(address, "invalid port");
  out.port = static_cast<unsigned short>(value);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return listen_error(address, "too many colons in address");
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    out.wildcard = true;
    out.host = net::ip::address_v6::any();
    return out;
  }
  if (host == "localhost") {
    out.host = net::ip::address_v4::loopback();
    return out;
  }
  beast::error_code aec;
  out.host = net::ip::make_address(std::string(host), aec);
  if (aec || (out.host.is_v6() && out.host.to_v6().scope_id() != 0))
    return listen_error(address, fmt::format("lookup {}: not an IP address", host));
  return out;
}

}  // namespace velto::endpoint
