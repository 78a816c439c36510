// The reader's grammar against simdjson's: with no members, so every member is skipped, our
// frame reading must accept exactly the inputs that simdjson accepts as an object or null.
// The comparison is limited to what both readers define alike: valid UTF-8 input, no unpaired
// surrogate escapes (we replace them, simdjson rejects them), numbers within double and 64-bit
// range (simdjson rejects the others; RFC 8259 leaves range limits to each reader and ours
// skips such values), and nesting well under simdjson's depth limit.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "support/error_text.hpp"

namespace velto::json {
namespace {

using test::error_text;

using namespace std::string_literals;

// Both tests feed strings to compare, which asks each reader for a yes or no and fails when the
// answers differ. The hand-written list goes in unfiltered, while generated text first passes the
// UTF-8, surrogate and number checks. The fixture owns the simdjson parser, so each test starts
// with a new one and reuses it from input to input.
class Differential : public testing::Test {
 protected:
  // simdjson parses any JSON value at the top level, so a successful parse is not enough: [] or 1
  // must count as refused here.
  bool simdjson_accepts(const std::string& input) {
    // simdjson may read past the end of the text, so the input is copied into a buffer with spare
    // bytes behind it.
    const simdjson::padded_string padded(input);
    auto doc = parser_.parse(padded);
    if (doc.error()) return false;
    // The element refers to memory owned by parser_ and stays usable only until the next parse, so
    // its type is taken now. value_unsafe needs the error ruled out first, as done just above.
    const auto type = doc.value_unsafe().type();
    return type == simdjson::dom::element_type::OBJECT ||
           type == simdjson::dom::element_type::NULL_VALUE;
  }

  // read_object's result tests true on failure, hence the negation.
  static bool we_accept(const std::string& input) { return !read_object(input, Mode::frame, {}); }

  void compare(const std::string& input) {
    const bool ours = we_accept(input);
    EXPECT_EQ(ours, simdjson_accepts(input))
        << testing::PrintToString(input)
        << " ours: " << error_text(read_object(input, Mode::frame, {}));
    // Whatever one complete value satisfies also satisfies the body reading.
    if (ours) {
      EXPECT_EQ(error_text(read_object(input, Mode::body, {})), "")
          << testing::PrintToString(input);
    }
  }

  simdjson::dom::parser parser_;
};

// nest(3) gives {"a":[{"b":[0]}]}: even steps open an array, odd ones an object, and the second
// loop counts down so that closers mirror openers. The outer object adds a level, so nest(1000) is
// 1001 deep, under simdjson's default limit of 1024.
std::string nest(int levels) {
  std::string s = "{\"a\":";
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"b\":" : "[";
  s += "0";
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s + "}";
}

TEST_F(Differential, HandWrittenInputs) {
  // These inputs skip the filters of GeneratedInputs, so a new entry must itself hold to the
  // limits named at the top. An entry with a raw NUL needs the s suffix, because conversion from a
  // plain literal stops at the first NUL.
  const std::string inputs[] = {
      "{}",
      " {} ",
      "\t\r\n{}\n",
      "null",
      " null ",
      "[]",
      "[1]",
      "\"s\"",
      "1",
      "-1",
      "true",
      "false",
      "",
      " ",
      "{",
      "}",
      "{}}",
      "{{}}",
      "{}{}",
      "{} {}",
      "{} x",
      "{},",
      "nul",
      "nulll",
      "nullnull",
      "null null",
      "Null",
      "{\"a\":1}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" :1 }",
      "{\"a\"\n:\n1\n}",
      "{\"a\":1 \"b\":2}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{\"a\"}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":'b'}",
      "{1:2}",
      "{null:1}",
      "{\"a\":[1,2,3]}",
      "{\"a\":[1,2,]}",
      "{\"a\":[,1]}",
      "{\"a\":[1 2]}",
      "{\"a\":[}",
      "{\"a\":]}",
      "{\"a\":[1}",
      "{\"a\":{]}",
      "{\"a\":{\"b\":{\"c\":[[],{}]}}}",
      "{\"\":0}",
      "{\"\":\"\"}",
      "{\"a\":\"\\u0000\"}",
      "{\"a\":\"\\\"\"}",
      "{\"a\":\"\\\\\"}",
      "{\"a\":\"\\/\"}",
      "{\"a\":\"\\b\\f\\n\\r\\t\"}",
      "{\"a\":\"\\'\"}",
      "{\"a\":\"\\a\"}",
      "{\"a\":\"\\x41\"}",
      "{\"a\":\"\\u00\"}",
      "{\"a\":\"\\u00G0\"}",
      "{\"a\":\"\\U0041\"}",
      "{\"a\":\"\\ud83d\\ude00\"}",
      "{\"a\":\"\\uD83D\\uDE00\"}",
      "{\"a\":\"\\\"}",
      "{\"a\":\"abc}",
      "{\"a\":\"\x1f\"}",
      "{\"a\":\"\x7f\"}",
      "{\"a\":\"\t\"}",
      "{\"a\":\"\n\"}",
      "{\"a\":\"\0\"}"s,
      "{\"a\":\"é你\U0001F600\"}",
      "{\"é\":1}",
      "{\"a\":-0}",
      "{\"a\":-0.0e-0}",
      "{\"a\":1E+2}",
      "{\"a\":1e-2}",
      "{\"a\":0.5}",
      "{\"a\":01}",
      "{\"a\":-01}",
      "{\"a\":00}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":-.5}",
      "{\"a\":+1}",
      "{\"a\":-}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":1.5e}",
      "{\"a\":0x1}",
      "{\"a\":1_000}",
      "{\"a\":NaN}",
      "{\"a\":-Infinity}",
      "{\"a\":tru}",
      "{\"a\":truefalse}",
      "{\"a\":true false}",
      "{\"a\":nullx}",
      "{\"a\":True}",
      "{\"a\":1}\n",
      "{\"a\":1}\f",
      "\f{}",
      "\v{}",
      "{\f}",
      "\xC2\xA0{}",
      "\xEF\xBB\xBF{}",
      "{/**/}",
      "{\"a\":1}//",
      "[{}]",
      "[null]",
      "{\"a\":[[[[[[[[]]]]]]]]}",
      "{\"a\":9223372036854775807}",
      "{\"a\":-9223372036854775808}",
      "{\"a\":18446744073709551615}",
      "{\"a\":1.7976931348623157e308}",
      "{\"a\":5e-324}",
      nest(10),
      nest(500),
      nest(1000),
  };
  for (const auto& input : inputs) compare(input);
}

