// Connections: keep-alive and pipelining, closing rules, request limits and time limits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "harness.hpp"

namespace velto::http::test {
namespace {

// Answers with the request's path and body size, so answers can be told apart.
Handler echo() {
  return [](Context& ctx) -> net::awaitable<void> {
    ctx.text(200, "text/plain", std::string(ctx.path()) + ":" + std::to_string(ctx.body().size()));
    co_return;
  };
}

// An engine with three echo routes, served with `limits`.
class EchoServed : public Served {
 public:
  explicit EchoServed(Limits limits = {}) {
    engine().GET("/a", echo(), "A");
    engine().GET("/b", echo(), "B");
    engine().POST("/upload", echo(), "Upload");
    serve(limits);
  }
};

TEST(HttpConnection, PipelinedRequestsAreAnsweredInOrder) {
  EchoServed s;
  Client c(s.port());
  c.send(get("/b") + "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
         get("/a"));
  for (const char* expected : {"/b:0", "/upload:5", "/a:0"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
    EXPECT_EQ(r->header("connection"), "");
  }
  // Still open for more.
  auto r = c.request(get("/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/a:0");
}

// A connection's first request usually arrives with it and is read and parsed at once; however
// much of it has come, what follows must be as for any other request.
TEST(HttpConnection, FirstRequestSentWithTheConnectionIsServed) {
  EchoServed s;
  struct Case {
    const char* name;
    std::string first;  // sent right after connecting
    std::string later;  // sent after a pause, if any
    std::vector<std::string> bodies;
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n";
  const std::vector<Case> cases = {
      {"whole", get("/a"), "", {"/a:0"}},
      {"two pipelined", get("/b") + get("/a"), "", {"/b:0", "/a:0"}},
      {"with its body", post + "hello", "", {"/upload:5"}},
      {"head now, body later", post, "hello", {"/upload:5"}},
      {"part of the head now", post.substr(0, 20), post.substr(20) + "hello", {"/upload:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port());
    client.send(c.first);
    if (!c.later.empty()) {
      std::this_thread::sleep_for(50ms);
      client.send(c.later);
    }
    for (const std::string& body : c.bodies) {
      auto r = client.read_response();
      ASSERT_TRUE(r) << body;
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, body);
    }
  }
}

TEST(HttpConnection, RequestSplitAcrossWritesIsAssembled) {
  EchoServed s;
  Client c(s.port());
  std::string request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789";
  for (char ch : request) {
    c.send(std::string(1, ch));
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/upload:10");
}

TEST(HttpConnection, ClosingRules) {
  EchoServed s;
  struct Case {
    const char* name;
    std::string request;
    std::string version;
    std::string connection_header;
    bool closes;
  };
  const Case cases[] = {
      {"HTTP/1.1 keeps the connection", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1", "",
       false},
      {"Connection: close", "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1",
       "close", true},
      {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0", "close", true},
      {"HTTP/1.0 with keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       "keep-alive", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    auto r = c.request(k.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.substr(0, 8), k.version);
    EXPECT_EQ(r->header("connection"), k.connection_header);
    EXPECT_EQ(r->body, "/a:0");
    EXPECT_EQ(c.closed_within(k.closes ? 5s : 300ms), k.closes);
  }
}

TEST(HttpConnection, LargeBodyWithinTheLimitIsRead) {
  EchoServed s;
  std::string body(Limits{}.body_bytes, 'x');
  struct Case {
    const char* name;
    std::string expect_header;
  };
  for (const Case& k :
       {Case{"plain", ""}, Case{"Expect: 100-continue", "Expect: 100-continue\r\n"}}) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    c.send("POST /upload HTTP/1.1\r\nHost: t\r\n" + k.expect_header +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (!k.expect_header.empty()) {
      auto interim = c.read_response();
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->status, 100u);
    }
    auto r = c.request(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/upload:" + std::to_string(body.size()));
  }
  // Chunked bodies too.
  auto r = exchange(s.port(),
                    "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/upload:7");
}

TEST(HttpConnection, OversizedRequestsAreRefusedAndClosed) {
  Limits limits;
  EchoServed s(limits);
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"header beyond its limit",
       "GET /a HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(limits.header_bytes, 'h') + "\r\n\r\n",
       431},
      {"declared body beyond its limit",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(limits.body_bytes + 1) + "\r\n\r\n" + std::string(1000, 'b'),
       413},
      {"chunked body beyond its limit",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("200001\r\n") + std::string(limits.body_bytes + 1, 'b') + "\r\n0\r\n\r\n",
       413},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    auto r = c.request(k.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_within(5s));
  }
  // The server still serves afterwards.
  auto r = exchange(s.port(), get("/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// RFC 9112 §6: a body is framed by a final chunked coding or by a Content-Length, never by both
// and never by another coding. Each request below carries a second one after its body; a refused
// framing gets 400 and the close, and the second request no answer.
TEST(HttpConnection, AmbiguousBodyFramingIsRefusedAndNothingAfterItServed) {
  EchoServed s;
  const std::string smuggled = get("/a");
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
  };
  const Case refused[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", chunked_body},
      {"chunked not final", "Transfer-Encoding: chunked, identity\r\n", chunked_body},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       chunked_body},
      {"length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "hello"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    auto r =
        c.request("POST /upload HTTP/1.1\r\nHost: t\r\n" + k.headers + "\r\n" + k.body + smuggled);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_within(5s));
    EXPECT_EQ(c.read_for(100ms), "");
  }
  // chunked as the only coding, or the final one: the body is read and the next request served.
  for (const char* coding : {"chunked", "gzip, chunked"}) {
    SCOPED_TRACE(coding);
    Client c(s.port());
    c.send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n" + chunked_body + smuggled);
    for (const char* expected : {"/upload:5", "/a:0"}) {
      auto r = c.read_response();
      ASSERT_TRUE(r) << expected;
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, expected);
    }
  }
}

TEST(HttpConnection, SlowRequestAndIdleConnectionAreClosed) {
  Limits limits;
  limits.request_read = std::chrono::seconds(1);
  limits.keep_alive_idle = std::chrono::seconds(2);
  EchoServed s(limits);

  // A request whose end never comes is cut at the request time limit.
  Client slow(s.port());
  slow.send("GET /a HTTP/1.1\r\nHost: t\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_within(5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);

  // An idle keep-alive connection lasts until the idle limit, and answers until then.
  Client idle(s.port());
  idle.send(get("/a"));
  ASSERT_TRUE(idle.read_response());
  EXPECT_FALSE(idle.closed_within(1200ms));  // past the request limit, within the idle one
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_within(5s));

  // A connection that never sends anything counts as idle.
  Client silent(s.port());
  EXPECT_FALSE(silent.closed_within(1200ms));
  EXPECT_TRUE(silent.closed_within(5s));
}

TEST(HttpConnection, ConcurrentClientsAreServed) {
  EchoServed s;
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  constexpr int kClients = 8, kRequests = 50;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      Client c(s.port());
      for (int j = 0; j < kRequests; ++j) {
        std::string body(static_cast<std::size_t>(i * kRequests + j), 'x');
        auto r = c.request("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
        if (r && r->body == "/upload:" + std::to_string(body.size())) ++right;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), kClients * kRequests);
}

// Fills every free descriptor below a lowered limit while alive, so accept() fails.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Runs in a child process of its own (see FailureDoesNotStopTheListener), so that running out
// of descriptors disturbs no other test.
TEST(HttpAccept, ChildProbe) {
  if (!std::getenv("VELTO_HTTP_TEST_CHILD")) GTEST_SKIP() << "runs only as a child";
  EchoServed s;
  // The server's code runs once before descriptors run out, so that the sanitizers' checks of it
  // are known by then: UBSan's first check of an object's dynamic type needs a pipe, and without
  // one it takes a sound object for one with an invalid vptr (no suppression helps: it needs that
  // type too). Two requests on a connection kept open throughout, so that nothing new of them
  // runs meanwhile: the second one's tail repeats the first's, and the connection does not end.
  Client warm(s.port());
  for (const char* path : {"/b", "/b"}) ASSERT_TRUE(warm.request(get(path)));
  // The failed accept makes and prints an error of the system category, which the requests make
  // only when a read happens to find nothing yet: made here.
  (void)boost::system::error_code(EMFILE, net::error::get_system_category()).message();
  Client c(s.port(), "127.0.0.1", /*connect_now=*/false);
  {
    NoFreeDescriptors full;
    c.connect();  // completes in the kernel; the server's accept() has no descriptor to give
    // Nothing that needs a descriptor works meanwhile: just wait.
    std::this_thread::sleep_for(300ms);
  }
  auto r = c.request(get("/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/a:0");
}

TEST(HttpAccept, FailureDoesNotStopTheListener) {
  velto::test::TempDir dir;
  velto::test::Process child({self_path(), "--gtest_filter=HttpAccept.ChildProbe"}, dir.path(),
                             {{"VELTO_HTTP_TEST_CHILD", "1"}});
  auto status = child.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out();
  EXPECT_NE(child.err().find("http: accept failed: Too many open files; retrying in"),
            std::string::npos)
      << child.err();
}

}  // namespace
}  // namespace velto::http::test
