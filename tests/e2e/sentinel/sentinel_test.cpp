// Two node processes on Redis Sentinel (a master, a replica, three sentinels): bindings,
// cross-node delivery and heartbeats on the master the sentinels name, and a failover under
// two-node traffic.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/cross_traffic.hpp"
#include "support/node.hpp"
#include "support/sentinel_group.hpp"

namespace velto::test {
namespace {

const SentinelGroup::Config kConfig{.password = "data-secret",
                                    .sentinel_password = "sentinel-secret"};

std::map<std::string, std::optional<std::string>> sentinel_env(const SentinelGroup& group) {
  return {{"REDIS_ADDR", std::nullopt},
          {"REDIS_PASSWORD", kConfig.password},
          {"REDIS_SENTINEL_ADDRS", group.sentinel_addrs_text()},
          {"REDIS_SENTINEL_MASTER", group.name()},
          {"REDIS_SENTINEL_PASSWORD", kConfig.sentinel_password}};
}

bool logged(const Node& n, const std::string& text) {
  return eventually([&] { return (n.first_log() + n.log()).find(text) != std::string::npos; }, 15s);
}

class Sentinel : public ::testing::Test {
 protected:
  SentinelGroup group_{kConfig};
  std::string master_;
  std::unique_ptr<Node> n1_, n2_;

  void SetUp() override {
    ASSERT_TRUE(group_.wait_ready());
    master_ = group_.master_addr();
    const std::vector<std::string> args = {"--test-heartbeat-ms=300"};
    n1_ = std::make_unique<Node>(
        NodeOptions{.node_id = "st-one", .env = sentinel_env(group_), .args = args});
    n2_ = std::make_unique<Node>(
        NodeOptions{.node_id = "st-two", .env = sentinel_env(group_), .args = args});
  }
  bool beating(const std::string& addr) {
    return eventually(
        [&] {
          return group_.cli(addr, {"exists", "websocket:nodes:st-one", "websocket:nodes:st-two"}) ==
                 "2\n";
        },
        15s);
  }
};

TEST_F(Sentinel, TwoNodesBindDeliverAndBeatOnTheMasterTheSentinelsName) {
  for (Node* n : {n1_.get(), n2_.get()}) {
    EXPECT_TRUE(logged(*n, "📡📡📡📡 Redis主节点: " + master_));
    EXPECT_TRUE(
        logged(*n, "📡📡📡📡 Redis Sentinel: " + group_.sentinel_addrs_text() + " (主节点 velto)"));
    for (const std::string& text :
         {n->first_log(), n->log(), n->process().out(), n->process().err()})
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_TRUE(beating(master_));
  WsClient a(n1_->port()), b(n2_->port());
  a.send(R"({"request_type":"bind","sender_user_id":"st-user"})");
  ASSERT_TRUE(n1_->wait_log("✅ 绑定成功: \n  ClientID=" + a.id()));
  EXPECT_EQ(group_.cli(master_, {"hget", "client_user_mapping", a.id()}), "st-user\n");
  EXPECT_TRUE(delivered_eventually(a, b, 10s));
  EXPECT_TRUE(delivered_eventually(b, a, 10s));
}

// The master is killed while one node's client and API send to a client of the other node. The
// sentinels promote the replica; both nodes follow it, delivery resumes, nothing arrives twice,
// and what was lost in the switch (pub/sub is at most once) is counted and printed.
TEST_F(Sentinel, AKilledMasterIsReplacedUnderTrafficWithoutDuplicates) {
  WsClient a(n1_->port()), b(n2_->port());
  a.send(R"({"request_type":"bind","sender_user_id":"st-user"})");
  ASSERT_TRUE(n1_->wait_log("✅ 绑定成功: \n  ClientID=" + a.id()));
  ASSERT_TRUE(delivered_eventually(a, b, 10s));
  while (b.read(300ms)) {
  }

  CrossTraffic traffic(a, n1_->port(), b);
  std::this_thread::sleep_for(1s);
  const std::string old = group_.kill_master();
  const std::string promoted = group_.wait_for_new_master(old);
  const int sentAtPromotion = traffic.frames_sent();
  const auto promotedAt = std::chrono::steady_clock::now();
  bool resumed = !promoted.empty() &&
                 eventually([&] { return traffic.latest_frame() > sentAtPromotion; }, 10s);
  const auto resumedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - promotedAt);
  std::this_thread::sleep_for(2s);
  traffic.stop();

  ASSERT_FALSE(promoted.empty());
  EXPECT_TRUE(resumed);
  EXPECT_EQ(traffic.twice(), 0);
  std::printf("[ master killed ] %s; delivery seen again %lld ms after the sentinels agreed\n",
              traffic.summary().c_str(), static_cast<long long>(resumedAfter.count()));
  // Both nodes moved: they beat on the new master, the binding is there, and they deliver.
  for (Node* n : {n1_.get(), n2_.get()}) EXPECT_TRUE(logged(*n, "📡📡📡📡 Redis主节点: " + promoted));
  EXPECT_TRUE(beating(promoted));
  EXPECT_TRUE(eventually(
      [&] {
        return group_.cli(promoted, {"hget", "client_user_mapping", a.id()}) == "st-user\n";
      },
      15s));
  EXPECT_TRUE(delivered_eventually(b, a, 10s));
  EXPECT_TRUE(n1_->process().running());
  EXPECT_TRUE(n2_->process().running());
}

}  // namespace
}  // namespace velto::test
