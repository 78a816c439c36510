#include "utils/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/dotenv/dotenv.hpp"
#include "platform/dotenv/quote.hpp"
#include "platform/endpoint/listen_address.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/trim.hpp"

namespace velto::utils {
namespace {

// The one setting whose value is a secret: its trace line shows that it was read, never what.
constexpr std::string_view kSecretKey = "REDIS_PASSWORD";

// The settings whose values are secrets: an error text about a malformed .env leaves their
// values out.
constexpr std::string_view kSecretSettings[] = {"REDIS_PASSWORD", "AUTH_JWT_SECRET",
                                                "AUTH_JWT_PREVIOUS_SECRET", "API_KEYS",
                                                "REDIS_SENTINEL_PASSWORD"};

std::string readEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string orDefault(std::string value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The items of a comma-separated setting, blanks around each trimmed and empty ones (a trailing
// comma) skipped, as every list setting reads them.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = list.find(',');
    if (std::string_view item = text::trim(list.substr(0, comma)); !item.empty())
      items.push_back(item);
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

// A positive decimal number that fits, with nothing around it.
template <class T>
std::optional<T> positive(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The value after `prefix` in `arg` as milliseconds, when `arg` is that flag with a positive
// number; otherwise `current` stays.
void msFlag(std::string_view arg, std::string_view prefix,
            std::optional<std::chrono::milliseconds>& current) {
  if (arg.substr(0, prefix.size()) != prefix) return;
  if (auto ms = positive<long long>(arg.substr(prefix.size())))
    current = std::chrono::milliseconds(*ms);
}

using text::trim;

bool isAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A host name or IPv4 address (bytes of a non-ASCII name are let through), or an IPv6 address
// in brackets.
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : h)
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' &&
        static_cast<unsigned char>(c) < 0x80)
      return false;
  return true;
}

// The reason why one item of the list is not an origin, or empty. "null" is the origin a
// browser sends for a page opened from disk, which the list may admit.
std::string checkOrigin(std::string_view item) {
  if (item.size() == 4 && std::equal(item.begin(), item.end(), "null", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return {};
  const std::string shown = dotenv::quote(item);
  const std::size_t sep = item.find("://");
  if (sep == std::string_view::npos) return shown + " 缺少 scheme://";
  if (!validScheme(item.substr(0, sep))) return shown + " 的 scheme 无效";
  std::string_view authority = item.substr(sep + 3);
  // The port's colon is the last one outside an IPv6 address's brackets.
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos)
    colon = std::string_view::npos;
  std::string_view host = authority.substr(0, colon);
  if (!validHost(host)) return shown + " 的主机名无效";
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    auto n = positive<unsigned>(port);
    if (port.size() > 5 || !n || *n > 65535) return shown + " 的端口无效";
  }
  return {};
}

// The descriptors a node may open (the soft limit) less a reserve for the listener, Redis, the
// log files and the HTTP API, so that a flood of WebSocket clients cannot take them all.
std::size_t defaultMaxConnections() {
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur > kReserve ? static_cast<std::size_t>(limit.rlim_cur - kReserve) : 1;
}

// The processors this process may run on (its affinity mask), so that a node started under
// taskset or a cgroup's cpuset runs one I/O thread per processor it has, not per processor of the
// machine. The mask is sized for machines with more processors than cpu_set_t holds.
std::size_t allowedProcessors() {
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  const int size = static_cast<int>(std::max(configured, 1024L));
  cpu_set_t* mask = CPU_ALLOC(size);
  std::size_t count = 0;
  if (mask && ::sched_getaffinity(0, CPU_ALLOC_SIZE(size), mask) == 0)
    count = static_cast<std::size_t>(CPU_COUNT_S(CPU_ALLOC_SIZE(size), mask));
  if (mask) CPU_FREE(mask);
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max<std::size_t>(count, 1);
}

std::optional<log::Level> parseLogLevel(std::string_view text) {
  if (text == "debug") return log::Level::debug;
  if (text == "info") return log::Level::info;
  if (text == "warn") return log::Level::warn;
  if (text == "error") return log::Level::error;
  return std::nullopt;
}

// The reason why `text` is not host:port (a host name, an IPv4 address or a bracketed IPv6
// address, and a port of 1 to 65535), or empty.
std::string checkHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || (text.front() == '[' && text[colon - 1] != ']'))
    return "应为 host:port";
  if (!validHost(text.substr(0, colon))) return "主机名无效";
  std::string_view port = text.substr(colon + 1);
  auto n = positive<unsigned>(port);
  if (port.size() > 5 || !n || *n > 65535) return "端口无效";
  return {};
}

