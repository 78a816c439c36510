// CLUSTER_ROUTING=node: an envelope goes only to the node that holds its client, on that node's
// own channel; a publish that no node receives is a failed delivery.

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// A node id of this test process's own: other tests share the test Redis, and a node of theirs
// with the same id would read the same channel.
std::string unique(const std::string& name) {
  return "r" + std::to_string(::getpid()) + "-" + name;
}

NodeOptions routed(const std::string& name, std::optional<std::string> mode = "node") {
  return {.node_id = unique(name), .env = {{"CLUSTER_ROUTING", mode}, {"DRAIN_SECONDS", "0"}}};
}

// A client id of the shape a node makes (NODE_ID, a hyphen, a UUID) for a node that never ran.
std::string idOfAbsentNode() {
  return unique("never") + "-0b7e2a8c-1d3f-4e5a-9b6c-7d8e9f0a1b2c";
}

// Until /ready says both subscriptions are confirmed: a publish before that reaches nobody.
void awaitSubscribed(std::initializer_list<Node*> nodes) {
  for (Node* n : nodes)
    ASSERT_TRUE(eventually([&] { return http_call(n->port(), "GET", "/ready").status == 200; }))
        << n->id();
}

void bind(Node& node, WsClient& client, const std::string& user) {
  client.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  ASSERT_TRUE(node.wait_log("✅ 绑定成功: \n  ClientID=" + client.id()));
}

std::string toUser(const std::string& user, const std::string& content) {
  return R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":")" + content + R"("})";
}

std::string pushTo(const std::string& target, const std::string& content) {
  return R"({"request_type":"send_message","target_client_id":")" + target +
         R"(","sender_user_id":"s","receiver_user_id":"r","message_content":")" + content + R"("})";
}

// Each of `clients` gets `content` once, and nothing after it.
void expectOneCopyEach(std::initializer_list<WsClient*> clients, const std::string& content) {
  for (WsClient* c : clients) {
    auto got = c->read(5s);
    ASSERT_TRUE(got) << c->id() << " got nothing";
    EXPECT_NE(got->find(content), std::string::npos) << *got;
    EXPECT_NE(got->find("\"receiver_id\":\"" + c->id() + "\""), std::string::npos) << *got;
  }
  for (WsClient* c : clients) EXPECT_FALSE(c->read(300ms).has_value()) << c->id();
}

class Routed : public NodeSuite<Routed> {
 public:
  static std::vector<NodeOptions> node_options() { return {routed("a"), routed("b"), routed("c")}; }
  void SetUp() override { awaitSubscribed({&node(0), &node(1), &node(2)}); }
};

TEST_F(Routed, AFrameReachesOnlyTheNodeThatHoldsItsClient) {
  WsClient a(node(0).port()), b(node(1).port());
  a.send(send_frame(b.id(), "to-b", 2));
  auto got = b.read(5s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("to-b"), std::string::npos) << *got;
  EXPECT_TRUE(node(1).wait_log("✅ Redis消息已处理: \n  ClientID=" + b.id()));
  EXPECT_TRUE(node(0).wait_log("📡📡📡📡 消息已转发到Redis: \n  ClientID=" + b.id()));
  // Then an id of no node's shape, which goes on ws_messages, the channel every node reads: once
  // the other two have seen it, they would have seen the first envelope, had it come to them.
  const std::string marker = unique("marker");
  a.send(send_frame(marker, "marker", 2));
  ASSERT_TRUE(node(0).wait_log("ClientID=" + marker + " \n  Size="));
  ASSERT_TRUE(node(2).wait_log("⚠️ 目标客户端不在本节点: ClientID=" + marker));
  EXPECT_EQ(node(2).count_log(b.id()), 0u) << node(2).log();
  EXPECT_EQ(node(0).count_log("📥📥📥📥 收到Redis消息: \n  Sender=" + node(0).id() +
                              " \n  ClientID=" + b.id()),
            0u)
      << node(0).log();
}

