#pragma once
// Admission: how many WebSocket connections the node holds, in all and per client address, and
// the bounds that keep one host from taking every descriptor.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::controller {

class Admission {
 public:
  // `perIp` 0: no bound per address.
  Admission(std::size_t maxConnections, std::size_t perIp);

  struct Refusal {
    unsigned status;  // 503 for the node's bound or a stopping node, 429 for the address's
    std::string reason;
  };
  // Counts a new connection from `ip`, or says why it is refused (and counts nothing). Each
  // admitted connection is given back with leave() once it has ended.
  std::optional<Refusal> enter(const std::string& ip);
  void leave(const std::string& ip);
  // From now on every connection is refused with 503 (a stopping node).
  void close() { closed_.store(true, std::memory_order_relaxed); }
  // The connections admitted and not yet given back.
  std::size_t count() const { return total_.load(std::memory_order_relaxed); }

 private:
  const std::size_t maxConnections_;
  const std::size_t perIp_;
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> closed_{false};
  // Only with a bound per address: its connections, an address leaving with its last one.
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> byIp_;
};

}  // namespace velto::controller