[[noreturn]] void invalid(std::string_view key, std::string_view value, std::string_view why) {
  log::fatalf("❌❌❌❌ 无效的设置 {}={}: {}", key, dotenv::quote(value), why);
}

// The fatal line of a malformed secret setting: the setting and the reason, never the value.
[[noreturn]] void invalidSecret(std::string_view key, std::string_view why) {
  log::fatalf("❌❌❌❌ 无效的设置 {}: {}", key, why);
}

// The settings that each choose how the node reaches Redis; at most one of them may be set (an
// unset REDIS_ADDR means its default, which the others replace). Another way is one more name.
constexpr const char* kRedisDeployments[] = {"REDIS_ADDR", "REDIS_SENTINEL_ADDRS",
                                             "REDIS_CLUSTER_ADDRS"};

void checkRedisDeployment() {
  const char* chosen = nullptr;
  for (const char* key : kRedisDeployments) {
    if (readEnv(key).empty()) continue;
    if (chosen) log::fatalf("❌❌❌❌ 无效的设置 {} 与 {}: 只能设置其中一个", chosen, key);
    chosen = key;
  }
}

// A comma-separated list of host:port (blanks around an item and empty items ignored), each
// checked: a malformed item, or no item at all, ends the start naming `key` and `text`.
std::vector<std::string> readHostPortList(const char* key, const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view item : listItems(text)) {
    if (std::string why = checkHostPort(item); !why.empty())
      invalid(key, text, dotenv::quote(item) + " " + why);
    out.emplace_back(item);
  }
  if (out.empty()) invalid(key, text, "没有任何地址");
  return out;
}

// The sentinel settings, read directly (none has a trace line); the password is a secret.
void readSentinels(Settings& s) {
  const std::string addrs = readEnv("REDIS_SENTINEL_ADDRS");
  s.redisSentinelMaster = readEnv("REDIS_SENTINEL_MASTER");
  s.redisSentinelPassword = readEnv("REDIS_SENTINEL_PASSWORD");
  if (addrs.empty()) {
    for (const char* key : {"REDIS_SENTINEL_MASTER", "REDIS_SENTINEL_PASSWORD"})
      if (!readEnv(key).empty()) invalidSecret(key, "需要 REDIS_SENTINEL_ADDRS");
    return;
  }
  s.redisSentinelAddrs = readHostPortList("REDIS_SENTINEL_ADDRS", addrs);
  if (s.redisSentinelMaster.empty())
    invalidSecret("REDIS_SENTINEL_MASTER", "使用 REDIS_SENTINEL_ADDRS 时必须设置");
  for (char c : s.redisSentinelMaster)
    if (c < '!' || c > '~')
      invalid("REDIS_SENTINEL_MASTER", s.redisSentinelMaster, "只能包含可见的 ASCII 字符");
}

// API_KEYS: comma-separated, blanks around a key and empty items ignored. A key is sent in a
// header field, so it is printable ASCII without blanks.
std::vector<std::string> readApiKeys() {
  const std::string text = readEnv("API_KEYS");
  std::vector<std::string> keys;
  for (std::string_view item : listItems(text)) {
    for (char c : item)
      if (c < '!' || c > '~') invalidSecret("API_KEYS", "密钥只能包含可见的 ASCII 字符");
    keys.emplace_back(item);
  }
  if (!text.empty() && keys.empty()) invalidSecret("API_KEYS", "至少需要一个密钥");
  return keys;
}

