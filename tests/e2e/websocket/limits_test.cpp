// What a client may take of a node: how long it may leave a message incomplete, what all
// incomplete messages may hold, how many connections the node and one address may have, how
// fast a client may send, and how much of its deliveries may be in flight.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/websocket/raw_client.hpp"
#include "support/node_suite.hpp"

namespace velto::test {
namespace {

using ws::test::ClientFrame;
using ws::test::Frame;
using ws::test::RawClient;

constexpr std::uint8_t kCont = 0x0, kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A raw client through the handshake, as the address `ip` (X-Forwarded-For) when one is given;
// null when the node refused it, with its answer in `answer`.
// `receive_buffer` as RawClient takes it; the client's ID goes to `id` when given.
std::unique_ptr<RawClient> upgrade(unsigned short port, const std::string& ip,
                                   std::string* answer = nullptr, int receive_buffer = 0,
                                   std::string* id = nullptr) {
  auto c = std::make_unique<RawClient>(port, receive_buffer);
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
                    "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!ip.empty()) req += "X-Forwarded-For: " + ip + "\r\n";
  c->send_raw(req + "\r\n");
  std::string got = c->read_http(10s).value_or("");
  if (answer) *answer = got;
  if (got.rfind("HTTP/1.1 101 ", 0) != 0) return nullptr;
  // The welcome frame.
  std::optional<Frame> welcome = c->read_frame(10s);
  if (!welcome) return nullptr;
  if (id) {
    const std::string prefix = R"({"clientId":")";
    *id = welcome->payload.substr(prefix.size(),
                                  welcome->payload.find('"', prefix.size()) - prefix.size());
  }
  return c;
}

// The code and reason of the close frame that `c` receives next, skipping data frames; "none"
// when the connection ends without one.
std::string closeOf(RawClient& c, std::chrono::milliseconds limit = 10s) {
  while (std::optional<Frame> f = c.read_frame(limit)) {
    if (f->opcode != kClose) continue;
    if (f->payload.size() < 2) return "no code";
    const int code =
        (static_cast<std::uint8_t>(f->payload[0]) << 8) | static_cast<std::uint8_t>(f->payload[1]);
    return std::to_string(code) + " " + f->payload.substr(2);
  }
  return "none";
}

// Whether the node has read everything `c` sent before: its answer to a ping arrives.
bool caughtUp(RawClient& c) {
  c.send({.opcode = kPing, .payload = "sync"});
  while (std::optional<Frame> f = c.read_frame(10s))
    if (f->opcode == kPong) return f->payload == "sync";
  return false;
}

class Limits : public NodeSuite<Limits> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {
        // Incomplete messages are cut off fast.
        {.node_id = "n-partial", .args = {"--test-partial-message-ms=300"}},
        // Room for three incomplete fragments of 30 000 bytes, not four.
        {.node_id = "n-budget", .env = {{"WS_MAX_PENDING_BYTES", "100000"}}},
        // Three connections, two of them from one address.
        {.node_id = "n-count",
         .env = {{"WS_MAX_CONNECTIONS", "3"}, {"WS_MAX_CONNECTIONS_PER_IP", "2"}}},
        {.node_id = "n-rate", .env = {{"WS_MAX_MESSAGES_PER_SECOND", "5"}}},
        {.node_id = "n-inflight"},
        // A recipient that does not read is dropped fast; the node's bound is 1 MiB.
        {.node_id = "n-inflight-drop",
         .env = {{"WS_MAX_INFLIGHT_BYTES", "1048576"}},
         .args = {"--test-write-timeout-ms=500"}},
    };
  }
};

