// Commands as the server sees them: the exact words on the wire, connection set-up (AUTH only
// with a password, never HELLO or SELECT), the address forms, replies and error replies.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <set>

#include "platform/redis/resp.hpp"
#include "redis_fixture.hpp"

namespace velto::redis::testing {
namespace {

// Starts `n` RPUSH commands of one key one after another, none waiting for the one before.
net::awaitable<std::vector<std::future<Result>>> push_in_turn(Client& c, int n,
                                                              std::uint64_t order_key) {
  std::vector<std::future<Result>> all;
  auto ex = co_await net::this_coro::executor;
  for (int i = 0; i < n; ++i)
    all.push_back(net::co_spawn(ex, send(c, {"rpush", "ordered", std::to_string(i)}, order_key),
                                net::use_future));
  co_return all;
}

// Waits for every command of `all` to succeed, then reads the list "ordered" into `list`.
void list_after(Loop& loop, Client& c, std::vector<std::future<Result>>& all,
                std::vector<std::string>& list) {
  for (auto& f : all) {
    Result r = Loop::wait(f);
    ASSERT_FALSE(r.error) << r.error->message();
  }
  Result got = loop.run(send(c, {"lrange", "ordered", "0", "-1"}));
  ASSERT_FALSE(got.error);
  for (const Reply& e : got.reply.elements) list.push_back(e.str);
}

// The command forms the nodes send, with realistic keys and values.
const std::vector<std::vector<std::string>> node_commands = {
    {"ping"},
    {"set", "websocket:nodes:node-a", "10.0.0.7:12080", "ex", "30"},
    {"hset", "client_user_mapping", "node-a-5f0c6d1e-8e41-4c8e-9d43-0f6a2f1e2b3c", "user:42"},
    {"sadd", "user_client_mapping:user:42", "node-a-5f0c6d1e-8e41-4c8e-9d43-0f6a2f1e2b3c"},
    {"expire", "user_client_mapping:user:42", "86400"},
    {"smembers", "user_client_mapping:user:42"},
    {"hdel", "client_user_mapping", "node-a-5f0c6d1e-8e41-4c8e-9d43-0f6a2f1e2b3c"},
    {"publish", "ws_messages",
     "{\"sender_node_id\":\"node-a\",\"client_id\":\"node-b-1\",\"message\":\"{\\\"content\\\":"
     "\\\"\xe4\xbd\xa0\xe5\xa5\xbd\\\"}\\n\"}"},
};

TEST(RedisCommands, GoOutExactlyAsGivenWithoutSetUpCommands) {
  RedisServer srv;
  Admin admin(srv);
  Monitor monitor(admin);
  Loop loop;
  {
    Client client(loop.executor(), quick_options(srv.addr()));
    for (const auto& cmd : node_commands) {
      Result r = loop.run(send(client, cmd));
      ASSERT_FALSE(r.error) << r.error->message();
    }
  }
  std::vector<std::string> expected;
  for (const auto& cmd : node_commands) expected.push_back(monitor_line(cmd));
  ASSERT_TRUE(eventually([&] { return monitor.commands().size() >= expected.size(); }, 5s));
  EXPECT_EQ(monitor.commands(), expected);
  for (const char* never : {"hello", "select", "auth"}) EXPECT_EQ(admin.calls(never), 0) << never;
}

TEST(RedisCommands, RepliesOfEveryType) {
  RedisServer srv;
  Loop loop;
  Client client(loop.executor(), quick_options(srv.addr()));
  auto run = [&](std::vector<std::string> cmd) { return loop.run(send(client, std::move(cmd))); };

  Result status = run({"set", "k", std::string("bin\0ary\r\n", 9)});
  EXPECT_EQ(status.reply.type, Reply::Type::status);
  EXPECT_EQ(status.reply.str, "OK");
  Result bulk = run({"get", "k"});
  EXPECT_EQ(bulk.reply.type, Reply::Type::string);
  EXPECT_EQ(bulk.reply.str, std::string("bin\0ary\r\n", 9));
  Result nil = run({"get", "missing"});
  EXPECT_FALSE(nil.error);
  EXPECT_EQ(nil.reply.type, Reply::Type::nil);
  Result added = run({"sadd", "s", "a", "b", "c"});
  EXPECT_EQ(added.reply.type, Reply::Type::integer);
  EXPECT_EQ(added.reply.integer, 3);
  Result members = run({"smembers", "s"});
  ASSERT_EQ(members.reply.type, Reply::Type::array);
  std::set<std::string> got;
  for (const auto& e : members.reply.elements) got.insert(e.str);
  EXPECT_EQ(got, (std::set<std::string>{"a", "b", "c"}));
  Result empty = run({"smembers", "none"});
  EXPECT_EQ(empty.reply.type, Reply::Type::array);
  EXPECT_TRUE(empty.reply.elements.empty());
  Result nested = run({"eval", "return {7, {'a', false}, 'b'}", "0"});
  ASSERT_EQ(nested.reply.type, Reply::Type::array);
  ASSERT_EQ(nested.reply.elements.size(), 3u);
  EXPECT_EQ(nested.reply.elements[0].integer, 7);
  ASSERT_EQ(nested.reply.elements[1].elements.size(), 2u);
  EXPECT_EQ(nested.reply.elements[1].elements[0].str, "a");
  EXPECT_EQ(nested.reply.elements[1].elements[1].type, Reply::Type::nil);
  EXPECT_EQ(nested.reply.elements[2].str, "b");
  Result big = run({"set", "big", std::string(1 << 20, 'x')});
  EXPECT_FALSE(big.error);
  EXPECT_EQ(run({"get", "big"}).reply.str, std::string(1 << 20, 'x'));
}

// Replies that arrive in pieces come out whole, each on its own; a reply is not built from what
// a protocol error left behind.
TEST(RedisReplies, ReadInPiecesThenAProtocolError) {
  ReplyReader reader;
  Reply r;
  auto feed = [&](std::string_view bytes) { return reader.feed(bytes.data(), bytes.size()); };
  ASSERT_TRUE(feed("*3\r\n$7\r\nmessage\r\n$2\r\nch"));
  EXPECT_EQ(reader.next(r), ReplyReader::Status::incomplete);
  ASSERT_TRUE(feed("\r\n$-1\r\n:12\r\n-ERR no\r\n"));
  ASSERT_EQ(reader.next(r), ReplyReader::Status::reply);
  ASSERT_EQ(r.type, Reply::Type::array);
  ASSERT_EQ(r.elements.size(), 3u);
  EXPECT_EQ(r.elements[0].str, "message");
  EXPECT_EQ(r.elements[1].str, "ch");
  EXPECT_EQ(r.elements[2].type, Reply::Type::nil);
  ASSERT_EQ(reader.next(r), ReplyReader::Status::reply);
  EXPECT_EQ(r.type, Reply::Type::integer);
  EXPECT_EQ(r.integer, 12);
  EXPECT_TRUE(r.elements.empty());
  ASSERT_EQ(reader.next(r), ReplyReader::Status::reply);
  EXPECT_EQ(r.type, Reply::Type::error);
  EXPECT_EQ(r.str, "ERR no");
  EXPECT_EQ(reader.next(r), ReplyReader::Status::incomplete);
  ASSERT_TRUE(feed("*2\r\n+OK\r\n?"));
  EXPECT_EQ(reader.next(r), ReplyReader::Status::protocol_error);
  EXPECT_FALSE(reader.error_text().empty());
}

// Error replies outside the retry list come back at once, with the server's text.
TEST(RedisCommands, ErrorRepliesCarryTheServersTextAndAreNotRetried) {
  RedisServer srv;
  Admin admin(srv);
  Loop loop;
  Client client(loop.executor(), quick_options(srv.addr()));
  ASSERT_FALSE(loop.run(send(client, {"set", "str", "v"})).error);
  struct Case {
    std::vector<std::string> cmd;
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {{"nosuchcmd", "x"},
       "ERR",
       "ERR unknown command 'nosuchcmd', with args beginning with: 'x' "},
      {{"sadd", "str", "m"},
       "WRONGTYPE",
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"expire", "str", "soon"}, "ERR", "ERR value is not an integer or out of range"},
  };
  for (const Case& c : cases) {
    int before = admin.errors(c.code);
    Result r = loop.run(send(client, c.cmd));
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->message(), c.text);
    EXPECT_EQ(r.reply.type, Reply::Type::error);
    EXPECT_EQ(admin.errors(c.code), before + 1) << c.text;
  }
}