// The connection-token settings. None of them set: tokens are off. Read from the environment
// directly, as none of them has a trace line.
auth::VerifierPtr readJwt() {
  auth::VerifierOptions o;
  o.secret = readEnv("AUTH_JWT_SECRET");
  o.previous_secret = readEnv("AUTH_JWT_PREVIOUS_SECRET");
  const std::string keyFile = readEnv("AUTH_JWT_PUBLIC_KEY_FILE");
  o.audience = readEnv("AUTH_JWT_AUDIENCE");
  o.issuer = readEnv("AUTH_JWT_ISSUER");
  const std::string leeway = readEnv("AUTH_JWT_LEEWAY_SECONDS");
  if (!leeway.empty()) {
    long long n = 0;
    auto [end, ec] = std::from_chars(leeway.data(), leeway.data() + leeway.size(), n);
    if (ec != std::errc() || end != leeway.data() + leeway.size() || n < 0)
      invalid("AUTH_JWT_LEEWAY_SECONDS", leeway, "应为非负整数");
    o.leeway = std::chrono::seconds(n);
  }
  if (o.secret.empty() && keyFile.empty()) {
    // A part of the token settings without a key would leave the node open while its operator
    // believes it checks tokens.
    for (const char* key : {"AUTH_JWT_PREVIOUS_SECRET", "AUTH_JWT_AUDIENCE", "AUTH_JWT_ISSUER",
                            "AUTH_JWT_LEEWAY_SECONDS"})
      if (!readEnv(key).empty())
        invalidSecret(key, "需要 AUTH_JWT_SECRET 或 AUTH_JWT_PUBLIC_KEY_FILE");
    return nullptr;
  }
  if (!o.secret.empty() && !keyFile.empty())
    invalidSecret("AUTH_JWT_PUBLIC_KEY_FILE", "不能与 AUTH_JWT_SECRET 同时设置");
  if (!o.previous_secret.empty() && o.secret.empty())
    invalidSecret("AUTH_JWT_PREVIOUS_SECRET", "需要 AUTH_JWT_SECRET");
  if (!keyFile.empty()) {
    std::ifstream in(keyFile, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in) invalid("AUTH_JWT_PUBLIC_KEY_FILE", keyFile, "无法读取");
    o.public_key_pem = pem.str();
    if (o.public_key_pem.empty())
      invalid("AUTH_JWT_PUBLIC_KEY_FILE", keyFile, "not a PEM public key");
  }
  auth::VerifierPtr verifier;
  if (ErrorPtr error = auth::Verifier::make(o, verifier)) {
    if (keyFile.empty()) invalidSecret("AUTH_JWT_SECRET", error->message());
    invalid("AUTH_JWT_PUBLIC_KEY_FILE", keyFile, error->message());
  }
  return verifier;
}

// TLS_CERT_FILE and TLS_KEY_FILE: neither set, no TLS. No trace lines: the listener's address
// line shows the scheme.
std::shared_ptr<tls::ServerContext> readTls() {
  const std::string cert = readEnv("TLS_CERT_FILE");
  const std::string key = readEnv("TLS_KEY_FILE");
  if (cert.empty() && key.empty()) return nullptr;
  if (key.empty()) invalid("TLS_CERT_FILE", cert, "需要 TLS_KEY_FILE");
  if (cert.empty()) invalid("TLS_KEY_FILE", key, "需要 TLS_CERT_FILE");
  auto [context, err] = tls::ServerContext::load(cert, key);
  if (err) {
    if (err->culprit == tls::ServerContext::Culprit::kCertificate)
      invalid("TLS_CERT_FILE", cert, err->error->message());
    invalid("TLS_KEY_FILE", key, err->error->message());
  }
  return std::move(context);
}

}  // namespace

// A count setting: `fallback` when unset or empty, else a positive number (or 0 when `zero` allows
// it, meaning no limit); anything else ends the process.
std::size_t Settings::count(Settings& s, const char* key, std::size_t fallback, bool zero) {
  const std::string text = readEnv(key);
  s.read_.emplace_back(key, text);
  if (text.empty()) return fallback;
  if (zero && text == "0") return 0;
  if (auto n = positive<std::size_t>(text)) return *n;
  invalid(key, text, zero ? "应为非负整数" : "应为正整数");
}