// A small deterministic generator of JSON-like text: mostly valid values with random white
// space, then a few random edits that usually break them.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::string input() {
    std::string s;
    // Draws 0 to 5 give an object, 6 gives null and 7 to 9 any value, so arrays and scalars that
    // both readers must refuse turn up too.
    const unsigned top = below(10);
    if (top < 6) {
      object(s, 0);
    } else if (top < 7) {
      s = "null";
    } else {
      value(s, 0);
    }
    if (below(4) == 0) s = ws() + s + ws();
    const unsigned edits = below(4);
    // A cut at position 0 leaves nothing, and edit needs at least one byte, since below divides by
    // the size.
    for (unsigned i = 0; i < edits && !s.empty(); ++i) edit(s);
    return s;
  }

 private:
  // splitmix64: fixed, portable sequence.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  template <std::size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[below(N)];
  }

  std::string ws() {
    static const char* const kWs[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    return pick(kWs);
  }

  void string(std::string& s) {
    static const char* const kPieces[] = {
        "a",    "Z",   "0",          " ",     "key",     "\\n",     "\\\"",
        "\\\\", "\\/", "\\b",        "\\t",   "\\u00e9", "\\u0041", "\\uD83D\\uDE00",
        "é",    "你",  "\U0001F600", "<>&",   "'",       ",",       ":",
        "{",    "]",   "\\x",        "\\u12", "\x01",    "\x7f"};
    s += '"';
    const unsigned n = below(5);
    for (unsigned i = 0; i < n; ++i) s += pick(kPieces);
    s += '"';
  }

  void scalar(std::string& s) {
    static const char* const kNumbers[] = {"0",   "-0",   "7",    "42",  "-13", "3.25", "-0.5",
                                           "1e5", "2E-3", "1e+2", "0.0", "01",  "1.",   ".5",
                                           "-",   "+1",   "1e",   "00",  "-01", "1.5e"};
    static const char* const kLiterals[] = {"true", "false", "null", "tru", "nul", "True", "nulll"};
    switch (below(3)) {
      case 0:
        string(s);
        break;
      case 1:
        s += pick(kNumbers);
        break;
      default:
        s += pick(kLiterals);
        break;
    }
  }

  void object(std::string& s, int depth) {
    s += '{';
    s += ws();
    const unsigned n = below(4);
    for (unsigned i = 0; i < n; ++i) {
      if (i) s += "," + ws();
      string(s);
      s += ws() + ":" + ws();
      value(s, depth + 1);
      s += ws();
    }
    s += '}';
  }

  void array(std::string& s, int depth) {
    s += '[';
    s += ws();
    const unsigned n = below(4);
    for (unsigned i = 0; i < n; ++i) {
      if (i) s += "," + ws();
      value(s, depth + 1);
      s += ws();
    }
    s += ']';
  }

  void value(std::string& s, int depth) {
    // At depth 5 only a scalar is left, which ends the recursion. Above that, two of five draws
    // nest and a container holds 1.5 values on average, about 0.6 new containers for each one, so
    // the text stays short.
    const unsigned k = depth < 5 ? below(5) : 4;
    if (k == 0) {
      object(s, depth);
    } else if (k == 1) {
      array(s, depth);
    } else {
      scalar(s);
    }
  }

  void edit(std::string& s) {
    static const char* const kInserts[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ",    "0",
                                           "1", "-", ".", "e", "t", "n", "u",  "x",  "\x01", "\f"};
    // Positions count bytes, not characters, so an edit may split a character such as é;
    // GeneratedInputs drops input that is no longer valid UTF-8.
    const std::size_t at = below(static_cast<unsigned>(s.size()));
    switch (below(5)) {
      case 0:
        s.erase(at, 1);
        break;
      case 1:
        s.insert(at, pick(kInserts));
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        if (at + 1 < s.size()) std::swap(s[at], s[at + 1]);
        break;
      default: {
        const std::size_t len = 1 + below(4);
        // substr returns a copy and stops at the end of the text, so fewer than len bytes may be
        // doubled: {} with at 1 becomes {}}.
        s.insert(at, s.substr(at, len));
        break;
      }
    }
  }

  std::uint64_t state_;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex4(const std::string& s, std::size_t i) {
  // All four characters must have passed is_hex: stoul throws when it finds no digit and stops
  // early at a bad one.
  return std::stoul(s.substr(i, 4), nullptr, 16);
}

// True when every \u escape of a surrogate inside a string belongs to a proper pair. Outside
// valid JSON the lexing is approximate, which does not matter: such input fails either way.
bool surrogates_paired(const std::string& s) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!in_string) {
      in_string = s[i] == '"';
      continue;
    }
    if (s[i] == '"') {
      in_string = false;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'u' && i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
          is_hex(s[i + 4]) && is_hex(s[i + 5])) {
        const unsigned cp = hex4(s, i + 2);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          const bool paired = cp < 0xDC00 && i + 11 < s.size() && s[i + 6] == '\\' &&
                              s[i + 7] == 'u' && is_hex(s[i + 8]) && is_hex(s[i + 9]) &&
                              is_hex(s[i + 10]) && is_hex(s[i + 11]) && hex4(s, i + 8) >= 0xDC00 &&
                              hex4(s, i + 8) <= 0xDFFF;
          if (!paired) return false;
          // With the 5 below and the loop's own step this moves 12 characters, the whole pair, so
          // the low half is not judged again as a lone one.
          i += 6;
        }
        i += 5;
      } else {
        ++i;
      }
    }
  }
  return true;
}

