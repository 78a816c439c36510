// How a node stops on SIGTERM or SIGINT (the drain), and GET /ready in each of its states.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "integration/websocket/raw_client.hpp"
#include "support/node.hpp"

namespace velto::test {
namespace {

using std::chrono::steady_clock;

// The bound on a drain: the window plus 5 s. Waits allow a little more for the process's end
// to be seen.
constexpr auto kDrainSlack = 5s + 2s;

std::string redis_cli(const std::string& addr, const std::vector<std::string>& args) {
  std::string cmd =
      "redis-cli -h " + addr.substr(0, addr.rfind(':')) + " -p " + addr.substr(addr.rfind(':') + 1);
  for (auto& a : args) cmd += " '" + a + "'";
  return shell(cmd);
}
std::string redis_cli(const std::vector<std::string>& args) {
  return redis_cli(shared_redis_addr(), args);
}

const std::string kReady = R"({"status":"ready"})";
const std::string kDraining = R"({"reason":"draining","status":"not ready"})";

// A client bound to `user`, whose binding is in Redis when this returns.
std::unique_ptr<WsClient> boundClient(unsigned short port, const std::string& user) {
  auto c = std::make_unique<WsClient>(port);
  c->send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  eventually([&] { return redis_cli({"hget", "client_user_mapping", c->id()}) == user + "\n"; });
  return c;
}

// A raw client through the handshake and its welcome frame, which then does nothing: it never
// answers a close.
std::unique_ptr<ws::test::RawClient> silentClient(unsigned short port, int receiveBuffer = 0) {
  auto c = std::make_unique<ws::test::RawClient>(port, receiveBuffer);
  c->send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
              "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  if (c->read_http(10s).value_or("").rfind("HTTP/1.1 101 ", 0) != 0) return nullptr;
  if (!c->read_frame(10s)) return nullptr;
  return c;
}

TEST(Drain, ClientsGetGoingAwayReadyTurnsAndTheNodesRedisStateIsGone) {
  const unsigned short apiPort = free_port();
  Node node(
      {.node_id = "n-drain",
       .env = {{"DRAIN_SECONDS", "1"}, {"API_ADDR", "127.0.0.1:" + std::to_string(apiPort)}}});
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(boundClient(node.port(), "u-drain-" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    return redis_cli({"exists", "websocket:nodes:n-drain"}) == "1\n";
  }));
  // A connection the node keeps open: it still answers on it while it drains.
  HttpClient kept(node.port());
  const std::string probe = "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";
  std::optional<HttpReply> before = kept.request(probe);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, kReady);
  EXPECT_EQ(http_call(apiPort, "GET", "/ready").body, kReady);

  node.process().kill(SIGTERM);
  ASSERT_TRUE(node.wait_log(
      "🛑🛑🛑🛑 收到SIGTERM，开始停机: 客户端数=3 | DRAIN_SECONDS=1"));
  std::optional<HttpReply> during = kept.request(probe);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 503);
  EXPECT_EQ(during->body, kDraining);
  // The API listener answers until the end; the client listener takes no one new.
  HttpReply api = http_call(apiPort, "GET", "/ready");
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body, kDraining);
  EXPECT_THROW(WsClient{node.port()}, std::exception);
  // Nor on a connection it still holds.
  std::optional<HttpReply> upgrade = kept.request(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->status, 503);

  for (auto& c : clients) {
    EXPECT_FALSE(c->read(kDrainSlack));
    EXPECT_EQ(c->server_close_code(), 1001);
    EXPECT_EQ(c->server_close_reason(), "going away");
  }
  EXPECT_EQ(node.process().wait(1s + kDrainSlack), 0);
  const std::string log = node.log();
  EXPECT_NE(log.find("🛑🛑🛑🛑 停机完成: 未关闭客户端数=0 | Duration="),
            std::string::npos)
      << log;
  // Each close went the way of any other: its lines, then out of the registry and Redis.
  EXPECT_EQ(count_of(log, "⚠️ 连接正常关闭: ClientID="), 3u) << log;
  EXPECT_EQ(count_of(log, "🗑🗑️ 从连接池移除客户端"), 3u) << log;
  for (auto& c : clients)
    EXPECT_EQ(redis_cli({"hexists", "client_user_mapping", c->id()}), "0\n") << c->id();
  EXPECT_EQ(redis_cli({"exists", "websocket:nodes:n-drain"}), "0\n");
  // The probes' request lines, as of any request.
  EXPECT_GE(count_of(node.process().out(), "/ready"), 4u);
}

