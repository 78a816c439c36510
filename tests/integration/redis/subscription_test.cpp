// The subscription: messages in order, its health-check pings kept to itself, healing after the
// connection or the whole server is lost, starting while the server is down, and dropping
// messages (with a report) when nobody takes them.

#include <atomic>

#include "redis_fixture.hpp"

namespace velto::redis::testing {
namespace {

net::awaitable<std::optional<Message>> next(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->receive();
}

net::awaitable<std::vector<Message>> next_all(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->receive_all();
}

// The CLIENT LIST line of the subscriber's connection (flag P), or "".
std::string subscriber_line(const Admin& admin) {
  return admin.client_with("flags=P");
}

// "id=N" of the subscriber's connection, or "".
std::string subscriber_id(const Admin& admin) {
  std::string line = subscriber_line(admin);
  return line.substr(0, line.find(' '));
}

class RedisSubscription : public ::testing::Test {
 protected:
  RedisServer srv_;
  Admin admin_{srv_};
  Loop loop_;
  std::optional<Client> client_;  // see subscribe_with()

  Options options() {
    Options o = quick_options(srv_.addr());
    o.sub_health_check = 100ms;
    o.read_timeout = 2s;  // a ping answer is never late on a busy test machine
    return o;
  }
  void publish(const std::string& payload) {
    ASSERT_EQ(admin_.cli({"publish", "ws_messages", payload}), "1\n");
  }
  void expect_next(const std::shared_ptr<Subscription>& sub, const std::string& payload) {
    std::optional<Message> m = loop_.run(next(sub), 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channel, "ws_messages");
    EXPECT_EQ(m->payload, payload);
  }
  // A subscription with its own room and wait in the queue, on a client of the fixture's.
  std::shared_ptr<Subscription> subscribe_with(std::size_t room, std::chrono::milliseconds wait) {
    Options o = options();
    o.sub_queue_size = room;
    o.sub_queue_wait = wait;
    client_.emplace(loop_.executor(), o);
    return client_->subscribe("ws_messages");
  }
  bool subscribed() { return admin_.subscribers("ws_messages") == 1; }
  std::string subscriber() { return subscriber_line(admin_); }
  std::string subscriber_id() { return testing::subscriber_id(admin_); }
};

TEST_F(RedisSubscription, DeliversMessagesInOrderAndKeepsPingsToItself) {
  Client client(loop_.executor(), options());
  auto sub = client.subscribe("ws_messages");
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  // Idle, it checks the connection with pings; their answers never reach the receiver.
  ASSERT_TRUE(eventually([&] { return admin_.calls("ping") >= 3; }, 5s));
  const std::string envelope =
      "{\"sender_node_id\":\"node-a\",\"client_id\":\"node-b-1\",\"message\":\"hi\\n\"}";
  for (const std::string& p : {std::string("first"), envelope, std::string(100000, 'z')})
    publish(p);
  // Published through the client's own commands as well.
  Result r = loop_.run(send(client, {"publish", "ws_messages", "last"}));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.reply.integer, 1);
  for (const std::string& p :
       {std::string("first"), envelope, std::string(100000, 'z'), std::string("last")})
    expect_next(sub, p);
}

// Sharded pub/sub on one server: SSUBSCRIBE, its pings kept to itself too, and the messages
// SPUBLISHed to it.
TEST_F(RedisSubscription, ShardedOnOneServer) {
  Client client(loop_.executor(), options());
  auto confirmed = std::make_shared<std::atomic<int>>(0);
  auto sub = client.ssubscribe("ws_messages:n1", [confirmed] { ++*confirmed; });
  ASSERT_TRUE(eventually([&] { return confirmed->load() == 1 && sub->live(); }, 5s));
  EXPECT_NE(subscriber().find("cmd=ssubscribe"), std::string::npos) << subscriber();
  ASSERT_TRUE(eventually([&] { return admin_.calls("ping") >= 2; }, 5s));
  for (const std::string p : {"first", "second"}) {
    Result r = loop_.run(send(client, {"spublish", "ws_messages:n1", p}));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.reply.integer, 1);
  }
  for (const std::string p : {"first", "second"}) {
    std::optional<Message> m = loop_.run(next(sub), 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channel, "ws_messages:n1");
    EXPECT_EQ(m->payload, p);
  }
}

TEST_F(RedisSubscription, CloseEndsReceiving) {
  Client client(loop_.executor(), options());
  auto sub = client.subscribe("ws_messages");
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  auto waiting = loop_.start(next(sub));
  ASSERT_TRUE(eventually([&] { return sub->live(); }, 5s));
  sub->close();
  EXPECT_FALSE(sub->live());
  EXPECT_FALSE(Loop::wait(waiting, 5s));
  EXPECT_FALSE(loop_.run(next(sub), 5s));
  EXPECT_TRUE(eventually([&] { return admin_.subscribers("ws_messages") == 0; }, 5s));
}

TEST_F(RedisSubscription, ClosingTheClientEndsItsSubscriptions) {
  std::future<std::optional<Message>> waiting;
  std::shared_ptr<Subscription> sub;
  {
    Client client(loop_.executor(), options());
    sub = client.subscribe("ws_messages");
    ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
    waiting = loop_.start(next(sub));
  }
  EXPECT_FALSE(Loop::wait(waiting, 5s));
  EXPECT_TRUE(eventually([&] { return admin_.subscribers("ws_messages") == 0; }, 5s));
}