TEST(RedisAuth, SentFirstOnEveryConnectionOnlyWithAPassword) {
  RedisServer srv({"--requirepass", "s3cret"});
  Admin admin(srv, "s3cret");
  struct Case {
    std::string password;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"s3cret", ""},
      {"", "NOAUTH Authentication required."},
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
  };
  constexpr int concurrent = 40;  // enough for several connections
  for (const Case& c : cases) {
    SCOPED_TRACE("password '" + c.password + "'");
    Monitor monitor(admin);
    const int noauth_before = admin.errors("NOAUTH");
    Loop loop;
    {
      Options o = quick_options(srv.addr());
      o.password = c.password;
      Client client(loop.executor(), o);
      // Concurrent commands open several connections; each must authenticate first.
      std::vector<std::future<Result>> all;
      for (int i = 0; i < concurrent; ++i) all.push_back(loop.start(send(client, {"ping"})));
      for (auto& f : all) {
        Result r = Loop::wait(f);
        if (c.error.empty()) {
          EXPECT_FALSE(r.error) << r.error->message();
          EXPECT_EQ(r.reply.str, "PONG");
        } else {
          ASSERT_TRUE(r.error);
          EXPECT_EQ(r.error->message(), c.error);
        }
      }
    }
    if (c.password.empty()) {
      // Refused commands do not show in MONITOR; each was refused once, without a retry.
      EXPECT_EQ(admin.errors("NOAUTH") - noauth_before, concurrent);
      continue;
    }
    // Per connection of ours, the first command is "auth", and it comes once.
    ASSERT_TRUE(eventually([&] { return !monitor.by_client().empty(); }, 5s));
    for (auto& [who, cmds] : monitor.by_client()) {
      EXPECT_EQ(cmds.front(), "\"auth\" \"(redacted)\"") << who;
      EXPECT_EQ(std::count(cmds.begin(), cmds.end(), cmds.front()), 1) << who;
    }
  }
  for (const char* never : {"hello", "select"}) EXPECT_EQ(admin.calls(never), 0) << never;
}

