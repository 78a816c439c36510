#pragma once
// The IPv4 address by which other machines reach this node, as the heartbeat announces it.

#include <string>

namespace velto::utils {

// The probe target: the address of a well-known public DNS resolver, on a port nobody needs to
// answer. Connecting a UDP socket to it sends nothing; the kernel only picks the route, and with
// it the local address that outbound traffic would carry.
inline constexpr const char* kOutboundProbeAddress = "8.8.8.8";
inline constexpr unsigned short kOutboundProbePort = 80;

// The local IPv4 address of the route to the probe target in dotted decimal, or "127.0.0.1"
// when no socket can be opened or there is no route. Blocks only for local system calls.
std::string GetOutboundIP();

}  // namespace velto::utils
