// Address ranges: which texts are ranges, and the edges of each block.

#include <gtest/gtest.h>

#include "platform/ip/ranges.hpp"

namespace velto::ip {
namespace {

TEST(IpRange, ParsesAddressesAndBlocksOnly) {
  // A bare address is a range of its own, and a full-length prefix such as fe80::1/128 is valid
  // too.
  for (const char* text : {"192.0.2.7", "0.0.0.0/0", "10.0.0.0/8", "192.0.2.8/29", "::1",
                           "2001:db8::/32", "::/0", "::ffff:192.0.2.7", "fe80::1/128"}) {
    EXPECT_TRUE(Range::parse(text)) << text;
  }
  for (const char* text :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x",
        "10.0.0.0/08 ", "10.0.0.0/0008", "10.0.0.1/8", "2001:db8::1/32", "256.0.0.1", "10.0.0",
        "proxy.local", "fe80::1%lo", " 10.0.0.1", "10.0.0.0/8/8", "[::1]"}) {
    EXPECT_FALSE(Range::parse(text)) << '"' << text << '"';
  }
}

TEST(IpRange, ContainsExactlyItsBlock) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"192.0.2.8/29", "192.0.2.8", true},     // first
      {"192.0.2.8/29", "192.0.2.15", true},    // last
      {"192.0.2.8/29", "192.0.2.7", false},    // one below
      {"192.0.2.8/29", "192.0.2.16", false},   // one above
      {"10.0.0.0/8", "10.255.255.255", true},  // a whole-byte prefix
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.6", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "::1", false},                   // IPv4 blocks hold no IPv6 address
      {"192.0.2.0/24", "::ffff:192.0.2.200", true},  // mapped: counts as IPv4
      {"::ffff:192.0.2.7", "192.0.2.7", true},       // and the other way round
      {"2001:db8::/33", "2001:db8::", true},         // first
      {"2001:db8::/33", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", true},   // last
      {"2001:db8::/33", "2001:db8:8000::", false},                         // one above
      {"2001:db8::/33", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},  // one below
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::/0", "192.0.2.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    auto range = Range::parse(c.range);
    // Stops here when the text did not parse, since the lines below dereference the result.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->contains(net::ip::make_address(c.address)), c.in);
    // A list with a single range must agree with the range itself, here through the overload that
    // takes the address as text.
    RangeList list;
    list.add(*range);
    EXPECT_EQ(list.contains(std::string_view(c.address)), c.in);
  }
  // A list holds ranges of both families, and an address needs to be in just one of them.
  RangeList list;
  EXPECT_TRUE(list.empty());
  list.add(*Range::parse("10.0.0.0/8"));
  list.add(*Range::parse("::1"));
  EXPECT_TRUE(list.contains(std::string_view("::1")));
  EXPECT_TRUE(list.contains(std::string_view("10.1.2.3")));
  EXPECT_FALSE(list.contains(std::string_view("192.0.2.7")));
  // Text that is no address is simply not contained; the call reports no error for it.
  EXPECT_FALSE(list.contains(std::string_view("not an address")));
}

}  // namespace
}  // namespace velto::ip