TEST(Drain, ASecondSignalEndsTheDrainAtOnceWithStatusOne) {
  Node node({.node_id = "n-drain-twice", .env = {{"DRAIN_SECONDS", "60"}}});
  // Two clients: the second one's turn comes half a window after the first.
  WsClient first(node.port()), second(node.port());
  node.process().kill(SIGTERM);
  ASSERT_TRUE(node.wait_log(
      "🛑🛑🛑🛑 收到SIGTERM，开始停机: 客户端数=2 | DRAIN_SECONDS=60"));
  node.process().kill(SIGINT);
  EXPECT_EQ(node.process().wait(5s), 1);
  EXPECT_TRUE(node.wait_log("❌❌❌❌ 停机中再次收到SIGINT，立即退出", 1s));
}

// Neither a client that never answers the close nor one that stopped reading (its close frame
// stuck behind a megabyte it does not take) holds the node past the bound.
TEST(Drain, ClientsThatDoNotAnswerDoNotHoldTheExit) {
  Node node({.node_id = "n-drain-stuck", .env = {{"DRAIN_SECONDS", "0"}}});
  auto silent = silentClient(node.port());
  auto stalled = silentClient(node.port(), 4096);
  ASSERT_TRUE(silent && stalled);
  // The stalled client's id, from the registry's line.
  WsClient sender(node.port());
  ASSERT_TRUE(node.wait_log("当前连接数=3"));
  const std::string log = node.log();
  std::vector<std::string> ids;
  // Only the registry's lines: envelopes of other nodes on the shared Redis name clients too.
  const std::string added = "添加客户端到连接池: \n  ClientID=";
  for (auto at = log.find(added); at != std::string::npos; at = log.find(added, at + 1)) {
    const std::size_t from = at + added.size();
    std::string id = log.substr(from, log.find_first_of(" \n", from) - from);
    if (id != sender.id() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 2u) << log;
  // Senders of their own: a client's reads pause while its deliveries are unwritten, so one
  // sender alone could not queue much for the two.
  const std::string chunk(512 * 1024, 'x');
  constexpr int kSenders = 12;
  std::vector<std::unique_ptr<WsClient>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<WsClient>(node.port()));
  for (auto& s : senders)
    for (const std::string& id : ids) s->send(send_frame(id, chunk));
  node.process().kill(SIGTERM);
  ASSERT_TRUE(node.wait_log("开始停机: 客户端数=" + std::to_string(3 + kSenders)));
  EXPECT_EQ(node.process().wait(kDrainSlack), 0);
  EXPECT_TRUE(node.wait_log("🛑🛑🛑🛑 停机完成: 未关闭客户端数=0", 1s))
      << node.log();
  // The frames still queued behind the close when it ended the connections: they were stuck.
  EXPECT_GT(node.count_log("❌❌❌❌ 发送消息失败: websocket: the connection is closed"), 0u);
  EXPECT_EQ(redis_cli({"exists", "websocket:nodes:n-drain-stuck"}), "0\n");
}

