// The cluster client on a real Redis Cluster of three masters and three replicas: slots as the
// cluster computes them, commands routed by key to every shard, MOVED and ASK redirects during a
// slot's migration, and sharded subscriptions that follow their slot to another master and
// through a failover.

#include "platform/redis/slots.hpp"
#include "redis_fixture.hpp"
#include "support/redis_cluster.hpp"

namespace velto::redis::testing {
namespace {

using test::RedisCluster;

std::string wire(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += fmt::format("${}\r\n{}\r\n", w.size(), w);
  return fmt::format("*{}\r\n", words.size()) + out;
}

TEST(RedisSlots, CommandKeysAndHashTags) {
  EXPECT_EQ(crc16("123456789"), 0x31c3);  // the check value of CRC16/XMODEM
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> key;  // whose slot the command goes to; none: any master
  };
  const Case cases[] = {
      {{"get", "k1"}, "k1"},
      {{"SET", "k2", "v", "px", "10"}, "k2"},
      {{"hset", "client_user_mapping", "c", "u"}, "client_user_mapping"},
      {{"spublish", "ws_messages:n1", "x"}, "ws_messages:n1"},
      {{"eval", "return 1", "2", "{t}a", "{t}b"}, "{t}a"},
      {{"EVALSHA", "abc", "1", "k3", "arg"}, "k3"},
      {{"eval", "return 1", "0"}, std::nullopt},
      {{"publish", "ws_messages", "x"}, std::nullopt},
      {{"ping"}, std::nullopt},
      {{"cluster", "slots"}, std::nullopt},
      {{"get"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    std::optional<std::uint16_t> want;
    if (c.key) want = key_slot(*c.key);
    EXPECT_EQ(command_slot(wire(c.command)), want);
  }
  EXPECT_EQ(command_slot("*2\r\n$3\r\nget\r\n$9\r\nk"), std::nullopt);  // cut short
}

net::awaitable<std::optional<Message>> next(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->receive();
}

class RedisClusterClient : public ::testing::Test {
 protected:
  RedisCluster cluster_;
  Loop loop_;
  std::optional<Client> client_;

  void SetUp() override {
    Options o = quick_options("");
    o.cluster_seeds = {cluster_.seed_list().front()};
    o.read_timeout = 2s;
    client_.emplace(loop_.executor(), o);
  }
  Result run(std::vector<std::string> args) { return loop_.run(send(*client_, std::move(args))); }
  void expect_value(const std::string& key, const std::string& value) {
    Result r = run({"get", key});
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.reply.str, value) << key;
  }
  // How often the node on `port` answered with `code` (MOVED, ASK).
  int redirects(unsigned short port, const std::string& code) {
    std::string text = cluster_.cli(port, {"info", "errorstats"});
    std::size_t at = text.find("errorstat_" + code + ":count=");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + text.find('=', at) + 1);
  }
  unsigned short another_master(unsigned short than) { return cluster_.masters(than).front(); }
};

TEST_F(RedisClusterClient, SlotsAreTheClustersOwn) {
  for (const std::string key :
       {"", "a", "foo", "{user1000}.following", "foo{}{bar}", "foo{{bar}}zap", "foo{bar}{zap}",
        "client_user_mapping", "websocket:nodes:n1", "user_client_mapping:用户", "ws_messages:n2"})
    EXPECT_EQ(key_slot(key), cluster_.keyslot(key)) << key;
}

TEST_F(RedisClusterClient, CommandsGoStraightToTheirSlotsMaster) {
  constexpr int kKeys = 200;
  std::vector<std::future<Result>> writes;
  for (int i = 0; i < kKeys; ++i)
    writes.push_back(loop_.start(send(*client_, {"set", fmt::format("key:{}", i), "v"})));
  for (auto& w : writes) ASSERT_FALSE(Loop::wait(w).error);
  std::map<unsigned short, int> per_master;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = fmt::format("key:{}", i);
    expect_value(key, "v");
    ++per_master[cluster_.owner_of(key_slot(key))];
  }
  EXPECT_EQ(per_master.size(), 3u);
  for (unsigned short m : cluster_.masters()) {
    EXPECT_EQ(cluster_.cli(m, {"dbsize"}), fmt::format("{}\n", per_master[m]));
    EXPECT_EQ(redirects(m, "MOVED"), 0) << "port " << m;
  }
  // Keyless commands go to some master.
  EXPECT_EQ(run({"ping"}).reply.str, "PONG");
}

TEST_F(RedisClusterClient, MovedTeachesTheMap) {
  ASSERT_FALSE(run({"set", "moving", "1"}).error);
  const std::uint16_t slot = key_slot("moving");
  const unsigned short from = cluster_.owner_of(slot), to = another_master(from);
  cluster_.move_slot(slot, to);
  for (int i = 0; i < 3; ++i) expect_value("moving", "1");
  ASSERT_FALSE(run({"set", "moving", "2"}).error);
  EXPECT_EQ(cluster_.cli(to, {"get", "moving"}), "2\n");
  // Only the first command met the old owner's MOVED; the rest went to the new one at once.
  EXPECT_EQ(redirects(from, "MOVED"), 1);
}