// What /send answers for a client elsewhere, by where the client is.
TEST_F(Routed, SendAnswersFailureWhenNoNodeReceivesTheEnvelope) {
  Node stopped(routed("stopped"));
  awaitSubscribed({&stopped});
  WsClient live(node(1).port()), gone(stopped.port());
  std::string leftId;
  {
    WsClient left(node(0).port());
    leftId = left.id();
    left.close();
  }
  ASSERT_TRUE(node(0).wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + leftId));
  const std::string goneId = gone.id();
  stopped.process().kill(15);
  ASSERT_TRUE(stopped.process().wait(10s).has_value());

  const std::string failed = R"({"error":"无法转发消息"})";
  const std::string noReceiver = "❌❌❌❌ 发布消息到Redis失败: 没有节点接收 | ClientID=";
  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string body;
    std::string line;  // in node A's log
  };
  const std::string oddId = unique("odd-id");
  const Case cases[] = {
      {"a client of a stopped node", goneId, 500, failed, noReceiver + goneId},
      {"a client of a node that never ran", idOfAbsentNode(), 500, failed,
       noReceiver + idOfAbsentNode()},
      {"a client of this node that has left", leftId, 500, failed,
       "❌❌❌❌ 目标客户端已不在本节点: ClientID=" + leftId},
      // Published on ws_messages, as every node published it before.
      {"an id of no node's shape", oddId, 200,
       R"({"message":"消息已发送到ClientID: )" + oddId + R"(","status":"success"})",
       "📡📡📡📡 消息已转发到Redis: \n  ClientID=" + oddId},
      {"a client of another node", live.id(), 200,
       R"({"message":"消息已发送到ClientID: )" + live.id() + R"(","status":"success"})",
       "📡📡📡📡 消息已转发到Redis: \n  ClientID=" + live.id()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = http_call(node(0).port(), "POST", "/send", pushTo(c.target, "x"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(node(0).wait_log(c.line)) << node(0).log();
  }
  EXPECT_TRUE(live.read(5s).has_value());
  EXPECT_TRUE(node(2).wait_log("⚠️ 目标客户端不在本节点: ClientID=" + oddId));
}

TEST_F(Routed, AUserOnThreeNodesGetsOneCopyOnEach) {
  WsClient s(node(0).port()), c0(node(0).port()), c1(node(1).port()), c2(node(2).port());
  const std::string user = "ru-" + s.id().substr(s.id().size() - 12);
  bind(node(0), c0, user);
  bind(node(1), c1, user);
  bind(node(2), c2, user);
  s.send(toUser(user, "all-three"));
  expectOneCopyEach({&c0, &c1, &c2}, "all-three");
  EXPECT_TRUE(node(0).wait_log("📬📬📬📬 消息发送完成: \n  成功 3 \n  失败 0 \n  UserID=" + user));
}

// One node still on broadcast routing, two on node routing, as while a cluster moves over: every
// way between them delivers, to a client and to a user.
TEST(RoutedMixed, BroadcastAndNodeRoutingDeliverBothWays) {
  Node m(routed("m", std::nullopt)), n1(routed("n1")), n2(routed("n2"));
  awaitSubscribed({&m, &n1, &n2});
  WsClient onM(m.port()), onN1(n1.port()), onN2(n2.port());

  onM.send(send_frame(onN1.id(), "broadcast-to-node", 2));
  onN1.send(send_frame(onM.id(), "node-to-broadcast", 2));
  auto atN1 = onN1.read(5s), atM = onM.read(5s);
  ASSERT_TRUE(atN1 && atM);
  EXPECT_NE(atN1->find("broadcast-to-node"), std::string::npos) << *atN1;
  EXPECT_NE(atM->find("node-to-broadcast"), std::string::npos) << *atM;
  HttpReply r = http_call(n2.port(), "POST", "/send", pushTo(onM.id(), "api-to-broadcast"));
  EXPECT_EQ(r.status, 200) << r.body;
  atM = onM.read(5s);
  ASSERT_TRUE(atM);
  EXPECT_NE(atM->find("api-to-broadcast"), std::string::npos) << *atM;

  // A user on the broadcast node and a node-routed one, from the other node-routed one; and a
  // user on both node-routed nodes, from the broadcast one.
  const std::string tail = onM.id().substr(onM.id().size() - 12);
  const std::string mixedUser = "rm-" + tail, nodeUser = "rn-" + tail;
  WsClient alsoN1(n1.port());
  bind(m, onM, mixedUser);
  bind(n2, onN2, mixedUser);
  bind(n1, alsoN1, nodeUser);
  WsClient nodeUserOnN2(n2.port());
  bind(n2, nodeUserOnN2, nodeUser);
  onN1.send(toUser(mixedUser, "node-to-mixed-user"));
  expectOneCopyEach({&onM, &onN2}, "node-to-mixed-user");
  onM.send(toUser(nodeUser, "broadcast-to-node-user"));
  expectOneCopyEach({&alsoN1, &nodeUserOnN2}, "broadcast-to-node-user");

  // The broadcast node answers as it always has: a publish that nobody holds the client of is
  // still a success there.
  r = http_call(m.port(), "POST", "/send", pushTo(idOfAbsentNode(), "x"));
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace velto::test
