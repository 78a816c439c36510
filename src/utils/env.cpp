/*
 * Reads settings from the process environment, treating unset and empty alike; GetEnv first loads
 * .env and logs what it read, while LookupEnv only reads.
 */
#include "utils/env.hpp"

#include <cstdlib>

#include "platform/dotenv/dotenv.hpp"
#include "platform/dotenv/quote.hpp"
#include "platform/log/logger.hpp"

namespace velto::utils {
namespace {

// The one setting whose value is a secret: its trace line shows that it was read, never what.
constexpr const char* kSecretKey = "REDIS_PASSWORD";

std::string readEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string GetEnv(const std::string& key, const std::string& defaultValue) {
  if (ErrorPtr error = dotenv::load(".env")) {
    log::standard().fatal("Error loading .env file: " + error->message());
  }
  std::string value = readEnv(key);
  std::string trace = "--------------------测试【" + key + "】";
  if (key == kSecretKey) {
    trace += " (hidden)";
  } else {
    // The default is not applied yet: an empty key with default 8080 is traced as empty, though
    // 8080 is returned.
    trace += " " + dotenv::quote(value);
  }
  log::standard().print(trace);
  value = readEnv(key);
  return value.empty() ? defaultValue : value;
}

std::string LookupEnv(const std::string& name, const std::string& defaultValue) {
  std::string value = readEnv(name);
  return value.empty() ? defaultValue : value;
}

}  // namespace velto::utils
