#pragma once
// Shared pieces of the Redis client tests: quick options, and ways to look at a private
// redis-server from the outside (MONITOR, INFO, CLIENT LIST).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/support.hpp"

namespace velto::redis::testing {

using namespace std::chrono_literals;
using test::Capture;
using test::eventually;
using test::Loop;
using test::RedisServer;

// Options with every time-out shortened, so that failing cases end quickly.
inline Options quick_options(std::string addr) {
  Options o;
  o.addr = std::move(addr);
  o.connect_timeout = 1s;
  o.read_timeout = 1s;
  o.write_timeout = 1s;
  o.pool_size = 4;
  o.pool_timeout = 1s;
  o.min_backoff = 1ms;
  o.max_backoff = 8ms;
  o.sub_queue_wait = 500ms;
  o.sub_health_check = 200ms;
  o.sub_reconnect_pause = 20ms;
  return o;
}

// One command through `c`, as a task for a Loop. Not a coroutine of its own: the command is
// made at once, while `c` is surely alive; its task holds what it needs.
inline net::awaitable<Result> send(Client& c, std::vector<std::string> args,
                                   std::uint64_t order_key = 0) {
  return c.command(std::move(args), order_key);
}

inline std::string unix_socket_arg(const test::TempDir& dir) {
  return dir.file("redis.sock");
}

// A look at a server from the outside through redis-cli, with the password it may need.
class Admin {
 public:
  explicit Admin(const RedisServer& srv, std::string password = "")
      : srv_(srv), password_(std::move(password)) {}
  const RedisServer& server() const { return srv_; }
  std::vector<std::string> auth_args() const {
    if (password_.empty()) return {};
    return {"-a", password_, "--no-auth-warning"};
  }
  std::string cli(std::vector<std::string> args) const {
    std::vector<std::string> all = auth_args();
    all.insert(all.end(), args.begin(), args.end());
    return srv_.cli(all);
  }
  // One field of INFO, or "" when absent.
  std::string info(const std::string& section, const std::string& key) const {
    std::string text = "\n" + cli({"info", section});
    std::string needle = "\n" + key + ":";
    std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    std::size_t start = at + needle.size();
    return text.substr(start, text.find_first_of("\r\n", start) - start);
  }
  int number(const std::string& section, const std::string& key) const {
    std::string v = info(section, key);
    return v.empty() ? 0 : std::stoi(v);
  }
  // How often the server answered with the error `code` (errorstats).
  int errors(const std::string& code) const {
    return count_of(info("errorstats", "errorstat_" + code));
  }
  // How often the server ran `command` (commandstats "calls").
  int calls(const std::string& command) const {
    return count_of(info("commandstats", "cmdstat_" + command));
  }
  // The CLIENT LIST line of the connection with `field` (such as "cmd=blpop"), or "".
  std::string client_with(const std::string& field) const {
    std::string list = cli({"client", "list"});
    std::size_t at = list.find(" " + field + " ");
    if (at == std::string::npos) return "";
    std::size_t start = list.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return list.substr(start, list.find('\n', at) - start);
  }
  // Subscribers of `channel`.
  int subscribers(const std::string& channel) const {
    std::string out = cli({"pubsub", "numsub", channel});
    std::size_t nl = out.find('\n');
    return nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  }

 private:
  static int count_of(const std::string& v) {
    std::size_t eq = v.find('=');
    return eq == std::string::npos ? 0 : std::atoi(v.c_str() + eq + 1);
  }
  const RedisServer& srv_;
  std::string password_;
};

// How MONITOR prints one argument: quoted, with the server's escapes. Not dotenv::quote(): the
// server escapes every byte outside printable ASCII, UTF-8 text too, and only these controls
// by letter.
inline std::string monitor_repr(const std::string& arg) {
  static constexpr std::string_view controls = "\n\r\t\a\b", letters = "nrtab";
  std::string out = "\"";
  for (unsigned char c : arg) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (std::size_t at = controls.find(static_cast<char>(c)); at != std::string_view::npos) {
      out += '\\';
      out += letters[at];
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

inline std::string monitor_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + monitor_repr(a);
  return out;
}

// A "redis-cli monitor" attached to `srv`; lines() gives every command seen since, as
// {client address, command as MONITOR prints it}.
class Monitor {
 public:
  explicit Monitor(const Admin& admin) : proc_(argv(admin), dir_.path()) {
    bool attached = eventually(
        [&] {
          return admin.cli({"client", "list"}).find("cmd=monitor") != std::string::npos;
        },
        5s);
    if (!attached) throw std::runtime_error("monitor did not attach");
  }
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string text = proc_.out();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      std::size_t open = line.find(" [");
      std::size_t close = line.find("] ");
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string who = line.substr(open + 2, close - open - 2);
      who = who.substr(who.find(' ') + 1);  // drop the database number
      out.emplace_back(who, line.substr(close + 2));
    }
    return out;
  }
  // The commands of each connection but those of redis-cli runs (which authenticate with "AUTH"
  // in capitals, or send "info", "client", "pubsub" or "monitor"), by client address.
  std::map<std::string, std::vector<std::string>> by_client() const {
    std::map<std::string, std::vector<std::string>> all;
    for (auto& [who, cmd] : lines()) all[who].push_back(cmd);
    std::erase_if(all, [](const auto& entry) {
      for (const std::string& cmd : entry.second)
        for (const char* admin :
             {"\"AUTH\"", "\"info\"", "\"client\"", "\"pubsub\"", "\"monitor\""})
          if (cmd.starts_with(admin)) return true;
      return false;
    });
    return all;
  }
  // Every command of those connections, in the order seen.
  std::vector<std::string> commands() const {
    auto ours = by_client();
    std::vector<std::string> out;
    for (auto& [who, cmd] : lines())
      if (ours.count(who)) out.push_back(cmd);
    return out;
  }

 private:
  static std::vector<std::string> argv(const Admin& admin) {
    std::vector<std::string> a = {"redis-cli", "-h", "127.0.0.1", "-p",
                                  std::to_string(admin.server().port())};
    for (auto& x : admin.auth_args()) a.push_back(x);
    a.push_back("monitor");
    return a;
  }

  test::TempDir dir_;
  mutable test::Process proc_;
};

}  // namespace velto::redis::testing
