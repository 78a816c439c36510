// GET /ws against a running node: refusals, the welcome frame, control frames, how a
// connection ends and what the log says about it.

#include <gtest/gtest.h>

#include <regex>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// The node adds this after the library's own reason line, so a refusal's full body is the reason,
// a newline and this JSON.
const std::string kRefusalJson = R"({"error":"无法升级为WebSocket连接"})";

class Endpoint : public NodeSuite<Endpoint> {
 public:
  // One node serves the tests here. The 4096-byte limit is what the 5000-byte message exceeds, and
  // the pong wait of 1500 ms lets the read-deadline test see a timeout within seconds.
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "n-ws",
             .env = {{"WS_ALLOWED_ORIGINS", "http://allowed.example:8080"},
                     {"WS_MAX_MESSAGE_BYTES", "4096"}},
             .args = {"--test-pong-wait-ms=1500"}}};
  }
};

struct Refusal {
  std::string name;
  std::vector<std::string> headers;  // request header lines
  int status;
  std::string reason;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class EndpointRefusal : public Endpoint, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EndpointRefusal, IsAnsweredWithTheLibraryAnswerAndTheJsonAppended) {
  const Refusal& c = GetParam();
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node().port()) + "\r\n";
  for (auto& h : c.headers) req += h + "\r\n";
  // Two addresses are listed, and the refusal's log line must name the first. The second line
  // break ends the request head, so the case's headers have to be added before this.
  req += "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n\r\n";
  // No answer within 10 s becomes an empty reply, so the checks below fail with a message and no
  // empty optional is read.
  HttpReply r = exchange(node().port(), req, 10s).value_or(HttpReply{});
  EXPECT_EQ(r.status, c.status) << r.head;
  EXPECT_EQ(r.headers["sec-websocket-version"], "13");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.body, c.reason + "\n" + kRefusalJson);
  // The lookups above use lower-case names, so the raw head is searched for the exact spelling
  // sent on the wire.
  EXPECT_NE(r.head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos);
  EXPECT_TRUE(node().wait_log("| ClientIP=203.0.113.7"));
}

const std::string kUpgrade = "Upgrade: websocket";
const std::string kConn = "Connection: Upgrade";
const std::string kVersion = "Sec-WebSocket-Version: 13";
const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";

// Apart from the first, each case differs by one header from an upgrade the node would accept, so
// the refusal can be put down to that header. The names become part of the test names and must
// stay unique, with no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRefusal,
    ::testing::Values(Refusal{"NoUpgradeHeaders", {}, 400, "Bad Request"},
                      Refusal{"NoUpgradeToken", {kConn, kVersion, kKey}, 400, "Bad Request"},
                      Refusal{"Version8",
                              {kUpgrade, kConn, "Sec-WebSocket-Version: 8", kKey},
                              400,
                              "Bad Request"},
                      Refusal{"RefusedOrigin",
                              {kUpgrade, kConn, kVersion, kKey, "Origin: http://evil.example"},
                              403,
                              "Forbidden"},
                      Refusal{"BadKey",
                              {kUpgrade, kConn, kVersion, "Sec-WebSocket-Key: c2hvcnQ="},
                              400,
                              "Bad Request"}),
    [](const auto& param) { return param.param.name; });

TEST_F(Endpoint, AcceptsWithoutOriginAndWithAnAllowedOne) {
  WsClient plain(node().port());
  // Differs from the allowed origin only in letter case, so the comparison must ignore case in
  // scheme and host.
  WsClient browser(node().port(), {{"Origin", "HTTP://Allowed.Example:8080"}});
  EXPECT_FALSE(plain.id().empty());
  EXPECT_FALSE(browser.id().empty());
}

TEST_F(Endpoint, WelcomeFrameCarriesANewVersion4Identifier) {
  WsClient a(node().port());
  WsClient b(node().port());
  // The 4 that opens the third group is the UUID version, and [89ab] opening the fourth is its
  // variant. The payload ends with a newline, which is part of the match.
  std::regex form(
      R"(^\{"clientId":"n-ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}\n$)");
  EXPECT_TRUE(std::regex_match(a.welcome(), form)) << a.welcome();
  EXPECT_NE(a.id(), b.id());
  // 37 is the hyphen after the node ID plus the 36 characters of a UUID: 4 + 37 = 41 here.
  EXPECT_EQ(a.id().size(), std::string("n-ws").size() + 37);
  EXPECT_TRUE(
      node().wait_log("📌📌 添加客户端到连接池: \n  ClientID=" + a.id() + " \n  当前连接数="));
}

TEST_F(Endpoint, PingIsAnsweredWithTheSamePayload) {
  WsClient c(node().port());
  c.ping("hello-ping");
  // A message to itself arrives after the pong, so one read sees both.
  c.send(R"({"request_type":"send_message","target_client_id":")" + c.id() +
         R"(","sender_user_id":"u","receiver_user_id":"u"})");
  EXPECT_TRUE(c.read(5s).has_value());
  EXPECT_EQ(c.last_pong(), "hello-ping");
}

TEST_F(Endpoint, BinaryMessagesAreIgnored) {
  WsClient c(node().port());
  c.send_binary("\x01\x02\x03");
  // Once this later text shows in the log, the node has already passed the binary frame, so the
  // absence checked below is not just a matter of being early.
  c.send("after-binary");
  ASSERT_TRUE(node().wait_log("Message=after-binary"));
  EXPECT_EQ(node().log().find("Size=3 bytes"), std::string::npos);
}