TestHooks parseTestHooks(int argc, const char* const* argv) {
  TestHooks hooks;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    msFlag(arg, "--test-pong-wait-ms=", hooks.pongWait);
    msFlag(arg, "--test-heartbeat-ms=", hooks.heartbeatPeriod);
    msFlag(arg, "--test-write-timeout-ms=", hooks.writeTimeout);
    if (arg == "--test-crash-in-routes") hooks.crashInRoutes = true;
    msFlag(arg, "--test-partial-message-ms=", hooks.partialMessageWait);
    msFlag(arg, "--test-heartbeat-ttl-ms=", hooks.heartbeatTtl);
    msFlag(arg, "--test-ping-interval-ms=", hooks.pingInterval);
    if (arg == "--test-one-slot-commands") hooks.oneSlotCommands = true;
  }
  return hooks;
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine cli;
  cli.hooks = parseTestHooks(argc, argv);
  for (int i = 1; i < argc && cli.error.empty(); ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cli.help = true;
    } else if (arg == "--version") {
      cli.version = true;
    } else if (arg == "--env-file") {
      if (i + 1 == argc)
        cli.error = "--env-file needs a path (or none)";
      else
        cli.envFile = argv[++i];
    } else if (arg.starts_with("--env-file=")) {
      cli.envFile = arg.substr(11);
    } else if (!arg.starts_with("--test-")) {
      cli.error = "unknown argument " + dotenv::quote(arg);
    }
    if (cli.error.empty() && cli.envFile.empty()) cli.error = "--env-file needs a path (or none)";
  }
  return cli;
}

std::string usageText() {
  return "Usage: velto-websocket [--env-file PATH|none] [--help] [--version]\n"
         "\n"
         "Runs one node of the WebSocket message gateway. Settings come from the environment,\n"
         "and from the settings file for those the environment lacks (see README.md).\n"
         "\n"
         "  --env-file PATH  the settings file (default .env, which must exist);\n"
         "                   none reads the environment alone\n"
         "  --help           this text\n"
         "  --version        the version this binary was built from\n";
}

BootSettings readBootSettings() {
  return {orDefault(readEnv("LOG_DIR"), "logs"), orDefault(readEnv("LOG_ROTATE_FREQ"), "daily")};
}

std::string checkAllowedOrigins(std::string_view text) {
  // Empty items (a trailing comma) are skipped, as the allow-list does.
  for (std::string_view item : listItems(text))
    if (item != "*")
      if (std::string why = checkOrigin(item); !why.empty()) return why;
  return {};
}

std::string readTrustedProxies(std::string_view text, ip::RangeList& out) {
  for (std::string_view item : listItems(text)) {
    std::optional<ip::Range> range = ip::Range::parse(item);
    if (!range) return dotenv::quote(item) + " 不是 IP 地址或 CIDR 网段";
    out.add(*range);
  }
  return out.empty() ? "没有任何地址" : "";
}

