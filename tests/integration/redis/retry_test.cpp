// Failures on the way to the server and back: connections killed under a command, error replies
// that ask for another attempt, time-outs, the wait for room in the pool, idle connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "redis_fixture.hpp"

namespace velto::redis::testing {
namespace {

// The CLIENT LIST line of the connection running `cmd`, or "".
std::string client_running(const Admin& admin, const std::string& cmd) {
  return admin.client_with("cmd=" + cmd);
}

// Starts a BLPOP of `key` that blocks for `seconds` and waits until the server runs it, so that
// it holds its connection; throws when it does not get there.
std::future<Result> start_blpop(Loop& loop, Client& client, const Admin& admin,
                                const std::string& key, const std::string& seconds) {
  std::future<Result> blocked = loop.start(send(client, {"blpop", key, seconds}));
  if (!eventually([&] { return !client_running(admin, "blpop").empty(); }, 5s))
    throw std::runtime_error("the BLPOP did not reach the server");
  return blocked;
}

// Quick options with a pool of one connection that carries one command at a time, and reads
// that outlast a blocked command.
Options one_connection(const std::string& addr) {
  Options o = quick_options(addr);
  o.pool_size = 1;
  o.pipeline_limit = 1;
  o.read_timeout = 5s;
  return o;
}

std::string client_id(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("id=(\\d+)")) ? m[1].str() : "";
}

TEST(RedisRetry, CommandIsSentAgainWhenItsConnectionIsKilled) {
  RedisServer srv;
  Admin admin(srv);
  Loop loop;
  Options o = quick_options(srv.addr());
  o.read_timeout = 5s;
  Client client(loop.executor(), o);
  auto blocked = start_blpop(loop, client, admin, "jobs", "4");
  const std::string first = client_id(client_running(admin, "blpop"));
  admin.cli({"client", "kill", "type", "normal"});
  // The retry blocks again, on a connection of its own.
  ASSERT_TRUE(eventually(
      [&] {
        std::string id = client_id(client_running(admin, "blpop"));
        return !id.empty() && id != first;
      },
      5s));
  admin.cli({"rpush", "jobs", "job-1"});
  Result r = Loop::wait(blocked);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.reply.elements.size(), 2u);
  EXPECT_EQ(r.reply.elements[1].str, "job-1");
}

// One key's stream while the server kills the client's connections under it: the commands
// that were not written yet are sent again (after a pause), and the key's later commands wait
// for them. RPUSH is never sent twice, so one that was written when its connection went down
// fails and may or may not be in the list; everything else is, once, in the order sent.
TEST(RedisRetry, OneKeysCommandsKeepTheirOrderWhenTheirConnectionIsKilled) {
  RedisServer srv;
  Admin admin(srv);
  Loop loop(4);
  Options o = quick_options(srv.addr());
  o.max_retries = 50;
  Client client(loop.executor(), o), killer(loop.executor(), quick_options(srv.addr()));
  constexpr int kRounds = 20, n = 2000;
  int reordered = 0, repeated = 0, missing = 0, failed = 0;
  std::int64_t killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto strand = net::make_strand(loop.executor());
    std::vector<std::future<Result>> all;
    std::future<Result> kill;
    for (int i = 0; i < n; ++i) {
      all.push_back(net::co_spawn(strand, send(client, {"rpush", "seq", std::to_string(i)}, 42),
                                  net::use_future));
      if (i == n / 4)
        kill = loop.start(send(killer, {"client", "kill", "type", "normal", "skipme", "yes"}));
    }
    std::vector<bool> ok(n);
    for (int i = 0; i < n; ++i) {
      Result r = Loop::wait(all[i]);
      ok[i] = !r.error;
      failed += !ok[i];
    }
    killed += Loop::wait(kill).reply.integer;
    Result list = loop.run(send(client, {"lrange", "seq", "0", "-1"}));
    ASSERT_FALSE(list.error);
    std::vector<int> seen(n);
    int last = -1;
    for (const Reply& e : list.reply.elements) {
      const int i = std::stoi(e.str);
      reordered += i < last;
      repeated += seen[i]++ > 0;
      last = std::max(last, i);
    }
    for (int i = 0; i < n; ++i) missing += ok[i] && !seen[i];
    loop.run(send(client, {"del", "seq"}));
  }
  std::printf("%lld connections killed, %d commands failed (written, not sent again)\n",
              static_cast<long long>(killed), failed);
  EXPECT_EQ(reordered, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(missing, 0);
}

