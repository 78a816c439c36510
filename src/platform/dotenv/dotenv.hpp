#pragma once
// The .env file format: KEY=value statements with quotes, escapes, comments and $VAR expansion.

#include <span>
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

// `secret_keys` name the keys whose values are secrets: an error text shows their lines with the
// value left out (the key and its separator stay), and an unterminated quote names the key
// instead of showing what follows the quote.
ParseResult parse(std::string_view text, std::span<const std::string_view> secret_keys = {});

// Reads and parses `path` and sets every key that the process environment does not have at
// all (a variable present with an empty value is kept). Returns null on success, otherwise the
// open or read error (with its system code) or the parse error (see parse() for `secret_keys`).
ErrorPtr load(const std::string& path = ".env", std::span<const std::string_view> secret_keys = {});

}  // namespace velto::dotenv