// Long digit runs, and long exponents above all, may leave simdjson's number range.
bool numbers_small(const std::string& s) {
  std::size_t run = 0;
  bool exponent = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (run == 0) {
        // Looks past one sign for an e: in 1e+12 the second run starts at index 3, j becomes 2 and
        // s[1] is e, so that run is an exponent.
        const std::size_t j = i > 0 && (s[i - 1] == '+' || s[i - 1] == '-') ? i - 1 : i;
        exponent = j > 0 && (s[j - 1] == 'e' || s[j - 1] == 'E');
      }
      // Runs of up to 14 digits pass, or 2 in an exponent, so even 14 digits with e99 stay below
      // 1e113, well within a double. Digits inside strings count too, which merely drops some
      // inputs.
      if (++run >= (exponent ? 3u : 15u)) return false;
    } else {
      run = 0;
    }
  }
  return true;
}

TEST_F(Differential, GeneratedInputs) {
  // One state feeds all draws, so adding or removing a draw in the generator changes the inputs
  // that come after it.
  Generator gen(20240601);
  for (int i = 0; i < 5000; ++i) {
    const std::string input = gen.input();
    if (!simdjson::validate_utf8(input.data(), input.size()) || !surrogates_paired(input) ||
        !numbers_small(input))
      continue;
    compare(input);
  }
}

}  // namespace
}  // namespace velto::json