TEST(RedisRetry, CommandsGoOnAfterTheServerRestarts) {
  RedisServer srv;
  Loop loop;
  Client client(loop.executor(), quick_options(srv.addr()));
  ASSERT_FALSE(loop.run(send(client, {"set", "k", "1"})).error);
  srv.stop();
  Result down = loop.run(send(client, {"ping"}));
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->message(), "connect " + srv.addr() + ": Connection refused");
  srv.start();
  Result up = loop.run(send(client, {"ping"}));
  ASSERT_FALSE(up.error) << up.error->message();
  EXPECT_EQ(up.reply.str, "PONG");
}

// A stand-in for a server that is still loading its data set: it answers every command with
// the next of `answers`, the last one repeated.
class FakeServer {
 public:
  FakeServer(net::any_io_executor ex, std::vector<std::string> answers)
      : acceptor_(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        answers_(std::move(answers)) {
    net::co_spawn(ex, accept(), net::detached);
  }
  ~FakeServer() {
    net::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    eventually([&] { return stopped_.load(); }, 2s);
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int commands() const { return commands_; }

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
      if (ec) break;
      net::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), net::detached);
    }
    stopped_ = true;
  }
  net::awaitable<void> serve(tcp::socket sock) {
    std::string pending;
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), use_tuple);
      if (ec) co_return;
      pending.append(buf, n);
      // The client sends only "ping": one array of one bulk string per command.
      const std::string ping = "*1\r\n$4\r\nping\r\n";
      for (std::size_t at; (at = pending.find(ping)) != std::string::npos;) {
        pending.erase(0, at + ping.size());
        int i = commands_++;
        std::string answer = answers_[std::min<std::size_t>(i, answers_.size() - 1)] + "\r\n";
        co_await net::async_write(sock, net::buffer(answer), use_tuple);
      }
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> answers_;
  std::atomic<int> commands_{0};
  std::atomic<bool> stopped_{false};
};

TEST(RedisRetry, LoadingReplyIsRetriedWithinTheLimit) {
  const std::string loading = "-LOADING Redis is loading the dataset in memory";
  struct Case {
    std::vector<std::string> answers;
    std::string error;  // "" when the command succeeds
    int commands;       // attempts the server saw
  };
  const Case cases[] = {
      {{loading, loading, "+PONG"}, "", 3},
      {{loading}, loading.substr(1), 4},  // the first attempt and three retries
  };
  for (const Case& c : cases) {
    Loop loop;
    FakeServer fake(loop.executor(), c.answers);
    {
      Client client(loop.executor(), quick_options(fake.addr()));
      Result r = loop.run(send(client, {"ping"}));
      if (c.error.empty()) {
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.reply.str, "PONG");
      } else {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), c.error);
      }
    }
    EXPECT_EQ(fake.commands(), c.commands);
  }
}

