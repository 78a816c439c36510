/*
 * Admits or refuses connections against a lock-free total first and a mutex-guarded count per
 * address second, giving the slot in the total back when either bound refuses.
 */
#include "controller/admission.hpp"

#include <fmt/format.h>

namespace velto::controller {

Admission::Admission(std::size_t maxConnections, std::size_t perIp)
    : maxConnections_(maxConnections), perIp_(perIp) {}

std::optional<Admission::Refusal> Admission::enter(const std::string& ip) {
  if (closed_.load(std::memory_order_relaxed))
    return Refusal{503, "websocket: the node is stopping"};
  // Adding before comparing keeps two threads from both taking the last slot: with a limit of 2,
  // the third caller gets 2 back and undoes its add.
  if (total_.fetch_add(1, std::memory_order_relaxed) >= maxConnections_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return Refusal{
        503, fmt::format("websocket: the node holds its limit of {} connections", maxConnections_)};
  }
  if (perIp_ == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A new address starts at 0 and perIp_ is at least 1 here, so a refusal never leaves an empty
  // entry.
  std::size_t& n = byIp_[ip];
  if (n < perIp_) {
    ++n;
    return std::nullopt;
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
  return Refusal{429, fmt::format("websocket: the client address holds its limit of {} "
                                  "connections",
                                  perIp_)};
}

void Admission::leave(const std::string& ip) {
  total_.fetch_sub(1, std::memory_order_relaxed);
  if (perIp_ == 0) return;
  std::lock_guard lock(mutex_);
  auto it = byIp_.find(ip);
  // Erasing at zero keeps the map from growing with every address ever seen.
  if (it != byIp_.end() && --it->second == 0) byIp_.erase(it);
}

}  // namespace velto::controller
