// The writer: string escaping byte by byte, integers, and maps in byte order of their names.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/json/json.hpp"

namespace velto::json {
namespace {

// The tests compare the writer's output byte for byte. append_string and append_int add to a
// string the caller owns, while write_map returns a complete object. This helper starts from an
// empty string, so it returns exactly what append_string adds, surrounding quotes included.
std::string escaped(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

struct EscapeCase {
  const char* what;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(AppendString, EscapesExactlyTheRuleSet) {
  using namespace std::string_literals;
  // Valid and invalid forms sit on both sides of each border of the second byte: E0 A0 against E0
  // 80, ED 9F against ED A0, F0 90 against F0 8F, F4 8F against F4 90. The separators are E2 80 A8
  // and E2 80 A9 and their raw neighbours E2 80 A7 and E2 80 AA, so the third byte decides.
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"plain ASCII, solidus raw", "hello, world/path?a=1", "hello, world/path?a=1"},
      {"quotation mark", "say \"hi\"", "say \\\"hi\\\""},
      {"reverse solidus", "a\\b", "a\\\\b"},
      {"short control escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"other controls in lower-case hex", "\x01\x0b\x0e\x1a\x1f",
       "\\u0001\\u000b\\u000e\\u001a\\u001f"},
      {"DEL raw", "\x7f", "\x7f"},
      {"space raw", " ", " "},
      {"HTML-sensitive characters", "<a href=\"x\">&amp;</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"arrow", "->", "-\\u003e"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"neighbours of the separators raw", "\u2027\u202a", "\u2027\u202a"},
      {"Chinese raw", "你好，世界", "你好，世界"},
      {"emoji raw", "\U0001F600\U0001F44D", "\U0001F600\U0001F44D"},
      {"smallest two-byte form", "\xC2\x80", "\xC2\x80"},
      {"largest two-byte form", "\xDF\xBF", "\xDF\xBF"},
      {"smallest three-byte form", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"U+FFFD itself raw", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"smallest four-byte form", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"overlong two-byte NUL", "\xC0\x80", "\\ufffd\\ufffd"},
      {"overlong two-byte lead C1", "\xC1\xBF", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"encoded high surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"encoded low surrogate", "\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"lead bytes F5 to FF", "\xF5\xF8\xFC\xFE\xFF", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"sequence cut by the end", "ok\xE4\xBD", "ok\\ufffd\\ufffd"},
      {"sequence cut by ASCII", "\xE4\xBDx", "\\ufffd\\ufffdx"},
      {"emoji cut before its last byte", "\xF0\x9F\x98!", "\\ufffd\\ufffd\\ufffd!"},
      {"valid after invalid", "\xFF你", "\\ufffd你"},
      {"invalid byte then escape", "\x80<", "\\ufffd\\u003c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.input), "\"" + c.expected + "\"") << c.what;
  }
}

// Long runs are scanned a word at a time: every special byte must be found at every offset
// within a word and across word borders.
TEST(AppendString, FindsSpecialBytesAtEveryOffset) {
  // The two-byte character comes out as it went in, but it belongs here because its bytes must be
  // recognised as one valid sequence wherever they fall.
  const EscapeCase specials[] = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"less-than", "<", "\\u003c"},
      {"greater-than", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"line feed", "\n", "\\n"},
      {"unit separator", "\x1f", "\\u001f"},
      {"invalid byte", "\xFE", "\\ufffd"},
      {"two-byte character", "é", "é"},
      {"line separator", "\u2028", "\\u2028"},
  };
  for (const auto& s : specials) {
    // Up to 19 letters ahead cover each offset of an 8-byte word at least twice; the tails let the
    // special end the text or be followed by part of a word, a full one or more.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, 'z');
        EXPECT_EQ(escaped(head + s.input + tail), "\"" + head + s.expected + tail + "\"")
            << s.what << " after " << before << " bytes, before " << after;
      }
    }
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  append_string(out, "v<");
  EXPECT_EQ(out, "{\"k\":\"v\\u003c\"");
}

TEST(AppendInt, WritesPlainDecimal) {
  // The smallest value has no positive counterpart in 64 bits, so writing a minus sign and then
  // the negated value would overflow.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {1234567890, "1234567890"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, expected] : cases) {
    // The x must survive, which shows that append_int adds to out and does not replace it.
    std::string out = "x";
    append_int(out, value);
    EXPECT_EQ(out, std::string("x") + expected);
  }
}

struct MapCase {
  const char* what;
  Map map;
  std::string expected;
};

// Names compare as unsigned bytes: B is 0x42, _ is 0x5F and b is 0x62, hence that order. The first
// byte of é is 0xC3, after z at 0x7A; as a signed char it would be negative and come first.
TEST(WriteMap, WritesMembersInByteOrderOfNames) {
  // Text values are written in quotes and integers without. A repeated name replaces the earlier
  // value, so k appears once, with new, and still sorts after a.
  const MapCase cases[] = {
      {"empty", {}, "{}"},
      {"answer members",
       {{"status", "success"}, {"message", "ok"}, {"code", std::int64_t{200}}},
       R"({"code":200,"message":"ok","status":"success"})"},
      {"already sorted", {{"a", "1"}, {"b", "2"}}, R"({"a":"1","b":"2"})"},
      {"capitals before small letters",
       {{"b", "x"}, {"B", "y"}, {"_", "z"}},
       R"({"B":"y","_":"z","b":"x"})"},
      {"prefix first", {{"ab", "2"}, {"a", "1"}}, R"({"a":"1","ab":"2"})"},
      {"non-ASCII after ASCII, as unsigned bytes",
       {{"é", "2"}, {"z", "1"}},
       "{\"z\":\"1\",\"\xC3\xA9\":\"2\"}"},
      {"integers",
       {{"port", std::int64_t{8080}}, {"neg", std::int64_t{-1}}},
       R"({"neg":-1,"port":8080})"},
      {"values and names escaped", {{"<k>", "a&b"}}, R"({"\u003ck\u003e":"a\u0026b"})"},
      {"a name given twice keeps its last value",
       {{"k", "old"}, {"a", "1"}, {"k", "new"}},
       R"({"a":"1","k":"new"})"},
      {"welcome frame body", {{"clientId", "node-1-abc"}}, R"({"clientId":"node-1-abc"})"},
  };
  // The whole output is compared, so a space between members or a trailing comma would fail the
  // case.
  for (const auto& c : cases) EXPECT_EQ(write_map(c.map), c.expected) << c.what;
}

}  // namespace
}  // namespace velto::json
