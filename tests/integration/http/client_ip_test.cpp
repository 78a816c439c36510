// The client address: forwarded headers when every entry is an address, else the TCP peer.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"

namespace velto::http::test {
namespace {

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
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected);
  }
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(HttpClientIp, PeerAddressForms) {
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
    Served s;
    s.engine().GET("/ip", report_ip(), "Ip");
    s.serve({}, c.listen_host);
    Client client(s.port(), c.connect_host);
    auto r = client.request(get("/ip"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected);
  }
}

}  // namespace
}  // namespace velto::http::test
