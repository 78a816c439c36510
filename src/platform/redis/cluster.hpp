#pragma once
// The client's side of a Redis Cluster: the slot map read from CLUSTER SLOTS, a pool for each
// master, and the redirects. A command goes to the master of its key's slot (a keyless one to
// any master); a MOVED reply teaches the map that slot's new owner and the command follows it,
// an ASK reply sends it once to the named node behind ASKING without changing the map. The map
// is read again after a MOVED, after a connection failure and every `cluster_refresh`.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/slots.hpp"
#include "platform/redis/stream.hpp"

namespace velto::redis {

class Pool;

// A redirect reply ("MOVED 3999 127.0.0.1:6381", "ASK …"); nullopt for any other text.
struct Redirect {
  bool ask = false;
  std::uint16_t slot = 0;
  std::string addr;  // host:port; the host may be empty (the replying node's own)
};
std::optional<Redirect> parse_redirect(std::string_view error_text);

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // `options.cluster_seeds` must not be empty.
  Cluster(net::any_io_executor ex, Options options);

  // Reads the map for the first time and starts its periodic refresh.
  void start();
  // Closes every pool; later commands fail at once.
  void shutdown();

  // As Client::command, in the slot of the command's key.
  net::awaitable<Result> command(std::shared_ptr<const std::string> payload,
                                 std::uint64_t order_key);
  // The address of the master of `slot`, or of some master (another one on each call) when
  // none is given; the map read again first when `refresh`. Empty while no master is known.
  net::awaitable<std::string> master_of(std::optional<std::uint16_t> slot, bool refresh);

  const Options& options() const { return options_; }
  std::pair<std::size_t, std::size_t> pool_connections();

 private:
  static constexpr std::uint16_t kNoOwner = 0xffff;
  // Immutable once published: a new map replaces it whole.
  struct Map {
    std::vector<std::shared_ptr<Pool>> masters;
    std::array<std::uint16_t, kSlotCount> owner;  // index into masters, or kNoOwner
  };

  std::shared_ptr<const Map> map();
  // The pool of the master of `slot`, or for none of the master of `order_key` (`shift` masters
  // further on; any master for 0); null while none is known.
  std::shared_ptr<Pool> route(std::optional<std::uint16_t> slot, std::uint64_t order_key = 0,
                              std::size_t shift = 0);
  bool closed();
  // The pool for `addr`, opened on first use.
  std::shared_ptr<Pool> pool_for(const std::string& addr);
  // A MOVED reply: `slot` belongs to `addr` from now on.
  void learn(std::uint16_t slot, const std::string& addr);
  // Reads the map again, or waits for the reading under way.
  net::awaitable<void> refresh();
  // The same, not waited for, and skipped when the map was read a moment ago.
  void refresh_soon();
  // Strand: the reading itself.
  net::awaitable<void> refresh_here();
  net::awaitable<void> read_map();
  net::awaitable<void> refresh_every();

  net::any_io_executor ex_;
  const Options options_;
  std::shared_ptr<const std::string> slots_command_;
  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // refresh_every's

  std::mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<const Map> map_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools_;  // by address, every one opened

  // Strand only.
  std::shared_ptr<net::steady_timer> reading_;  // while a reading is under way; its waiters
  Clock::time_point last_read_{};
  std::atomic<unsigned> next_any_{0};  // master_of's rotation
};

}  // namespace velto::redis
