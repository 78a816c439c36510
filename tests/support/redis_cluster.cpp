/*
 * Runs a Redis Cluster as child processes and drives it through redis-cli, reading the text of its
 * replies. The constructor starts the servers one by one, joins them and waits until they agree;
 * the methods after it ask a live node for the topology on each call, so no view of it is cached.
 * servers_ and killed_ run in parallel by index: a killed node keeps its entry, and any_live() and
 * ok() pass over it. A slot moves by begin_move(), then migrate_keys() as wanted, then end_move().
 */
#include "support/redis_cluster.hpp"

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace velto::test {

namespace {

// Empty items are dropped, so a doubled or final separator adds nothing: "a  b" split at ' ' gives
// "a" and "b". An empty text gives an empty list, which end_move() takes as no keys left.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

RedisCluster::RedisCluster(int masters, int replicas) {
  const int total = masters * (1 + replicas);
  for (int i = 0; i < total; ++i) {
    // Another test may take a free port first, and then answers on it: the configuration file's
    // name, unique to this node, tells ours apart. A few tries on other ports then.
    for (int attempt = 0;; ++attempt) {
      const std::string conf = "nodes-" + std::to_string(free_port()) + ".conf";
      std::unique_ptr<RedisServer> server;
      try {
        server = std::make_unique<RedisServer>(std::vector<std::string>{
            "--cluster-enabled", "yes", "--cluster-config-file", conf, "--cluster-node-timeout",
            "1000",
            // The bus port named, not port + 10000, which may lie past 65535 or be taken.
            "--cluster-port", std::to_string(free_port()),
            // A replica takes over however long ago it heard from its master.
            "--cluster-replica-validity-factor", "0",
            // Replicas take their first copy at once, not after the default 5 s wait.
            "--repl-diskless-sync-delay", "0"});
      } catch (const std::runtime_error&) {
        // The RedisServer constructor throws when nothing listens in time; the next attempt then
        // takes new ports, and the fifth (attempt 4) lets the error out.
        if (attempt == 4) throw;
        continue;
      }
      if (server->cli({"config", "get", "cluster-config-file"}).find(conf) != std::string::npos) {
        servers_.push_back(std::move(server));
        break;
      }
      if (attempt == 4) throw std::runtime_error("no cluster node could be started");
    }
    killed_.push_back(false);
  }
  std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
  for (auto& s : servers_) argv.push_back(s->addr());
  for (const char* a : {"--cluster-replicas", "", "--cluster-yes"}) argv.emplace_back(a);
  argv[argv.size() - 2] = std::to_string(replicas);
  TempDir dir;
  Process create(argv, dir.path());
  std::optional<int> status = create.wait(60s);
  // An empty status, when redis-cli is still running after 60 s, also differs from 0, so a timeout
  // fails here like an error exit, and kill() ends the process.
  if (status != 0) {
    create.kill();
    throw std::runtime_error("redis-cli --cluster create failed: " + create.out() + create.err());
  }
  // Every node knows every other one, and every replica has its master's data.
  bool up = eventually(
      [&] {
        // cluster_state:ok can come before each node has met all the others or a replica has
        // finished its first copy. A test that killed a master at that point might find no replica
        // fit to take over, hence the two further checks.
        if (!ok()) return false;
        for (auto& s : servers_) {
          if (s->cli({"cluster", "info"}).find("cluster_known_nodes:" + std::to_string(total)) ==
              std::string::npos)
            return false;
          const std::string repl = s->cli({"info", "replication"});
          if (repl.find("role:slave") != std::string::npos &&
              repl.find("master_link_status:up") == std::string::npos)
            return false;
        }
        return true;
      },
      60s);
  if (!up)
    throw std::runtime_error("the cluster did not come up: " +
                             cli(any_live(), {"cluster", "info"}));
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::seed_list() const {
  std::vector<std::string> out;
  for (auto& s : servers_) out.push_back(s->addr());
  return out;
}

std::string RedisCluster::seeds() const {
  std::string out;
  for (auto& a : seed_list()) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::string RedisCluster::cli(unsigned short port, const std::vector<std::string>& args) const {
  for (auto& s : servers_)
    if (s->port() == port) return s->cli(args);
  throw std::runtime_error("no node on port " + std::to_string(port));
}

std::string RedisCluster::cli_for(const std::string& key,
                                  const std::vector<std::string>& args) const {
  return cli(owner_of(keyslot(key)), args);
}

RedisServer& RedisCluster::server(unsigned short port) {
  for (auto& s : servers_)
    if (s->port() == port) return *s;
  throw std::runtime_error("no node on port " + std::to_string(port));
}

unsigned short RedisCluster::any_live() const {
  for (std::size_t i = 0; i < servers_.size(); ++i)
    if (!killed_[i]) return servers_[i]->port();
  throw std::runtime_error("no live node");
}

std::vector<RedisCluster::Node> RedisCluster::nodes() const {
  // <id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot>…
  std::vector<Node> out;
  for (const std::string& line : split(cli(any_live(), {"cluster", "nodes"}), '\n')) {
    std::vector<std::string> f = split(line, ' ');
    if (f.size() < 8) continue;
    Node n;
    n.id = f[0];
    const std::size_t colon = f[1].find(':'), at = f[1].find('@');
    n.port = static_cast<unsigned short>(std::stoi(f[1].substr(colon + 1, at - colon - 1)));
    n.master = f[2].find("master") != std::string::npos;
    // "fail?" is one node's suspicion, "fail" the verdict the masters agreed on. Just the second
    // counts here, so a suspected master still appears in masters() and owner_of().
    n.failed = f[2].find("fail") != std::string::npos && f[2].find("fail?") == std::string::npos;
    n.master_id = f[3] == "-" ? "" : f[3];
    // "0-5460", "5461", or "[5461->-id]" for a slot being moved (left out).
    for (std::size_t i = 8; i < f.size(); ++i) {
      if (f[i].starts_with("[")) continue;
      const std::size_t dash = f[i].find('-');
      const int first = std::stoi(f[i].substr(0, dash));
      n.slots.emplace_back(first,
                           dash == std::string::npos ? first : std::stoi(f[i].substr(dash + 1)));
    }
    out.push_back(n);
  }
  return out;
}

std::string RedisCluster::id_of(unsigned short port) const {
  return trimmed(cli(port, {"cluster", "myid"}));
}

// Ranges include both ends: with (0, 5460) slot 5460 is this master's and 5461 is not. A failed
// master can stay listed with its slots until a replica takes over, so it is left out, and the
// answer may be 0 in the meantime.
unsigned short RedisCluster::owner_of(std::uint16_t slot) const {
  for (const Node& n : nodes())
    if (n.master && !n.failed)
      for (auto [first, last] : n.slots)
        if (slot >= first && slot <= last) return n.port;
  return 0;
}

// The id is asked of the master itself, so it must still be running: look its replica up before
// killing it.
unsigned short RedisCluster::replica_of(unsigned short master) const {
  const std::string id = id_of(master);
  for (const Node& n : nodes())
    if (!n.master && n.master_id == id && !n.failed) return n.port;
  return 0;
}

std::uint16_t RedisCluster::keyslot(const std::string& key) const {
  return static_cast<std::uint16_t>(std::stoi(cli(any_live(), {"cluster", "keyslot", key})));
}

std::vector<unsigned short> RedisCluster::masters(unsigned short but) const {
  std::vector<unsigned short> out;
  for (const Node& n : nodes())
    if (n.master && !n.failed && n.port != but) out.push_back(n.port);
  return out;
}

// The spaces around `field` make it match a whole field, so "db=1" does not match "db=10". The
// redis-cli connection that asks is in the list too, so a field it shares matches at the first
// master.
unsigned short RedisCluster::master_with_client(const std::string& field) const {
  for (unsigned short m : masters())
    if (cli(m, {"client", "list"}).find(" " + field + " ") != std::string::npos) return m;
  return 0;
}

void RedisCluster::begin_move(std::uint16_t slot, unsigned short to) {
  const unsigned short from = owner_of(slot);
  const std::string s = std::to_string(slot);
  // The target is told first: once the owner is MIGRATING it sends clients there with ASK for keys
  // it lacks, and the target serves these only while IMPORTING.
  cli(to, {"cluster", "setslot", s, "importing", id_of(from)});
  cli(from, {"cluster", "setslot", s, "migrating", id_of(to)});
}

void RedisCluster::migrate_keys(std::uint16_t slot, unsigned short to,
                                const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // The empty key makes MIGRATE take the list after KEYS; 0 is the database and 5000 the timeout
  // in milliseconds.
  std::vector<std::string> args = {"migrate", "127.0.0.1", std::to_string(to), "", "0",
                                   "5000",    "keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  std::string out = cli(owner_of(slot), args);
  if (out.find("OK") == std::string::npos && out.find("NOKEY") == std::string::npos)
    throw std::runtime_error("migrate failed: " + out);
}

void RedisCluster::end_move(std::uint16_t slot, unsigned short to) {
  const unsigned short from = owner_of(slot);
  const std::string s = std::to_string(slot);
  // Each batch of up to 1000 keys leaves the owner before the next is listed: 2500 keys take three
  // rounds, and a fourth finds the slot empty. The bound keeps a slot that clients go on filling
  // from holding the test for ever.
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> keys =
        split(trimmed(cli(from, {"cluster", "getkeysinslot", s, "1000"})), '\n');
    if (keys.empty()) break;
    migrate_keys(slot, to, keys);
  }
  const std::string to_id = id_of(to);
  // The new owner first, so that it takes the slot (with a new epoch) before the old one lets go.
  cli(to, {"cluster", "setslot", s, "node", to_id});
  cli(from, {"cluster", "setslot", s, "node", to_id});
  // The other masters would learn this from the cluster bus in time; told directly, they redirect
  // to the new owner at once.
  for (unsigned short m : masters())
    if (m != to && m != from) cli(m, {"cluster", "setslot", s, "node", to_id});
}

void RedisCluster::move_slot(std::uint16_t slot, unsigned short to) {
  begin_move(slot, to);
  end_move(slot, to);
}

void RedisCluster::kill(unsigned short port) {
  for (std::size_t i = 0; i < servers_.size(); ++i)
    if (servers_[i]->port() == port) {
      servers_[i]->stop();
      killed_[i] = true;
    }
}

bool RedisCluster::ok() const {
  for (std::size_t i = 0; i < servers_.size(); ++i)
    if (!killed_[i] &&
        servers_[i]->cli({"cluster", "info"}).find("cluster_state:ok") == std::string::npos)
      return false;
  return true;
}

bool RedisCluster::wait_ok(std::chrono::milliseconds limit) const {
  return eventually([&] { return ok(); }, limit);
}

}  // namespace velto::test