struct Ending {
  std::string name;
  // 0 goes to close() like any other code; only negative values drop the connection.
  int close_code;  // -1: drop the TCP connection
  bool unexpected;
};
void PrintTo(const Ending& c, std::ostream* os) {
  *os << c.name;
}

class EndpointEnding : public Endpoint, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndpointEnding, IsClassifiedAndTheClientRemovedOnce) {
  const Ending& c = GetParam();
  std::string id;
  {
    WsClient client(node().port());
    // Copied out because the client is gone at the end of this block, while the log checks still
    // need its ID.
    id = client.id();
    if (c.close_code < 0)
      client.drop();
    else
      client.close(c.close_code);
  }
  std::string removal = "🗑🗑️ 从连接池移除客户端: \n  ClientID=" + id + " \n";
  ASSERT_TRUE(node().wait_log(removal)) << node().log();
  // Taken after the removal line has come, so this one snapshot must also hold the classification
  // that precedes it, and offsets in it can be compared.
  std::string log = node().log();
  if (c.unexpected) {
    EXPECT_NE(log.find("❌❌❌❌ 连接意外断开: "), std::string::npos);
  }
  std::string normal = "⚠️ 连接正常关闭: ClientID=" + id + "\n";
  // The leading bar keeps this from matching the ordinary line, which has a colon there. The
  // newline straight after the ID keeps out the removal line, which has a space first.
  std::string bad = "| ClientID=" + id + "\n";
  EXPECT_EQ(count_of(log, normal), c.unexpected ? 0u : 1u);
  EXPECT_EQ(count_of(log, bad), c.unexpected ? 1u : 0u);
  // The classification comes before the removal, and there is exactly one removal.
  auto cls = log.find(c.unexpected ? bad : normal);
  EXPECT_LT(cls, log.find(removal));
  // Leaves time for a second removal to be logged before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node().count_log(removal), 1u);
}

// The split is not the obvious one: 1001 and a dropped TCP connection count as ordinary ends,
// while 1000 and a close without a code are logged as unexpected.
INSTANTIATE_TEST_SUITE_P(Cases, EndpointEnding,
                         ::testing::Values(Ending{"GoingAway1001", 1001, false},
                                           Ending{"Normal1000", 1000, true},
                                           Ending{"NoCode", 0, true},
                                           Ending{"DroppedTcp", -1, false}),
                         [](const auto& param) { return param.param.name; });

TEST_F(Endpoint, CloseIsEchoedWithTheSameCode) {
  WsClient c(node().port());
  c.close(1001);
  EXPECT_EQ(c.server_close_code(), 1001);
}

TEST_F(Endpoint, OnePongArmsTheReadDeadline) {
  // Opened before the other client, so it has been connected for longer than the pong wait by the
  // time its log line is looked for.
  WsClient quiet(node().port());  // never pongs: never timed out
  WsClient c(node().port());
  c.pong("");
  // Text messages do not extend the deadline; only pongs do.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of 300 ms take about 900 ms, within the 1500 ms wait, so the sends go out while
    // the connection is still open.
    c.send("keep-talking");
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(node().wait_log("⚠️ 连接正常关闭: ClientID=" + c.id(), 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(node().count_log("⚠️ 连接正常关闭: ClientID=" + quiet.id()), 0u);
}

// The request line of GET /ws is written when the connection ends, with its whole life as the
// latency, however the connection ends.
TEST_F(Endpoint, RequestLineIsWrittenWhenTheConnectionEnds) {
  struct Case {
    const char* name;
    const char* address;  // tells this connection's line apart
    int close_code;       // -1: drop the TCP connection
  };
  const std::vector<Case> cases = {
      {"close 1001", "198.51.100.21", 1001},
      {"close 1000", "198.51.100.22", 1000},
      {"dropped", "198.51.100.23", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is 200 although the handshake answers 101. The group captures a latency written
    // in plain seconds; one such as 850ms would not match, so the connection has to last over a
    // second.
    const std::regex line(std::string(R"(\| 200 \| +([0-9.]+)s \| +)") + c.address +
                          R"( \| GET +/ws\n)");
    // Fetches the node's output anew at each call, so it can be polled.
    auto written = [&] { return std::regex_search(node().process().out(), line); };
    {
      WsClient client(node().port(), {{"X-Forwarded-For", c.address}});
      client.send("still here");
      std::this_thread::sleep_for(1200ms);
      EXPECT_FALSE(written()) << "written while the connection is open";
      if (c.close_code < 0)
        client.drop();
      else
        client.close(c.close_code);
    }
    ASSERT_TRUE(eventually(written, 10s)) << node().process().out();
    std::smatch m;
    const std::string out = node().process().out();
    ASSERT_TRUE(std::regex_search(out, m, line));
    // The connection was open for the whole 1200 ms sleep, so a latency taken at the handshake
    // alone would fall short.
    EXPECT_GE(std::stod(m[1]), 1.2);
  }
}

TEST_F(Endpoint, AMessageOverTheLimitClosesWith1009) {
  WsClient c(node().port());
  // 5000 bytes against the 4096 set in node_options.
  c.send(std::string(5000, 'x'));
  EXPECT_FALSE(c.read(5s).has_value());
  EXPECT_EQ(c.server_close_code(), 1009);
  EXPECT_TRUE(node().wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + c.id()));
}

}  // namespace
}  // namespace velto::test
