// The client on Sentinel: the master found through the sentinels, and followed (commands and
// the subscription) when a failover replaces it, when a demoted master answers READONLY, and
// while no sentinel answers at all.

#include <mutex>

#include "redis_fixture.hpp"
#include "support/sentinel_group.hpp"

namespace velto::redis::testing {
namespace {

using test::SentinelGroup;

net::awaitable<std::optional<Message>> next(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->receive();
}

// The masters the client was told of, in order.
struct Masters {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class RedisSentinel : public ::testing::Test {
 protected:
  Loop loop_;
  Masters masters_;

  Options options(const SentinelGroup& group, const SentinelGroup::Config& config) {
    Options o = quick_options("");
    o.sentinel_addrs = group.sentinel_addrs();
    o.sentinel_master = group.name();
    o.password = config.password;
    o.sentinel_password = config.sentinel_password;
    o.on_master = [this](std::string_view addr) {
      std::lock_guard lock(masters_.mutex);
      masters_.seen.emplace_back(addr);
    };
    return o;
  }
  bool set(Client& c, const std::string& value) {
    Result r = loop_.run(send(c, {"set", "k", value}));
    return !r.error && r.reply.str == "OK";
  }
  static int subscribers(const SentinelGroup& group, const std::string& addr) {
    const std::string out = group.cli(addr, {"pubsub", "numsub", "ch"});
    const std::size_t nl = out.find('\n');
    return nl == std::string::npos ? -1 : std::atoi(out.c_str() + nl + 1);
  }
  // A message published at `addr` reaches `sub`.
  void expect_delivery(const SentinelGroup& group, const std::string& addr,
                       const std::shared_ptr<Subscription>& sub, const std::string& payload) {
    ASSERT_TRUE(eventually([&] { return subscribers(group, addr) == 1; }, 10s)) << addr;
    ASSERT_EQ(group.cli(addr, {"publish", "ch", payload}), "1\n");
    std::optional<Message> m = loop_.run(next(sub), 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, payload);
  }
};

struct FailoverCase {
  const char* what;
  bool kill;  // the master killed, or SENTINEL FAILOVER
  SentinelGroup::Config config;
};

TEST_F(RedisSentinel, FindsTheMasterAndFollowsItThroughAFailover) {
  const FailoverCase cases[] = {
      {"SENTINEL FAILOVER", false, {}},
      {"master killed, with passwords",
       true,
       {.password = "data-secret", .sentinel_password = "sentinel-secret"}},
  };
  for (const FailoverCase& c : cases) {
    SCOPED_TRACE(c.what);
    masters_.seen.clear();
    SentinelGroup group(c.config);
    ASSERT_TRUE(group.wait_ready());
    const std::string first = group.master_addr();
    Client client(loop_.executor(), options(group, c.config));
    ASSERT_TRUE(set(client, "before"));
    EXPECT_EQ(group.cli(first, {"get", "k"}), "before\n");
    auto sub = client.subscribe("ch");
    expect_delivery(group, first, sub, "one");

    const std::string old = c.kill ? group.kill_master() : group.failover();
    ASSERT_EQ(old, first);
    const std::string promoted = group.wait_for_new_master(old);
    ASSERT_FALSE(promoted.empty());
    ASSERT_TRUE(eventually([&] { return set(client, "after"); }, 20s));
    EXPECT_EQ(group.cli(promoted, {"get", "k"}), "after\n");
    expect_delivery(group, promoted, sub, "two");
    EXPECT_EQ(masters_.get(), (std::vector<std::string>{first, promoted}));
    // The demoted master keeps nothing of ours.
    if (!c.kill) {
      EXPECT_TRUE(eventually([&] { return subscribers(group, old) == 0; }, 5s));
    }
  }
}

TEST_F(RedisSentinel, ReadonlyFromADemotedMasterLeadsToTheNewOne) {
  SentinelGroup group;
  ASSERT_TRUE(group.wait_ready());
  const std::string first = group.master_addr();
  const std::string second = group.other(first).addr();
  Client client(loop_.executor(), options(group, {}));
  ASSERT_TRUE(set(client, "before"));
  // The roles swapped while no sentinel watches, then the sentinels told to watch the new
  // master afresh: no +switch-master is announced and the client's connection stays open, so
  // only the READONLY answer can send it on.
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_EQ(group.sentinel_cli(i, {"sentinel", "remove", group.name()}), "OK\n");
  ASSERT_EQ(group.cli(second, {"replicaof", "no", "one"}), "OK\n");
  const std::string port = second.substr(second.rfind(':') + 1);
  ASSERT_EQ(group.cli(first, {"replicaof", "127.0.0.1", port}), "OK\n");
  // A write now meets the demoted master, whatever else makes the client ask the sentinels
  // meanwhile (none of them knows a master yet).
  EXPECT_FALSE(set(client, "between"));
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_EQ(group.sentinel_cli(i, {"sentinel", "monitor", group.name(), "127.0.0.1", port, "2"}),
              "OK\n");
  ASSERT_TRUE(eventually([&] { return set(client, "after"); }, 20s));
  EXPECT_EQ(group.cli(second, {"get", "k"}), "after\n");
  EXPECT_NE(group.cli(first, {"info", "errorstats"}).find("errorstat_READONLY:count="),
            std::string::npos);
  EXPECT_EQ(masters_.get(), (std::vector<std::string>{first, second}));
}

TEST_F(RedisSentinel, WithoutSentinelsCommandsFailWithinTheirTimeoutsUntilOneAnswers) {
  SentinelGroup group;
  group.stop_sentinels();
  Client client(loop_.executor(), options(group, {}));
  // No master known: the command waits for one within the pool time-out, then fails.
  Result r = loop_.run(send(client, {"set", "k", "v"}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "connection pool timeout");
  group.start_sentinels();
  ASSERT_TRUE(eventually([&] { return set(client, "v"); }, 20s));
  // The master found stays in use while the sentinels are away.
  group.stop_sentinels();
  EXPECT_TRUE(set(client, "w"));
  ASSERT_EQ(masters_.get().size(), 1u);
  EXPECT_EQ(group.cli(masters_.get()[0], {"get", "k"}), "w\n");
}

}  // namespace
}  // namespace velto::redis::testing