// 2 000 clients and a window of 2 s: their closes are spread over the window, not all at its
// start, and all arrive within it (and the bound's slack).
TEST(Drain, ClosesAreSpreadOverTheWindow) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  constexpr std::size_t kClients = 2000;
  Node node({.node_id = "n-drain-spread", .env = {{"DRAIN_SECONDS", "2"}}});

  boost::asio::io_context io;
  struct Client {
    explicit Client(boost::asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    int code = 0;
    steady_clock::time_point closedAt;
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::size_t welcomed = 0, ended = 0;
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), node.port());
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(io));
    Client* c = clients.back().get();
    c->ws.next_layer().async_connect(at, [c, &welcomed, &ended](boost::system::error_code ec) {
      if (ec) return;
      c->ws.async_handshake(
          "127.0.0.1", "/ws", [c, &welcomed, &ended](boost::system::error_code hs) {
            if (hs) return;
            c->ws.async_read(
                c->buffer, [c, &welcomed, &ended](boost::system::error_code rd, std::size_t) {
                  if (rd) return;
                  ++welcomed;
                  c->buffer.clear();
                  c->ws.async_read(c->buffer, [c, &ended](boost::system::error_code, std::size_t) {
                    c->closedAt = steady_clock::now();
                    c->code = c->ws.reason().code;
                    ++ended;
                  });
                });
          });
    });
  }
  auto runUntil = [&](auto done, std::chrono::seconds limit) {
    const auto until = steady_clock::now() + limit;
    while (!done() && steady_clock::now() < until) io.run_for(20ms);
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return welcomed == kClients; }, 60s)) << welcomed;

  const auto signalled = steady_clock::now();
  node.process().kill(SIGTERM);
  ASSERT_TRUE(runUntil([&] { return ended == kClients; }, 2s + kDrainSlack)) << ended;
  std::vector<double> times;
  for (auto& c : clients) {
    EXPECT_EQ(c->code, 1001);
    times.push_back(std::chrono::duration<double>(c->closedAt - signalled).count());
  }
  std::sort(times.begin(), times.end());
  const double first = times.front(), median = times[kClients / 2], last = times.back();
  std::printf("drain of %zu clients over 2 s: first close %.3f s, median %.3f s, last %.3f s\n",
              kClients, first, median, last);
  // Not all at once: fewer than half in the window's first tenth, and a median past it.
  const auto early =
      std::count_if(times.begin(), times.end(), [&](double t) { return t < first + 0.2; });
  EXPECT_LT(early, static_cast<long>(kClients / 2));
  EXPECT_GT(median - first, 0.2);
  EXPECT_LT(last, 2.0 + 5.0);
  EXPECT_EQ(node.process().wait(kDrainSlack), 0);
  EXPECT_EQ(redis_cli({"exists", "websocket:nodes:n-drain-spread"}), "0\n");
}

// /ready: ready; Redis gone (a private redis-server, stopped and started again); /health all
// along unchanged.
TEST(Ready, AnswersRedisUnavailableWhileRedisIsDown) {
  RedisServer redis;
  Node node({.node_id = "n-ready", .env = {{"REDIS_ADDR", redis.addr()}}});
  auto ready = [&] { return http_call(node.port(), "GET", "/ready"); };
  ASSERT_TRUE(eventually([&] { return ready().body == kReady; }));
  EXPECT_EQ(ready().status, 200);

  redis.stop();
  ASSERT_TRUE(eventually([&] { return ready().status == 503; }));
  EXPECT_EQ(ready().body, R"({"reason":"redis unavailable","status":"not ready"})");
  EXPECT_EQ(http_call(node.port(), "GET", "/health").status, 200);

  redis.start();
  EXPECT_TRUE(eventually([&] { return ready().body == kReady; }, 15s));
}

// A subscription that cannot come back while Redis answers: the server starts asking for a
// password, which the pool's connections gave no need for, and drops the subscriber, whose new
// connection is refused.
TEST(Ready, AnswersSubscriptionDownWhileOnlyTheSubscriptionIsGone) {
  RedisServer redis;
  Node node({.node_id = "n-ready-sub", .env = {{"REDIS_ADDR", redis.addr()}}});
  auto ready = [&] { return http_call(node.port(), "GET", "/ready"); };
  ASSERT_TRUE(eventually([&] { return ready().body == kReady; }));

  ASSERT_EQ(redis.cli({"config", "set", "requirepass", "late-password"}), "OK\n");
  redis.cli({"-a", "late-password", "--no-auth-warning", "client", "kill", "type", "pubsub"});
  ASSERT_TRUE(eventually([&] { return ready().status == 503; }));
  EXPECT_EQ(ready().body, R"({"reason":"subscription down","status":"not ready"})");

  redis.cli({"-a", "late-password", "--no-auth-warning", "config", "set", "requirepass", ""});
  EXPECT_TRUE(eventually([&] { return ready().body == kReady; }, 15s));
}

}  // namespace
}  // namespace velto::test
