// The connection registry with a real Redis: counts, removal, and what a Redis outage costs.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "controller/registry.hpp"
#include "platform/log/logger.hpp"
#include "support/log_sink.hpp"
#include "support/loop.hpp"
#include "support/support.hpp"

namespace velto::test {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    log::standard().set_output(&sink_);
    connect(redis_.addr());
  }
  void TearDown() override {
    log::standard().set_output(&log::stderr_sink());
    loop_.stop();
  }
  void connect(const std::string& addr) {
    redis::Options o;
    o.addr = addr;
    o.max_retries = 1;
    o.read_timeout = o.write_timeout = std::chrono::milliseconds(1500);
    registry_ = std::make_unique<controller::Registry>(
        std::make_shared<redis::Client>(loop_.executor(), o), "test-run");
  }
  std::future<void> remove(const std::string& id) {
    return loop_.start(registry_->removeClient(id));
  }
  // A handle stand-in: the registry never uses the connection itself.
  ws::ConnectionPtr handle() { return nullptr; }

  LogSink sink_;
  RedisServer redis_;
  Loop loop_;
  std::unique_ptr<controller::Registry> registry_;
};

TEST_F(Registry, CountsFollowTheChangesAndRemovalDeletesTheHashField) {
  redis_.cli({"hset", "client_user_mapping", "c2", "u"});
  for (auto id : {"c1", "c2", "c3"}) registry_->addClient(id, handle());
  remove("c2").get();
  std::string log = sink_.text();
  const std::vector<std::string> want = {
      "📌📌 添加客户端到连接池: \n  ClientID=c1 \n  当前连接数=1\n",
      "📌📌 添加客户端到连接池: \n  ClientID=c2 \n  当前连接数=2\n",
      "📌📌 添加客户端到连接池: \n  ClientID=c3 \n  当前连接数=3\n",
      "🗑🗑️ 从连接池移除客户端: \n  ClientID=c2 \n  当前连接数=2\n"};
  std::size_t pos = 0;
  for (auto& line : want) {
    pos = log.find(line, pos);
    ASSERT_NE(pos, std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(redis_.cli({"hexists", "client_user_mapping", "c2"}), "0\n");
  EXPECT_TRUE(registry_->getClient("c1") == nullptr);  // stored handle is the null stand-in
  EXPECT_FALSE(registry_->contains("c2"));
  EXPECT_EQ(registry_->size(), 2u);
}

TEST_F(Registry, ReAddingAnIdentifierReplacesItWithAnUnchangedCount) {
  registry_->addClient("same", handle());
  registry_->addClient("same", handle());
  EXPECT_EQ(count_of(sink_.text(), "ClientID=same \n  当前连接数=1\n"), 2u);
}

TEST_F(Registry, RemovingAnUnknownIdentifierLogsAndSendsNothing) {
  TempDir dir;
  std::string monitor_file = dir.file("monitor.txt");
  Process monitor({"redis-cli", "-p", std::to_string(redis_.port()), "monitor"}, dir.path());
  ASSERT_TRUE(eventually([&] {
    return redis_.cli({"client", "list"}).find("cmd=monitor") != std::string::npos;
  }));
  registry_->addClient("known", handle());
  remove("known").get();
  remove("never-added").get();
  remove("known").get();  // already gone
  ASSERT_TRUE(eventually([&] { return monitor.out().find("\"hdel\"") != std::string::npos; }));
  redis_.cli({"ping"});
  ASSERT_TRUE(eventually([&] { return monitor.out().find("\"ping\"") != std::string::npos; }));
  EXPECT_EQ(count_of(monitor.out(), "\"hdel\""), 1u) << monitor.out();
  EXPECT_EQ(count_of(sink_.text(), "🗑🗑️ 从连接池移除客户端"), 1u);
}

// Every binding the registry wrote for a client, as redis-cli shows it: its field, its set
// memberships and its run's entry.
std::string entriesOf(const RedisServer& redis, const std::string& client,
                      const std::vector<std::string>& users) {
  std::string out = redis.cli({"hget", "client_user_mapping", client}) +
                    redis.cli({"hget", "websocket:runs:test-run:clients", client});
  for (const std::string& u : users)
    out += redis.cli({"sismember", "user_client_mapping:" + u, client});
  return out;
}

// However the bind and the removal meet, nothing of the client is left once both are done.
TEST_F(Registry, ARemovedClientLeavesNoBindingBehind) {
  struct Case {
    const char* name;
    bool own;           // the client's own bind (else one through the API)
    bool removedFirst;  // the removal ran before the bind started
    std::vector<std::string> users;
  };
  const Case cases[] = {
      {"bound then removed", true, false, {"u1"}},
      {"bound through the API then removed", false, false, {"u1"}},
      {"rebound then removed", true, false, {"u1", "u2"}},
      {"own bind arriving after the removal", true, true, {"u1"}},
  };
  for (const Case& c : cases) {
    const std::string client = std::string("c-") + c.name;
    registry_->addClient(client, handle());
    if (c.removedFirst) remove(client).get();
    for (const std::string& u : c.users)
      EXPECT_EQ(loop_.start(registry_->bindClientToUser(client, u, c.own)).get(), nullptr);
    if (!c.removedFirst) {
      EXPECT_EQ(redis_.cli({"hget", "client_user_mapping", client}), c.users.back() + "\n")
          << c.name;
      EXPECT_EQ(redis_.cli({"hget", "websocket:runs:test-run:clients", client}),
                c.users.back() + "\n")
          << c.name;
      remove(client).get();
    }
    std::string nothing = "\n\n";  // no field, no run entry
    for (std::size_t i = 0; i < c.users.size(); ++i) nothing += "0\n";
    EXPECT_EQ(entriesOf(redis_, client, c.users), nothing) << c.name;
  }
}

// A client bound through another node's API is known here only by its field: the removal takes
// it out of the set that the field names too.
TEST_F(Registry, ARemovalEmptiesTheSetThatTheFieldNames) {
  redis_.cli({"hset", "client_user_mapping", "c-api", "u-api"});
  redis_.cli({"sadd", "user_client_mapping:u-api", "c-api", "c-other"});
  registry_->addClient("c-api", handle());
  remove("c-api").get();
  EXPECT_EQ(redis_.cli({"hexists", "client_user_mapping", "c-api"}), "0\n");
  EXPECT_EQ(redis_.cli({"smembers", "user_client_mapping:u-api"}), "c-other\n");
}

// A Redis that lost everything gets every binding back, with the latest user in the hash, and
// none of a client that left.
TEST_F(Registry, WriteBackRestoresTheBindingsOfConnectedClients) {
  for (int i = 0; i < 600; ++i) {
    const std::string id = "wb-" + std::to_string(i);
    registry_->addClient(id, handle());
    ASSERT_EQ(
        loop_.start(registry_->bindClientToUser(id, "user-" + std::to_string(i % 7), true)).get(),
        nullptr);
  }
  ASSERT_EQ(loop_.start(registry_->bindClientToUser("wb-0", "latest", true)).get(), nullptr);
  remove("wb-1").get();
  redis_.cli({"flushall"});
  ASSERT_EQ(loop_.start(registry_->writeBack()).get(), nullptr);
  EXPECT_EQ(redis_.cli({"hlen", "client_user_mapping"}), "599\n");
  EXPECT_EQ(redis_.cli({"hlen", "websocket:runs:test-run:clients"}), "599\n");
  EXPECT_EQ(redis_.cli({"hget", "client_user_mapping", "wb-0"}), "latest\n");
  EXPECT_EQ(redis_.cli({"sismember", "user_client_mapping:user-0", "wb-0"}), "1\n");
  EXPECT_EQ(redis_.cli({"sismember", "user_client_mapping:latest", "wb-0"}), "1\n");
  EXPECT_EQ(redis_.cli({"sismember", "user_client_mapping:user-1", "wb-1"}), "0\n");
  EXPECT_EQ(redis_.cli({"scard", "user_client_mapping:user-2"}), "86\n");
  EXPECT_GT(std::atoi(redis_.cli({"ttl", "user_client_mapping:user-2"}).c_str()), 86000);
}

TEST_F(Registry, ARedisOutageLogsTheFailureWithoutHoldingUpLookups) {
  // A listener that accepts and never answers: every HDEL waits for its time-outs.
  net::io_context silent_io;
  tcp::acceptor silent(silent_io, {net::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::function<void()> accept_next = [&] {
    auto s = std::make_shared<tcp::socket>(silent_io);
    silent.async_accept(*s, [&, s](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(s);
      accept_next();
    });
  };
  accept_next();
  std::thread accepter([&] { silent_io.run(); });
  connect("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  registry_->addClient("leaving", handle());
  registry_->addClient("staying", handle());
  std::future<void> removal = remove("leaving");
  ASSERT_TRUE(eventually(
      [&] { return sink_.text().find("ClientID=leaving \n  当前连接数=1") != std::string::npos; }));
  // The lookup completes while the HDEL is still waiting on Redis.
  EXPECT_TRUE(registry_->contains("staying"));
  registry_->getClient("staying");
  registry_->addClient("arriving", handle());
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string log = sink_.text();
  auto line = log.find("🗑🗑️ 从连接池移除客户端: \n  ClientID=leaving");
  auto failure = log.find("⚠️ 删除client_user_mapping失败: ");
  EXPECT_NE(failure, std::string::npos) << log;
  EXPECT_LT(line, failure);
  EXPECT_EQ(registry_->getClient("leaving"), nullptr);
  silent_io.stop();
  accepter.join();
}

}  // namespace
}  // namespace velto::test
