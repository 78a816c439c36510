#pragma once
// The node's settings, read once at start: environment variables, with the required .env file
// supplying the ones the environment lacks. Nothing reads the environment after this.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/auth/jwt.hpp"
#include "platform/ip/ranges.hpp"
#include "platform/log/logger.hpp"
#include "platform/tls/context.hpp"

namespace velto::utils {

// Knobs for the tests only, given as command-line flags so that the production binary reads no
// test variables from its environment. Unset (or not a positive number): the production value.
//   --test-pong-wait-ms=N      the read deadline a pong grants (60 s)
//   --test-heartbeat-ms=N      the heartbeat period (20 s)
//   --test-write-timeout-ms=N  the bound on a data write (10 s), so slow-consumer tests need not
//                              wait for it
//   --test-crash-in-routes     an unexpected failure while the routes are built, for the crash
//                              handler
//   --test-partial-message-ms=N  how long a client may take to complete a message it began (30 s)
//   --test-heartbeat-ttl-ms=N  the TTL of the heartbeat and run keys (30 s), so that a killed
//                              node's entries are cleaned up within a test's bound
//   --test-ping-interval-ms=N  the ping interval in place of WS_PING_INTERVAL_SECONDS (unless 0)
//   --test-one-slot-commands   every Redis command's keys in one hash slot, as a Redis Cluster
//                              needs, against a single Redis (controller::KeyLayout)
struct TestHooks {
  std::optional<std::chrono::milliseconds> pongWait;
  std::optional<std::chrono::milliseconds> heartbeatPeriod;
  std::optional<std::chrono::milliseconds> writeTimeout;
  bool crashInRoutes = false;
  std::optional<std::chrono::milliseconds> partialMessageWait;
  std::optional<std::chrono::milliseconds> heartbeatTtl;
  std::optional<std::chrono::milliseconds> pingInterval;
  bool oneSlotCommands = false;
};

// The hooks among the command-line arguments; every other argument is ignored.
TestHooks parseTestHooks(int argc, const char* const* argv);

// The command line: --help, --version, --env-file PATH (or --env-file=PATH) and the tests' hooks
// (any argument that starts with --test-, read by parseTestHooks).
struct CommandLine {
  TestHooks hooks;
  std::string envFile = ".env";  // "none": the environment alone
  bool help = false;
  bool version = false;
  std::string error;  // why the arguments are not understood; empty when they are
};
CommandLine parseCommandLine(int argc, const char* const* argv);
// The text --help prints.
std::string usageText();

// The start-up log file's settings, from the process environment alone: that file is opened
// before .env is read.
struct BootSettings {
  std::string logDir;         // LOG_DIR, "logs" when empty
  std::string logRotateFreq;  // LOG_ROTATE_FREQ, "daily" when empty
};
BootSettings readBootSettings();

// Every setting of the node, empty values replaced by their defaults (see README's settings
// table). The texts as read are kept for the trace lines, which the start-up steps write where
// operators have always found them.
struct Settings {
  std::string nodeId;               // NODE_ID
  std::string port;                 // PORT
  std::string logDir;               // LOG_DIR
  std::string logRotateFreq;        // LOG_ROTATE_FREQ
  std::string redisAddr;            // REDIS_ADDR
  std::string redisPassword;        // REDIS_PASSWORD
  std::string allowedOrigins;       // WS_ALLOWED_ORIGINS, checked
  std::size_t maxMessageBytes = 0;  // WS_MAX_MESSAGE_BYTES, checked
  bool httpVerbose = true;          // VELTO_HTTP_MODE is not "release"
  // API_KEYS, checked: when any, POST /send, /send-to-user and /bind need one of them. Secrets:
  // never traced, never shown in an error.
  std::vector<std::string> apiKeys;
  std::string apiAddr;  // API_ADDR, checked: when set, those three are served there only
  log::Level logLevel = log::Level::info;  // LOG_LEVEL, checked
  std::size_t logMaxFiles = 0;             // LOG_MAX_FILES, checked (0: keep every file)
  std::string advertiseAddr;  // ADVERTISE_ADDR, checked host:port; empty: the detected address

