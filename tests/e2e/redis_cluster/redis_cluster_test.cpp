// Two node processes on a Redis Cluster of three masters and three replicas (REDIS_CLUSTER_ADDRS):
// bindings, heartbeats and delivery across the nodes, and traffic that goes on while a master
// fails (its replica taking over) and a range of slots moves to another master; with each
// CLUSTER_ROUTING (node routing uses sharded channels there).

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/node.hpp"
#include "support/redis_cluster.hpp"

namespace velto::test {
namespace {

std::string bind_frame(const std::string& user) {
  return R"({"request_type":"bind","sender_user_id":")" + user + R"("})";
}

std::string push_to(const std::string& user, const std::string& content) {
  return R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":")" + content + R"("})";
}

NodeOptions on_cluster(const RedisCluster& cluster, const std::string& id,
                       const std::string& routing) {
  return {.node_id = id,
          .env = {{"REDIS_ADDR", std::nullopt},
                  {"REDIS_CLUSTER_ADDRS", cluster.seeds()},
                  {"CLUSTER_ROUTING", routing}},
          .args = {"--test-heartbeat-ms=300"}};
}

// The routing mode of a test's nodes.
class RedisClusterNodes : public ::testing::TestWithParam<std::string> {
 protected:
  bool sharded() const { return GetParam() == "node"; }
};

void bind(Node& node, WsClient& client, const std::string& user) {
  client.send(bind_frame(user));
  ASSERT_TRUE(node.wait_log("✅ 绑定成功: \n  ClientID=" + client.id() + " \n  UserID=" + user));
}

bool arrives(WsClient& to, const std::string& content, std::chrono::milliseconds limit = 5s) {
  std::optional<std::string> frame = to.read(limit);
  return frame && frame->find(content) != std::string::npos;
}

TEST_P(RedisClusterNodes, BindDeliverAndBeatAcrossShards) {
  RedisCluster cluster;
  Node n1(on_cluster(cluster, "rc-one", GetParam())), n2(on_cluster(cluster, "rc-two", GetParam()));
  EXPECT_TRUE(n1.wait_log("📡📡📡📡 Redis Cluster: " + cluster.seeds()));
  WsClient a(n1.port()), b(n2.port());
  bind(n1, a, "rc-user-a");
  bind(n2, b, "rc-user-b");
  // The bindings' keys live on their slots' masters.
  EXPECT_EQ(cluster.cli_for("client_user_mapping", {"hget", "client_user_mapping", b.id()}),
            "rc-user-b\n");
  EXPECT_EQ(cluster.cli_for("user_client_mapping:rc-user-a",
                            {"smembers", "user_client_mapping:rc-user-a"}),
            a.id() + "\n");
  // Both ways across the nodes, and to a user bound on the other node.
  a.send(send_frame(b.id(), "a-to-b"));
  EXPECT_TRUE(arrives(b, "a-to-b"));
  b.send(send_frame(a.id(), "b-to-a"));
  EXPECT_TRUE(arrives(a, "b-to-a"));
  // Frames sent back to back keep their order (one client's envelopes stay on one master).
  constexpr int kInOrder = 200;
  for (int i = 0; i < kInOrder; ++i)
    a.send(send_frame(b.id(), "seq-" + std::to_string(i) + "-end"));
  for (int i = 0; i < kInOrder; ++i) {
    std::optional<std::string> frame = b.read(10s);
    ASSERT_TRUE(frame) << "message " << i << " missing";
    EXPECT_NE(frame->find("\"seq-" + std::to_string(i) + "-end\""), std::string::npos)
        << "message " << i << " got " << *frame;
  }
  HttpReply r = http_call(n1.port(), "POST", "/send-to-user", push_to("rc-user-b", "by-user"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(arrives(b, "by-user"));
  // Heartbeats: each node's key, kept alive past its 300 ms lifetime.
  for (const std::string id : {"rc-one", "rc-two"}) {
    const std::string key = "websocket:nodes:" + id;
    EXPECT_TRUE(eventually([&] { return cluster.cli_for(key, {"exists", key}) == "1\n"; }));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(cluster.cli_for(key, {"exists", key}), "1\n") << key;
  }
  // A client that leaves takes its binding along: the field and the set member, on their
  // slots' masters (commands of one slot each).
  {
    WsClient gone(n2.port());
    bind(n2, gone, "rc-user-gone");
    gone.close(1001);
    ASSERT_TRUE(n2.wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + gone.id()));
    EXPECT_TRUE(eventually([&] {
      return cluster.cli_for("client_user_mapping",
                             {"hexists", "client_user_mapping", gone.id()}) == "0\n" &&
             cluster.cli_for("user_client_mapping:rc-user-gone",
                             {"scard", "user_client_mapping:rc-user-gone"}) == "0\n";
    }));
  }
  EXPECT_EQ(n1.count_log("CROSSSLOT") + n2.count_log("CROSSSLOT"), 0u);
  EXPECT_TRUE(n1.process().running());
  EXPECT_TRUE(n2.process().running());
}

// Numbered frames from one client to another on the other node, sent and read on threads of
// their own while the test moves the cluster underneath.
class Traffic {
 public:
  Traffic(unsigned short from, unsigned short to) : sender_(from), receiver_(to) {
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { write(); });
  }
  ~Traffic() { stop(); }
  // Stops sending, then reads what is still on its way.
  void stop() {
    sending_ = false;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }
  int sent() const { return sent_; }
  // Whether a frame sent after the `n`th one has arrived.
  bool arrived_after(int n) {
    std::lock_guard lock(mutex_);
    return !seen_.empty() && *seen_.rbegin() >= n;
  }
  std::size_t lost() const { return sent_ - seen_.size(); }
  int duplicated() const { return duplicated_; }

 private:
  void write() {
    while (sending_) {
      sender_.send(send_frame(receiver_.id(), "m-" + std::to_string(sent_.load()) + "-end"));
      ++sent_;
      std::this_thread::sleep_for(5ms);
    }
  }
  void read() {
    static const std::regex tag(R"("m-([0-9]+)-end")");
    // Once sending has stopped, a quiet second ends it.
    for (;;) {
      std::optional<std::string> frame = receiver_.read(sending_ ? 500ms : 2s);
      if (!frame) {
        if (!sending_) return;
        continue;
      }
      std::smatch m;
      if (!std::regex_search(*frame, m, tag)) continue;
      std::lock_guard lock(mutex_);
      if (!seen_.insert(std::stoi(m[1])).second) ++duplicated_;
    }
  }

  WsClient sender_, receiver_;
  std::atomic<bool> sending_{true};
  std::atomic<int> sent_{0};
  std::mutex mutex_;
  std::set<int> seen_;
  int duplicated_ = 0;
  std::thread reader_, writer_;
};

TEST_P(RedisClusterNodes, DeliveryResumesAfterAFailoverAndAResharding) {
  RedisCluster cluster;
  Node n1(on_cluster(cluster, "rc-fail-one", GetParam())),
      n2(on_cluster(cluster, "rc-fail-two", GetParam()));
  Traffic traffic(n1.port(), n2.port());
  ASSERT_TRUE(eventually([&] { return traffic.arrived_after(0); }));

  // The master that the sender's envelopes go to fails: its replica takes over its slots. With
  // node routing that is the master of the receiving node's channel, where its subscription is.
  const unsigned short master =
                           cluster.master_with_client(sharded() ? "cmd=spublish" : "cmd=publish"),
                       replica = cluster.replica_of(master);
  ASSERT_NE(master, 0);
  ASSERT_NE(replica, 0);
  cluster.kill(master);
  auto promoted = [&] {
    for (const RedisCluster::Node& n : cluster.nodes())
      if (n.port == replica) return n.master && cluster.ok();
    return false;
  };
  ASSERT_TRUE(eventually(promoted, 20s));
  int mark = traffic.sent();
  EXPECT_TRUE(eventually([&] { return traffic.arrived_after(mark); }, 10s))
      << "no delivery within 10 s of the promotion";

  // The slots of the nodes' own keys and the ones around them move to another master, and with
  // node routing the receiving node's channel's too (its subscription is told to leave).
  const std::uint16_t first = cluster.keyslot("client_user_mapping");
  for (std::uint16_t slot = first; slot < first + 16 && slot < 16384; ++slot) {
    const unsigned short owner = cluster.owner_of(slot);
    cluster.move_slot(slot, cluster.masters(owner).front());
  }
  if (sharded()) {
    const std::uint16_t channel = cluster.keyslot("ws_messages:rc-fail-two");
    cluster.move_slot(channel, cluster.masters(cluster.owner_of(channel)).front());
  }
  mark = traffic.sent();
  EXPECT_TRUE(eventually([&] { return traffic.arrived_after(mark); }, 10s))
      << "no delivery within 10 s of the resharding";
  // Bindings still work, on the moved slot too.
  WsClient late(n2.port());
  bind(n2, late, "rc-late");
  EXPECT_EQ(cluster.cli_for("client_user_mapping", {"hget", "client_user_mapping", late.id()}),
            "rc-late\n");

  traffic.stop();
  std::cout << "sent " << traffic.sent() << ", lost " << traffic.lost() << ", duplicated "
            << traffic.duplicated() << "\n";
  EXPECT_EQ(traffic.duplicated(), 0);
  EXPECT_TRUE(n1.process().running());
  EXPECT_TRUE(n2.process().running());
}

INSTANTIATE_TEST_SUITE_P(Routing, RedisClusterNodes, ::testing::Values("broadcast", "node"));

}  // namespace
}  // namespace velto::test
