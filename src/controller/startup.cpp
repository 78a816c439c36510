// Startup steps of the controller: settings, second logging stage, Redis client, heartbeat,
// banner.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "controller/websocket_controller.hpp"
#include "utils/clock.hpp"
#include "utils/dirs.hpp"
#include "utils/env.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::logf;

WebSocketController::WebSocketController(net::any_io_executor executor)
    : executor_(std::move(executor)),
      pongWait_(durationFromEnv("VELTO_TEST_PONG_WAIT_MS", std::chrono::seconds(60))),
      heartbeatPeriod_(durationFromEnv("VELTO_TEST_HEARTBEAT_MS", std::chrono::seconds(20))) {}

std::shared_ptr<WebSocketController> NewWebSocketController(net::any_io_executor executor) {
  return std::make_shared<WebSocketController>(std::move(executor));
}

std::chrono::milliseconds durationFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

template <class T>
T WebSocketController::runBlocking(net::awaitable<T> task) {
  return net::co_spawn(executor_, std::move(task), net::use_future).get();
}

void WebSocketController::ConfigureSystem() {
  NodeID = utils::GetEnv("NODE_ID", "local");
  Port = utils::GetEnv("PORT", "12080");
  logf("📡📡📡📡 使用环境变量设置端口: {}", Port);
  log::standard().set_prefix(fmt::format("[Node:{}] ", NodeID));
  log::standard().set_flags(log::kDate | log::kTime | log::kMicroseconds);
  configureLogger();
}

void WebSocketController::configureLogger() {
  std::string logDir = utils::GetEnv("LOG_DIR", "./logs");
  // 0777 less the umask, as the folder was always made here.
  if (auto err = utils::makeDirs(logDir, 0777))
    log::fatalf("❌❌❌❌ 创建日志目录失败: mkdir {}: {}", logDir, err->code.message());
  std::string logFreq = utils::GetEnv("LOG_ROTATE_FREQ", "daily");
  Logger = std::make_unique<log::Logger>(&log::stdout_sink(), "",
                                         log::kDate | log::kTime | log::kMicroseconds);
  Logger->set_prefix(fmt::format("[Node:{}] ", NodeID));
  log::standard().set_output(getLogWriter(logDir, logFreq));
  // From here on every task logs; none should wait for the file system on an I/O thread.
  log::standard().set_async(true);
}

utils::DailyFileWriter* WebSocketController::getLogWriter(const std::string& logDir,
                                                          const std::string& freq) {
  return utils::NewDailyFileWriter(logDir, freq, Logger.get(), NodeID);
}

void WebSocketController::InitRedisClient() {
  std::string redisAddr = utils::GetEnv("REDIS_ADDR", "localhost:6379");
  std::string redisPassword = utils::GetEnv("REDIS_PASSWORD", "");
  redis::Options options;
  options.addr = redisAddr;
  options.password = redisPassword;
  RedisCli = std::make_shared<redis::Client>(executor_, std::move(options));
  if (ErrorPtr err = checkRedisConnection()) log::fatalf("❌❌❌❌ Redis连接失败: {}", err->message());
}

ErrorPtr WebSocketController::checkRedisConnection() {
  redis::Result res = runBlocking(RedisCli->command(redisCommand("ping")));
  return res.error;
}

net::awaitable<void> WebSocketController::registerNode() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    std::string key = fmt::format("websocket:nodes:{}", NodeID);
    std::string value = fmt::format("{}:{}", utils::GetOutboundIP(), Port);
    redis::Result res = co_await RedisCli->command(redisCommand("set", key, value, "ex", "30"));
    if (res.error)
      logf("⚠️ 节点注册失败: {}", res.error->message());
    else
      logf("📌📌📌📌 节点已注册: {} = {}", key, value);
    timer.expires_after(heartbeatPeriod_);
    co_await timer.async_wait(use_tuple);
  }
}

void WebSocketController::PrintStartupInfo() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  logf("🚀🚀🚀🚀 WebSocket服务启动: NodeID={}", NodeID);
  logf("🌐🌐🌐🌐 监听端口: {}", Port);
  logf("📡📡📡📡 Redis地址: {}", utils::GetEnv("REDIS_ADDR", "localhost:6379"));
  logf("💻💻💻💻 主机: {}", host);
  logf("🕒🕒🕒🕒🕒🕒🕒🕒🕒 启动时间: {}", utils::NowDateTime());
  logf(
      "🔔🔔🔔🔔 支持消息类型: \n  0:文本\n  1:图片\n  2:音频\n  3:视频\n  4:处方\n  5:病例\n  "
      "6:视频通话");
  logf("🔑🔑🔑🔑 用户绑定键: \n  {}\n  {}", "client_user_mapping", "user_client_mapping");
  logf("📬📬📬📬 新增接口: POST /send-to-user (直接通过用户ID发送消息)");
  logf("🔗🔗🔗🔗 集群节点注册: {}:{}", utils::GetOutboundIP(), Port);
  log::standard().print("🔗🔗🔗🔗 等待客户端连接...");
}

void WebSocketController::configureUpgrader() {
  upgrader.check_origin = ws::origin_allow_list(utils::GetEnv("WS_ALLOWED_ORIGINS", ""));
  std::string maxBytes = utils::GetEnv("WS_MAX_MESSAGE_BYTES", "1048576");
  char* end = nullptr;
  unsigned long long limit = std::strtoull(maxBytes.c_str(), &end, 10);
  if (*end == '\0' && limit > 0) upgrader.max_message_size = limit;
  // Test hook: a shorter bound on data writes, so slow-consumer tests need not wait 10 s.
  upgrader.data_write_timeout =
      durationFromEnv("VELTO_TEST_WRITE_TIMEOUT_MS", upgrader.data_write_timeout);
}

}  // namespace velto::controller
