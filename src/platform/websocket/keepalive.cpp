#include "platform/websocket/keepalive.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/websocket/connection.hpp"

namespace velto::ws {
namespace {

// Often enough that a ping or a drop comes at most a quarter late, and at least once a second;
// for 10 000 connections one sweep reads two words of each.
std::chrono::milliseconds sweep_period(std::chrono::milliseconds interval,
                                       std::chrono::milliseconds pong_wait) {
  using std::chrono::milliseconds;
  return std::clamp(std::min(interval, pong_wait) / 4, milliseconds(10), milliseconds(1000));
}

}  // namespace

Keepalive::Keepalive(net::any_io_executor executor, std::chrono::milliseconds interval,
                     std::chrono::milliseconds pong_wait)
    : interval_(interval),
      pong_wait_(pong_wait),
      period_(sweep_period(interval, pong_wait)),
      timer_(std::move(executor)) {}

void Keepalive::join(detail::ConnectionImpl* c) {
  const std::lock_guard lock(mutex_);
  c->keepalive_link().next = head_;
  if (head_) head_->keepalive_link().prev = c;
  head_ = c;
  ++count_;
  if (!running_) {
    running_ = true;
    arm();
  }
}

void Keepalive::leave(detail::ConnectionImpl* c) {
  const std::lock_guard lock(mutex_);
  detail::KeepaliveLink& link = c->keepalive_link();
  if (link.prev)
    link.prev->keepalive_link().next = link.next;
  else
    head_ = link.next;
  if (link.next) link.next->keepalive_link().prev = link.prev;
  link = {};
  --count_;
}

// Under the lock.
void Keepalive::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->sweep();
  });
}

// The connections found due are handed to their strands after the lock is released: one whose
// last owner is this sweep is destroyed then, and leaves the list under the lock itself.
void Keepalive::sweep() {
  std::vector<std::pair<std::shared_ptr<detail::ConnectionImpl>, bool>> due;
  {
    const std::lock_guard lock(mutex_);
    const detail::Clock::time_point now = detail::Clock::now();
    const detail::Ticks ticks = detail::ticks_of(now);
    const auto idle = static_cast<detail::Ticks>(interval_.count());
    // Pings spread over the interval: connections opened together are due together, and so many
    // pings at once would make their hand-overs and replies all wait in memory together.
    std::size_t budget = std::max<std::size_t>(
        1, static_cast<std::size_t>((count_ * period_.count() + interval_.count() - 1) /
                                    interval_.count()));
    for (detail::ConnectionImpl* c = head_; c; c = c->keepalive_link().next) {
      const detail::Clock::time_point deadline = c->read_deadline_at();
      const bool expired = now >= deadline;
      // Pinged when written nothing for the interval, or when its last pong is that old (a
      // client written to all the time must still answer).
      const bool ping =
          !c->ping_unanswered() && (static_cast<detail::Ticks>(ticks - c->last_write()) >= idle ||
                                    (deadline != detail::Clock::time_point::max() &&
                                     deadline - now <= pong_wait_ - interval_));
      if (!expired && !ping) continue;
      if (!expired) {
        if (budget == 0) continue;
        --budget;
      }
      // Null for one that is being destroyed, and waits for the lock to leave.
      if (auto held = c->weak_from_this().lock()) due.emplace_back(std::move(held), expired);
    }
    if (head_)
      arm();
    else
      running_ = false;
  }
  for (auto& [c, expired] : due) c->keepalive_due(expired);
}

}  // namespace velto::ws
