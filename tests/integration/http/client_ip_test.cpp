// The client address: forwarded headers when every entry is an address, else the TCP peer.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"

namespace velto::http::test {
namespace {

// The body of the answer is whatever the server took as the client address, so a test can compare
// it directly with the expected text.
Handler report_ip() {
  return [](Context& ctx) -> net::awaitable<void> {
    ctx.text(200, "text/plain", ctx.client_ip());
    co_return;
  };
}

TEST(HttpClientIp, HeadersAndPeer) {
  Served s;
  s.engine().GET("/ip", report_ip(), "Ip");
  s.serve();
  struct Case {
    const char* name;
    std::string headers;
    std::string expected;
  };
  const Case cases[] = {
      {"no headers: the peer", "", "127.0.0.1"},
      {"X-Forwarded-For with client and proxy", "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n",
       "203.0.113.7"},
      {"blanks around entries", "X-Forwarded-For:   203.0.113.7 ,10.0.0.1  \r\n", "203.0.113.7"},
      {"IPv6 entries", "X-Forwarded-For: 2001:db8::1, ::1\r\n", "2001:db8::1"},
      {"IPv4-mapped IPv6 entry kept as written", "X-Forwarded-For: ::ffff:192.0.2.1\r\n",
       "::ffff:192.0.2.1"},
      {"an entry that is no address, no X-Real-IP", "X-Forwarded-For: 203.0.113.7, proxy.local\r\n",
       "127.0.0.1"},
      {"an empty entry", "X-Forwarded-For: 203.0.113.7,,10.0.0.1\r\n", "127.0.0.1"},
      {"a port is not an address", "X-Forwarded-For: 203.0.113.7:4000\r\n", "127.0.0.1"},
      {"bad X-Forwarded-For falls back to X-Real-IP",
       "X-Forwarded-For: unknown\r\nX-Real-IP: 198.51.100.4\r\n", "198.51.100.4"},
      {"X-Real-IP alone, trimmed", "X-Real-IP:  198.51.100.4 \r\n", "198.51.100.4"},
      {"X-Real-IP IPv6", "X-Real-IP: 2001:db8::42\r\n", "2001:db8::42"},
      {"X-Real-IP that is no address", "X-Real-IP: somewhere\r\n", "127.0.0.1"},
      {"X-Forwarded-For wins over X-Real-IP",
       "X-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 198.51.100.4\r\n", "203.0.113.7"},
      {"out-of-range octet", "X-Forwarded-For: 256.1.1.1\r\n", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(s.port(), get("/ip", c.headers));
    // A missing response ends the whole test here, since the next line dereferences it; a wrong
    // address only fails its own case.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected);
  }
}

// Finds out by really binding a socket to ::1, because a host may create IPv6 sockets and still
// have no IPv6 loopback address.
bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroed, so the port stays 0 and the kernel picks a free one: the probe cannot fail because a
  // port is taken.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The requests carry no forwarding headers, so the answer shows how the peer's own address is
// written.
TEST(HttpClientIp, PeerAddressForms) {
  // Both cases need this, as the IPv4-mapped listener is an IPv6 socket too.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  struct Case {
    const char* name;
    std::string listen_host;
    std::string connect_host;
    std::string expected;
  };
  const Case cases[] = {
      {"IPv6 peer", "[::1]", "::1", "::1"},
      // An IPv6 listener that takes IPv4 connections sees mapped addresses; they read as IPv4.
      {"IPv4-mapped peer", "[::ffff:127.0.0.1]", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case listens on another address, so each gets a server of its own.
    Served s;
    s.engine().GET("/ip", report_ip(), "Ip");
    s.serve({}, c.listen_host);
    Client client(s.port(), c.connect_host);
    auto r = client.request(get("/ip"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected);
  }
}

// With trusted proxies, only a peer in the list has its headers believed, and of X-Forwarded-For
// the entry that counts is the last one not in the list. Without IPv6 loopback the IPv6 cases
// are left out.
TEST(HttpClientIp, TrustedProxies) {
  const std::string forwarded = "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n";
  const std::string real = "X-Real-IP: 198.51.100.4\r\n";
  struct Case {
    const char* name;
    std::string proxies;
    std::string headers;
    std::string expected;
    // The defaults let the IPv4 cases end after the expected address; only the IPv6 and mapped
    // cases name their hosts.
    std::string listen_host = "127.0.0.1";
    std::string connect_host = "127.0.0.1";
  };
  const Case cases[] = {
      {"peer in the list: the proxy it heard from", "127.0.0.1", forwarded, "10.0.0.1"},
      {"the client behind two trusted proxies", "127.0.0.1, 10.0.0.0/8", forwarded, "203.0.113.7"},
      {"every entry trusted: the first", "127.0.0.1,10.0.0.1", "X-Forwarded-For: 10.0.0.1\r\n",
       "10.0.0.1"},
      {"X-Real-IP from a trusted peer", "127.0.0.1", real, "198.51.100.4"},
      {"an entry that is no address falls back to X-Real-IP", "127.0.0.1",
       "X-Forwarded-For: unknown\r\n" + real, "198.51.100.4"},
      {"peer not in the list", "10.0.0.0/8", forwarded + real, "127.0.0.1"},
      {"peer last in its block", "127.0.0.0/31", forwarded, "10.0.0.1"},
      {"peer first and only in its block", "127.0.0.1/32", forwarded, "10.0.0.1"},
      {"peer in a wide block", "127.0.0.0/8", real, "198.51.100.4"},
      {"peer one below the block", "127.0.0.2/31", forwarded, "127.0.0.1"},
      {"peer one above the block", "127.0.0.0/32", forwarded, "127.0.0.1"},
      {"IPv6 peer in the list", "::1", forwarded, "10.0.0.1", "[::1]", "::1"},
      {"IPv6 peer last in its block", "::/127", real, "198.51.100.4", "[::1]", "::1"},
      {"IPv6 peer, only IPv4 listed", "127.0.0.1", forwarded, "::1", "[::1]", "::1"},
      {"IPv6 peer not in its block", "::2/127", forwarded, "::1", "[::1]", "::1"},
      {"IPv4-mapped peer matches its IPv4 entry", "127.0.0.1", real, "198.51.100.4",
       "[::ffff:127.0.0.1]", "127.0.0.1"},
  };
  const bool ipv6 = ipv6_loopback_available();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any other listen host, the mapped one included, needs an IPv6 socket.
    if (!ipv6 && c.listen_host != "127.0.0.1") continue;
    auto proxies = std::make_shared<ip::RangeList>();
    for (std::string_view rest = c.proxies; !rest.empty();) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (item.front() == ' ') item.remove_prefix(1);
      auto range = ip::Range::parse(item);
      ASSERT_TRUE(range) << item;
      proxies->add(*range);
      // Without a comma the position is npos, and npos + 1 wraps to 0: nothing would be removed
      // and the loop would never end. Hence the separate case for the last item.
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    Limits limits;
    limits.trusted_proxies = proxies;
    // Set up before the server starts, so that the start-up lines land in it.
    Capture out(1);
    Served s;
    s.engine().GET("/ip", report_ip(), "Ip");
    s.serve(limits, c.listen_host);
    // The list replaces the start-up warning that every peer is trusted.
    EXPECT_NE(out.text().find("Listening and serving HTTP on"), std::string::npos);
    // Means something only together with the check above, which proves that the start-up output
    // was captured at all.
    EXPECT_EQ(out.text().find("Every peer is trusted"), std::string::npos);
    Client client(s.port(), c.connect_host);
    auto r = client.request(get("/ip", c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected);
  }
}

}  // namespace
}  // namespace velto::http::test
