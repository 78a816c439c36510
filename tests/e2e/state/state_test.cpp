// What the nodes leave in Redis: nothing of a connection once it ended, nothing of a node that
// was killed, and every live binding again after Redis lost them. Each test has a Redis of its
// own, since it counts, flushes or restarts it. Each runs with either key layout: the writes
// that span several keys as scripts, and as commands that keep their keys in one slot.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/node.hpp"

namespace velto::test {
namespace {

// A heartbeat every 200 ms whose keys live 1 s, so that a killed node is noticed quickly.
const std::vector<std::string> kShortHeartbeat = {"--test-heartbeat-ms=200",
                                                  "--test-heartbeat-ttl-ms=1000"};

std::string bind_frame(const std::string& user) {
  return R"({"request_type":"bind","sender_user_id":")" + user + R"("})";
}

std::string push_to(const std::string& user, const std::string& content) {
  return R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":")" + content + R"("})";
}

class State : public ::testing::TestWithParam<bool> {
 protected:
  NodeOptions on_own_redis(const std::string& id, std::vector<std::string> args = {}) {
    if (GetParam()) args.emplace_back("--test-one-slot-commands");
    return {.node_id = id, .env = {{"REDIS_ADDR", redis_.addr()}}, .args = std::move(args)};
  }
  void bind(Node& node, WsClient& client, const std::string& user) {
    client.send(bind_frame(user));
    ASSERT_TRUE(node.wait_log("✅ 绑定成功: \n  ClientID=" + client.id() + " \n  UserID=" + user));
  }
  std::string cli(const std::vector<std::string>& args) { return redis_.cli(args); }
  // Fields of client_user_mapping and members of the users' sets of clients whose id begins
  // with `prefix` (a NODE_ID and its dash), and run index entries of every run.
  std::string left_of(const std::string& prefix) {
    return cli({"eval", R"(
      local fields, members, indexed = 0, 0, 0
      for _, c in ipairs(redis.call('hkeys', 'client_user_mapping')) do
        if string.sub(c, 1, #ARGV[1]) == ARGV[1] then fields = fields + 1 end
      end
      for _, k in ipairs(redis.call('keys', 'user_client_mapping:*')) do
        for _, c in ipairs(redis.call('smembers', k)) do
          if string.sub(c, 1, #ARGV[1]) == ARGV[1] then members = members + 1 end
        end
      end
      for _, k in ipairs(redis.call('keys', 'websocket:runs:*:clients')) do
        for _, c in ipairs(redis.call('hkeys', k)) do
          if string.sub(c, 1, #ARGV[1]) == ARGV[1] then indexed = indexed + 1 end
        end
      end
      return fields .. ' fields, ' .. members .. ' members, ' .. indexed .. ' indexed')",
                "0", prefix});
  }
  static std::string none() { return "0 fields, 0 members, 0 indexed\n"; }

  RedisServer redis_;
};

// Connections that bind and drop at once, from many threads: whichever of the bind's writes and
// the removal lands first, nothing is left once every bind and removal is done.
TEST_P(State, BindsRacingDisconnectsLeaveNothingBehind) {
  Node node(on_own_redis("st-race"));
  constexpr int kWorkers = 16, kEach = 20;
  std::atomic<int> opened{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        try {
          WsClient c(node.port());
          ++opened;
          c.send(bind_frame("race-" + std::to_string(w) + "-" + std::to_string(i % 3)));
          if (i % 2 == 0) c.drop();  // the others close with a close frame
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_GT(opened.load(), kWorkers * kEach / 2);
  ASSERT_TRUE(eventually(
      [&] {
        return node.count_log("🗑🗑️ 从连接池移除客户端") ==
                   static_cast<std::size_t>(opened.load()) &&
               node.count_log("处理绑定请求") ==
                   node.count_log("✅ 绑定成功") + node.count_log("❌❌❌❌ 绑定失败");
      },
      30s))
      << node.count_log("🗑🗑️ 从连接池移除客户端") << " removed of "
      << opened.load();
  EXPECT_GT(node.count_log("✅ 绑定成功"), 0u);
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = left_of("st-race-")) == none(); }, 10s)) << left;
}

// A node killed without a chance to clean up: a surviving node removes its clients' entries and
// its run, and leaves its own clients alone.
TEST_P(State, ASurvivorCleansUpAfterAKilledNode) {
  Node survivor(on_own_redis("st-live", kShortHeartbeat));
  WsClient kept(survivor.port());
  bind(survivor, kept, "kept-user");
  {
    Node killed(on_own_redis("st-dead", kShortHeartbeat));
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<WsClient>(killed.port()));
      bind(killed, *clients.back(), "dead-user-" + std::to_string(i % 2));
    }
    ASSERT_EQ(left_of("st-dead-"), "5 fields, 5 members, 5 indexed\n");
    killed.process().kill(9);
    ASSERT_TRUE(killed.process().wait(10s).has_value());
  }
  // Two runs written by hand: one dead, whose client's field names another user than its index
  // entry (both sets lose it), and one whose liveness key is there. Each run is listed last, so
  // that the survivor's sweep cannot find it half written.
  cli({"set", "websocket:runs:alive", "elsewhere", "px", "60000"});
  for (const char* run : {"dead", "alive"}) {
    const std::string r = run, client = "st-" + r + "-1";
    cli({"hset", "websocket:runs:" + r + ":clients", client, "hand-a"});
    cli({"hset", "client_user_mapping", client, "hand-b"});
    cli({"sadd", "user_client_mapping:hand-a", client});
    cli({"sadd", "user_client_mapping:hand-b", client});
    cli({"hset", "websocket:runs", r, "st-" + r});
  }
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = left_of("st-dead-")) == none(); }, 15s)) << left;
  EXPECT_TRUE(survivor.wait_log("🧹 已清理停止的节点的客户端: NodeID=st-dead"));
  EXPECT_EQ(left_of("st-alive-"), "1 fields, 2 members, 1 indexed\n");
  EXPECT_EQ(cli({"hvals", "websocket:runs"}), "st-live\nst-alive\n");
  EXPECT_EQ(left_of("st-live-"), "1 fields, 1 members, 1 indexed\n");
  HttpReply r = http_call(survivor.port(), "POST", "/send-to-user", push_to("dead-user-0", "x"));
  EXPECT_EQ(r.status, 500) << r.body;
  r = http_call(survivor.port(), "POST", "/send-to-user", push_to("kept-user", "still"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(kept.read(5s).has_value());
}

// Restarted on its port with its NODE_ID (and the usual 30 s TTL, which has not run out), a
// node removes what its killed predecessor left as soon as it listens.
TEST_P(State, ARestartedNodeRemovesItsPreviousRunsEntries) {
  unsigned short port = 0;
  {
    Node first(on_own_redis("st-restart"));
    port = first.port();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<WsClient>(first.port()));
      bind(first, *clients.back(), "restart-user");
    }
    ASSERT_EQ(left_of("st-restart-"), "3 fields, 3 members, 3 indexed\n");
    first.process().kill(9);
    ASSERT_TRUE(first.process().wait(10s).has_value());
  }
  NodeOptions again = on_own_redis("st-restart");
  again.env["PORT"] = std::to_string(port);
  Node second(std::move(again));
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = left_of("st-restart-")) == none(); }, 10s)) << left;
  WsClient fresh(second.port());
  bind(second, fresh, "restart-user");
  EXPECT_EQ(left_of("st-restart-"), "1 fields, 1 members, 1 indexed\n");
  EXPECT_EQ(cli({"hlen", "websocket:runs"}), "1\n");
}

