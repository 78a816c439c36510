#pragma once
// A Redis Cluster of the test's own: masters and replicas on free loopback ports (each with its
// own cluster bus port), joined by `redis-cli --cluster create`, and the moves a test makes on
// it (migrating a slot, killing a master). Every wait is bounded.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace velto::test {

class RedisCluster {
 public:
  // One node as CLUSTER NODES shows it.
  struct Node {
    std::string id;
    unsigned short port = 0;
    bool master = false;
    bool failed = false;
    std::string master_id;                   // a replica's master
    std::vector<std::pair<int, int>> slots;  // a master's ranges, first and last
  };

  // Starts `masters` masters with `replicas` replicas each; throws when the cluster does not
  // come up whole within a minute.
  explicit RedisCluster(int masters = 3, int replicas = 1);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // "127.0.0.1:P1,127.0.0.1:P2,…": every node, as REDIS_CLUSTER_ADDRS takes them.
  std::string seeds() const;
  std::vector<std::string> seed_list() const;

  // redis-cli with `args` against the node on `port`; its output.
  std::string cli(unsigned short port, const std::vector<std::string>& args) const;
  // redis-cli with `args` against the master of `key`'s slot.
  std::string cli_for(const std::string& key, const std::vector<std::string>& args) const;
  // The nodes as a live node sees them.
  std::vector<Node> nodes() const;
  // The port of the master that serves `slot`, as a live node sees it (0: none).
  unsigned short owner_of(std::uint16_t slot) const;
  unsigned short replica_of(unsigned short master) const;
  // The slot of `key`, asked of the cluster.
  std::uint16_t keyslot(const std::string& key) const;
  // The first master with a connection whose CLIENT LIST line has `field` (e.g. "flags=P", a
  // subscriber), or 0.
  unsigned short master_with_client(const std::string& field) const;
  // The ports of the masters (other than `but`).
  std::vector<unsigned short> masters(unsigned short but = 0) const;

  // Starts moving `slot` to the master on `to`: IMPORTING there, MIGRATING at its owner.
  void begin_move(std::uint16_t slot, unsigned short to);
  // Moves `keys` of `slot` (already begun) from its owner to `to`.
  void migrate_keys(std::uint16_t slot, unsigned short to, const std::vector<std::string>& keys);
  // Moves the rest of the slot's keys and gives it to `to` on every master.
  void end_move(std::uint16_t slot, unsigned short to);
  // The three in one.
  void move_slot(std::uint16_t slot, unsigned short to);

  // Kills the node on `port` (SIGKILL).
  void kill(unsigned short port);
  // Whether every live node reports cluster_state:ok.
  bool ok() const;
  bool wait_ok(std::chrono::milliseconds limit) const;

 private:
  RedisServer& server(unsigned short port);
  std::string id_of(unsigned short port) const;
  unsigned short any_live() const;

  std::vector<std::unique_ptr<RedisServer>> servers_;
  std::vector<bool> killed_;
};

}  // namespace velto::test
