#pragma once
// One run of the load generator: open the pairs, optionally idle, send, count, summarise.

#include <cstdint>
#include <map>
#include <string>

#include "options.hpp"

namespace velto::loadgen {

struct Summary {
  std::size_t pairs = 0;
  std::size_t connected_pairs = 0;
  std::size_t connect_failures = 0;  // pairs of which a connection or welcome frame failed
  double connect_seconds = 0;

  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;  // distinct messages received by their addressee
  std::uint64_t lost = 0;       // sent but not received within the loss timeout
  std::uint64_t duplicated = 0;
  std::uint64_t out_of_order = 0;  // arrived after a message that was sent later
  std::uint64_t unexpected = 0;    // frames that were no delivery of this run
  std::uint64_t closed_early = 0;  // connections that failed before the end
  std::uint64_t stalled = 0;       // senders that gave up on a window that never reopened
  double seconds = 0;              // first send to last delivery
  double throughput = 0;           // delivered per second over `seconds`
  double p50_ms = 0, p99_ms = 0, max_ms = 0;

  // Resident memory of the watched server, in kB (0 when not watched).
  long rss_before_kb = 0, rss_open_kb = 0, rss_idle_kb = 0, rss_end_kb = 0;
  double rss_open_per_conn_bytes = 0;  // (open - before) / connections
  double rss_per_conn_bytes = 0;       // (idle - before) / connections: the steady state
  long nofile_limit = 0;

  // The generator's own resident memory, so that its cost per connection is known apart.
  long self_rss_before_kb = 0, self_rss_open_kb = 0;
  double self_rss_per_conn_bytes = 0;  // (open - before) / connections opened
  // Wall-clock bounds of the opening, in ms since the epoch: several generators' rates add up.
  std::int64_t connect_begin_ms = 0, connect_end_ms = 0;
  std::map<std::string, std::size_t> open_errors;  // "step:ERRNO" -> connections
};

Summary run(const Options& options);

// The machine-readable summary (one JSON object on one line) and a line for people.
std::string summary_json(const Options& options, const Summary& s);
std::string summary_text(const Options& options, const Summary& s);
// "connect:EADDRNOTAVAIL=3,welcome:timeout=1": why connections failed to open.
std::string open_errors_text(const Summary& s);

// An envelope as node `node_id` would publish it for a delivery of `payload` content bytes.
std::string envelope_sample(const std::string& node_id, std::size_t payload);

}  // namespace velto::loadgen
