// Which hash slots each command of a node touches, as a private Redis's MONITOR records them:
// with --test-one-slot-commands every command keeps its keys in one slot, as a Redis Cluster
// requires; with the scripts, binding removals and cleanups span several.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>

#include "support/node.hpp"

namespace velto::test {
namespace {

// CRC-16/XMODEM, bit by bit: the hash of Redis Cluster's key slots.
std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The key's slot: of its hash tag, the text inside its first {…} when that is not empty.
int slot_of(std::string_view key) {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) % 16384;
}

TEST(Slots, TheHashAndTheTagsAreRedisClusters) {
  EXPECT_EQ(crc16("123456789"), 0x31C3);  // the check value of CRC-16/XMODEM
  // Values that `CLUSTER KEYSLOT` answers.
  EXPECT_EQ(slot_of("foo"), 12182);
  EXPECT_EQ(slot_of("{user1000}.following"), slot_of("{user1000}.followers"));
  EXPECT_EQ(slot_of("foo{}{bar}"), slot_of("foo{}{bar}"));
  EXPECT_NE(slot_of("foo{}{bar}"), slot_of("bar"));
  EXPECT_EQ(slot_of("foo{{bar}}zap"), slot_of("{bar"));
}

// One line of MONITOR: `TIME [DB ADDR] "word" "word" …`, the words unquoted. `lua` tells the
// commands a script ran.
struct Monitored {
  bool lua = false;
  std::vector<std::string> words;
};

std::optional<Monitored> parse_monitor_line(const std::string& line) {
  const auto open = line.find(" [");
  const auto close = line.find("] ", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Monitored m;
  m.lua = line.compare(open + 2, 5, "0 lua") == 0;
  for (std::size_t i = close + 2; i < line.size();) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    std::string word;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        word += line[i];
        continue;
      }
      const char c = line[++i];
      if (c == 'x' && i + 2 < line.size()) {
        word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        word += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      }
    }
    ++i;
    m.words.push_back(std::move(word));
  }
  if (m.words.empty()) return std::nullopt;
  for (char& c : m.words[0]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

// The keys of a command the node sends; nullopt for one this table does not know.
std::optional<std::vector<std::string>> keys_of(const std::vector<std::string>& w) {
  static const std::set<std::string> kNoKeys = {"ping",       "publish", "spublish", "subscribe",
                                                "ssubscribe", "auth",    "flushall", "monitor"};
  static const std::set<std::string> kFirstKey = {"get",     "set",  "expire", "pexpire",  "hset",
                                                  "hget",    "hdel", "hmget",  "hlen",     "hscan",
                                                  "hgetall", "sadd", "srem",   "smembers", "scard"};
  static const std::set<std::string> kAllKeys = {"del", "exists"};
  const std::string& name = w[0];
  if (kNoKeys.count(name)) return std::vector<std::string>{};
  if (kFirstKey.count(name) && w.size() > 1) return std::vector<std::string>{w[1]};
  if (kAllKeys.count(name)) return std::vector<std::string>(w.begin() + 1, w.end());
  if ((name == "eval" || name == "evalsha") && w.size() > 2) {
    const std::size_t n = std::stoul(w[2]);
    if (w.size() >= 3 + n) return std::vector<std::string>(w.begin() + 3, w.begin() + 3 + n);
  }
  return std::nullopt;
}

// What MONITOR showed that a Redis Cluster would refuse: a command whose keys lie in several
// slots, one that a script ran on a key it did not declare in one slot, and the commands
// `keys_of` does not know (so that a new command is looked at).
struct Findings {
  std::size_t commands = 0;
  std::vector<std::string> spread, undeclared, unknown;
};

Findings check_monitor(const std::string& text) {
  Findings f;
  std::istringstream lines(text);
  std::string line;
  int script_slot = -1;  // the slot of the keys the last script declared; -1 none or several
  while (std::getline(lines, line)) {
    auto m = parse_monitor_line(line);
    if (!m) continue;
    ++f.commands;
    auto keys = keys_of(m->words);
    if (!keys) {
      f.unknown.push_back(line);
      continue;
    }
    std::set<int> slots;
    for (const std::string& key : *keys) slots.insert(slot_of(key));
    if (m->lua) {
      for (int s : slots)
        if (s != script_slot) f.undeclared.push_back(line);
      continue;
    }
    if (slots.size() > 1) f.spread.push_back(line);
    if (m->words[0] == "eval" || m->words[0] == "evalsha")
      script_slot = slots.size() == 1 ? *slots.begin() : -1;
  }
  return f;
}

std::string bind_frame(const std::string& user) {
  return R"({"request_type":"bind","sender_user_id":")" + user + R"("})";
}

// Every kind of write the nodes make, under MONITOR: binds (one client to two users, one bound
// through another node's API), pushes, disconnections, the cleanup after a killed node, and the
// write-back after FLUSHALL.
class SlotsOfCommands : public ::testing::TestWithParam<bool> {
 protected:
  NodeOptions options(const std::string& id) {
    NodeOptions o{.node_id = id,
                  .env = {{"REDIS_ADDR", redis_.addr()}},
                  .args = {"--test-heartbeat-ms=200", "--test-heartbeat-ttl-ms=1000"}};
    if (GetParam()) o.args.emplace_back("--test-one-slot-commands");
    return o;
  }
  void bind(Node& node, WsClient& client, const std::string& user) {
    client.send(bind_frame(user));
    ASSERT_TRUE(node.wait_log("✅ 绑定成功: \n  ClientID=" + client.id() + " \n  UserID=" + user));
  }
  std::string cli(const std::vector<std::string>& args) { return redis_.cli(args); }

  RedisServer redis_;
  TempDir dir_;
};

TEST_P(SlotsOfCommands, EveryWriteOfTheNodes) {
  Process monitor({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(redis_.port()), "monitor"},
                  dir_.path());
  ASSERT_TRUE(eventually([&] { return monitor.out().starts_with("OK"); }, 10s));
  Node survivor(options("sl-live"));
  WsClient kept(survivor.port()), leaving(survivor.port()), elsewhere(survivor.port());
  bind(survivor, kept, "sl-kept");
  bind(survivor, leaving, "sl-a");
  bind(survivor, leaving, "sl-b");
  {
    Node killed(options("sl-dead"));
    WsClient a(killed.port()), b(killed.port());
    bind(killed, a, "sl-dead-a");
    bind(killed, b, "sl-dead-b");
    // Bound through the other node's API: only its field knows the user.
    HttpReply r = http_call(killed.port(), "POST", "/bind",
                            R"({"user_id":"sl-far","client_id":")" + elsewhere.id() + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = http_call(killed.port(), "POST", "/send-to-user",
                  R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":)"
                  R"("sl-kept","message_content":"hi"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(kept.read(5s));
    killed.process().kill(9);
    ASSERT_TRUE(killed.process().wait(10s).has_value());
  }
  EXPECT_TRUE(survivor.wait_log("🧹 已清理停止的节点的客户端: NodeID=sl-dead", 15s));
  leaving.close();
  elsewhere.close();
  EXPECT_TRUE(eventually([&] { return cli({"hlen", "client_user_mapping"}) == "1\n"; }));
  EXPECT_EQ(cli({"scard", "user_client_mapping:sl-far"}), "0\n");
  EXPECT_EQ(cli({"scard", "user_client_mapping:sl-b"}), "0\n");
  cli({"flushall"});
  EXPECT_TRUE(eventually(
      [&] {
        return cli({"hget", "client_user_mapping", kept.id()}) == "sl-kept\n";
      },
      5s));
  monitor.kill(9);
  monitor.wait(5s);

  const Findings f = check_monitor(monitor.out());
  EXPECT_GT(f.commands, 50u);
  EXPECT_TRUE(f.unknown.empty()) << f.unknown.size() << " unknown, first: " << f.unknown[0];
  if (GetParam()) {
    EXPECT_TRUE(f.spread.empty()) << f.spread.size() << " spread, first: " << f.spread[0];
    EXPECT_TRUE(f.undeclared.empty())
        << f.undeclared.size() << " undeclared, first: " << f.undeclared[0];
  } else {
    // The scripts: what the other layout is for.
    EXPECT_FALSE(f.spread.empty());
    EXPECT_FALSE(f.undeclared.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLayouts, SlotsOfCommands, ::testing::Bool(),
                         [](const auto& layout) { return layout.param ? "OneSlot" : "Scripts"; });

}  // namespace
}  // namespace velto::test
