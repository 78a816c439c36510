#pragma once
// Metrics: what the node counts, served by GET /metrics (see README). Each part is given the
// handles it updates; counters and histograms are kept per thread (platform/metrics).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/metrics/registry.hpp"

namespace velto::controller {

// Why a client connection ended, as the `reason` label of velto_connections_closed_total.
enum class CloseReason : std::uint8_t {
  kNone,  // not known yet
  kClientClose,
  kReadError,
  kReadTimeout,
  kTooBig,
  kProtocolError,
  kRateLimit,
  kTokenExpired,
  kTokenInvalid,
  kWelcomeFailed,
  kCount
};

// Why a delivery to a client did not happen, as the `reason` label of
// velto_deliveries_dropped_total.
enum class DropReason : std::uint8_t { kWriteFailed, kWriteTimeout, kPublishFailed, kCount };

class Metrics {
 public:
  Metrics();

  metrics::Registry& registry() { return registry_; }
  std::string scrape() const { return registry_.scrape(); }

  metrics::Counter connectionsOpened;
  metrics::Counter messagesReceived;
  metrics::Counter bytesIn;
  metrics::Counter bytesOut;
  metrics::Counter deliveredLocal;
  metrics::Counter forwarded;
  metrics::Counter deliveredFromChannel;
  metrics::Counter writeTimeouts;
  metrics::Counter subscriptionReconnects;

  void closed(CloseReason reason) const { closed_[static_cast<std::size_t>(reason)].add(); }
  // A Redis command that ended after `took`, by its name as sent.
  void redisCommand(std::string_view name, std::chrono::nanoseconds took) const;
  void dropped(DropReason reason) const { dropped_[static_cast<std::size_t>(reason)].add(); }
  // A data write that failed: a time-out, or another failure.
  static bool timedOut(const ErrorPtr& err) { return err && err->code() == std::errc::timed_out; }
  void writeFailed(const ErrorPtr& err) const {
    if (timedOut(err)) writeTimeouts.add();
    dropped(timedOut(err) ? DropReason::kWriteTimeout : DropReason::kWriteFailed);
  }

 private:
  metrics::Registry registry_;
  std::array<metrics::Counter, static_cast<std::size_t>(CloseReason::kCount)> closed_;
  std::array<metrics::Counter, static_cast<std::size_t>(DropReason::kCount)> dropped_;
  // One per command name the node sends, then "other".
  std::vector<std::pair<std::string, metrics::Histogram>> redisLatency_;
};

}  // namespace velto::controller
