#pragma once
// Client identifiers: unique in the cluster without any coordination between nodes.

#include <string>

namespace velto::utils {

// `nodeID`, a hyphen and a random version 4 UUID in lower-case canonical form
// (xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, N one of 8 9 a b): 37 characters more than `nodeID`.
// The 122 random bits come from the kernel's cryptographic source. Safe on any thread.
std::string GenerateClientID(const std::string& nodeID);

}  // namespace velto::utils
