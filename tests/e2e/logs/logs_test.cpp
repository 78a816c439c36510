// What the node writes and where: values from outside cut in its lines, LOG_LEVEL, LOG_MAX_FILES,
// fatal start-up errors on standard error, the command line and ADVERTISE_ADDR.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <sstream>

#include "support/node.hpp"
#include "velto_version.hpp"

namespace velto::test {
namespace {

// The line a frame the node cannot read gets, up to its Message= value.
std::string unrecognised(std::size_t size) {
  return "⚠️ 无法识别的消息格式: \n  Size=" + std::to_string(size) +
         " bytes \n  Message=";
}

std::string redis_get(const std::string& addr, const std::string& key) {
  const std::size_t colon = addr.rfind(':');
  return shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) + " get " +
               key);
}

// A 1 MiB frame fills no disk: its line holds at most 4 KiB of it and its length. A value of
// 4 KiB is still written whole, and a cut never splits a UTF-8 sequence.
TEST(Logs, AValueFromOutsideIsCutAt4KiBWithItsLengthNoted) {
  Node node({.node_id = "n-cut", .env_file = "WS_MAX_MESSAGE_BYTES=2097152\n"});
  WsClient client(node.port());
  const std::string whole(4096, 'w');
  client.send(whole);
  ASSERT_TRUE(node.wait_log(unrecognised(4096) + whole + "\n"));

  const std::string utf8 = std::string(4095, 'u') + "é" + "tail";
  client.send(utf8);
  ASSERT_TRUE(node.wait_log(unrecognised(4101) + std::string(4095, 'u') + "…(4101 bytes)\n"));

  client.send(std::string(1 << 20, 'x'));
  const std::string cut = unrecognised(1 << 20) + std::string(4096, 'x') + "…(1048576 bytes)\n";
  ASSERT_TRUE(node.wait_log(cut));
  // No other line holds any of the frame (lines of other tasks, such as a sweep of dead runs on
  // the shared Redis, may come in between and are not counted).
  const std::string log = node.log();
  std::size_t holding = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(std::string(64, 'x')) != std::string::npos) ++holding;
  EXPECT_EQ(holding, 1u);
  const std::size_t end = log.find(cut) + cut.size();
  const std::size_t start = log.rfind('\n', log.find(cut)) + 1;
  EXPECT_LE(end - start, 4096u + 256u);
}

// The lines of each level: the connection's (info), a frame the node cannot read (warn), and a
// heartbeat Redis refuses (error). Lines below LOG_LEVEL are not written; the default is info.
TEST(Logs, LogLevelDropsTheLinesBelowIt) {
  struct Case {
    const char* level;  // nullptr: unset
    bool info, warn;    // error lines are written at every level
  };
  const Case cases[] = {
      {nullptr, true, true}, {"debug", true, true},   {"info", true, true},
      {"warn", false, true}, {"error", false, false},
  };
  const std::string info_line = "✅ 客户端已连接: ";
  const std::string warn_line = unrecognised(3) + "abc\n";
  const std::string error_line = "⚠️ 节点注册失败: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    RedisServer redis;
    NodeOptions opts{.node_id = "n-level", .args = {"--test-heartbeat-ms=200"}};
    opts.env["REDIS_ADDR"] = redis.addr();
    if (c.level) opts.env["LOG_LEVEL"] = c.level;
    Node node(opts);
    {
      WsClient client(node.port());
      client.send("abc");
      client.close();
    }
    redis.stop();
    ASSERT_TRUE(node.wait_log(error_line)) << node.log();
    if (c.warn) {
      EXPECT_TRUE(node.wait_log(warn_line)) << node.log();
    }
    if (c.info) {
      EXPECT_TRUE(node.wait_log(info_line)) << node.log();
    }
    const std::string log = node.log();
    if (!c.warn) {
      EXPECT_EQ(log.find(warn_line), std::string::npos) << log;
    }
    if (!c.info) {
      EXPECT_EQ(log.find(info_line), std::string::npos) << log;
      EXPECT_EQ(log.find("🚀🚀🚀🚀 WebSocket服务启动"), std::string::npos) << log;
    }
  }
}

