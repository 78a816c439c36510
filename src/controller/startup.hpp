#pragma once
// Startup: the node's start-up steps after the settings were read: the second logging stage,
// the Redis check and the banner, each with the trace lines of the settings it uses.

#include <memory>

#include "platform/log/logger.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "utils/logger.hpp"
#include "utils/settings.hpp"

namespace velto::controller {

class Startup {
 public:
  Startup(net::any_io_executor executor, const utils::Settings& settings);

  // The node's identity in the log, then the node's own log file.
  void ConfigureSystem();
  // Ends the process through a fatal line when Redis does not answer PING.
  void InitRedisClient(redis::Client& redis);
  void PrintStartupInfo();

 private:
  void configureLogger();
  utils::DailyFileWriter* getLogWriter(const std::string& logDir, const std::string& freq);
  ErrorPtr checkRedisConnection(redis::Client& redis);

  net::any_io_executor executor_;
  const utils::Settings& settings_;
  // Diagnostics of the node's log file writer go here (standard output).
  std::unique_ptr<log::Logger> logger_;
};

}  // namespace velto::controller