TEST_F(Limits, AMessageLeftIncompleteClosesItsConnectionWith1008) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a fragment whose continuation never comes",
       ws::test::frame_bytes({.opcode = kText, .payload = "begun", .fin = false})},
      {"a frame that claims more than it sends",
       ws::test::frame_bytes({.opcode = kText, .payload = "short", .claimed_length = 100000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> client = upgrade(node(0).port(), "");
    ASSERT_TRUE(client);
    client->send_raw(c.bytes);
    EXPECT_EQ(closeOf(*client), "1008 ");
    EXPECT_TRUE(client->wait_eof(10s));
  }
  // A message completed in time is not cut off.
  std::unique_ptr<RawClient> client = upgrade(node(0).port(), "");
  ASSERT_TRUE(client);
  client->send({.opcode = kText, .payload = "in ", .fin = false});
  client->send({.opcode = kCont, .payload = "time"});
  EXPECT_TRUE(node(0).wait_log("Message=in time"));
  EXPECT_TRUE(caughtUp(*client));
}

TEST_F(Limits, IncompleteMessagesOfAllConnectionsStayUnderTheNodesBudget) {
  const ClientFrame fragment{.opcode = kText, .payload = std::string(30000, 'x'), .fin = false};
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(upgrade(node(1).port(), ""));
    ASSERT_TRUE(holders.back());
    holders.back()->send(fragment);
    ASSERT_TRUE(caughtUp(*holders.back()));
  }
  std::unique_ptr<RawClient> over = upgrade(node(1).port(), "");
  ASSERT_TRUE(over);
  over->send(fragment);
  EXPECT_EQ(closeOf(*over), "1009 ");

  // A message completed gives its part back.
  holders[0]->send({.opcode = kCont, .payload = "!"});
  ASSERT_TRUE(caughtUp(*holders[0]));
  std::unique_ptr<RawClient> next = upgrade(node(1).port(), "");
  ASSERT_TRUE(next);
  next->send(fragment);
  EXPECT_TRUE(caughtUp(*next));
}

TEST_F(Limits, UpgradesBeyondTheConnectionLimitsAreRefusedWhileHealthAnswers) {
  struct Step {
    const char* name;
    std::string ip;
    int status;  // 101: admitted
    std::string reason;
  };
  const std::vector<Step> steps = {
      {"first of an address", "198.51.100.1", 101, ""},
      {"second of the address", "198.51.100.1", 101, ""},
      {"third of the address", "198.51.100.1", 429, "Too Many Requests"},
      {"another address", "198.51.100.2", 101, ""},
      {"beyond the node's limit", "198.51.100.3", 503, "Service Unavailable"},
  };
  std::vector<std::unique_ptr<RawClient>> open;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string answer;
    std::unique_ptr<RawClient> c = upgrade(node(2).port(), s.ip, &answer);
    ASSERT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(s.status) + " ") << answer;
    if (c) {
      open.push_back(std::move(c));
      continue;
    }
    EXPECT_NE(answer.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(
        answer.ends_with("\r\n\r\n" + s.reason + "\n" + R"({"error":"无法升级为WebSocket连接"})"))
        << answer;
    EXPECT_TRUE(node(2).wait_log(" connections | ClientIP=" + s.ip));
    EXPECT_EQ(http_call(node(2).port(), "GET", "/health").status, 200u);
  }
  EXPECT_EQ(node(2).count_log("| ClientIP=198.51.100.1"), 1u);
  EXPECT_EQ(node(2).count_log("| ClientIP=198.51.100.3"), 1u);

  // A connection that ends gives its place back.
  open[0]->send_raw(
      ws::test::frame_bytes({.opcode = kClose, .payload = ws::test::close_payload(1000)}));
  EXPECT_TRUE(open[0]->wait_eof(10s));
  ASSERT_TRUE(node(2).wait_log("🗑🗑️ 从连接池移除客户端"));
  std::string answer;
  std::unique_ptr<RawClient> again;
  // The place is given back once the session has finished, just after the line above.
  for (int i = 0; i < 50 && !again; ++i) {
    again = upgrade(node(2).port(), "198.51.100.1", &answer);
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again) << answer;
}

TEST_F(Limits, AClientFasterThanTheRateIsClosedWith1008) {
  const std::string one = ws::test::frame_bytes({.opcode = kText, .payload = "m"});
  std::unique_ptr<RawClient> within = upgrade(node(3).port(), "");
  ASSERT_TRUE(within);
  // The burst is the rate: five at once pass.
  std::string five;
  for (int i = 0; i < 5; ++i) five += one;
  within->send_raw(five);
  EXPECT_TRUE(caughtUp(*within));

  std::unique_ptr<RawClient> faster = upgrade(node(3).port(), "");
  ASSERT_TRUE(faster);
  faster->send_raw(five + one);
  EXPECT_EQ(closeOf(*faster), "1008 rate limit");
  EXPECT_TRUE(faster->wait_eof(10s));
  EXPECT_TRUE(node(3).wait_log("⚠️ 客户端消息过于频繁，断开连接: ClientID="));
  EXPECT_TRUE(node(3).wait_log("🗑🗑️ 从连接池移除客户端"));
  EXPECT_EQ(node(3).count_log("⚠️ 客户端消息过于频繁"), 1u);
}

// Big messages, numbered: each counts for more than a client may have in flight, so the node
// reads the next only once the one before has been written.
constexpr int kBigMessages = 12;
std::string bigMessage(const std::string& to, int i) {
  return send_frame(to, "#" + std::to_string(i) + "#" + std::string(900000, 'a'));
}

