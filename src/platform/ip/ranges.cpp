/*
 * Parses address blocks from text and tests addresses against them by comparing leading bits. Both
 * sides pass through the same IPv4-mapped reduction first, so a rule and a peer meet in one family
 * however either was written.
 */
#include "platform/ip/ranges.hpp"

#include <charconv>
#include <string>

namespace velto::ip {
namespace {

// The address as IPv4 when it is one or an IPv4-mapped IPv6 one.
net::ip::address unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

// An address written plainly: no zone ("%eth0"), which the library would accept.
std::optional<net::ip::address> address_of(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  net::ip::address address = net::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

}  // namespace

std::optional<Range> Range::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  std::optional<net::ip::address> address = address_of(text.substr(0, slash));
  if (!address) return std::nullopt;
  Range range;
  range.v4_ = address->is_v4();
  const unsigned bits = range.v4_ ? 32 : 128;
  if (range.v4_) {
    auto b = address->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), range.bytes_.begin());
  } else {
    range.bytes_ = address->to_v6().to_bytes();
  }
  range.prefix_ = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops quietly at the first non-digit, so the end check is what rejects "/8x".
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || prefix > bits)
      return std::nullopt;
    range.prefix_ = prefix;
    for (unsigned bit = prefix; bit < bits; ++bit)
      if (range.bytes_[bit / 8] & (0x80u >> (bit % 8))) return std::nullopt;
  }
  return range;
}

bool Range::contains(const net::ip::address& address) const {
  const net::ip::address a = unmapped(address);
  // Even a /0 block matches only its own family.
  if (a.is_v4() != v4_) return false;
  std::array<unsigned char, 16> bytes{};
  if (v4_) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = a.to_v6().to_bytes();
  }
  const unsigned whole = prefix_ / 8, rest = prefix_ % 8;
  for (unsigned i = 0; i < whole; ++i)
    if (bytes[i] != bytes_[i]) return false;
  // A /128 ends here; going on would read bytes[16], past the array.
  if (rest == 0) return true;
  const unsigned mask = (0xFF00u >> rest) & 0xFF;
  return (bytes[whole] & mask) == (bytes_[whole] & mask);
}

bool RangeList::contains(const net::ip::address& address) const {
  for (const Range& range : ranges_)
    if (range.contains(address)) return true;
  return false;
}

// Text with a zone, a port or a prefix is no address, so it matches nothing.
bool RangeList::contains(std::string_view address) const {
  std::optional<net::ip::address> a = address_of(address);
  return a && contains(*a);
}

}  // namespace velto::ip
