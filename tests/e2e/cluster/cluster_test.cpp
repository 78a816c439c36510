// Several node processes on one Redis: forwarding through the cluster channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// The delivery frame without its time, which differs between two sends.
std::string without_time(const std::string& frame) {
  return std::regex_replace(frame, std::regex(R"("send_time":"[^"]*")"), R"("send_time":"")");
}

class Cluster : public NodeSuite<Cluster> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "c-one"}, {.node_id = "c-two"}, {.node_id = "c-three"}};
  }
};

TEST_F(Cluster, AFrameCrossesNodesByteForByteAsALocalDelivery) {
  WsClient a(node(0).port()), local(node(0).port()), remote(node(1).port());
  const std::string content = R"(<b>\"q\"</b> & 中文 😀 \n line)";
  a.send(send_frame(local.id(), content, 2));
  a.send(send_frame(remote.id(), content, 2));
  auto l = local.read(5s), r = remote.read(5s);
  ASSERT_TRUE(l && r);
  std::string expected_local = without_time(*l);
  std::string got_remote = without_time(*r);
  // Same bytes except the receiver's own identifier.
  EXPECT_EQ(got_remote.replace(got_remote.find(remote.id()), remote.id().size(), local.id()),
            expected_local);
  EXPECT_TRUE(node(0).wait_log("🌐🌐🌐🌐 向远程节点转发消息: ClientID=" + remote.id()));
  EXPECT_TRUE(node(0).wait_log("ℹℹℹℹ️ 忽略本节点转发的消息"));
  EXPECT_TRUE(node(1).wait_log("✅ Redis消息已处理: \n  ClientID=" + remote.id()));
  EXPECT_TRUE(node(2).wait_log("⚠️ 目标客户端不在本节点: ClientID=" + remote.id()));
}

// Frames sent back to back, without waiting for any delivery, reach the other node's client in
// the order they were sent.
TEST_F(Cluster, FramesToARemoteClientKeepTheirOrder) {
  WsClient a(node(0).port()), remote(node(1).port());
  constexpr int n = 200;
  for (int i = 0; i < n; ++i)
    a.send(send_frame(remote.id(), "seq-" + std::to_string(i) + "-end", 2));
  for (int i = 0; i < n; ++i) {
    auto frame = remote.read(10s);
    ASSERT_TRUE(frame) << "message " << i << " missing";
    EXPECT_NE(frame->find("\"seq-" + std::to_string(i) + "-end\""), std::string::npos)
        << "message " << i << " got " << *frame;
  }
}

// The frames of one receiver, counted per source ("a-7-end" is source a's message 7): how many
// came and how many came after a later one of their source.
struct Sequences {
  std::map<std::string, int> last, seen, reordered;
  void take(const std::string& frame) {
    static const std::regex tag(R"re("([a-z])-([0-9]+)-end")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(frame, m, tag)) << frame;
    const std::string source = m[1];
    const int i = std::stoi(m[2]);
    ++seen[source];
    auto it = last.find(source);
    if (it != last.end() && i < it->second) ++reordered[source];
    last[source] = std::max(i, it != last.end() ? it->second : i);
  }
};

// A client's numbered sequence reaches its receiver in order, on one node and across nodes,
// with another client's frames and HTTP pushes (pipelined, two at a time, on one keep-alive
// connection) to the same receiver in between.
TEST_F(Cluster, ASendersSequenceKeepsItsOrderAmongOtherTraffic) {
  for (const int receiverNode : {0, 1}) {
    SCOPED_TRACE(receiverNode == 0 ? "one node" : "two nodes");
    WsClient a(node(0).port()), other(node(2).port()), r(node(receiverNode).port());
    HttpClient api(node(0).port());
    constexpr int n = 600;
    int pushes = 0, others = 0;
    for (int i = 0; i < n; ++i) {
      a.send(send_frame(r.id(), "a-" + std::to_string(i) + "-end", 2));
      if (i % 3 == 0) other.send(send_frame(r.id(), "o-" + std::to_string(others++) + "-end", 2));
      if (i % 20 == 0) {
        api.send(push_request(r.id(), "h-" + std::to_string(pushes) + "-end") +
                 push_request(r.id(), "h-" + std::to_string(pushes + 1) + "-end"));
        pushes += 2;
        for (int k = 0; k < 2; ++k) {
          auto reply = api.read_response(10s);
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->status, 200) << reply->body;
        }
      }
    }
    Sequences got;
    for (int k = 0; k < n + pushes + others; ++k) {
      auto frame = r.read(10s);
      ASSERT_TRUE(frame) << "frame " << k << " missing";
      got.take(*frame);
    }
    EXPECT_EQ(got.seen["a"], n);
    EXPECT_EQ(got.seen["o"], others);
    EXPECT_EQ(got.seen["h"], pushes);
    EXPECT_EQ(got.reordered, (std::map<std::string, int>{}));
  }
}

