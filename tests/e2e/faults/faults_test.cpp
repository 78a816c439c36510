// Node processes under faults: Redis restarted or stopped, connections dropped in waves.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "support/cross_traffic.hpp"
#include "support/node.hpp"
#include "support/stall_proxy.hpp"

namespace velto::test {
namespace {

TEST(Faults, RedisRestartedWhileTwoNodesCarryTraffic) {
  RedisServer redis;
  std::map<std::string, std::optional<std::string>> env = {{"REDIS_ADDR", redis.addr()}};
  const std::vector<std::string> args = {"--test-heartbeat-ms=300"};
  Node n1({.node_id = "f-one", .env = env, .args = args}),
      n2({.node_id = "f-two", .env = env, .args = args});
  WsClient a(n1.port()), b(n2.port());
  ASSERT_TRUE(delivered_eventually(a, b, 10s));

  redis.stop();
  EXPECT_TRUE(n1.wait_log("⚠️ 节点注册失败: ", 15s));
  redis.start();

  EXPECT_TRUE(delivered_eventually(a, b, 20s));
  EXPECT_TRUE(delivered_eventually(b, a, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        return redis.cli({"exists", "websocket:nodes:f-one", "websocket:nodes:f-two"}) == "2\n";
      },
      15s));
  EXPECT_TRUE(n1.process().running());
  EXPECT_TRUE(n2.process().running());
}

TEST(Faults, RedisStoppedLeavesLocalTrafficAndHealthWorking) {
  RedisServer redis;
  std::map<std::string, std::optional<std::string>> env = {{"REDIS_ADDR", redis.addr()}};
  Node n1({.node_id = "f-down", .env = env});
  WsClient a(n1.port()), b(n1.port());
  redis.stop();

  EXPECT_EQ(http_call(n1.port(), "GET", "/health").status, 200);

  HttpReply bind = http_call(n1.port(), "POST", "/bind", R"({"user_id":"u","client_id":"c"})");
  EXPECT_EQ(bind.status, 500);
  EXPECT_EQ(bind.body.rfind(R"({"error":"保存client-user映射失败: )", 0), 0u) << bind.body;
  EXPECT_TRUE(n1.wait_log("❌❌❌❌ 绑定失败: 保存client-user映射失败: "));

  a.send(send_frame(b.id(), "local still works"));
  auto got = b.read(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("local still works"), std::string::npos);

  HttpReply cross = http_call(
      n1.port(), "POST", "/send",
      R"({"request_type":"send_message","target_client_id":"elsewhere-1","sender_user_id":"s","receiver_user_id":"r"})");
  EXPECT_EQ(cross.status, 500);
  EXPECT_EQ(cross.body, R"({"error":"无法转发消息"})");
  EXPECT_TRUE(n1.wait_log("❌❌❌❌ 发布消息到Redis失败: "));
  EXPECT_TRUE(n1.process().running());
}

// Redis stops answering for longer than the node's read time-out (3 s) while one node's client
// and API send to a client of another node: a PUBLISH that may have run is never sent again, so
// nothing arrives twice, and what the API answered with success arrived. Losses (pub/sub is at
// most once, and a PUBLISH that failed may still have run) are printed, not asserted. Redis
// itself stops, or a link in front of it stops passing bytes (the sender's, or both nodes').
TEST(Faults, ARedisStallDeliversNothingTwice) {
  struct Target {
    RedisServer& redis;
    pid_t pid;
    StallProxy& proxy;
  };
  struct Stall {
    const char* name;
    std::function<void(Target&)> run;
    // Whether the sending and the receiving node reach Redis through the proxy.
    bool sender_via_proxy = false, receiver_via_proxy = false;
  };
  const auto link_stopped = [](Target& t) {
    t.proxy.stop();
    std::this_thread::sleep_for(5s);
    t.proxy.resume();
  };
  const Stall stalls[] = {
      {"kill -STOP for 5 s",
       [](Target& t) {
         ::kill(t.pid, SIGSTOP);
         std::this_thread::sleep_for(5s);
         ::kill(t.pid, SIGCONT);
       }},
      {"DEBUG SLEEP 5",
       [](Target& t) {
         t.redis.cli({"debug", "sleep", "5"});
       }},
      {"the sender's link stopped for 5 s", link_stopped, true, false},
      {"both nodes' links stopped for 5 s", link_stopped, true, true},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    RedisServer redis({"--enable-debug-command", "local"});
    std::smatch m;
    const std::string info = redis.cli({"info", "server"});
    ASSERT_TRUE(std::regex_search(info, m, std::regex("process_id:([0-9]+)")));
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    StallProxy proxy(redis.port());
    Target target{redis, pid, proxy};
    const auto env = [&](bool via_proxy) {
      return std::map<std::string, std::optional<std::string>>{
          {"REDIS_ADDR", via_proxy ? proxy.addr() : redis.addr()}};
    };
    Node n1({.node_id = "s-one", .env = env(stall.sender_via_proxy)}),
        n2({.node_id = "s-two", .env = env(stall.receiver_via_proxy)});
    WsClient a(n1.port()), b(n2.port());
    ASSERT_TRUE(delivered_eventually(a, b, 10s));
    while (b.read(300ms)) {
    }

    CrossTraffic traffic(a, n1.port(), b);
    std::this_thread::sleep_for(1s);
    stall.run(target);
    std::this_thread::sleep_for(3s);
    traffic.stop();

    EXPECT_EQ(traffic.twice(), 0);
    EXPECT_EQ(traffic.answered_lost(), 0);
    std::printf("[ %s ] %s\n", stall.name, traffic.summary().c_str());
    EXPECT_TRUE(n1.process().running());
    EXPECT_TRUE(n2.process().running());
  }
}

TEST(Faults, ConnectionsDroppedInWavesLeaveNothingBehind) {
  Node node({.node_id = "f-waves"});
  const int kWaves = 10, kPerWave = 200;
  std::vector<std::string> ids;
  for (int w = 0; w < kWaves; ++w) {
    std::vector<std::unique_ptr<WsClient>> wave;
    for (int i = 0; i < kPerWave; ++i) {
      wave.push_back(std::make_unique<WsClient>(node.port()));
      wave.back()->send(R"({"request_type":"bind","sender_user_id":"wave-user"})");
      ids.push_back(wave.back()->id());
    }
    // Every binding is written before its connection drops, so each removal finds a field.
    ASSERT_TRUE(eventually(
        [&] {
          return node.count_log("✅ 绑定成功: ") >= static_cast<std::size_t>((w + 1) * kPerWave);
        },
        60s));
    for (auto& c : wave) c->drop();
  }
  ASSERT_TRUE(eventually(
      [&] { return node.count_log("🗑🗑️ 从连接池移除客户端") == ids.size(); },
      60s));
  EXPECT_TRUE(node.wait_log("当前连接数=0\n"));
  // The last removal line shows an empty registry.
  std::string log = node.log();
  auto last = log.rfind("🗑🗑️ 从连接池移除客户端");
  EXPECT_NE(log.find("当前连接数=0\n", last), std::string::npos);
  std::string addr = shared_redis_addr();
  std::string keys = shell("redis-cli -h 127.0.0.1 -p " + addr.substr(addr.rfind(':') + 1) +
                           " hkeys client_user_mapping");
  EXPECT_EQ(keys.find("f-waves-"), std::string::npos);
  EXPECT_TRUE(node.process().running());
  EXPECT_EQ(http_call(node.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace velto::test