  // REDIS_CLUSTER_ADDRS, checked host:port each: when any, the seeds of a Redis Cluster, used
  // instead of REDIS_ADDR (which must then not be set).
  std::vector<std::string> redisClusterAddrs;

  // Bounds on what clients may take of the node (0 for the last two: no bound), checked.
  std::size_t maxPendingBytes = 0;       // WS_MAX_PENDING_BYTES
  std::size_t maxConnections = 0;        // WS_MAX_CONNECTIONS
  std::size_t maxConnectionsPerIp = 0;   // WS_MAX_CONNECTIONS_PER_IP
  std::size_t maxMessagesPerSecond = 0;  // WS_MAX_MESSAGES_PER_SECOND
  std::size_t maxInFlightBytes = 0;      // WS_MAX_INFLIGHT_BYTES

  // DRAIN_SECONDS, checked: the window over which a stopping node closes its clients.
  std::chrono::seconds drainWindow{10};
  // WS_PING_INTERVAL_SECONDS, checked: a client written nothing for this long gets a ping (0:
  // none).
  std::chrono::seconds pingInterval{25};

  // The connection-token verifier, when AUTH_JWT_SECRET or AUTH_JWT_PUBLIC_KEY_FILE is set: made
  // from the AUTH_JWT_* settings (the key file read and its key checked) once, at start.
  auth::VerifierPtr jwt;
  TestHooks test;
  // TRUSTED_PROXIES, checked; null when unset (every peer's forwarded headers count).
  std::shared_ptr<const ip::RangeList> trustedProxies;
  // TLS_CERT_FILE and TLS_KEY_FILE, both or neither, their files read and checked at start;
  // null when unset (plain HTTP and WebSocket).
  std::shared_ptr<tls::ServerContext> tls;
  // REDIS_SENTINEL_ADDRS (host:port each, checked), REDIS_SENTINEL_MASTER and
  // REDIS_SENTINEL_PASSWORD (a secret): with addresses, the master is found through these
  // sentinels and REDIS_ADDR is not used. Empty: no sentinels.
  std::vector<std::string> redisSentinelAddrs;
  std::string redisSentinelMaster;
  std::string redisSentinelPassword;
  // CLUSTER_ROUTING, checked: `node` publishes an envelope on the channel of the node that holds
  // its client only (false: every envelope on the one channel every node reads).
  bool routeToNode = false;
  // THREADS, checked (1 to 1024): the I/O threads, and what is sized per processor (the Redis
  // pool, the subscriber's lanes). Unset: the processors of this process's affinity mask.
  std::size_t threads = 1;

  // Loads .env (a failure ends the process through the fatal line "Error loading .env file: …")
  // and reads every setting. A malformed WS_ALLOWED_ORIGINS or WS_MAX_MESSAGE_BYTES ends the
  // process too, with a fatal line that names the setting and its value (API_KEYS: the setting
  // alone, its value being secret).
  // `envFile` is the file read instead of .env; "none" reads the environment alone.
  static Settings load(TestHooks hooks = {}, const std::string& envFile = ".env");

  // Writes the trace line of `key` (one that load() read) on the standard logger:
  // `--------------------测试【KEY】 "text as read"`, the password only as "(hidden)".
  void trace(std::string_view key) const;

 private:
  static std::size_t count(Settings& s, const char* key, std::size_t fallback, bool zero);
  std::vector<std::pair<std::string, std::string>> read_;  // key and text as read
};

// The reason why `text` is not a valid WS_ALLOWED_ORIGINS (a comma-separated list of
// scheme://host[:port] or "null", "*", or empty), or empty when it is valid.
std::string checkAllowedOrigins(std::string_view text);

// Reads `text` as TRUSTED_PROXIES (a comma-separated list of IPv4/IPv6 addresses and CIDR
// blocks) into `out`; returns the reason why it is not one, or empty.
std::string readTrustedProxies(std::string_view text, ip::RangeList& out);

}  // namespace velto::utils
