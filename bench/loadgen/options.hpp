#pragma once
// Command line of velto-loadgen.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::loadgen {

// One node to connect to. Only loopback addresses are accepted: this tool is for benchmarks on
// one machine and must never send its traffic anywhere else.
struct Target {
  std::string host;  // "127.0.0.1" or "::1"
  unsigned short port = 0;
  std::string path = "/ws";
  bool tls = false;  // wss://
  std::string host_header() const;
};

struct Options {
  // One node, or two: then every pair's sender is on the first and its receiver on the second.
  // With `spread`, any number: pair k's sender on node k and its receiver on node k + 1 (both
  // modulo the number of nodes), so that every node sends and receives alike.
  std::vector<Target> nodes;
  bool spread = false;
  std::size_t connections = 200;  // pairs = connections / 2
  std::size_t messages = 2000;    // per sender; 0 opens the connections and sends nothing
  std::size_t window = 16;        // messages in flight per sender
  std::size_t payload = 64;       // bytes of message_content
  unsigned threads = 0;           // 0: a quarter of the logical processors, at least one
  bool duplex = false;            // both members of a pair send to each other
  // A message not received this long after the sender's last progress counts as lost.
  std::chrono::milliseconds loss_timeout{5000};
  // The whole run stops by itself after this, whatever is left.
  std::chrono::seconds max_seconds{300};
  // Idle time between opening every connection and the first message (the idle soak).
  std::chrono::seconds idle{0};
  // Handshakes running at once per thread: a bounded rate keeps the listen backlog short.
  std::size_t connect_parallel = 32;
  std::chrono::seconds connect_timeout{10};
  // The server whose resident memory is read from /proc around opening the connections.
  std::optional<pid_t> server_pid;
  std::string label;  // copied into the summary line
  // Connection tokens, one per line of a file: connection k opens with the k-th (wrapping
  // around) in its `token` query parameter.
  std::vector<std::string> tokens;
  // When set, only print an envelope as a node with this identifier would publish for the
  // chosen payload size, and exit (the input of a PUBLISH benchmark of the same size).
  std::optional<std::string> envelope_sample;
  // Loopback source addresses (IPv4, in host order) the connections are bound to in turn, so
  // that one generator is not held to the ephemeral ports of a single source address.
  std::vector<std::uint32_t> source_addrs;
  // When set, one JSON line is written there once every connection is open (or failed), so that
  // a script running several generators knows when they all hold their connections.
  std::string ready_file;
  // When set, the idle time ends early once this file exists.
  std::string release_file;
};

// Parses argv; on a bad command line prints the usage and exits with status 2.
Options parse_options(int argc, char** argv);

}  // namespace velto::loadgen