// LOG_MAX_FILES counts the node's own files (NODE_ID-date.log), today's among them; the oldest
// go when the file is opened, and no other file in the folder is touched.
TEST(Logs, LogMaxFilesKeepsTheNewestOfTheNodesOwnFiles) {
  TempDir logs;
  const std::vector<std::string> old = {"n-keep-2020-01-01.log", "n-keep-2020-01-02-07.log",
                                        "n-keep-2020-01-03-08-09.log", "n-keep-2020-01-04.log"};
  const std::vector<std::string> others = {"other-2020-01-01.log",     "n-keep-notes.txt",
                                           "n-keep-2020-01-01.log.gz", "n-keep-x-2020-01-01.log",
                                           "n-keeps-2020-01-01.log",   "n-keep-2020-1-01.log"};
  for (const auto& name : old) write_file(logs.file(name), "old\n");
  for (const auto& name : others) write_file(logs.file(name), "other\n");
  Node node({.node_id = "n-keep", .env_file = "LOG_DIR=" + logs.path() + "\nLOG_MAX_FILES=3\n"});
  const std::string today_file = logs.file("n-keep-" + today() + ".log");
  ASSERT_TRUE(eventually([&] { return !read_file(today_file).empty(); }));
  auto exists = [&](const std::string& name) { return std::filesystem::exists(logs.file(name)); };
  EXPECT_FALSE(exists(old[0]));
  EXPECT_FALSE(exists(old[1]));
  EXPECT_TRUE(exists(old[2]));
  EXPECT_TRUE(exists(old[3]));
  for (const auto& name : others) EXPECT_TRUE(exists(name)) << name;
}

// Under a supervisor only standard error is seen: every fatal start-up line is written there too,
// as well as to the log file.
TEST(Logs, FatalStartupErrorsAreWrittenToStandardError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0));
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char* name;
    bool env_file;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  const Case cases[] = {
      {"no .env", false, {}, "Error loading .env file: open .env: no such file or directory"},
      {"Redis refused",
       true,
       {{"REDIS_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
       "❌❌❌❌ Redis连接失败: "},
      {"port taken",
       true,
       {{"PORT", taken_port}},
       "❌ 服务启动失败: listen tcp 0.0.0.0:" + taken_port + ": bind: "},
      {"malformed setting",
       true,
       {{"LOG_LEVEL", "verbose"}},
       R"(❌❌❌❌ 无效的设置 LOG_LEVEL="verbose": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.env_file) write_file(dir.file(".env"), "");
    std::map<std::string, std::optional<std::string>> env = {{"NODE_ID", "n-fatal"},
                                                             {"PORT", std::to_string(free_port())},
                                                             {"REDIS_ADDR", shared_redis_addr()},
                                                             {"LOG_DIR", std::nullopt}};
    for (const auto& [k, v] : c.env) env[k] = v;
    Process p({node_binary()}, dir.path(), env);
    ASSERT_EQ(p.wait(30s), 1);
    EXPECT_NE(p.err().find(c.line), std::string::npos) << p.err();
    const std::string logs = read_file(dir.path() + "/logs/velto-websocket-" + today() + ".log") +
                             read_file(dir.path() + "/logs/n-fatal-" + today() + ".log");
    EXPECT_NE(logs.find(c.line), std::string::npos) << logs;
  }
}

TEST(Logs, TheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected in standard output / error
  };
  const Case cases[] = {
      {{"--help"}, 0, "--env-file PATH", ""},
      // The git description of the build ("unknown" without git), as the build recorded it.
      {{"--version"}, 0, std::string("velto-websocket ") + kVeltoVersion + "\n", ""},
      {{"--bogus"}, 2, "", R"(unknown argument "--bogus")"},
      {{"--env-file"}, 2, "", "--env-file needs a path"},
      {{"--env-file", "missing.env"},
       1,
       "",
       "Error loading .env file: open missing.env: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    std::vector<std::string> argv{node_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, dir.path(), {{"LOG_DIR", std::nullopt}});
    ASSERT_EQ(p.wait(30s), c.status);
    EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    if (c.status != 1) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
    }
  }
}

// --env-file none: the environment alone, no file needed; --env-file PATH: that file instead.
TEST(Logs, TheEnvFileFlag) {
  {
    Node node({.node_id = "n-envnone", .write_env = false, .args = {"--env-file", "none"}});
    EXPECT_TRUE(node.wait_log("🔗🔗🔗🔗 等待客户端连接..."));
  }
  TempDir other;
  write_file(other.file("other.env"), "WS_MAX_MESSAGE_BYTES=777\n");
  Node node({.node_id = "n-envother",
             .env_file = "WS_MAX_MESSAGE_BYTES=555\n",
             .args = {"--env-file=" + other.file("other.env")}});
  EXPECT_TRUE(node.wait_log(R"(--------------------测试【WS_MAX_MESSAGE_BYTES】 "777")"))
      << node.log();
}

// ADVERTISE_ADDR is what the heartbeat announces, in place of the detected address.
TEST(Logs, AdvertiseAddrIsTheHeartbeatValue) {
  Node node({.node_id = "n-adv", .env = {{"ADVERTISE_ADDR", "gw-3.example.internal:443"}}});
  ASSERT_TRUE(
      node.wait_log("📌📌📌📌 节点已注册: websocket:nodes:n-adv = gw-3.example.internal:443\n"));
  EXPECT_EQ(redis_get(shared_redis_addr(), "websocket:nodes:n-adv"), "gw-3.example.internal:443\n");
  EXPECT_NE(node.log().find("🔗🔗🔗🔗 集群节点注册: gw-3.example.internal:443\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::test
