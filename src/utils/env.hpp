#pragma once
// Settings lookup: environment variables with the required .env file as a supplement.

#include <string>

namespace velto::utils {

// Loads .env (a failure ends the process through a fatal log line), logs the trace line for
// `key`, and returns the environment value of `key`, or `defaultValue` when it is empty.
std::string GetEnv(const std::string& key, const std::string& defaultValue);

// The plain read: the environment value of `name`, or `defaultValue` when empty. No .env load,
// no log line.
std::string LookupEnv(const std::string& name, const std::string& defaultValue);

}  // namespace velto::utils
