// Starting the server: address errors, the bound port, and the mode switch of verbose output.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.hpp"

namespace velto::http::test {
namespace {

// A listening socket of the test's own on 127.0.0.1, so that its port is in use.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Occupied() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
};

TEST(HttpStart, AddressErrors) {
  Occupied taken;
  std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
      {"0.0.0.0:abc", "listen tcp 0.0.0.0:abc: invalid port"},
      {"0.0.0.0:65536", "listen tcp 0.0.0.0:65536: invalid port"},
      {"0.0.0.0:99999999", "listen tcp 0.0.0.0:99999999: invalid port"},
      {"0.0.0.0:-1", "listen tcp 0.0.0.0:-1: invalid port"},
      {"0.0.0.0:+80", "listen tcp 0.0.0.0:+80: invalid port"},
      {"0.0.0.0: 80", "listen tcp 0.0.0.0: 80: invalid port"},
      {"0.0.0.0:", "listen tcp 0.0.0.0:: invalid port"},
      {"0.0.0.0", "listen tcp 0.0.0.0: missing port in address"},
      {"::1:80", "listen tcp ::1:80: too many colons in address"},
      {"gateway.invalid:80",
       "listen tcp gateway.invalid:80: lookup gateway.invalid: not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Served s;
    ErrorPtr err;
    net::io_context io;
    err = s.engine().start(io.get_executor(), c.address);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
    EXPECT_EQ(s.engine().port(), 0);
  }
}

TEST(HttpStart, ServesOnTheBoundPortAfterAFailedStart) {
  Occupied taken;
  Served s;
  s.engine().GET(
      "/x",
      [](Context& ctx) -> net::awaitable<void> {
        ctx.text(200, "text/plain", "x");
        co_return;
      },
      "X");
  net::io_context unused;
  ASSERT_TRUE(s.engine().start(unused.get_executor(), "127.0.0.1:" + std::to_string(taken.port())));
  s.serve();
  EXPECT_NE(s.port(), 0);
  EXPECT_NE(s.port(), taken.port());
  auto r = exchange(s.port(), get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");

  ErrorPtr again = s.engine().start(unused.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "listen tcp 127.0.0.1:0: the engine is already serving");
  EXPECT_TRUE(exchange(s.port(), get("/x")));
}

// Run in a child process (its output is the parent's to read): one engine, one request.
TEST(HttpMode, ChildProbe) {
  if (!std::getenv("VELTO_HTTP_TEST_CHILD")) GTEST_SKIP() << "runs only as a child of ModeSwitch";
  set_verbose(std::getenv("VELTO_HTTP_TEST_QUIET") == nullptr);
  Served s;
  s.engine().GET(
      "/probe",
      [](Context& ctx) -> net::awaitable<void> {
        ctx.text(200, "text/plain", "a");
        ctx.text(201, "text/plain", "b");
        co_return;
      },
      "Probe");
  s.serve();
  auto r = exchange(s.port(), get("/probe"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ab");
}

TEST(HttpMode, ModeSwitch) {
  // Which VELTO_HTTP_MODE values mean quiet is the node's settings' business (settings_test).
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "verbose");
    velto::test::TempDir dir;
    std::map<std::string, std::optional<std::string>> env = {{"VELTO_HTTP_TEST_CHILD", "1"}};
    if (quiet) env["VELTO_HTTP_TEST_QUIET"] = "1";
    velto::test::Process child({self_path(), "--gtest_filter=HttpMode.ChildProbe"}, dir.path(),
                               env);
    auto status = child.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << child.out() << child.err();
    std::string out = child.out();
    // The request log is written in every mode.
    EXPECT_EQ(count_of(out, "[HTTP] "), 1u) << out;
    EXPECT_NE(out.find("/probe"), std::string::npos) << out;
    if (quiet)
      EXPECT_EQ(out.find("[HTTP-debug]"), std::string::npos) << out;
    else
      EXPECT_EQ(count_of(out, "[HTTP-debug]"), 6u) << out;  // creation, route, start, override
  }
}

}  // namespace
}  // namespace velto::http::test