Settings Settings::load(TestHooks hooks, const std::string& envFile) {
  if (envFile != "none")
    if (ErrorPtr error = dotenv::load(envFile, kSecretSettings))
      log::standard().fatal("Error loading .env file: " + error->message());
  Settings s;
  auto get = [&s](const char* key, const char* fallback) {
    std::string value = readEnv(key);
    s.read_.emplace_back(key, value);
    return orDefault(std::move(value), fallback);
  };
  s.nodeId = get("NODE_ID", "local");
  s.port = get("PORT", "12080");
  s.logDir = get("LOG_DIR", "./logs");
  s.logRotateFreq = get("LOG_ROTATE_FREQ", "daily");
  s.redisAddr = get("REDIS_ADDR", "localhost:6379");
  s.redisPassword = get("REDIS_PASSWORD", "");
  // Read directly: no trace line. Checked here, before REDIS_ADDR is compared with it, so a typo
  // is named as such.
  if (const std::string seeds = readEnv("REDIS_CLUSTER_ADDRS"); !seeds.empty())
    s.redisClusterAddrs = readHostPortList("REDIS_CLUSTER_ADDRS", seeds);
  s.allowedOrigins = get("WS_ALLOWED_ORIGINS", "");
  if (std::string why = checkAllowedOrigins(s.allowedOrigins); !why.empty())
    invalid("WS_ALLOWED_ORIGINS", s.allowedOrigins, why);
  const std::string maxBytes = get("WS_MAX_MESSAGE_BYTES", "1048576");
  if (auto n = positive<std::size_t>(maxBytes))
    s.maxMessageBytes = *n;
  else
    invalid("WS_MAX_MESSAGE_BYTES", maxBytes, "应为正整数");
  s.maxPendingBytes = count(s, "WS_MAX_PENDING_BYTES", 256 * 1024 * 1024, false);
  s.maxConnections = count(s, "WS_MAX_CONNECTIONS", defaultMaxConnections(), false);
  s.maxConnectionsPerIp = count(s, "WS_MAX_CONNECTIONS_PER_IP", 0, true);
  s.maxMessagesPerSecond = count(s, "WS_MAX_MESSAGES_PER_SECOND", 0, true);
  // An hour at most: a longer window would hold a stopping node past any supervisor's patience.
  constexpr std::size_t kMaxDrainSeconds = 3600;
  const std::size_t drain = count(s, "DRAIN_SECONDS", 10, true);
  if (drain > kMaxDrainSeconds) invalid("DRAIN_SECONDS", readEnv("DRAIN_SECONDS"), "应不大于3600");
  s.drainWindow = std::chrono::seconds(drain);
  s.maxInFlightBytes = count(s, "WS_MAX_INFLIGHT_BYTES", 256 * 1024 * 1024, false);
  // Under the 60 s that a client has to answer a ping, or a client that answered one would be cut
  // off before the next.
  constexpr std::size_t kMaxPingSeconds = 59;
  const std::size_t ping = count(s, "WS_PING_INTERVAL_SECONDS", 25, true);
  if (ping > kMaxPingSeconds)
    invalid("WS_PING_INTERVAL_SECONDS", readEnv("WS_PING_INTERVAL_SECONDS"), "应不大于59");
  s.pingInterval = std::chrono::seconds(ping);
  s.jwt = readJwt();
  // No trace line: this one belongs to the HTTP framework's own start-up output.
  const std::string mode = readEnv("VELTO_HTTP_MODE");
  s.httpVerbose = mode != "release";
  // No trace lines for these two: the keys are secrets, and the address shows in the listener's
  // own line.
  s.apiKeys = readApiKeys();
  s.apiAddr = readEnv("API_ADDR");
  if (!s.apiAddr.empty())
    if (auto parsed = endpoint::parse_listen_address(s.apiAddr);
        auto* err = std::get_if<ErrorPtr>(&parsed))
      invalid("API_ADDR", s.apiAddr, (*err)->message());
  s.test = hooks;
  if (const std::string proxies = get("TRUSTED_PROXIES", ""); !proxies.empty()) {
    auto list = std::make_shared<ip::RangeList>();
    if (std::string why = readTrustedProxies(proxies, *list); !why.empty())
      invalid("TRUSTED_PROXIES", proxies, why);
    s.trustedProxies = std::move(list);
  }
  // Read directly: these three have no trace line.
  if (const std::string level = readEnv("LOG_LEVEL"); !level.empty()) {
    if (auto parsed = parseLogLevel(level))
      s.logLevel = *parsed;
    else
      invalid("LOG_LEVEL", level, "应为 debug、info、warn 或 error");
  }
  if (const std::string files = readEnv("LOG_MAX_FILES"); !files.empty()) {
    if (auto n = positive<std::size_t>(files))
      s.logMaxFiles = *n;
    else if (files != "0")
      invalid("LOG_MAX_FILES", files, "应为非负整数");
  }
  s.advertiseAddr = readEnv("ADVERTISE_ADDR");
  if (!s.advertiseAddr.empty())
    if (std::string why = checkHostPort(s.advertiseAddr); !why.empty())
      invalid("ADVERTISE_ADDR", s.advertiseAddr, why);
  s.tls = readTls();
  checkRedisDeployment();
  readSentinels(s);
  // Read directly: no trace line.
  if (const std::string routing = readEnv("CLUSTER_ROUTING"); !routing.empty()) {
    if (routing != "broadcast" && routing != "node")
      invalid("CLUSTER_ROUTING", routing, "应为 broadcast 或 node");
    s.routeToNode = routing == "node";
  }
  // Read directly: no trace line. More than this many threads on one io_context only contend.
  constexpr std::size_t kMaxThreads = 1024;
  if (const std::string threads = readEnv("THREADS"); threads.empty())
    s.threads = allowedProcessors();
  else if (auto n = positive<std::size_t>(threads); n && *n <= kMaxThreads)
    s.threads = *n;
  else
    invalid("THREADS", threads, "应为1到1024的整数");
  return s;
}

void Settings::trace(std::string_view key) const {
  std::string value;
  for (const auto& [k, v] : read_)
    if (k == key) value = v;
  std::string line = "--------------------测试【" + std::string(key) + "】";
  if (key == kSecretKey)
    line += " (hidden)";
  else
    line += " " + dotenv::quote(value);
  log::standard().print(log::Level::info, line);
}

}  // namespace velto::utils
