// The node's start: settings, the two log files, Redis, banner, heartbeat and listening.

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/http_client.hpp"
#include "support/node.hpp"

namespace velto::test {
namespace {

// Splits at newlines. Text that ends in one gives no extra empty entry, so "a\nb\n" yields two
// lines and empty text yields none. Tests that count lines or index back from the last one rely on
// this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Starts the node binary in a fresh folder and waits for it to end by itself.
struct OneShot {
  // The node's working folder. run() starts the process here, so .env has to be written into it
  // before run(), and the logs folder is looked for below it afterwards.
  TempDir dir;
  // Empty until run() has stored a result. An empty optional never equals 1, so the tests'
  // comparison with 1 also fails when no exit status was obtained.
  std::optional<int> status;
  // This log's name is the same whatever NODE_ID says, so it can be read even when the start ends
  // before the node's own log exists.
  std::string first_log() const {
    return read_file(dir.path() + "/logs/velto-websocket-" + today() + ".log");
  }
  // Several tests compare the result with "" to show that the node never opened its own log, so a
  // file that is not there has to read as empty text.
  std::string node_log(const std::string& node) const {
    return read_file(dir.path() + "/logs/" + node + "-" + today() + ".log");
  }
  std::string err;
  std::string out;
  // Blocks until the process ends or the limit passes, then keeps its status and both outputs in
  // the members for the checks that follow.
  void run(const std::map<std::string, std::optional<std::string>>& env,
           std::chrono::milliseconds limit = 30s) {
    // These settings begin as absent, so that values in the environment of whoever runs the tests
    // do not reach the node. An absent variable differs from an empty one, which counts as
    // present.
    std::map<std::string, std::optional<std::string>> all = {
        {"NODE_ID", std::nullopt},           {"PORT", std::nullopt},
        {"REDIS_ADDR", std::nullopt},        {"REDIS_PASSWORD", std::nullopt},
        {"LOG_DIR", std::nullopt},           {"LOG_ROTATE_FREQ", std::nullopt},
        {"WS_ALLOWED_ORIGINS", std::nullopt}};
    // The caller's entries go in last and replace the defaults: with {"NODE_ID", "n-badset"}
    // given, only NODE_ID changes and the other names stay absent.
    for (auto& [k, v] : env) all[k] = v;
    Process p({node_binary()}, dir.path(), all);
    status = p.wait(limit);
    // The Process object ends with this function, so its output is copied out now, after the wait,
    // when the node has written what it is going to write.
    err = p.err();
    out = p.out();
  }
};

// Runs a node whose settings are refused: it ends with status 1 and `line` in the first log,
// starts nothing (no trace line, no node log) and shows no "sekrit" anywhere.
void expect_refused(OneShot& node, const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& line) {
  node.run(env);
  // In a helper an ASSERT leaves only the helper. The calling test goes on with its next case, so
  // one refused setting that misbehaves does not hide the others.
  ASSERT_EQ(node.status, 1);
  std::string log = node.first_log();
  // The added newline makes the expected text reach the end of its log line; anything logged after
  // it on the same line would fail the check.
  EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
  // The node's own log is not searched here because the last check requires it to be empty.
  for (const std::string& text : {log, node.out, node.err})
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  // In an accepted start this marker first appears right after the opening line, when NODE_ID is
  // read. Its absence shows that the refusal came before that.
  EXPECT_EQ(log.find("--------------------测试"), std::string::npos) << log;
  auto id = env.find("NODE_ID");
  // The caller's map must hold NODE_ID with a value. Without this check the next line would
  // dereference the end iterator or an empty optional.
  ASSERT_TRUE(id != env.end() && id->second);
  EXPECT_EQ(node.node_log(*id->second), "");
}

TEST(Startup, MissingEnvFileEndsWithStatusOneAndTheFatalLineInTheFirstLog) {
  OneShot node;
  // Nothing was written into the folder, so there is no .env at all. The other tests write the
  // file even when it is empty, to get past this failure.
  node.run({});
  ASSERT_EQ(node.status, 1);
  std::string log = node.first_log();
  EXPECT_NE(log.find("🚀 启动 WebSocket 服务..."), std::string::npos) << log;
  EXPECT_NE(log.find("Error loading .env file: open .env: no such file or directory"),
            std::string::npos)
      << log;
}

// The settings left to this node are checked before anything else starts: a malformed value
// ends the start in the first log, naming the setting and the value, whichever source gave it.
TEST(Startup, AMalformedSettingEndsTheStartWithALineNamingIt) {
  struct Case {
    const char* key;
    const char* value;
    // True puts the setting in .env, false in the process environment. The expected line has the
    // same form for both sources.
    bool inFile;
    const char* line;
  };
  const Case cases[] = {
      {"WS_MAX_MESSAGE_BYTES", "abc", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_MESSAGE_BYTES="abc": 应为正整数)"},
      {"WS_MAX_MESSAGE_BYTES", "0", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_MESSAGE_BYTES="0": 应为正整数)"},
      {"WS_MAX_MESSAGE_BYTES", "-5", true,
       R"(❌❌❌❌ 无效的设置 WS_MAX_MESSAGE_BYTES="-5": 应为正整数)"},
      {"WS_MAX_MESSAGE_BYTES", "4096 bytes", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_MESSAGE_BYTES="4096 bytes": 应为正整数)"},
      {"WS_ALLOWED_ORIGINS", "chat.example.com", false,
       R"(❌❌❌❌ 无效的设置 WS_ALLOWED_ORIGINS="chat.example.com": "chat.example.com" 缺少 scheme://)"},
      {"WS_ALLOWED_ORIGINS", "http://ok.example,ftp//x", true,
       R"(❌❌❌❌ 无效的设置 WS_ALLOWED_ORIGINS="http://ok.example,ftp//x": "ftp//x" 缺少 scheme://)"},
      {"WS_ALLOWED_ORIGINS", "http://a.example:0", false,
       R"(❌❌❌❌ 无效的设置 WS_ALLOWED_ORIGINS="http://a.example:0": "http://a.example:0" 的端口无效)"},
      {"WS_ALLOWED_ORIGINS", "https://a.example/chat", false,
       R"(❌❌❌❌ 无效的设置 WS_ALLOWED_ORIGINS="https://a.example/chat": "https://a.example/chat" 的主机名无效)"},
      {"API_ADDR", "12081", false,
       R"(❌❌❌❌ 无效的设置 API_ADDR="12081": listen tcp 12081: missing port in address)"},
      {"API_ADDR", "127.0.0.1:70000", true,
       R"(❌❌❌❌ 无效的设置 API_ADDR="127.0.0.1:70000": listen tcp 127.0.0.1:70000: invalid port)"},
      {"API_ADDR", "api.internal:12081", false,
       R"(❌❌❌❌ 无效的设置 API_ADDR="api.internal:12081": listen tcp api.internal:12081: lookup api.internal: not an IP address)"},
      {"WS_MAX_PENDING_BYTES", "0", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_PENDING_BYTES="0": 应为正整数)"},
      {"WS_MAX_PENDING_BYTES", "256MiB", true,
       R"(❌❌❌❌ 无效的设置 WS_MAX_PENDING_BYTES="256MiB": 应为正整数)"},
      {"WS_MAX_INFLIGHT_BYTES", "0", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_INFLIGHT_BYTES="0": 应为正整数)"},
      {"WS_MAX_INFLIGHT_BYTES", "1e9", true,
       R"(❌❌❌❌ 无效的设置 WS_MAX_INFLIGHT_BYTES="1e9": 应为正整数)"},
      {"WS_MAX_CONNECTIONS", "0", false, R"(❌❌❌❌ 无效的设置 WS_MAX_CONNECTIONS="0": 应为正整数)"},
      {"WS_MAX_CONNECTIONS", "many", true,
       R"(❌❌❌❌ 无效的设置 WS_MAX_CONNECTIONS="many": 应为正整数)"},
      {"WS_MAX_CONNECTIONS_PER_IP", "-1", false,
       R"(❌❌❌❌ 无效的设置 WS_MAX_CONNECTIONS_PER_IP="-1": 应为非负整数)"},
      {"WS_MAX_MESSAGES_PER_SECOND", "2.5", true,
       R"(❌❌❌❌ 无效的设置 WS_MAX_MESSAGES_PER_SECOND="2.5": 应为非负整数)"},
      {"TRUSTED_PROXIES", "10.0.0.0/8, proxy.local", false,
       R"(❌❌❌❌ 无效的设置 TRUSTED_PROXIES="10.0.0.0/8, proxy.local": "proxy.local" 不是 IP 地址或 CIDR 网段)"},
      {"TRUSTED_PROXIES", "10.0.0.1/8", true,
       R"(❌❌❌❌ 无效的设置 TRUSTED_PROXIES="10.0.0.1/8": "10.0.0.1/8" 不是 IP 地址或 CIDR 网段)"},
      {"TRUSTED_PROXIES", "::1/129", false,
       R"(❌❌❌❌ 无效的设置 TRUSTED_PROXIES="::1/129": "::1/129" 不是 IP 地址或 CIDR 网段)"},
      {"TRUSTED_PROXIES", " , ", false, R"(❌❌❌❌ 无效的设置 TRUSTED_PROXIES=" , ": 没有任何地址)"},
      {"DRAIN_SECONDS", "-1", false, R"(❌❌❌❌ 无效的设置 DRAIN_SECONDS="-1": 应为非负整数)"},
      {"DRAIN_SECONDS", "2s", true, R"(❌❌❌❌ 无效的设置 DRAIN_SECONDS="2s": 应为非负整数)"},
      {"DRAIN_SECONDS", "3601", false, R"(❌❌❌❌ 无效的设置 DRAIN_SECONDS="3601": 应不大于3600)"},
      {"WS_PING_INTERVAL_SECONDS", "-1", false,
       R"(❌❌❌❌ 无效的设置 WS_PING_INTERVAL_SECONDS="-1": 应为非负整数)"},
      {"WS_PING_INTERVAL_SECONDS", "25s", true,
       R"(❌❌❌❌ 无效的设置 WS_PING_INTERVAL_SECONDS="25s": 应为非负整数)"},
      {"WS_PING_INTERVAL_SECONDS", "60", false,
       R"(❌❌❌❌ 无效的设置 WS_PING_INTERVAL_SECONDS="60": 应不大于59)"},
      {"AUTH_JWT_LEEWAY_SECONDS", "-1", false,
       R"(❌❌❌❌ 无效的设置 AUTH_JWT_LEEWAY_SECONDS="-1": 应为非负整数)"},
      {"AUTH_JWT_PUBLIC_KEY_FILE", "missing.pem", false,
       R"(❌❌❌❌ 无效的设置 AUTH_JWT_PUBLIC_KEY_FILE="missing.pem": 无法读取)"},
      {"AUTH_JWT_PUBLIC_KEY_FILE", ".env", true,
       R"(❌❌❌❌ 无效的设置 AUTH_JWT_PUBLIC_KEY_FILE=".env": not a PEM public key)"},
      {"AUTH_JWT_AUDIENCE", "velto", true,
       R"(❌❌❌❌ 无效的设置 AUTH_JWT_AUDIENCE: 需要 AUTH_JWT_SECRET 或 AUTH_JWT_PUBLIC_KEY_FILE)"},
      {"TLS_CERT_FILE", "cert.pem", false,
       R"(❌❌❌❌ 无效的设置 TLS_CERT_FILE="cert.pem": 需要 TLS_KEY_FILE)"},
      {"TLS_KEY_FILE", "key.pem", true,
       R"(❌❌❌❌ 无效的设置 TLS_KEY_FILE="key.pem": 需要 TLS_CERT_FILE)"},
      // A secret's value is left out of the line.
      {"AUTH_JWT_PREVIOUS_SECRET", "old-secret-value", true,
       R"(❌❌❌❌ 无效的设置 AUTH_JWT_PREVIOUS_SECRET: 需要 AUTH_JWT_SECRET 或 AUTH_JWT_PUBLIC_KEY_FILE)"},
      {"LOG_LEVEL", "verbose", false,
       R"(❌❌❌❌ 无效的设置 LOG_LEVEL="verbose": 应为 debug、info、warn 或 error)"},
      {"LOG_LEVEL", "WARN", true,
       R"(❌❌❌❌ 无效的设置 LOG_LEVEL="WARN": 应为 debug、info、warn 或 error)"},
      {"LOG_MAX_FILES", "-1", false, R"(❌❌❌❌ 无效的设置 LOG_MAX_FILES="-1": 应为非负整数)"},
      {"LOG_MAX_FILES", "7 files", true,
       R"(❌❌❌❌ 无效的设置 LOG_MAX_FILES="7 files": 应为非负整数)"},
      {"ADVERTISE_ADDR", "10.0.0.5", false,
       R"(❌❌❌❌ 无效的设置 ADVERTISE_ADDR="10.0.0.5": 应为 host:port)"},
      {"ADVERTISE_ADDR", "[::1]", true,
       R"(❌❌❌❌ 无效的设置 ADVERTISE_ADDR="[::1]": 应为 host:port)"},
      {"ADVERTISE_ADDR", "gw.example:0", false,
       R"(❌❌❌❌ 无效的设置 ADVERTISE_ADDR="gw.example:0": 端口无效)"},
      {"ADVERTISE_ADDR", "gw/x:443", true,
       R"(❌❌❌❌ 无效的设置 ADVERTISE_ADDR="gw/x:443": 主机名无效)"},
      {"CLUSTER_ROUTING", "Node", false,
       R"(❌❌❌❌ 无效的设置 CLUSTER_ROUTING="Node": 应为 broadcast 或 node)"},
      {"CLUSTER_ROUTING", "sharded", true,
       R"(❌❌❌❌ 无效的设置 CLUSTER_ROUTING="sharded": 应为 broadcast 或 node)"},
      {"REDIS_CLUSTER_ADDRS", "127.0.0.1", false,
       R"(❌❌❌❌ 无效的设置 REDIS_CLUSTER_ADDRS="127.0.0.1": "127.0.0.1" 应为 host:port)"},
      {"REDIS_CLUSTER_ADDRS", "127.0.0.1:7000, ,r/1:7001", true,
       R"(❌❌❌❌ 无效的设置 REDIS_CLUSTER_ADDRS="127.0.0.1:7000, ,r/1:7001": "r/1:7001" 主机名无效)"},
      {"REDIS_CLUSTER_ADDRS", " , ", false,
       R"(❌❌❌❌ 无效的设置 REDIS_CLUSTER_ADDRS=" , ": 没有任何地址)"},
      {"THREADS", "0", false, R"(❌❌❌❌ 无效的设置 THREADS="0": 应为1到1024的整数)"},
      {"THREADS", "1025", true, R"(❌❌❌❌ 无效的设置 THREADS="1025": 应为1到1024的整数)"},
      {"THREADS", "4 cores", false, R"(❌❌❌❌ 无效的设置 THREADS="4 cores": 应为1到1024的整数)"},
      // REDIS_ADDR is set here: the two exclude each other.
      {"REDIS_CLUSTER_ADDRS", "127.0.0.1:7000", true,
       "❌❌❌❌ 无效的设置 REDIS_ADDR 与 REDIS_CLUSTER_ADDRS: 只能设置其中一个"},
  };
  for (const Case& c : cases) {
    // The trace adds the setting and value to any failure message below; without it a failure in
    // this long loop would not tell which row it belongs to.
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    OneShot node;
    // The file is written for both sources. For an environment case it is empty, since a missing
    // .env would end the start with a different fatal line.
    write_file(node.dir.file(".env"), c.inFile ? std::string(c.key) + "=" + c.value + "\n" : "");
    // Redis is reachable, so the malformed setting is the only thing that can end the start. The
    // last row also needs REDIS_ADDR here to make its conflict.
    std::map<std::string, std::optional<std::string>> env = {{"NODE_ID", "n-badset"},
                                                             {"REDIS_ADDR", shared_redis_addr()}};
    // Set only for environment cases. Otherwise the variable would win over .env, and the file as
    // a source would go untested.
    if (!c.inFile) env[c.key] = c.value;
    node.run(env);
    ASSERT_EQ(node.status, 1);
    std::string log = node.first_log();
    EXPECT_NE(log.find(std::string(c.line) + "\n"), std::string::npos) << log;
    // Decided by the setting's name. Among the rows only AUTH_JWT_PREVIOUS_SECRET matches, so
    // "old-secret-value" must be missing from the log, while the other rows expect their value to
    // be quoted if the line has one.
    if (std::string_view(c.key).find("SECRET") != std::string_view::npos) {
      EXPECT_EQ(log.find(c.value), std::string::npos) << log;
    }
    // Nothing started: no trace line, no node log, no heartbeat.
    EXPECT_EQ(log.find("--------------------测试"), std::string::npos) << log;
    // The id must be the one put into env above, as the log's file name is built from it.
    EXPECT_EQ(node.node_log("n-badset"), "");
  }
}

// The ways to reach Redis exclude each other, and the sentinel settings belong together: a
// conflict or a missing part ends the start with a line naming the settings concerned. The
// sentinel password never shows.
TEST(Startup, ConflictingOrIncompleteRedisSettingsEndTheStart) {
  struct Setting {
    const char* key;
    const char* value;
    bool inFile;
  };
  // A case holds a list of settings because the faults tested here arise between settings, each of
  // which may be well formed and come from a different source.
  struct Case {
    std::vector<Setting> settings;
    const char* line;
  };
  // The rows keep only a pointer to this text, so the string has to be declared before the table
  // and outlive it.
  const std::string kConflict =
      "❌❌❌❌ 无效的设置 REDIS_ADDR 与 REDIS_SENTINEL_ADDRS: 只能设置其中一个";
  // Well-formed sentinel settings shared by the rows, so that each row differs from a valid group
  // only in the part it tests.
  const Setting sentinels{"REDIS_SENTINEL_ADDRS", "127.0.0.1:26379", false};
  const Setting master{"REDIS_SENTINEL_MASTER", "velto", false};
  // The fourth row sets REDIS_ADDR in the environment and the sentinel addresses in the file, with
  // no master name. The conflict is the line expected, not the missing master, so the order of the
  // node's checks matters. "my master" is refused for its space, which is not a visible character.
  const Case cases[] = {
      {{{"REDIS_ADDR", "127.0.0.1:6379", false}, sentinels, master}, kConflict.c_str()},
      {{{"REDIS_ADDR", "127.0.0.1:6379", true}, sentinels, master}, kConflict.c_str()},
      {{sentinels, master, {"REDIS_CLUSTER_ADDRS", "127.0.0.1:7000", true}},
       "❌❌❌❌ 无效的设置 REDIS_SENTINEL_ADDRS 与 REDIS_CLUSTER_ADDRS: 只能设置其中一个"},
      {{{"REDIS_ADDR", "127.0.0.1:6379", false},
        {"REDIS_SENTINEL_ADDRS", "127.0.0.1:26379", true},
        {"REDIS_SENTINEL_PASSWORD", "sekrit-sentinel", true}},
       kConflict.c_str()},
      {{master}, "❌❌❌❌ 无效的设置 REDIS_SENTINEL_MASTER: 需要 REDIS_SENTINEL_ADDRS"},
      {{{"REDIS_SENTINEL_PASSWORD", "sekrit-sentinel", true}},
       "❌❌❌❌ 无效的设置 REDIS_SENTINEL_PASSWORD: 需要 REDIS_SENTINEL_ADDRS"},
      {{sentinels, {"REDIS_SENTINEL_PASSWORD", "sekrit-sentinel", false}},
       "❌❌❌❌ 无效的设置 REDIS_SENTINEL_MASTER: 使用 REDIS_SENTINEL_ADDRS 时必须设置"},
      {{{"REDIS_SENTINEL_ADDRS", "127.0.0.1:26379,sentinel-b", true}, master},
       R"(❌❌❌❌ 无效的设置 REDIS_SENTINEL_ADDRS="127.0.0.1:26379,sentinel-b": "sentinel-b" 应为 host:port)"},
      {{{"REDIS_SENTINEL_ADDRS", "127.0.0.1:0", false}, master},
       R"(❌❌❌❌ 无效的设置 REDIS_SENTINEL_ADDRS="127.0.0.1:0": "127.0.0.1:0" 端口无效)"},
      {{{"REDIS_SENTINEL_ADDRS", " , ", false}, master},
       R"(❌❌❌❌ 无效的设置 REDIS_SENTINEL_ADDRS=" , ": 没有任何地址)"},
      {{sentinels, {"REDIS_SENTINEL_MASTER", "my master", true}},
       R"(❌❌❌❌ 无效的设置 REDIS_SENTINEL_MASTER="my master": 只能包含可见的 ASCII 字符)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OneShot node;
    std::string file;
    // REDIS_ADDR is not preset here, unlike in the test of single settings, because it would
    // conflict with the sentinel addresses in every row that has them.
    std::map<std::string, std::optional<std::string>> env = {{"NODE_ID", "n-badredis"}};
    // Each setting goes to its own source, so one case can be spread over both. File settings
    // gather as one KEY=value line each, and .env is written after the loop, possibly empty.
    for (const Setting& s : c.settings) {
      if (s.inFile)
        file += std::string(s.key) + "=" + s.value + "\n";
      else
        env[s.key] = s.value;
    }
    write_file(node.dir.file(".env"), file);
    // Reads the node's id back out of env, and searches the log and both outputs for "sekrit",
    // which is why the passwords in the table start with that word.
    expect_refused(node, env, c.line);
  }
}

// API_KEYS is a secret: its fatal line names the setting and the reason, never a key.
TEST(Startup, MalformedApiKeysEndTheStartWithoutShowingThem) {
  struct Case {
    const char* value;
    bool inFile;
    const char* line;
  };
  // The first two values hold nothing but separators and blanks, so no key is left. In the others
  // the first key is well formed and the second has a space or a control character. Both keys
  // contain "sekrit", so showing either one fails the check.
  const Case cases[] = {
      {" , ,", false, "❌❌❌❌ 无效的设置 API_KEYS: 至少需要一个密钥"},
      {",", true, "❌❌❌❌ 无效的设置 API_KEYS: 至少需要一个密钥"},
      {"sekrit-one,sekrit two", false, "❌❌❌❌ 无效的设置 API_KEYS: 密钥只能包含可见的 ASCII 字符"},
      {"sekrit-one,sekrit\x01", false, "❌❌❌❌ 无效的设置 API_KEYS: 密钥只能包含可见的 ASCII 字符"},
  };
  for (const Case& c : cases) {
    const std::string value = c.value;
    SCOPED_TRACE(c.value);
    OneShot node;
    write_file(node.dir.file(".env"), c.inFile ? "API_KEYS=" + value + "\n" : "");
    std::map<std::string, std::optional<std::string>> env = {{"NODE_ID", "n-badkeys"},
                                                             {"REDIS_ADDR", shared_redis_addr()}};
    if (!c.inFile) env["API_KEYS"] = value;
    expect_refused(node, env, c.line);
  }
}

// API_ADDR is listened on after PORT; failing there ends the start as failing on PORT does.
TEST(Startup, AnApiAddressInUseEndsTheStart) {
  OneShot node;
  write_file(node.dir.file(".env"), "");
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor also binds and listens. The
  // acceptor has to stay alive until run() returns, or the node could take the address itself.
  boost::asio::ip::tcp::acceptor blocker(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string api = "127.0.0.1:" + std::to_string(blocker.local_endpoint().port());
  // PORT is given a free port, so that listening there succeeds and the failure can only come from
  // API_ADDR.
  node.run({{"NODE_ID", "n-apiinuse"},
            {"PORT", std::to_string(free_port())},
            {"API_ADDR", api},
            {"REDIS_ADDR", shared_redis_addr()}});
  ASSERT_EQ(node.status, 1);
  // The settings themselves are valid, so the start gets far enough to open the node's own log and
  // the fatal line is found there, not in the first log.
  std::string log = node.node_log("n-apiinuse");
  // The match stops after "bind: " and leaves the system's own wording of the reason open.
  EXPECT_NE(log.find("❌ 服务启动失败: listen tcp " + api + ": bind: "), std::string::npos) << log;
}

// A malformed .env ends the start with the parse error, which never shows the value of a secret
// setting: the password below appears in no log file and on neither output.
TEST(Startup, MalformedEnvFileEndsWithTheParseErrorAndNoSecret) {
  struct Case {
    const char* file;
    const char* line;
  };
  // In the second file the name THIS is followed by a space and then L, the character reported.
  // The quoted text keeps PORT=1 but has the password's value cut out. The raw strings hold a
  // backslash and an n, because the log shows newlines escaped. The last file shows that a list of
  // keys is removed whole, not just its first entry.
  const Case cases[] = {
      {"GOOD=1\nBAD KEY=2\n", "Error loading .env file: unexpected character"},
      {"THIS LINE IS BAD\nREDIS_PASSWORD=pw-s3cret-7\nPORT=1\n",
       R"(Error loading .env file: unexpected character "L" in variable name near )"
       R"("THIS LINE IS BAD\nREDIS_PASSWORD=\nPORT=1\n")"},
      {"REDIS_PASSWORD=\"pw-s3cret-7\nPORT=1\n",
       "Error loading .env file: unterminated quoted value of REDIS_PASSWORD"},
      {"BAD\nAPI_KEYS=pw-s3cret-7,pw-s3cret-8\n",
       R"(Error loading .env file: unexpected character "\n" in variable name near "BAD\nAPI_KEYS=\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    OneShot node;
    write_file(node.dir.file(".env"), c.file);
    node.run({});
    ASSERT_EQ(node.status, 1);
    std::string log = node.first_log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    std::string all = node.out + node.err;
    // Reads every file in the logs folder rather than the two expected names, so a secret written
    // to a log of another name is found too.
    for (const auto& entry : std::filesystem::directory_iterator(node.dir.path() + "/logs"))
      all += read_file(entry.path().string());
    // All the secrets in the table share this beginning, so one search covers the keys ending in 7
    // and 8.
    EXPECT_EQ(all.find("pw-s3cret"), std::string::npos) << all;
  }
}

// TRUSTED_PROXIES decides whose forwarded headers give the request line's client address, and
// replaces the start-up warning that every peer is trusted.
TEST(Startup, TrustedProxiesDecideTheClientAddress) {
  struct Case {
    std::optional<std::string> proxies;
    const char* client;
  };
  const Case cases[] = {
      {std::nullopt, "203.0.113.7"},     // every peer trusted: the first entry
      {"127.0.0.0/8", "10.0.0.1"},       // the peer is a proxy: the address it heard from
      {"10.0.0.0/8, ::1", "127.0.0.1"},  // the peer is no proxy: its own address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxies.value_or("unset"));
    Node node({.node_id = "n-proxies", .env = {{"TRUSTED_PROXIES", c.proxies}}});
    HttpReply r = http_call(node.port(), "GET", "/health", "",
                            {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
    EXPECT_EQ(r.status, 200);
    // The last /health line is this request's (wait_ready's probe wrote the one before).
    const std::regex line(R"(\| 200 \|[^|\n]+\| +(\S+) \| GET +/health\n)");
    // Reads the output afresh on each call, since the node writes its request line in its own time
    // and the wait below has to see new lines. The captured field is the one just before GET.
    auto clients = [&] {
      std::vector<std::string> found;
      // The regex matches point into this string, so it needs a name and must live as long as the
      // iterator.
      const std::string out = node.process().out();
      for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        found.push_back((*it)[1]);
      return found;
    };
    // Two lines are needed, the probe's and this request's. With only one, back() would give the
    // probe's address, which was sent without the header under test.
    ASSERT_TRUE(eventually([&] { return clients().size() >= 2; }, 10s)) << node.process().out();
    EXPECT_EQ(clients().back(), c.client);
    // Compares two truth values: the warning must be missing exactly when TRUSTED_PROXIES is set,
    // so both a lost warning and a needless one fail.
    EXPECT_EQ(node.process().out().find("Every peer is trusted") == std::string::npos,
              c.proxies.has_value())
        << node.process().out();
  }
}

TEST(Startup, EmptyEnvFileGivesTheDefaultsAndExactlyTheFirstStageLines) {
  // Port 12080 may be taken on a developer's machine; only the first log file matters here,
  // and it is complete once the node's own file exists.
  Node node({.node_id = "local", .env = {{"NODE_ID", std::nullopt}}});
  std::vector<std::string> lines = lines_of(node.first_log());
  // Has to stop the test on a mismatch, because the loop below indexes lines by the size of want,
  // which is also six.
  ASSERT_EQ(lines.size(), 6u) << node.first_log();
  const std::string plain = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // The last two lines are in the first log but already carry the node's prefix and microseconds,
  // as they are written once the node's id is known.
  const std::string node_prefix = R"(^\[Node:local\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
  // Patterns ending in $ fix the whole line; the others leave open what follows the setting's
  // name.
  const std::vector<std::string> want = {
      plain + "🚀 启动 WebSocket 服务\\.\\.\\.$",
      plain + "--------------------测试【NODE_ID】",
      plain + "--------------------测试【PORT】",
      plain + "📡📡📡📡 使用环境变量设置端口: " + std::to_string(node.port()) + "$",
      node_prefix + "--------------------测试【LOG_DIR】",
      node_prefix + "--------------------测试【LOG_ROTATE_FREQ】",
  };
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(want[i]))) << i << ": " << lines[i];
  // The banner belongs to the node's own log; the exact count above shows that it is not in the
  // first one.
  EXPECT_NE(node.log().find("🔗🔗🔗🔗 等待客户端连接..."), std::string::npos);
}

TEST(Startup, EnvironmentBeatsEnvFileAndAnEmptyVariableIsKept) {
  unsigned short port = free_port();
  // PORT from the environment wins over .env; NODE_ID present but empty is not overwritten by
  // .env and so yields the default.
  Node node({.node_id = "local",
             .env_file = "PORT=1\nNODE_ID=from-file\n",
             .env = {{"PORT", std::to_string(port)}, {"NODE_ID", ""}}});
  ASSERT_EQ(node.port(), port);
  HttpReply health = http_call(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // Neither "" nor "from-file" is right here. The empty variable counts as set, so .env does not
  // fill it, and the empty id then falls back to "local".
  EXPECT_NE(health.body.find("\"node\":\"local\""), std::string::npos) << health.body;
}

TEST(Startup, LogSettingsInEnvFileAffectOnlyTheNodesLog) {
  Node node({.node_id = "n-logdir", .env_file = "LOG_DIR=other\nLOG_ROTATE_FREQ=hourly\n"});
  // LOG_DIR moves the node's own log, while the first log is still found with content at its usual
  // place.
  EXPECT_FALSE(node.first_log().empty());
  // Hourly rotation adds the hour to the name, as in n-logdir-DATE-09.log. The newline that date
  // prints is removed, or it would become part of the path.
  std::string hourly = read_file(node.dir() + "/other/n-logdir-" + today() + "-" +
                                 shell("date +%H | tr -d '\\n'") + ".log");
  EXPECT_NE(hourly.find("🚀🚀🚀🚀 WebSocket服务启动: NodeID=n-logdir"), std::string::npos);
}

TEST(Startup, RedisUnreachableEndsWithStatusOneAndNoHeartbeat) {
  OneShot node;
  write_file(node.dir.file(".env"), "");
  // A port that nothing listens on, so the connection fails although the address itself is well
  // formed.
  unsigned short dead = free_port();
  node.run({{"NODE_ID", "n-noredis"},
            {"REDIS_ADDR", "127.0.0.1:" + std::to_string(dead)},
            {"REDIS_PASSWORD", "s3cret-pw"}});
  ASSERT_EQ(node.status, 1);
  std::vector<std::string> lines = lines_of(node.node_log("n-noredis"));
  // Guards the indexing from the end below: with fewer than three lines, n - 3 would wrap around
  // to a huge index.
  ASSERT_GE(lines.size(), 3u);
  std::size_t n = lines.size();
  EXPECT_NE(lines[n - 3].find("--------------------测试【REDIS_ADDR】"), std::string::npos);
  EXPECT_NE(lines[n - 2].find("--------------------测试【REDIS_PASSWORD】"), std::string::npos);
  // This must be the very last line, so nothing may be logged after the fatal one.
  EXPECT_NE(lines[n - 1].find("❌❌❌❌ Redis连接失败: "), std::string::npos) << lines[n - 1];
  std::string all = node.first_log() + node.node_log("n-noredis") + node.out + node.err;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << "password leaked";
  EXPECT_EQ(all.find("节点已注册"), std::string::npos);
}

TEST(Startup, BannerHeartbeatAndAddressLines) {
  Node node({.node_id = "n-banner"});
  // The heartbeat is waited for first, so that its key can be read from Redis further down.
  ASSERT_TRUE(node.wait_log("📌📌📌📌 节点已注册: websocket:nodes:n-banner = "));
  std::string log = node.log();
  // The REDIS_ADDR trace stands here twice on purpose: it is expected once before the banner and
  // again inside it, ahead of the Redis address.
  const std::vector<std::string> order = {
      "--------------------测试【REDIS_ADDR】",
      "--------------------测试【REDIS_PASSWORD】",
      "🚀🚀🚀🚀 WebSocket服务启动: NodeID=n-banner",
      "🌐🌐🌐🌐 监听端口: " + std::to_string(node.port()),
      "--------------------测试【REDIS_ADDR】",
      "📡📡📡📡 Redis地址: " + shared_redis_addr(),
      "💻💻💻💻 主机: ",
      "🕒🕒🕒🕒🕒🕒🕒🕒🕒 启动时间: ",
      "🔔🔔🔔🔔 支持消息类型: \n  0:文本\n  1:图片\n  2:音频\n  3:视频\n  4:处方\n  5:病例\n  "
      "6:视频通话\n",
      "🔑🔑🔑🔑 用户绑定键: \n  client_user_mapping\n  user_client_mapping\n",
      "📬📬📬📬 新增接口: POST /send-to-user (直接通过用户ID发送消息)",
      "🔗🔗🔗🔗 集群节点注册: ",
      "🔗🔗🔗🔗 等待客户端连接...",
      "🌐 监听地址: 0.0.0.0:" + std::to_string(node.port()),
      "🔌 WebSocket连接地址: ws://0.0.0.0:" + std::to_string(node.port()) + "/ws",
  };
  std::size_t pos = 0;
  for (auto& text : order) {
    auto at = log.find(text, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << log;
    // The next search starts behind this match. That enforces the order and keeps one log line
    // from satisfying two equal entries.
    pos = at + text.size();
  }
  // The heartbeat key: "ADDRESS:PORT" with a time-to-live of at most 30 s.
  std::string value =
      shell("redis-cli -h " + shared_redis_addr().substr(0, shared_redis_addr().rfind(':')) +
            " -p " + shared_redis_addr().substr(shared_redis_addr().rfind(':') + 1) +
            " get websocket:nodes:n-banner");
  // The port is matched right after an IPv4 address. The end is not anchored, as redis-cli
  // finishes its answer with a newline.
  EXPECT_TRUE(
      std::regex_search(value, std::regex(R"(^\d+\.\d+\.\d+\.\d+:)" + std::to_string(node.port()))))
      << value;
  std::string ttl = shell("redis-cli -h 127.0.0.1 -p " +
                          shared_redis_addr().substr(shared_redis_addr().rfind(':') + 1) +
                          " ttl websocket:nodes:n-banner");
  int secs = std::atoi(ttl.c_str());
  // Redis answers -2 for a missing key and -1 for one without an expiry, and atoi gives 0 for text
  // that is no number. The lower bound rejects all three.
  EXPECT_GT(secs, 0);
  EXPECT_LE(secs, 30);
}

// The I/O threads of a running node: the names velto-io-N among its threads. A name counts once,
// as a thread that an I/O thread starts (Asio's resolver) carries the name of its parent.
std::size_t io_threads(pid_t pid) {
  // Linux shows each thread as a folder under /proc/PID/task, with its name in comm. The newline
  // that ends each name does not affect the count.
  std::set<std::string> names;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (std::string name = read_file(task.path().string() + "/comm"); name.starts_with("velto-io-"))
      names.insert(name);
  return names.size();
}

// The first processor this test may run on, for a node pinned to one.
int first_allowed_cpu() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process id 0 asks about the caller itself. The lowest processor in the mask is taken, because
  // processor 0 may be outside it and taskset could then not pin the node there.
  if (sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mask)) return cpu;
  return 0;
}

// THREADS sets the number of I/O threads; unset, the node runs one per processor it may run on
// (taskset's mask, not the machine's count). Each node delivers from a client and from the API.
TEST(Startup, TheIoThreadsFollowThreadsOrTheAffinityMask) {
  const std::vector<std::string> pinned = {"taskset", "-c", std::to_string(first_allowed_cpu())};
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    std::optional<std::string> threads;
    std::size_t expected;
  };
  // The last row combines both: pinned to one processor but with THREADS=2, the node must run two,
  // so the setting wins over the mask.
  const Case cases[] = {
      {"pinned to one processor", pinned, std::nullopt, 1},
      {"THREADS=3", {}, "3", 3},
      {"THREADS=2 on one processor", pinned, "2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node({.node_id = "n-threads", .env = {{"THREADS", c.threads}}, .launcher = c.launcher});
    // Needs the node's own process id. taskset keeps it valid, as it replaces itself with the
    // command it launches.
    EXPECT_EQ(io_threads(node.process().pid()), c.expected);
    WsClient a(node.port()), b(node.port());
    // The frame is addressed to b by its id, so it has to pass from one connection to another,
    // with one I/O thread as well as with several.
    a.send(send_frame(b.id(), "over the connection"));
    auto local = b.read(10s);
    ASSERT_TRUE(local.has_value());
    EXPECT_NE(local->find("over the connection"), std::string::npos) << *local;
    // The same kind of frame enters over HTTP and must come out at b's socket. The first message
    // was already read, so the next read gets this one.
    HttpReply push = http_call(node.port(), "POST", "/send", send_frame(b.id(), "over the API"));
    ASSERT_EQ(push.status, 200) << push.body;
    auto pushed = b.read(10s);
    ASSERT_TRUE(pushed.has_value());
    EXPECT_NE(pushed->find("over the API"), std::string::npos) << *pushed;
  }
}

// A node open to every page (no tokens, no origin list) says so once at start; either setting
// silences it.
TEST(Startup, WarnsWhenNeitherTokensNorAnOriginListGuardTheSocket) {
  const std::string warning =
      "⚠️ 未启用连接令牌 (AUTH_JWT_SECRET / AUTH_JWT_PUBLIC_KEY_FILE) 且未设置 "
      "WS_ALLOWED_ORIGINS: 任何网页都能连接并绑定任意用户";
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"neither", {}, true},
      {"origins", {{"WS_ALLOWED_ORIGINS", "https://chat.example.com"}}, false},
      {"tokens", {{"AUTH_JWT_SECRET", "a-test-secret-of-some-length"}}, false},
  };
  for (const Case& c : cases) {
    // Each case has its own node id, which keeps the logs and heartbeat keys of the three nodes
    // apart.
    Node node({.node_id = "n-warn-" + c.name, .env = c.env});
    // Waiting for this line fixes when the log is counted; a count of zero taken during the start
    // would prove nothing for the silent cases.
    ASSERT_TRUE(node.wait_log("🔗🔗🔗🔗 等待客户端连接...")) << c.name;
    EXPECT_EQ(count_of(node.log(), warning), c.warns ? 1u : 0u) << c.name << "\n" << node.log();
  }
}

TEST(Startup, HeartbeatFailsWhileRedisIsDownAndTheKeyReturns) {
  // The test stops and restarts Redis, so it uses a server of its own and leaves the shared one to
  // the other tests.
  RedisServer redis;
  Node node({.node_id = "n-hb",
             .env = {{"REDIS_ADDR", redis.addr()}},
             .args = {"--test-heartbeat-ms=300"}});
  ASSERT_TRUE(node.wait_log("📌📌📌📌 节点已注册: websocket:nodes:n-hb"));
  redis.stop();
  // The short heartbeat interval set above lets the failed registration show up well within the 20
  // s.
  EXPECT_TRUE(node.wait_log("⚠️ 节点注册失败: ", 20s)) << node.log();
  redis.start();
  EXPECT_TRUE(eventually(
      [&] {
        // redis-cli prints the count of existing keys and a newline, so "1\n" means that the key
        // is there again.
        return redis.cli({"exists", "websocket:nodes:n-hb"}) == "1\n";
      },
      20s));
  // Losing Redis later must not end the node, unlike an unreachable Redis at start, which ends it
  // with status 1.
  EXPECT_TRUE(node.process().running());
}

struct ListenFailure {
  std::string name;
  // When this is set, port_text is not used: the test replaces it with the number of the port it
  // holds.
  bool take_port;
  std::string port_text;
};
// GoogleTest finds this by argument type and prints the case's name; otherwise a failure would
// show the raw bytes of the struct.
void PrintTo(const ListenFailure& c, std::ostream* os) {
  *os << c.name;
}

class StartupListenFailure : public ::testing::TestWithParam<ListenFailure> {};

TEST_P(StartupListenFailure, EndsWithStatusOneAfterTheBannerAndAddressLines) {
  const ListenFailure& c = GetParam();
  OneShot node;
  write_file(node.dir.file(".env"), "");
  std::string port = c.port_text;
  // A listener of the test's own holds the port.
  boost::asio::io_context io;
  // Declared outside the branch so that the port stays held while the node runs, and after io, so
  // that it is destroyed before the context it uses.
  std::optional<boost::asio::ip::tcp::acceptor> blocker;
  if (c.take_port) {
    blocker.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    port = std::to_string(blocker->local_endpoint().port());
  }
  node.run({{"NODE_ID", "n-listen"}, {"PORT", port}, {"REDIS_ADDR", shared_redis_addr()}});
  ASSERT_EQ(node.status, 1);
  std::string log = node.node_log("n-listen");
  auto banner = log.find("🔗🔗🔗🔗 等待客户端连接...");
  auto addr = log.find("🌐 监听地址: 0.0.0.0:" + port);
  auto url = log.find("🔌 WebSocket连接地址: ws://0.0.0.0:" + port + "/ws");
  auto fatal = log.find("❌ 服务启动失败: ");
  // Only this position is asserted directly. A missing text gives npos, the largest value, so the
  // chain of comparisons below also fails if the banner or an address line is absent.
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(banner, addr);
  EXPECT_LT(addr, url);
  EXPECT_LT(url, fatal);
}

// The last argument turns each case's name into the test's suffix. GoogleTest accepts only
// letters, digits and underscores there, hence PortInUse without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, StartupListenFailure,
                         ::testing::Values(ListenFailure{"PortInUse", true, ""},
                                           ListenFailure{"NotAPort", false, "abc"},
                                           ListenFailure{"OutOfRange", false, "70000"}),
                         [](const auto& param) { return param.param.name; });

struct HealthZone {
  std::string name;
  std::string tz;
  std::string ending;  // regex for the end of "time"
};
void PrintTo(const HealthZone& c, std::ostream* os) {
  *os << c.name;
}

class HealthTime : public ::testing::TestWithParam<HealthZone> {};

TEST_P(HealthTime, AnswersTheNodeIdentityAndLocalTime) {
  // The zone reaches the node through TZ in its environment, so the time it reports has to follow
  // the process's local zone.
  Node node({.node_id = "n-health", .env = {{"TZ", GetParam().tz}}});
  HttpReply r = http_call(node.port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  // The field order is fixed, and the port is expected as a JSON string in quotes, not as a
  // number.
  std::regex body(R"(^\{"node":"n-health","port":")" + std::to_string(node.port()) +
                  R"(","status":"ok","time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})" +
                  GetParam().ending + R"("\}$)");
  EXPECT_TRUE(std::regex_match(r.body, body)) << r.body;
}

// UTC must be written as Z, not +00:00. New York accepts -04:00 and -05:00, so the test holds both
// in and out of daylight saving time.
INSTANTIATE_TEST_SUITE_P(Zones, HealthTime,
                         ::testing::Values(HealthZone{"Utc", "UTC", "Z"},
                                           HealthZone{"Shanghai", "Asia/Shanghai", R"(\+08:00)"},
                                           HealthZone{"NewYork", "America/New_York",
                                                      R"(-0[45]:00)"}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velto::test

namespace velto::test {
namespace {

TEST(Startup, AnUnexpectedFailureRunsTheCrashHandler) {
  TempDir dir;
  write_file(dir.file(".env"), "");
  // Uses Process directly because OneShot::run() passes the binary no arguments, and the crash is
  // requested by one.
  Process p({node_binary(), "--test-crash-in-routes"}, dir.path(),
            {{"NODE_ID", "n-crash"},
             {"PORT", std::to_string(free_port())},
             {"REDIS_ADDR", shared_redis_addr()}});
  // The limit has to be longer than the 10 seconds the crash message announces before the exit, or
  // the wait would end without a status.
  std::optional<int> status = p.wait(30s);
  ASSERT_EQ(status, 1);
  std::string log = read_file(dir.path() + "/logs/n-crash-" + today() + ".log");
  auto crash = log.find("❌ 程序崩溃: crash requested");
  auto wait = log.find("程序将在10秒后退出...");
  ASSERT_NE(crash, std::string::npos) << log;
  EXPECT_LT(crash, wait);
  EXPECT_FALSE(p.err().empty());  // the stack trace
}

}  // namespace
}  // namespace velto::test