TEST_F(RedisClusterClient, AskSendsOneCommandToTheImportingMaster) {
  ASSERT_FALSE(run({"set", "{ask}moved", "A"}).error);
  ASSERT_FALSE(run({"set", "{ask}stays", "B"}).error);
  const std::uint16_t slot = key_slot("{ask}moved");
  const unsigned short from = cluster_.owner_of(slot), to = another_master(from);
  cluster_.begin_move(slot, to);
  cluster_.migrate_keys(slot, to, {"{ask}moved"});
  for (int i = 0; i < 2; ++i) {
    expect_value("{ask}moved", "A");
    expect_value("{ask}stays", "B");
  }
  // Each read of the moved key was asked over: the map still names the old owner.
  EXPECT_EQ(redirects(from, "ASK"), 2);
  EXPECT_EQ(redirects(from, "MOVED"), 0);
  cluster_.end_move(slot, to);
  expect_value("{ask}moved", "A");
  expect_value("{ask}stays", "B");
}

TEST_F(RedisClusterClient, ASubscriptionMovesOnWhenItsMasterFails) {
  auto confirmed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Subscription> sub =
      client_->subscribe("ws_messages", [confirmed] { ++*confirmed; });
  unsigned short at = 0;
  ASSERT_TRUE(eventually(
      [&] { return confirmed->load() == 1 && (at = cluster_.master_with_client("flags=P")); }));
  cluster_.kill(at);
  // It opens again on another master, before any failover: any master passes every message on.
  ASSERT_TRUE(eventually([&] { return confirmed->load() == 2; }, 10s));
  const unsigned short other = cluster_.master_with_client("flags=P");
  ASSERT_NE(other, 0);
  auto got = loop_.start(next(sub));
  ASSERT_EQ(cluster_.cli(other, {"publish", "ws_messages", "after"}), "1\n");
  ASSERT_TRUE(test::ready(got, 5s));
  EXPECT_EQ(got.get()->payload, "after");
}

// A sharded subscription with the times it was confirmed.
struct Sharded {
  std::shared_ptr<std::atomic<int>> confirmed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Subscription> sub;
};

class RedisClusterSharded : public RedisClusterClient {
 protected:
  const std::string channel_ = "ws_messages:n1";
  const std::uint16_t slot_ = key_slot(channel_);
  Sharded s_;

  void SetUp() override {
    RedisClusterClient::SetUp();
    s_.sub = client_->ssubscribe(channel_, [c = s_.confirmed] { ++*c; });
    ASSERT_TRUE(eventually([&] { return s_.confirmed->load() == 1; }, 10s));
  }
  // Publishes `payload` through the client until the subscription gets it, which takes a few
  // tries while it moves; false when it does not within `limit`.
  bool delivered(const std::string& payload, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto got = loop_.start(next(s_.sub));
    while (std::chrono::steady_clock::now() < end) {
      run({"spublish", channel_, payload});
      // Earlier payloads sent more than once may still come first.
      while (test::ready(got, 200ms)) {
        std::optional<Message> m = got.get();
        if (!m) return false;
        if (m->payload == payload) return m->channel == channel_;
        got = loop_.start(next(s_.sub));
      }
    }
    return false;
  }
};

TEST_F(RedisClusterSharded, FollowsItsSlotToAnotherMaster) {
  ASSERT_TRUE(delivered("before"));
  const unsigned short from = cluster_.owner_of(slot_);
  cluster_.move_slot(slot_, another_master(from));
  // The old owner pushes "sunsubscribe"; the subscription opens again at the new one.
  ASSERT_TRUE(eventually([&] { return s_.confirmed->load() == 2; }, 10s));
  EXPECT_TRUE(delivered("after"));
}

TEST_F(RedisClusterSharded, FollowsAFailover) {
  ASSERT_TRUE(delivered("before"));
  const unsigned short master = cluster_.owner_of(slot_), replica = cluster_.replica_of(master);
  ASSERT_NE(replica, 0);
  cluster_.kill(master);
  ASSERT_TRUE(eventually([&] { return cluster_.owner_of(slot_) == replica; }, 15s))
      << cluster_.cli(replica, {"cluster", "nodes"})
      << cluster_.cli(replica, {"info", "replication"});
  EXPECT_TRUE(delivered("after"));
  EXPECT_GE(s_.confirmed->load(), 2);
  // Commands in the failed master's slots find its replica too.
  Result r;
  ASSERT_TRUE(eventually([&] { return !(r = run({"set", channel_, "x"})).error; }, 15s));
  EXPECT_EQ(cluster_.cli(replica, {"get", channel_}), "x\n");
}

}  // namespace
}  // namespace velto::redis::testing
