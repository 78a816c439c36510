#pragma once
// The node-wide bound on what incomplete messages hold.

#include <atomic>
#include <cstddef>

namespace velto::ws {

// The bytes that all the connections sharing it hold in incomplete messages, and their bound:
// a client that sends the start of a message and never its end keeps what it sent, so without
// a bound many such clients could hold the node's whole memory.
class PendingBudget {
 public:
  explicit PendingBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes when they fit under the limit.
  bool try_take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace velto::ws