// Two live nodes started with one NODE_ID are two runs: neither takes the other for dead, at
// the start or in any heartbeat.
TEST_P(State, TwinsKeepEachOthersEntries) {
  Node x(on_own_redis("st-twin", kShortHeartbeat));
  WsClient a(x.port());
  bind(x, a, "twin-a");
  Node y(on_own_redis("st-twin", kShortHeartbeat));
  WsClient b(y.port());
  bind(y, b, "twin-b");
  // Several heartbeats and TTLs of both.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(left_of("st-twin-"), "2 fields, 2 members, 2 indexed\n");
  EXPECT_EQ(cli({"hlen", "websocket:runs"}), "2\n");
  EXPECT_EQ(x.count_log("🧹"), 0u);
  EXPECT_EQ(y.count_log("🧹"), 0u);
  EXPECT_EQ(http_call(x.port(), "POST", "/send-to-user", push_to("twin-a", "to-a")).status, 200);
  EXPECT_TRUE(a.read(5s).has_value());
}

// Redis loses everything, by FLUSHALL or by restarting without persistence: every live binding
// is back within 5 s (the heartbeat's 20 s period left as it is), and pushes reach the users.
TEST_P(State, BindingsComeBackAfterRedisLostThem) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "redis-server restarted" : "FLUSHALL");
    const std::string id = restart ? "st-back-r" : "st-back-f";
    Node node(on_own_redis(id));
    WsClient c1(node.port()), c2(node.port()), c3(node.port()), unbound(node.port());
    bind(node, c1, "back-1");
    bind(node, c2, "back-1");
    bind(node, c3, "back-2");
    {
      WsClient gone(node.port());
      bind(node, gone, "back-2");
      gone.close();
    }
    ASSERT_TRUE(
        eventually([&] { return left_of(id + "-") == "3 fields, 3 members, 3 indexed\n"; }));
    if (restart) {
      redis_.stop();
      redis_.start();
    } else {
      cli({"flushall"});
    }
    std::string left;
    EXPECT_TRUE(eventually(
        [&] { return (left = left_of(id + "-")) == "3 fields, 3 members, 3 indexed\n"; }, 5s))
        << left;
    EXPECT_EQ(cli({"hget", "client_user_mapping", c3.id()}), "back-2\n");
    EXPECT_EQ(cli({"exists", "websocket:nodes:" + id}), "1\n");
    EXPECT_NE(cli({"hvals", "websocket:runs"}).find(id + "\n"), std::string::npos);
    HttpReply r = http_call(node.port(), "POST", "/send-to-user", push_to("back-1", "again"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(c1.read(5s).has_value());
    EXPECT_TRUE(c2.read(5s).has_value());
    cli({"flushall"});
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLayouts, State, ::testing::Bool(),
                         [](const auto& layout) { return layout.param ? "OneSlot" : "Scripts"; });

}  // namespace
}  // namespace velto::test
