/*
 * Starts a Redis master, its replica and three sentinels as child processes, and has the master
 * role move between the two data servers. The master starts first, since the others are given its
 * port. The order of calls is wait_ready(), then failover() or kill_master(), whose returned
 * address goes to wait_for_new_master(). The current master is what the sentinels say, read
 * through redis-cli; master_ and replica_ are named for their starting roles and may have swapped
 * since.
 */
#include "support/sentinel_group.hpp"

#include <signal.h>

#include <stdexcept>

namespace velto::test {

namespace {

// Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. The shell
// then passes the argument on unchanged, spaces and empty text included.
std::string quoted(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string run_cli(unsigned short port, const std::string& password,
                    const std::vector<std::string>& args) {
  std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port);
  if (!password.empty()) cmd += " -a " + quoted(password) + " --no-auth-warning";
  for (const auto& a : args) cmd += " " + quoted(a);
  return shell(cmd + " 2>&1");
}

unsigned short port_of(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The value after `key` in redis-cli's one-item-per-line output of a flat key/value reply.
std::string field(const std::string& out, const std::string& key) {
  // The newlines around the key make it match a whole line, and the one put before `out` lets the
  // first line match too. In "name\nvelto\nnum-slaves\n1\n" the key num-slaves gives "1"; a
  // missing key gives "".
  const std::string needle = "\n" + key + "\n";
  const std::string text = "\n" + out;
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = at + needle.size();
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

std::vector<std::string> SentinelGroup::data_args() const {
  if (config_.password.empty()) return {};
  // Both servers get both settings: after a failover the old master returns as a replica and must
  // log in to the new one.
  return {"--requirepass", config_.password, "--masterauth", config_.password};
}

SentinelGroup::SentinelGroup(Config config) : config_(std::move(config)) {
  master_ = std::make_unique<RedisServer>(data_args());
  std::vector<std::string> replica = data_args();
  replica.insert(replica.end(), {"--replicaof", "127.0.0.1", std::to_string(master_->port())});
  replica_ = std::make_unique<RedisServer>(replica);
  for (Sentinel& s : sentinels_) {
    s.port = free_port();
    s.dir = std::make_unique<TempDir>();
    std::string conf = "port " + std::to_string(s.port) +
                       "\nbind 127.0.0.1\n"
                       "dir " +
                       s.dir->path() +
                       "\n"
                       "sentinel resolve-hostnames no\n"
                       "sentinel monitor " +
                       config_.name + " 127.0.0.1 " + std::to_string(master_->port()) +
                       " 2\n"
                       "sentinel down-after-milliseconds " +
                       config_.name +
                       " 1000\n"
                       "sentinel failover-timeout " +
                       config_.name + " 3000\n";
    if (!config_.password.empty())
      conf += "sentinel auth-pass " + config_.name + " " + config_.password + "\n";
    if (!config_.sentinel_password.empty())
      conf += "requirepass " + config_.sentinel_password + "\nsentinel sentinel-pass " +
              config_.sentinel_password + "\n";
    write_file(s.dir->file("sentinel.conf"), conf);
    start_sentinel(s);
  }
}

SentinelGroup::~SentinelGroup() {
  stop_sentinels();
}

void SentinelGroup::start_sentinel(Sentinel& s) {
  // The sentinel rewrites its configuration as it learns, so it lives in a folder of its own.
  // redis-sentinel is redis-server under another name; without it the server is told instead.
  static const bool named =
      shell("command -v redis-sentinel 2>/dev/null").find('/') != std::string::npos;
  std::vector<std::string> argv = {named ? "redis-sentinel" : "redis-server",
                                   s.dir->file("sentinel.conf")};
  if (!named) argv.push_back("--sentinel");
  s.proc.emplace(argv, s.dir->path());
  if (!eventually([&] { return listening(s.port); }, 10s))
    throw std::runtime_error("sentinel did not start: " + s.proc->err() + s.proc->out());
}

void SentinelGroup::stop_sentinels() {
  for (Sentinel& s : sentinels_)
    if (s.proc) {
      s.proc->kill(SIGKILL);
      // Waiting reaps the process; the empty proc then marks the sentinel as stopped for
      // named_by(), start_sentinels() and wait_for_new_master().
      s.proc->wait(5s);
      s.proc.reset();
    }
}

void SentinelGroup::start_sentinels() {
  for (Sentinel& s : sentinels_)
    if (!s.proc) start_sentinel(s);
}

std::string SentinelGroup::sentinel_addrs_text() const {
  std::string out;
  for (const std::string& a : sentinel_addrs()) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::vector<std::string> SentinelGroup::sentinel_addrs() const {
  std::vector<std::string> out;
  for (const Sentinel& s : sentinels_) out.push_back("127.0.0.1:" + std::to_string(s.port));
  return out;
}

RedisServer& SentinelGroup::server(const std::string& addr) {
  // Compares with the server started as master, whichever role it has now. Any other text gives
  // the second server, so pass one of the two addresses.
  return addr == master_->addr() ? *master_ : *replica_;
}

RedisServer& SentinelGroup::other(const std::string& addr) {
  return addr == master_->addr() ? *replica_ : *master_;
}

std::string SentinelGroup::cli(const std::string& addr, std::vector<std::string> args) const {
  return run_cli(port_of(addr), config_.password, args);
}

std::string SentinelGroup::sentinel_cli(std::size_t i, std::vector<std::string> args) const {
  return run_cli(sentinels_.at(i).port, config_.sentinel_password, args);
}

std::string SentinelGroup::named_by(std::size_t i) const {
  if (!sentinels_.at(i).proc) return "";
  const std::string out = sentinel_cli(i, {"sentinel", "get-master-addr-by-name", config_.name});
  const std::size_t nl = out.find('\n');
  if (nl == std::string::npos || !out.starts_with("127.0.0.1\n")) return "";
  const std::string port = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  return port.empty() ? "" : "127.0.0.1:" + port;
}

std::string SentinelGroup::master_addr() const {
  for (std::size_t i = 0; i < sentinels_.size(); ++i)
    if (std::string addr = named_by(i); !addr.empty()) return addr;
  return "";
}

bool SentinelGroup::wait_ready(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        for (std::size_t i = 0; i < sentinels_.size(); ++i) {
          const std::string out = sentinel_cli(i, {"sentinel", "master", config_.name});
          // Each sentinel counts the other two, not itself. All three must be running, since a
          // stopped one yields no fields.
          if (field(out, "num-slaves") != "1" || field(out, "num-other-sentinels") != "2")
            return false;
        }
        const std::string info =
            run_cli(replica_->port(), config_.password, {"info", "replication"});
        return info.find("master_link_status:up") != std::string::npos;
      },
      limit);
}

std::string SentinelGroup::failover() {
  // Read before the request, as the sentinels change their answer once the promotion is done. The
  // promotion itself is not waited for here; that is for wait_for_new_master().
  const std::string old = master_addr();
  // A sentinel refuses while it knows of no promotable replica yet; it learns within a second.
  eventually(
      [&] {
        return sentinel_cli(0, {"sentinel", "failover", config_.name}).find("OK") !=
               std::string::npos;
      },
      10s);
  return old;
}

std::string SentinelGroup::kill_master() {
  const std::string old = master_addr();
  server(old).stop();
  return old;
}

std::string SentinelGroup::wait_for_new_master(const std::string& old,
                                               std::chrono::milliseconds limit) {
  std::string found;
  // A round fails on the first running sentinel that is silent, still names `old` or differs from
  // those before: answers B, A, B with A as `old` fail at the second. ROLE is asked as well
  // because a sentinel's word does not show that the server already acts as master. With no
  // sentinel running, found stays empty and the result is "".
  auto agreed = [&] {
    found.clear();
    for (std::size_t i = 0; i < sentinels_.size(); ++i) {
      if (!sentinels_[i].proc) continue;
      const std::string addr = named_by(i);
      if (addr.empty() || addr == old || (!found.empty() && addr != found)) return false;
      found = addr;
    }
    return !found.empty() && cli(found, {"role"}).starts_with("master");
  };
  return eventually(agreed, limit) ? found : "";
}

}  // namespace velto::test
