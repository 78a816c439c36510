#pragma once
// Server pings: one sweep over the connections that share it, in place of a timer per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/net.hpp"

namespace velto::ws {
namespace detail {
class ConnectionImpl;

// What a connection keeps of the sweep that watches it: its place in the sweep's list.
struct KeepaliveLink {
  ConnectionImpl* prev = nullptr;
  ConnectionImpl* next = nullptr;
};

// A coarse clock for what the sweep compares: milliseconds in 32 bits, compared by their
// difference, which stays right for some 24 days.
using Ticks = std::uint32_t;
inline Ticks ticks_of(std::chrono::steady_clock::time_point t) {
  using std::chrono::duration_cast;
  return static_cast<Ticks>(duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
}  // namespace detail

// Every so often (a quarter of the shorter of the interval and the pong wait, 1 s at most) the
// sweep looks at each of its connections: one written nothing for `interval`, or whose last pong
// is that old, is sent a ping (at most a period's share of them in one sweep, so that those
// opened together are pinged over an interval rather than at once), which moves the read deadline
// `pong_wait` ahead (the interval must be the shorter); no other ping follows until a pong answers.
// One whose read deadline has passed has its read fail as timed out. The connections' own time-outs
// of reads need no timer of theirs meanwhile. The sweep runs only while it has connections.
//
// Its connections join and leave it as they are made and destroyed, under its lock: nothing per
// message touches it. With an io_context per thread, each would have its own sweep.
class Keepalive : public std::enable_shared_from_this<Keepalive> {
 public:
  Keepalive(net::any_io_executor executor, std::chrono::milliseconds interval,
            std::chrono::milliseconds pong_wait);
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  std::chrono::milliseconds interval() const { return interval_; }
  std::chrono::milliseconds pong_wait() const { return pong_wait_; }

  void join(detail::ConnectionImpl* c);
  void leave(detail::ConnectionImpl* c);

 private:
  void arm();
  void sweep();

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds pong_wait_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  net::steady_timer timer_;  // armed under the lock, while `running_`
  detail::ConnectionImpl* head_ = nullptr;
  std::size_t count_ = 0;  // in the list
  bool running_ = false;
};

}  // namespace velto::ws