// Each confirmation, the first and the one after every reconnection, is reported to the caller.
TEST_F(RedisSubscription, ComesBackAfterItsConnectionIsKilled) {
  Client client(loop_.executor(), options());
  std::atomic<int> confirmations{0};
  auto sub = client.subscribe("ws_messages", [&] { ++confirmations; });
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  ASSERT_TRUE(eventually([&] { return confirmations == 1; }, 5s));
  for (int round = 0; round < 3; ++round) {
    const std::string id = subscriber_id();
    admin_.cli({"client", "kill", "type", "pubsub"});
    ASSERT_TRUE(eventually(
        [&] {
          std::string now = subscriber_id();
          return !now.empty() && now != id && subscribed();
        },
        5s));
    publish("after kill " + std::to_string(round));
    expect_next(sub, "after kill " + std::to_string(round));
    EXPECT_TRUE(eventually([&] { return confirmations == round + 2; }, 5s));
  }
}

TEST_F(RedisSubscription, ComesBackAfterTheServerRestarts) {
  Client client(loop_.executor(), options());
  auto sub = client.subscribe("ws_messages");
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  EXPECT_TRUE(eventually([&] { return sub->live(); }, 5s));
  srv_.stop();
  EXPECT_TRUE(eventually([&] { return !sub->live(); }, 5s));
  std::this_thread::sleep_for(300ms);  // several failed attempts in a row
  EXPECT_FALSE(sub->live());
  srv_.start();
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  EXPECT_TRUE(eventually([&] { return sub->live(); }, 5s));
  publish("after restart");
  expect_next(sub, "after restart");
}

TEST_F(RedisSubscription, StartsWhileTheServerIsDown) {
  srv_.stop();
  Client client(loop_.executor(), options());
  auto sub = client.subscribe("ws_messages");
  std::this_thread::sleep_for(200ms);
  srv_.start();
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  publish("hello");
  expect_next(sub, "hello");
}

TEST_F(RedisSubscription, UnansweredPingMakesItReconnect) {
  RedisServer paused({"--enable-debug-command", "local"});
  Admin admin(paused);
  Options o = options();
  o.addr = paused.addr();
  o.read_timeout = 300ms;  // well within the pause
  Client client(loop_.executor(), o);
  auto sub = client.subscribe("ws_messages");
  ASSERT_TRUE(eventually([&] { return admin.subscribers("ws_messages") == 1; }, 5s));
  const std::string id = testing::subscriber_id(admin);
  test::TempDir dir;
  test::Process sleeper({"redis-cli", "-p", std::to_string(paused.port()), "debug", "sleep", "1"},
                        dir.path());
  ASSERT_TRUE(sleeper.wait(5s));
  // The ping found no answer in time, so the old connection was dropped for a new one.
  ASSERT_TRUE(eventually(
      [&] {
        std::string now = testing::subscriber_id(admin);
        return !now.empty() && now != id && admin.subscribers("ws_messages") == 1;
      },
      5s));
  ASSERT_EQ(admin.cli({"publish", "ws_messages", "awake"}), "1\n");
  std::optional<Message> m = loop_.run(next(sub), 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "awake");
}

TEST_F(RedisSubscription, FullQueueDropsMessagesWithAReport) {
  auto sub = subscribe_with(2, 100ms);
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  const std::string id = subscriber_id();
  const std::string report =
      "redis: subscription queue full for 100ms, message dropped (channel ws_messages)\n";
  {
    Capture err(2);
    // Nobody receives: two fit, the next two wait their time and are dropped.
    for (const char* p : {"m1", "m2", "m3", "m4"}) publish(p);
    ASSERT_TRUE(eventually([&] { return err.text() == report + report; }, 5s)) << err.text();
  }
  expect_next(sub, "m1");
  expect_next(sub, "m2");
  publish("m5");
  expect_next(sub, "m5");
  EXPECT_EQ(subscriber_id(), id);  // all on the first connection
}

// receive_all takes a whole burst at once; the burst's overflow, past the room of the queue,
// comes along instead of being dropped, and the queue then has all its room again.
TEST_F(RedisSubscription, ReceiveAllTakesEverythingQueuedInOrder) {
  auto sub = subscribe_with(3, 2s);
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  for (int i = 0; i < 8; ++i) publish("m" + std::to_string(i));
  std::vector<std::string> got;
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<Message> burst = loop_.run(next_all(sub), 5s);
        for (const Message& m : burst) got.push_back(m.payload);
        return got.size() >= 8;
      },
      5s));
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  for (const char* p : {"n1", "n2", "n3"}) publish(p);
  expect_next(sub, "n1");
  expect_next(sub, "n2");
  expect_next(sub, "n3");
  sub->close();
  EXPECT_TRUE(loop_.run(next_all(sub), 5s).empty());
}

// While nobody takes messages the reader goes on reading, so neither the server's buffer for
// us grows nor the subscription's pings go unanswered.
TEST_F(RedisSubscription, SlowReceiverDoesNotStopTheReader) {
  // Nothing may be dropped: the second message waits for room from its arrival until the first
  // is taken, after 39 more publishes and the checks below, which on a busy machine took longer
  // than any few seconds. Longer than every bounded wait of this test together.
  auto sub = subscribe_with(1, 10min);
  ASSERT_TRUE(eventually([&] { return subscribed(); }, 5s));
  const std::string id = subscriber_id();
  const std::string payload(64 * 1024, 'p');
  for (int i = 0; i < 40; ++i) publish(payload + std::to_string(i));
  // Everything was taken off the socket: the server holds nothing for us.
  ASSERT_TRUE(eventually(
      [&] {
        std::string line = subscriber();
        return line.find(" omem=0 ") != std::string::npos &&
               line.find(" oll=0 ") != std::string::npos;
      },
      5s));
  std::this_thread::sleep_for(500ms);  // well past the health check and read time-out
  for (int i = 0; i < 40; ++i) expect_next(sub, payload + std::to_string(i));
  EXPECT_EQ(subscriber_id(), id);  // never reconnected
}

}  // namespace
}  // namespace velto::redis::testing
