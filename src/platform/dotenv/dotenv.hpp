#pragma once
// The .env file format: KEY=value statements with quotes, escapes, comments and $VAR expansion.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace velto::dotenv {

struct ParseResult {
  // Keys with their final values, in the order in which each key first appeared.
  std::vector<std::pair<std::string, std::string>> vars;
  // Null on success, otherwise the parse error (then `vars` is empty).
  ErrorPtr error;
};

ParseResult parse(std::string_view text);

// Reads and parses `path` and sets every key that the process environment does not have at
// all (a variable present with an empty value is kept). Returns null on success, otherwise the
// open or read error (with its system code) or the parse error.
ErrorPtr load(const std::string& path = ".env");

}  // namespace velto::dotenv
