#pragma once
// A small JSON codec with exactly the rules the gateway's peers rely on: a compact writer with
// HTML-safe escaping, and a reader that fills fixed records (text and int64 members only).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace velto::json {

// How much of the input the reader takes.
enum class Mode {
  frame,  // the whole input is exactly one value, optionally surrounded by white space
  body,   // only the first value is read; whatever follows it is ignored
};

// A member of a record: its JSON name (matched under Unicode simple case folding) and the place
// its value goes. A text member takes only strings, an integer member only integer literals in
// the signed 64-bit range; null keeps the place untouched.
struct TextMember {
  std::string_view name;
  std::string* target;
};
struct IntMember {
  std::string_view name;
  std::int64_t* target;
};
using Member = std::variant<TextMember, IntMember>;

// Deepest nesting the reader follows before it gives up, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;

// Reads one object (or a top-level null, which fills nothing) into `members`. Unknown members are
// skipped whatever their value; the last occurrence of a member wins. Returns null on success,
// otherwise an error whose message is the reader's text (never empty). On failure some targets may
// have been written: callers read into a scratch record and keep it only on success.
ErrorPtr read_object(std::string_view input, Mode mode, std::span<const Member> members);

// Appends `text` as a JSON string: quotes, escapes (\" \\ \b \f \n \r \t, other controls as
// \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd).
void append_string(std::string& out, std::string_view text);
// Appends a decimal integer.
void append_int(std::string& out, std::int64_t value);

// An object built from a name-to-value map (HTTP answers, the welcome frame): members are
// written in ascending byte order of their names, whatever the order of insertion.
using MapValue = std::variant<std::string, std::int64_t>;
using Map = std::vector<std::pair<std::string, MapValue>>;
std::string write_map(const Map& map);

}  // namespace velto::json