TEST_F(Cluster, AUserOnTwoNodesGetsOneCopyOnEachWithItsOwnReceiver) {
  WsClient s(node(2).port()), c1(node(0).port()), c2(node(1).port());
  std::string user = "cu-" + s.id().substr(s.id().size() - 12);
  c1.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  c2.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  ASSERT_TRUE(node(0).wait_log("✅ 绑定成功: \n  ClientID=" + c1.id()));
  ASSERT_TRUE(node(1).wait_log("✅ 绑定成功: \n  ClientID=" + c2.id()));
  s.send(R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":"all"})");
  auto m1 = c1.read(5s), m2 = c2.read(5s);
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->find("\"receiver_id\":\"" + c1.id() + "\""), std::string::npos) << *m1;
  EXPECT_NE(m2->find("\"receiver_id\":\"" + c2.id() + "\""), std::string::npos) << *m2;
  EXPECT_FALSE(c1.read(300ms).has_value());
  EXPECT_FALSE(c2.read(300ms).has_value());
  EXPECT_TRUE(node(2).wait_log("📬📬📬📬 消息发送完成: \n  成功 2 \n  失败 0 \n  UserID=" + user));
}

TEST_F(Cluster, AClientBoundToAThenBStillGetsMessagesForA) {
  WsClient s(node(0).port()), c(node(1).port());
  std::string a = "ua-" + c.id().substr(c.id().size() - 12), b = "ub-" + a.substr(3);
  c.send(R"({"request_type":"bind","sender_user_id":")" + a + R"("})");
  ASSERT_TRUE(node(1).wait_log("✅ 绑定成功: \n  ClientID=" + c.id() + " \n  UserID=" + a));
  c.send(R"({"request_type":"bind","sender_user_id":")" + b + R"("})");
  ASSERT_TRUE(node(1).wait_log("✅ 绑定成功: \n  ClientID=" + c.id() + " \n  UserID=" + b));
  s.send(R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + a +
         R"(","message_content":"for-a"})");
  auto m = c.read(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find("for-a"), std::string::npos);
}