TEST(RedisAddress, TcpHostNamesAndUnixSockets) {
  test::TempDir dir;
  const std::string sock = unix_socket_arg(dir);
  RedisServer srv({"--unixsocket", sock, "--unixsocketperm", "700"});
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string addr;
    const char* flag;  // CLIENT LIST flag of our connection: U for a Unix socket
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "flags=N"},
      {"localhost:" + port, "flags=N"},  // may resolve to ::1 first, where nothing listens
      {sock, "flags=U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Loop loop;
    Client client(loop.executor(), quick_options(c.addr));
    Result r = loop.run(send(client, {"client", "list"}));
    ASSERT_FALSE(r.error) << r.error->message();
    // The listing shows the connection that asked for it last.
    EXPECT_NE(r.reply.str.find(c.flag), std::string::npos) << r.reply.str;
    EXPECT_EQ(loop.run(send(client, {"echo", c.addr})).reply.str, c.addr);
  }
}

TEST(RedisAddress, UnreachableServerFailsWithTheConnectError) {
  const std::string port = std::to_string(test::free_port());
  test::TempDir dir;
  struct Case {
    std::string addr;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "connect 127.0.0.1:" + port + ": Connection refused"},
      {dir.file("none.sock"), "connect " + dir.file("none.sock") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Loop loop;
    Client client(loop.executor(), quick_options(c.addr));
    Result r = loop.run(send(client, {"ping"}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.message);
  }
}

// Many commands at once share a few connections; every caller gets its own reply.
TEST(RedisPipelining, ConcurrentCommandsGetTheirOwnReplies) {
  RedisServer srv;
  Loop loop(4);
  Options o = quick_options(srv.addr());
  o.pool_size = 2;
  Client client(loop.executor(), o);
  std::vector<std::future<Result>> all;
  constexpr int n = 4000;
  for (int i = 0; i < n; ++i) {
    all.push_back(loop.start(i % 2 ? send(client, {"echo", "reply-" + std::to_string(i)})
                                   : send(client, {"incr", "counter"})));
  }
  std::set<std::int64_t> counts;
  for (int i = 0; i < n; ++i) {
    Result r = Loop::wait(all[i]);
    ASSERT_FALSE(r.error) << r.error->message();
    if (i % 2) {
      EXPECT_EQ(r.reply.str, "reply-" + std::to_string(i));
    } else {
      counts.insert(r.reply.integer);
    }
  }
  EXPECT_EQ(counts.size(), std::size_t{n / 2});  // every increment seen exactly once
  // Our two connections plus the redis-cli asking.
  EXPECT_LE(Admin(srv).number("clients", "connected_clients"), 3);
}

// Without a key, commands at once spread over connections and may run in any order; with one,
// they go out on one connection and run in the order they were sent.
TEST(RedisPipelining, CommandsOfOneKeyRunInTheOrderSent) {
  RedisServer srv;
  Loop loop(4);
  Client client(loop.executor(), quick_options(srv.addr()));
  constexpr int n = 100;  // below one connection's pipeline limit
  std::vector<std::future<Result>> all = loop.run(push_in_turn(client, n, 42));
  std::vector<std::string> list;
  ASSERT_NO_FATAL_FAILURE(list_after(loop, client, all, list));
  ASSERT_EQ(list.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) EXPECT_EQ(list[i], std::to_string(i));
}

// Past the pipeline limit, with other commands making the pool grow meanwhile: a key's commands
// stay on the connection of their unanswered predecessor, so none overtakes another. Started on
// one strand, so that they are sent in the order of their numbers.
TEST(RedisPipelining, CommandsOfOneKeyKeepTheirOrderPastThePipelineLimitAsThePoolGrows) {
  RedisServer srv;
  Loop loop(4);
  Options o = quick_options(srv.addr());
  o.pipeline_limit = 4;
  o.pool_size = 8;
  Client client(loop.executor(), o);
  constexpr int n = 3000;
  auto strand = net::make_strand(loop.executor());
  std::vector<std::future<Result>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(net::co_spawn(strand, send(client, {"rpush", "ordered", std::to_string(i)}, 42),
                                net::use_future));
    if (i % 2 == 0)
      all.push_back(
          net::co_spawn(loop.executor(), send(client, {"incr", "unkeyed"}), net::use_future));
  }
  std::vector<std::string> list;
  ASSERT_NO_FATAL_FAILURE(list_after(loop, client, all, list));
  ASSERT_EQ(list.size(), std::size_t{n});
  int reordered = 0;
  for (int i = 0; i < n; ++i) reordered += list[i] != std::to_string(i);
  EXPECT_EQ(reordered, 0);
}

}  // namespace
}  // namespace velto::redis::testing