TEST(RedisRetry, ReadOnlyReplicaRepliesAreRetriedThenReturned) {
  RedisServer master;
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  Admin admin(replica);
  Loop loop;
  Client client(loop.executor(), quick_options(replica.addr()));
  Result r = loop.run(send(client, {"set", "k", "v"}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "READONLY You can't write against a read only replica.");
  EXPECT_EQ(admin.errors("READONLY"), 4);
}

TEST(RedisRetry, ClientLimitIsRetriedUntilThereIsRoom) {
  RedisServer srv({"--maxclients", "1"});
  // Another client takes the only place. It may itself be refused while the server still
  // counts the connection of the start-up probe, so it tries until it is answered.
  int holder = -1;
  ASSERT_TRUE(eventually(
      [&] {
        if (holder >= 0) ::close(holder);
        holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(srv.port());
        timeval limit{2, 0};
        ::setsockopt(holder, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char pong[8] = {};
        return ::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::write(holder, "PING\r\n", 6) == 6 && ::read(holder, pong, 7) > 0 &&
               std::string(pong) == "+PONG\r\n";
      },
      5s));
  // Asked on the holder's own connection: redis-cli could not get in now.
  auto rejected_so_far = [&] {
    const std::string key = "\r\nrejected_connections:";
    std::string out;
    char buf[4096];
    if (::write(holder, "INFO stats\r\n", 12) != 12) return -1;
    while (out.find(key) == std::string::npos ||
           out.find("\r\n", out.find(key) + key.size()) == std::string::npos) {
      ssize_t n = ::read(holder, buf, sizeof buf);
      if (n <= 0) return -1;
      out.append(buf, n);
    }
    return std::atoi(out.c_str() + out.find(key) + key.size());
  };
  const int rejected_before = rejected_so_far();
  ASSERT_GE(rejected_before, 0);
  Loop loop;
  Client client(loop.executor(), quick_options(srv.addr()));
  Result full = loop.run(send(client, {"ping"}));
  ASSERT_TRUE(full.error);
  EXPECT_EQ(full.error->message(), "ERR max number of clients reached");
  ::close(holder);
  Admin admin(srv);
  ASSERT_TRUE(eventually([&] { return admin.number("clients", "connected_clients") == 1; }, 5s));
  // Every attempt met the limit on a connection of its own.
  EXPECT_EQ(admin.number("stats", "rejected_connections") - rejected_before, 4);
  Result room = loop.run(send(client, {"ping"}));
  ASSERT_FALSE(room.error) << room.error->message();
  EXPECT_EQ(room.reply.str, "PONG");
}

TEST(RedisTimeout, PausedServerFailsTheCommandAndItsConnectionIsNotReused) {
  RedisServer srv({"--enable-debug-command", "local"});
  Loop loop;
  Options o = quick_options(srv.addr());
  o.read_timeout = 200ms;
  o.max_retries = 2;
  Client client(loop.executor(), o);
  ASSERT_FALSE(loop.run(send(client, {"ping"})).error);

  test::TempDir dir;
  test::Process sleeper({"redis-cli", "-p", std::to_string(srv.port()), "debug", "sleep", "1.5"},
                        dir.path());
  const std::string probe = "timeout 0.3 redis-cli -p " + std::to_string(srv.port()) + " ping";
  ASSERT_TRUE(eventually([&] { return test::shell(probe).empty(); }, 5s));
  const auto start = std::chrono::steady_clock::now();
  Result r = loop.run(send(client, {"echo", "stale"}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "read " + srv.addr() + ": timed out");
  EXPECT_GE(took, 3 * o.read_timeout);  // each of the three attempts waited its full time

  ASSERT_TRUE(sleeper.wait(5s));
  // A connection that timed out is gone: its late replies can never answer a later command.
  for (const char* word : {"fresh", "again"}) {
    Result next = loop.run(send(client, {"echo", word}));
    ASSERT_FALSE(next.error) << next.error->message();
    EXPECT_EQ(next.reply.str, word);
  }
}

// command_within: the reply when it comes in time; a time-out error, long before the command's
// own time-outs and retries would end, when the server is paused.
TEST(RedisTimeout, CommandWithinAnswersWithinItsLimit) {
  RedisServer srv({"--enable-debug-command", "local"});
  Loop loop;
  Options o = quick_options(srv.addr());
  o.read_timeout = 3s;
  Client client(loop.executor(), o);
  Result pong = loop.run(client.command_within({"ping"}, 2s));
  ASSERT_FALSE(pong.error) << pong.error->message();
  EXPECT_EQ(pong.reply.str, "PONG");

  test::TempDir dir;
  test::Process sleeper({"redis-cli", "-p", std::to_string(srv.port()), "debug", "sleep", "2"},
                        dir.path());
  const std::string probe = "timeout 0.3 redis-cli -p " + std::to_string(srv.port()) + " ping";
  ASSERT_TRUE(eventually([&] { return test::shell(probe).empty(); }, 5s));
  Result late = loop.run(client.command_within({"echo", "late"}, 100ms), 1500ms);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->message(), "redis: no reply within 100ms");
  EXPECT_EQ(late.error->code(), std::errc::timed_out);
  ASSERT_TRUE(sleeper.wait(5s));
}

TEST(RedisPool, CommandWaitsForRoomAtMostThePoolTimeout) {
  RedisServer srv;
  Admin admin(srv);
  struct Case {
    std::string block_seconds;  // how long the first command holds the only connection
    std::chrono::milliseconds pool_timeout;
    std::string error;  // of the second command; "" when it gets its reply
  };
  const Case cases[] = {
      {"1", 300ms, "connection pool timeout"},
      {"0.3", 3s, ""},
  };
  for (const Case& c : cases) {
    Loop loop;
    Options o = one_connection(srv.addr());
    o.pool_timeout = c.pool_timeout;
    Client client(loop.executor(), o);
    auto first = start_blpop(loop, client, admin, "nothing", c.block_seconds);
    const auto start = std::chrono::steady_clock::now();
    Result second = loop.run(send(client, {"ping"}));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_FALSE(second.error) << second.error->message();
      EXPECT_EQ(second.reply.str, "PONG");
    } else {
      ASSERT_TRUE(second.error);
      EXPECT_EQ(second.error->message(), c.error);
      EXPECT_GE(took, c.pool_timeout);
    }
    Result r = Loop::wait(first);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.reply.type, Reply::Type::nil);
  }
}

