// Feeds arbitrary bytes to the .env parser. Besides memory errors it checks that a result is
// either an error or variables, that keys are well formed and unique, and that every value that
// single quotes can hold parses back unchanged; and that naming a secret key changes nothing but
// error texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/dotenv/dotenv.hpp"

namespace {

bool knownError(const std::string& e) {
  return e == "zero length string" || e.starts_with("unexpected character \"") ||
         e.starts_with("unexpected character in variable name near \"") ||
         e.starts_with("unexpected end of file in variable name near \"") ||
         e.starts_with("unterminated quoted value ");
}

bool validKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Single quotes keep a value literally unless it holds a quote, ends with a backslash (which
// would escape the closing quote) or holds a CR LF pair (which the reader folds).
bool singleQuotable(const std::string& v) {
  return v.find('\'') == std::string::npos && (v.empty() || v.back() != '\\') &&
         v.find("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velto::dotenv::ParseResult r = velto::dotenv::parse(text);
  // Naming a secret key changes error texts only, never the outcome.
  static constexpr std::string_view kSecrets[] = {"S"};
  velto::dotenv::ParseResult hidden = velto::dotenv::parse(text, kSecrets);
  if (!r.error != !hidden.error || hidden.vars != r.vars) std::abort();
  if (hidden.error && !knownError(hidden.error->message())) std::abort();
  if (r.error) {
    if (!r.vars.empty() || !knownError(r.error->message())) std::abort();
    return 0;
  }
  std::set<std::string> keys;
  std::string again;
  velto::dotenv::ParseResult expected;
  for (const auto& [k, v] : r.vars) {
    if (!validKey(k) || !keys.insert(k).second) std::abort();
    if (!singleQuotable(v)) continue;
    again += k + "='" + v + "'\n";
    expected.vars.emplace_back(k, v);
  }
  velto::dotenv::ParseResult back = velto::dotenv::parse(again);
  if (back.error || back.vars != expected.vars) std::abort();
  return 0;
}