// Whether the node answers a ping from `c` within `limit`: it does once it reads `c` again.
bool answersPing(RawClient& c, std::chrono::milliseconds limit) {
  c.send({.opcode = kPing, .payload = "sync"});
  std::optional<Frame> f = c.read_frame(limit);
  return f && f->opcode == kPong && f->payload == "sync";
}

// The numbers of the big messages that `c` receives, in their order.
std::vector<int> numbersReceived(RawClient& c, int count) {
  std::vector<int> got;
  for (int i = 0; i < count; ++i) {
    std::optional<Frame> f = c.read_frame(10s);
    if (!f || f->opcode != kText) break;
    const std::size_t at = f->payload.find("\"content\":\"#");
    if (at == std::string::npos) break;
    got.push_back(std::stoi(f->payload.substr(at + 12)));
  }
  return got;
}

std::vector<int> upTo(int count) {
  std::vector<int> all(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

TEST_F(Limits, ASenderWaitsForItsSlowRecipientAndLosesNothing) {
  std::string slowID;
  std::unique_ptr<RawClient> slow = upgrade(node(4).port(), "", nullptr, 16384, &slowID);
  std::unique_ptr<RawClient> sender = upgrade(node(4).port(), "");
  ASSERT_TRUE(slow && sender);
  std::string messages;
  for (int i = 0; i < kBigMessages; ++i)
    messages += ws::test::frame_bytes({.opcode = kText, .payload = bigMessage(slowID, i)});
  const char* const kRead = "收到客户端消息";
  const std::size_t readBefore = node(4).count_log(kRead);
  // Sent from a thread of its own, as the sends wait while the node does not read them.
  std::thread sending([&] {
    sender->send_raw(messages);
    sender->send({.opcode = kPing, .payload = "sync"});
  });
  // The node reads what the recipient's socket can take and a message more, then waits.
  EXPECT_TRUE(eventually([&] { return node(4).count_log(kRead) - readBefore >= 4; }));
  std::this_thread::sleep_for(1s);
  EXPECT_LT(node(4).count_log(kRead) - readBefore, static_cast<std::size_t>(kBigMessages));
  EXPECT_FALSE(sender->read_frame(100ms));
  // Once the recipient reads, so does the node: everything arrives, in order.
  EXPECT_EQ(numbersReceived(*slow, kBigMessages), upTo(kBigMessages));
  sending.join();
  std::optional<Frame> pong = sender->read_frame(10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_TRUE(caughtUp(*slow));
}

TEST_F(Limits, ASenderReadsOnOnceItsStalledRecipientIsDropped) {
  std::string slowID;
  std::unique_ptr<RawClient> slow = upgrade(node(5).port(), "", nullptr, 16384, &slowID);
  std::string senderID;
  std::unique_ptr<RawClient> sender = upgrade(node(5).port(), "", nullptr, 0, &senderID);
  std::string otherID;
  std::unique_ptr<RawClient> other = upgrade(node(5).port(), "", nullptr, 0, &otherID);
  ASSERT_TRUE(slow && sender && other);
  for (int i = 0; i < kBigMessages; ++i) sender->send_text(bigMessage(slowID, i));
  // Past the node's bound an unrelated client waits too, until the recipient is dropped.
  other->send_text(send_frame(otherID, "#0#"));
  ASSERT_TRUE(node(5).wait_log("发送消息失败"));
  EXPECT_TRUE(answersPing(*sender, 20s));
  EXPECT_EQ(numbersReceived(*other, 1), upTo(1));
  EXPECT_TRUE(answersPing(*other, 20s));
  sender->send_text(bigMessage(senderID, 0));
  EXPECT_EQ(numbersReceived(*sender, 1), upTo(1));
}

TEST_F(Limits, AClientSendingToItselfIsNotHeldUpByItsOwnDeliveries) {
  // More than the sockets between client and node can hold, in both directions, while the
  // client does not read: were the node to stop reading for these deliveries, neither side
  // could go on.
  constexpr int kMessages = 48;
  std::string id;
  std::unique_ptr<RawClient> self = upgrade(node(4).port(), "", nullptr, 16384, &id);
  ASSERT_TRUE(self);
  for (int i = 0; i < kMessages; ++i) self->send_text(bigMessage(id, i));
  EXPECT_EQ(numbersReceived(*self, kMessages), upTo(kMessages));
  EXPECT_TRUE(caughtUp(*self));
}

}  // namespace
}  // namespace velto::test
