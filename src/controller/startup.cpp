// Startup steps: the node's identity in the log, the second logging stage, the Redis check and
// the banner. Each writes the trace lines of the settings it uses where they always stood.

#include "controller/startup.hpp"

#include <unistd.h>

#include <future>

#include <fmt/ranges.h>

#include "controller/redis_keys.hpp"
#include "utils/clock.hpp"
#include "utils/dirs.hpp"
#include "utils/network.hpp"

namespace velto::controller {

using log::infof;
using log::warnf;

Startup::Startup(net::any_io_executor executor, const utils::Settings& settings)
    : executor_(std::move(executor)), settings_(settings) {}

void Startup::ConfigureSystem() {
  log::standard().set_level(settings_.logLevel);
  settings_.trace("NODE_ID");
  settings_.trace("PORT");
  infof("📡📡📡📡 使用环境变量设置端口: {}", settings_.port);
  log::standard().set_prefix(fmt::format("[Node:{}] ", settings_.nodeId));
  log::standard().set_flags(log::kDate | log::kTime | log::kMicroseconds);
  configureLogger();
}

void Startup::configureLogger() {
  settings_.trace("LOG_DIR");
  const std::string& logDir = settings_.logDir;
  // 0777 less the umask, as the folder was always made here.
  if (auto err = utils::makeDirs(logDir, 0777))
    log::fatalf("❌❌❌❌ 创建日志目录失败: mkdir {}: {}", logDir, err->code().message());
  settings_.trace("LOG_ROTATE_FREQ");
  logger_ = std::make_unique<log::Logger>(&log::stdout_sink(), "",
                                          log::kDate | log::kTime | log::kMicroseconds);
  logger_->set_prefix(fmt::format("[Node:{}] ", settings_.nodeId));
  logger_->set_level(settings_.logLevel);
  log::standard().set_output(getLogWriter(logDir, settings_.logRotateFreq));
  // From here on every task logs; none should wait for the file system on an I/O thread.
  log::standard().set_async(true);
}

utils::DailyFileWriter* Startup::getLogWriter(const std::string& logDir, const std::string& freq) {
  return utils::NewDailyFileWriter(logDir, freq, logger_.get(), settings_.nodeId,
                                   settings_.logMaxFiles);
}

void Startup::InitRedisClient(redis::Client& redis) {
  settings_.trace("REDIS_ADDR");
  settings_.trace("REDIS_PASSWORD");
  if (ErrorPtr err = checkRedisConnection(redis))
    log::fatalf("❌❌❌❌ Redis连接失败: {}", err->message());
}

// Waits from the main thread (not an I/O thread) for the PING that the I/O threads run.
ErrorPtr Startup::checkRedisConnection(redis::Client& redis) {
  return net::co_spawn(executor_, redis.command(redisCommand("ping")), net::use_future).get().error;
}

void Startup::PrintStartupInfo() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  infof("🚀🚀🚀🚀 WebSocket服务启动: NodeID={}", settings_.nodeId);
  infof("🌐🌐🌐🌐 监听端口: {}", settings_.port);
  // The address's trace line stands before its banner line, as it always has.
  settings_.trace("REDIS_ADDR");
  if (!settings_.redisSentinelAddrs.empty())
    infof("📡📡📡📡 Redis Sentinel: {} (主节点 {})", fmt::join(settings_.redisSentinelAddrs, ","),
          settings_.redisSentinelMaster);
  else if (!settings_.redisClusterAddrs.empty())
    infof("📡📡📡📡 Redis Cluster: {}", fmt::join(settings_.redisClusterAddrs, ","));
  else
    infof("📡📡📡📡 Redis地址: {}", settings_.redisAddr);
  infof("💻💻💻💻 主机: {}", host);
  infof("🕒🕒🕒🕒🕒🕒🕒🕒🕒 启动时间: {}", utils::NowDateTime());
  infof(
      "🔔🔔🔔🔔 支持消息类型: \n  0:文本\n  1:图片\n  2:音频\n  3:视频\n  4:处方\n  5:病例\n  "
      "6:视频通话");
  infof("🔑🔑🔑🔑 用户绑定键: \n  {}\n  {}", kClientUserMapping, kUserClientMapping);
  infof("📬📬📬📬 新增接口: POST /send-to-user (直接通过用户ID发送消息)");
  if (!settings_.advertiseAddr.empty())
    infof("🔗🔗🔗🔗 集群节点注册: {}", settings_.advertiseAddr);
  else
    infof("🔗🔗🔗🔗 集群节点注册: {}:{}", utils::GetOutboundIP(), settings_.port);
  // Without an origin list the same-origin check trusts the Host header, which a DNS-rebinding
  // page sets as it likes; only tokens then keep a stranger's page from binding to any user.
  if (!settings_.jwt && settings_.allowedOrigins.empty())
    warnf(
        "⚠️ 未启用连接令牌 (AUTH_JWT_SECRET / AUTH_JWT_PUBLIC_KEY_FILE) 且未设置 "
        "WS_ALLOWED_ORIGINS: 任何网页都能连接并绑定任意用户");
  log::standard().print(log::Level::info, "🔗🔗🔗🔗 等待客户端连接...");
}

}  // namespace velto::controller