// The member left its user's set with its connection, whether it bound itself or was bound
// through another node's API: a push finds the user unbound, and a user with a live client left
// counts only that one.
TEST_F(Cluster, ADisconnectedMemberLeavesItsUsersSet) {
  WsClient s(node(0).port()), staying(node(2).port());
  std::string user;
  for (const bool viaApi : {false, true}) {
    SCOPED_TRACE(viaApi ? "bound through another node's API" : "bound itself");
    std::string gone_id;
    {
      WsClient gone(node(1).port());
      gone_id = gone.id();
      user = "ug-" + gone_id.substr(gone_id.size() - 12);
      if (viaApi) {
        ASSERT_EQ(http_call(node(0).port(), "POST", "/bind",
                            R"({"user_id":")" + user + R"(","client_id":")" + gone_id + R"("})")
                      .status,
                  200);
      } else {
        gone.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
        ASSERT_TRUE(node(1).wait_log("✅ 绑定成功: \n  ClientID=" + gone_id));
      }
      gone.close(1001);
    }
    ASSERT_TRUE(
        node(1).wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + gone_id));
    HttpReply r;
    EXPECT_TRUE(eventually([&] {
      r = http_call(node(0).port(), "POST", "/send-to-user",
                    R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" +
                        user + R"(","message_content":"late"})");
      return r.status == 500;
    })) << r.status
        << " " << r.body;
    EXPECT_EQ(r.body, R"({"error":"用户未绑定任何客户端"})");
  }

  staying.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  ASSERT_TRUE(node(2).wait_log("✅ 绑定成功: \n  ClientID=" + staying.id()));
  s.send(R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":"late"})");
  EXPECT_TRUE(node(0).wait_log("📬📬📬📬 消息发送完成: \n  成功 1 \n  失败 0 \n  UserID=" + user));
  ASSERT_TRUE(staying.read(5s).has_value());
}

TEST(ClusterSameId, TwoNodesWithTheSameIdDoNotDeliverToEachOther) {
  Node x({.node_id = "c-twin"}), y({.node_id = "c-twin"});
  WsClient a(x.port()), b(y.port());
  a.send(send_frame(b.id(), "lost", 2));
  EXPECT_FALSE(b.read(1s).has_value());
  EXPECT_TRUE(y.wait_log("ℹℹℹℹ️ 忽略本节点转发的消息"));
}

}  // namespace
}  // namespace velto::test

namespace velto::test {
namespace {

// A client that stops reading costs at most the write bound: its writes fail, it is removed,
// and meanwhile forwarded messages for the node's other clients go on arriving.
TEST(ClusterSlowConsumer, IsDroppedWhileOthersKeepReceiving) {
  const std::vector<std::string> args = {"--test-write-timeout-ms=8000"};
  Node n1({.node_id = "c-slow-1", .args = args}), n2({.node_id = "c-slow-2", .args = args});
  WsClient slow(n1.port()), fast(n1.port()), remote(n2.port());
  const std::string big(256 * 1024, 'x');
  // Fill the slow client's socket buffers from the other node, through the cluster channel.
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    for (int i = 0; i < 100 && !stop; ++i)
      http_call(n2.port(), "POST", "/send",
                R"({"request_type":"send_message","target_client_id":")" + slow.id() +
                    R"(","sender_user_id":"s","receiver_user_id":"r","message_content":")" + big +
                    R"("})");
  });
  // Stuck: envelopes for it arrive while none of them completes.
  auto backlog = [&] {
    std::string log = n1.log();
    return count_of(log, "ClientID=" + slow.id() + " \n  Size=") -
           count_of(log, "✅ Redis消息已处理: \n  ClientID=" + slow.id());
  };
  ASSERT_TRUE(eventually([&] { return backlog() >= 3; }, 30s)) << "the slow client never stalled";
  // Well within the write bound, the other client still gets what is forwarded to it.
  remote.send(send_frame(fast.id(), "still-flowing", 2));
  auto got = fast.read(4s);
  ASSERT_TRUE(got.has_value()) << "a stalled client held up the others";
  EXPECT_NE(got->find("still-flowing"), std::string::npos);
  EXPECT_TRUE(n1.wait_log("❌❌❌❌ 处理Redis消息失败: ", 30s));
  // The other client's message was written before the stalled write gave up.
  std::string log = n1.log();
  EXPECT_LT(log.find("✅ Redis消息已处理: \n  ClientID=" + fast.id()),
            log.find("❌❌❌❌ 处理Redis消息失败: "));
  EXPECT_TRUE(
      n1.wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + slow.id(), 10s));
  stop = true;
  filler.join();
  EXPECT_TRUE(n1.process().running());
}

}  // namespace
}  // namespace velto::test
