#pragma once
// IP address ranges (single addresses and CIDR blocks), for rules that trust a peer by its
// address.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/net.hpp"

namespace velto::ip {

// One CIDR block; a single address is the block of its whole length. An IPv4-mapped IPv6
// address (what a dual-stack listener sees of an IPv4 peer) counts as the IPv4 one.
class Range {
 public:
  // "192.0.2.7", "2001:db8::1", "10.0.0.0/8" or "2001:db8::/32"; nullopt for anything else,
  // a block with bits set beyond its prefix (a typo more often than a meaning) included.
  static std::optional<Range> parse(std::string_view text);
  bool contains(const net::ip::address& address) const;

 private:
  std::array<unsigned char, 16> bytes_{};  // the first 4 for IPv4
  unsigned prefix_ = 0;                    // bits that must match
  bool v4_ = false;
};

// Several ranges; an address is in the list when one of them contains it.
class RangeList {
 public:
  void add(const Range& range) { ranges_.push_back(range); }
  bool empty() const { return ranges_.empty(); }
  bool contains(const net::ip::address& address) const;
  // An address in text form (as a forwarded-for header gives it); false when it is none.
  bool contains(std::string_view address) const;

 private:
  std::vector<Range> ranges_;
};

}  // namespace velto::ip
