#pragma once
// Client identifiers: unique in the cluster without any coordination between nodes.

#include <array>
#include <cstdint>
#include <string>

namespace velto::utils {

// The 16 bytes of a UUID: what a client ID holds besides its node's ID, and all that a
// connection needs to keep of it.
using Uuid = std::array<std::uint8_t, 16>;

// A random version 4 UUID; the 122 random bits come from the kernel's cryptographic source.
// Safe on any thread.
Uuid NewUuid();

// `nodeID`, a hyphen and `uuid` in lower-case canonical form
// (xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx): 37 characters more than `nodeID`.
std::string FormatClientID(const std::string& nodeID, const Uuid& uuid);

// FormatClientID(nodeID, NewUuid()): N is one of 8 9 a b.
std::string GenerateClientID(const std::string& nodeID);

}  // namespace velto::utils