// Destroying the client ends what is still waiting on it, at once and with an error.
TEST(RedisPool, ClosingTheClientEndsWaitingCommands) {
  RedisServer srv;
  Admin admin(srv);
  Loop loop;
  std::future<Result> blocked, parked;
  {
    Options o = one_connection(srv.addr());
    o.pool_timeout = 5s;
    Client client(loop.executor(), o);
    blocked = start_blpop(loop, client, admin, "nothing", "4");
    parked = loop.start(send(client, {"ping"}));  // waits for room
  }
  for (auto* f : {&blocked, &parked}) {
    ASSERT_EQ(f->wait_for(2s), std::future_status::ready);
    Result r = f->get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "redis: client closed");
  }
  EXPECT_TRUE(eventually([&] { return client_running(admin, "blpop").empty(); }, 5s));
}

TEST(RedisPool, IdleConnectionsAreClosed) {
  RedisServer srv;
  Admin admin(srv);
  Loop loop;
  Options o = quick_options(srv.addr());
  o.idle_timeout = 200ms;
  o.idle_check = 50ms;
  Client client(loop.executor(), o);
  std::vector<std::future<Result>> all;
  for (int i = 0; i < 3; ++i) all.push_back(loop.start(send(client, {"ping"})));
  for (auto& f : all) ASSERT_FALSE(Loop::wait(f).error);
  // Only the redis-cli that asks is left.
  EXPECT_TRUE(eventually([&] { return admin.number("clients", "connected_clients") == 1; }, 5s));
  EXPECT_FALSE(loop.run(send(client, {"ping"})).error);
}

TEST(RedisPool, ConnectionsUseKeepAlive) {
  RedisServer srv;
  Loop loop;
  Client client(loop.executor(), quick_options(srv.addr()));
  ASSERT_FALSE(loop.run(send(client, {"ping"})).error);
  std::string sockets =
      test::shell("ss -tnoH state established '( dport = :" + std::to_string(srv.port()) + " )'");
  // The period of the options (5 minutes) is the keep-alive timer's first value.
  EXPECT_NE(sockets.find("timer:(keepalive,4min"), std::string::npos) << sockets;
}

}  // namespace
}  // namespace velto::redis::testing
