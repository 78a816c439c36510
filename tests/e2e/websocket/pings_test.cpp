// Server pings: a client written nothing for the ping interval gets a ping, one that answers
// stays, one that answers none within the pong wait is dropped as a read that timed out is.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/websocket/raw_client.hpp"
#include "support/node_suite.hpp"

namespace velto::test {
namespace {

using std::chrono::steady_clock;
using ws::test::Frame;
using ws::test::RawClient;

constexpr std::uint8_t kPing = 0x9, kPong = 0xA;
constexpr auto kPongWait = 1500ms;
const std::vector<std::string> kShortTimes = {"--test-ping-interval-ms=300",
                                              "--test-pong-wait-ms=1500"};

// A raw client through the handshake, and its client ID from the welcome frame.
struct Client {
  std::unique_ptr<RawClient> raw;
  std::string id;
};
Client connect(unsigned short port) {
  Client c{std::make_unique<RawClient>(port), ""};
  c.raw->send_raw(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  if (c.raw->read_http(10s).value_or("").rfind("HTTP/1.1 101 ", 0) != 0) return {};
  const std::optional<Frame> welcome = c.raw->read_frame(10s);
  const std::string key = "{\"clientId\":\"";
  if (!welcome || welcome->payload.rfind(key, 0) != 0) return {};
  c.id = welcome->payload.substr(key.size(), welcome->payload.find('"', key.size()) - key.size());
  return c;
}

// Reads the client's frames for `span`, answering each ping with a pong when `answer`; the pings
// seen.
int pingsWithin(RawClient& c, std::chrono::milliseconds span, bool answer) {
  int pings = 0;
  const auto until = steady_clock::now() + span;
  for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    std::optional<Frame> f = c.read_frame(left);
    if (!f) break;
    if (f->opcode != kPing) continue;
    ++pings;
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    if (answer) c.send({.opcode = kPong, .payload = f->payload});
  }
  return pings;
}

// Whether the node still reads `c`: its answer to a ping arrives.
bool stillServed(RawClient& c) {
  c.send({.opcode = kPing, .payload = "sync"});
  while (std::optional<Frame> f = c.read_frame(10s))
    if (f->opcode == kPong && f->payload == "sync") return true;
  return false;
}

class Pings : public NodeSuite<Pings> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {
        {.node_id = "n-pings", .args = kShortTimes},
        {.node_id = "n-no-pings", .env = {{"WS_PING_INTERVAL_SECONDS", "0"}}, .args = kShortTimes}};
  }
};

TEST_F(Pings, ASilentClientIsPingedAndDroppedAsATimedOutReadAfterThePongWait) {
  Client c = connect(node(0).port());
  ASSERT_FALSE(c.id.empty());
  const std::optional<Frame> first = c.raw->read_frame(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, kPing);
  const auto pinged = steady_clock::now();
  // No other ping until one is answered.
  EXPECT_EQ(pingsWithin(*c.raw, 10s, false), 0);
  EXPECT_TRUE(c.raw->wait_eof(10s));
  EXPECT_GE(steady_clock::now() - pinged, kPongWait / 2) << "dropped before the pong wait";

  const std::string removal =
      "🗑🗑️ 从连接池移除客户端: \n  ClientID=" + c.id + " \n";
  ASSERT_TRUE(node(0).wait_log(removal)) << node(0).log();
  // The lines of a read that timed out: the ordinary end, no warning.
  EXPECT_EQ(node(0).count_log("⚠️ 连接正常关闭: ClientID=" + c.id + "\n"), 1u);
  EXPECT_EQ(node(0).count_log("| ClientID=" + c.id + "\n"), 0u);
}

TEST_F(Pings, AClientThatAnswersStays) {
  Client c = connect(node(0).port());
  ASSERT_FALSE(c.id.empty());
  EXPECT_GE(pingsWithin(*c.raw, 3 * kPongWait, true), 2);
  EXPECT_TRUE(stillServed(*c.raw));
  EXPECT_EQ(node(0).count_log("ClientID=" + c.id + "\n"), 0u) << "no end of the connection";
}

// Its pong arms the read deadline, and the messages written to it keep it from being idle: it
// must still be pinged before the deadline.
TEST_F(Pings, AClientWrittenToAllTheTimeIsPingedToo) {
  Client c = connect(node(0).port());
  ASSERT_FALSE(c.id.empty());
  c.raw->send({.opcode = kPong, .payload = ""});
  const std::string send =
      R"({"request_type":"send_message","target_client_id":")" + c.id +
      R"(","sender_user_id":"s","receiver_user_id":"r","message_content":"m"})";
  int pings = 0;
  for (auto until = steady_clock::now() + 3 * kPongWait; steady_clock::now() < until;) {
    ASSERT_EQ(http_call(node(0).port(), "POST", "/send", send).status, 200);
    pings += pingsWithin(*c.raw, 100ms, true);
  }
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(stillServed(*c.raw));
}

TEST_F(Pings, NoneAreSentWithTheIntervalAtZero) {
  Client c = connect(node(1).port());
  ASSERT_FALSE(c.id.empty());
  EXPECT_EQ(pingsWithin(*c.raw, 3 * kPongWait, false), 0);
  EXPECT_TRUE(stillServed(*c.raw));
}

}  // namespace
}  // namespace velto::test
