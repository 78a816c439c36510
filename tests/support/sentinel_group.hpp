#pragma once
// A master, its replica and three sentinels watching them (quorum 2), each on a free loopback
// port, with failure detection shortened to a second. Everything is killed by the destructor;
// every wait is bounded.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace velto::test {

class SentinelGroup {
 public:
  struct Config {
    std::string name = "velto";
    std::string password;           // of the master and the replica (requirepass, masterauth)
    std::string sentinel_password;  // of the sentinels (requirepass, sentinel-pass)
  };

  explicit SentinelGroup(Config config);
  SentinelGroup() : SentinelGroup(Config{}) {}
  ~SentinelGroup();
  SentinelGroup(const SentinelGroup&) = delete;
  SentinelGroup& operator=(const SentinelGroup&) = delete;

  const std::string& name() const { return config_.name; }
  // "127.0.0.1:P,127.0.0.1:Q,127.0.0.1:R", and the same as a list.
  std::string sentinel_addrs_text() const;
  std::vector<std::string> sentinel_addrs() const;

  // The data server at `addr` (one of the two), and the other one.
  RedisServer& server(const std::string& addr);
  RedisServer& other(const std::string& addr);
  // What a running sentinel names as the master now ("" when none answers).
  std::string master_addr() const;
  // Runs redis-cli against the data server at `addr` with the data password.
  std::string cli(const std::string& addr, std::vector<std::string> args) const;
  // Runs redis-cli against sentinel `i` with the sentinel password.
  std::string sentinel_cli(std::size_t i, std::vector<std::string> args) const;

  // Asks the sentinels to promote the replica (SENTINEL FAILOVER); returns the master before.
  std::string failover();
  // Kills the master (SIGKILL); returns its address.
  std::string kill_master();
  // Waits until every running sentinel names a master other than `old` that answers ROLE as one;
  // returns it, or "" when that did not happen within `limit`.
  std::string wait_for_new_master(const std::string& old, std::chrono::milliseconds limit = 30s);
  // Waits until the sentinels see each other and the replica in sync, so that a failover can
  // succeed. False when not within `limit`.
  bool wait_ready(std::chrono::milliseconds limit = 30s);

  void stop_sentinels();
  void start_sentinels();

 private:
  struct Sentinel {
    unsigned short port = 0;
    std::unique_ptr<TempDir> dir;
    std::optional<Process> proc;
  };
  void start_sentinel(Sentinel& s);
  // What sentinel `i` names as the master, or "" (not running, no answer).
  std::string named_by(std::size_t i) const;
  std::vector<std::string> data_args() const;

  Config config_;
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::array<Sentinel, 3> sentinels_;
};

}  // namespace velto::test
