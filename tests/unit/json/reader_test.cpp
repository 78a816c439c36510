// The reader against a small record of two text members and one integer member: grammar,
// modes, name folding, member types and string decoding.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/json/json.hpp"
#include "support/error_text.hpp"

namespace velto::json {
namespace {

using test::error_text;

using namespace std::string_literals;

// Most tests pass text to read, which runs read_object with three members pointing into a fresh
// Rec and returns that record with the error text, where an empty text means success. FillsMembers
// compares whole records, so a member the input does not name must still hold its default. Tests
// of refused input look at the error alone. Case tables run in both modes where the mode should
// make no difference.
struct Rec {
  std::string user;        // "user_id"
  std::string kind;        // "kind"
  std::int64_t count = 0;  // "count"

  bool operator==(const Rec&) const = default;
};

// gtest prints a record through this on a mismatch; PrintToString quotes and escapes the texts, so
// control bytes and stray spaces show.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{user=" << testing::PrintToString(r.user)
            << " kind=" << testing::PrintToString(r.kind) << " count=" << r.count << "}";
}

struct Result {
  std::string error;
  Rec rec;
};

// The members hold pointers into r, so the reading must be finished before r is returned. On an
// error r.rec holds whatever the reading left there, and no test compares it.
Result read(std::string_view input, Mode mode = Mode::frame) {
  Result r;
  const std::array<Member, 3> members{TextMember{"user_id", &r.rec.user},
                                      TextMember{"kind", &r.rec.kind},
                                      IntMember{"count", &r.rec.count}};
  r.error = error_text(read_object(input, mode, members));
  return r;
}

// The expected values for the extreme integers in FillsMembers; RejectsWrongTypes has the two
// numbers one step outside this range.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Accepted {
  const char* what;
  std::string input;
  Rec expected;
};

// Names match by folding single characters, so long s and the Kelvin sign match ASCII letters,
// while sharp s, which would need two, does not. Duplicates are stored in order of appearance, in
// whatever case, and null stores nothing: "a" followed by null leaves "a".
TEST(ReadObject, FillsMembers) {
  const Accepted cases[] = {
      {"all members", R"({"user_id":"u1","kind":"k","count":3})", {"u1", "k", 3}},
      {"any order", R"({"count":3,"kind":"k","user_id":"u1"})", {"u1", "k", 3}},
      {"absent members stay empty", R"({"kind":"k"})", {"", "k", 0}},
      {"empty object", "{}", {}},
      {"white space everywhere",
       " \t\r\n{ \"user_id\" :\n\"u\" ,\t\"count\" : 1 } \n",
       {"u", "", 1}},
      {"capital letters", R"({"USER_ID":"u","KIND":"k","COUNT":2})", {"u", "k", 2}},
      {"mixed case", R"({"User_Id":"u","kInD":"k"})", {"u", "k", 0}},
      {"long s folds to s",
       "{\"u\xC5\xBF"
       "er_id\":\"u\"}",
       {"u", "", 0}},
      {"long s as an escape", R"({"u\u017fer_id":"u"})", {"u", "", 0}},
      {"Kelvin sign folds to k", "{\"\xE2\x84\xAAind\":\"k\"}", {"", "k", 0}},
      {"Kelvin sign as an escape", R"({"\u212Aind":"k"})", {"", "k", 0}},
      {"escaped name", R"({"\u0075ser_id":"u","\u004b\u0049\u004e\u0044":"k"})", {"u", "k", 0}},
      {"escaped solidus in name is just a character", R"({"user\/id":"u"})", {}},
      {"dotted capital I does not fold to i",
       "{\"user_\xC4\xB0"
       "d\":\"u\"}",
       {}},
      {"dotless i does not fold to i",
       "{\"user_\xC4\xB1"
       "d\":\"u\"}",
       {}},
      {"sharp s is not ss",
       "{\"u\xC3\x9F"
       "er_id\":\"u\"}",
       {}},
      {"prefix of a name is another name", R"({"user":"u","user_id_x":"v","kin":"k"})", {}},
      {"last occurrence wins", R"({"user_id":"a","user_id":"b"})", {"b", "", 0}},
      {"last occurrence wins across case",
       R"({"user_id":"a","USER_ID":"b","User_id":"c"})",
       {"c", "", 0}},
      {"last integer wins", R"({"count":1,"COUNT":2})", {"", "", 2}},
      {"null keeps the empty value", R"({"user_id":null,"count":null})", {}},
      {"null after a value keeps that value",
       R"({"user_id":"a","USER_ID":null,"count":4,"count":null})",
       {"a", "", 4}},
      {"negative integer", R"({"count":-5})", {"", "", -5}},
      {"zero", R"({"count":0})", {}},
      {"minus zero", R"({"count":-0})", {}},
      {"largest integer", R"({"count":9223372036854775807})", {"", "", kMax}},
      {"smallest integer", R"({"count":-9223372036854775808})", {"", "", kMin}},
      {"unknown members of every kind skipped",
       R"({"a":1,"b":-2.5e-3,"c":true,"d":false,"e":null,"f":"s\"\\\u00e9","g":[],"h":{},)"
       R"("i":[1,[2,{"j":[{}]}],"x"],"user_id":"u","k":{"count":9,"kind":"nested"}})",
       {"u", "", 0}},
      {"unknown numbers beyond any range",
       R"({"big":123456789012345678901234567890,"e":1e400})",
       {}},
      {"unknown member with invalid UTF-8 in its string",
       "{\"x\":\"\xFF\",\"kind\":\"k\"}",
       {"", "k", 0}},
      {"name holding invalid UTF-8", "{\"kind\xFF\":\"k\"}", {}},
  };
  // Each input is one complete value with at most white space around it, so both modes must give
  // the same record.
  for (const auto& c : cases) {
    for (Mode mode : {Mode::frame, Mode::body}) {
      const Result r = read(c.input, mode);
      EXPECT_EQ(r.error, "") << c.what;
      EXPECT_EQ(r.rec, c.expected) << c.what;
    }
  }
}

// A null document counts as an object without members: it succeeds and leaves the record at its
// defaults.
TEST(ReadObject, TopLevelNullFillsNothing) {
  for (const char* input : {"null", "  null\n", "\tnull "}) {
    for (Mode mode : {Mode::frame, Mode::body}) {
      const Result r = read(input, mode);
      EXPECT_EQ(r.error, "") << input;
      EXPECT_EQ(r.rec, Rec{}) << input;
    }
  }
}

// The two flags are separate because text after the first value is what divides the modes. Only
// the body record is compared, and only where body_ok is true; frame records are left to
// FillsMembers.
struct ModeCase {
  const char* what;
  std::string input;
  bool frame_ok;
  bool body_ok;
  Rec body_rec;  // what the body reading gives when it succeeds
};

TEST(ReadObject, FrameTakesOneValueBodyTakesTheFirst) {
  // The body reading ends with the first value: it ignores the bytes behind it, and tries no later
  // value when the first is broken, so {"count":1,} {"count":2} fails in both modes. Hence nullx
  // passes as a body, where null is complete after four letters, though {"kind":nulls} is refused
  // in RejectsMalformedJson. The s suffix keeps the final NUL byte in the input.
  const ModeCase cases[] = {
      {"two objects", R"({"user_id":"a"}{"user_id":"b"})", false, true, {"a", "", 0}},
      {"two objects apart", "{\"user_id\":\"a\"}\n{\"user_id\":\"b\"}", false, true, {"a", "", 0}},
      {"garbage after the object",
       R"({"kind":"k"} trailing ]]] "garbage)",
       false,
       true,
       {"", "k", 0}},
      {"bad bytes after the object", "{\"count\":1}\xFF\x00"s, false, true, {"", "", 1}},
      {"comma after the object", R"({"count":1},)", false, true, {"", "", 1}},
      {"garbage after null", "null garbage", false, true, {}},
      {"letters right after null", "nullx", false, true, {}},
      {"trailing white space only", "{\"count\":1} \t\r\n", true, true, {"", "", 1}},
      {"malformed first value", R"({"count":1,} {"count":2})", false, false, {}},
      {"first value cut short", R"({"count":1)", false, false, {}},
      {"empty", "", false, false, {}},
      {"blank", " \t\r\n ", false, false, {}},
  };
  for (const auto& c : cases) {
    const Result frame = read(c.input, Mode::frame);
    EXPECT_EQ(frame.error.empty(), c.frame_ok) << c.what << ": " << frame.error;
    const Result body = read(c.input, Mode::body);
    EXPECT_EQ(body.error.empty(), c.body_ok) << c.what << ": " << body.error;
    if (c.body_ok) {
      EXPECT_EQ(body.rec, c.body_rec) << c.what;
    }
  }
}

// No expected text is held, since these tests ask only for some error;
// ErrorTextsAreNeverEmptyAndSayWhere checks the wording.
struct Rejected {
  const char* what;
  std::string input;
};

// Valid JSON whose values do not fit the record.
TEST(ReadObject, RejectsWrongTypes) {
  // An integer is judged by its spelling, so 1.0 and 5e0 are refused though their values are
  // whole. 184467440737095516160 is ten times 2^64, so arithmetic that wrapped at 64 bits would
  // end at 0 and miss the overflow. A wrong type also counts in a duplicate that a later good
  // value would replace.
  const Rejected cases[] = {
      {"top-level array", "[]"},
      {"top-level string", R"("user_id")"},
      {"top-level number", "12"},
      {"top-level true", "true"},
      {"top-level false", "false"},
      {"text member given a number", R"({"user_id":12})"},
      {"text member given true", R"({"user_id":true})"},
      {"text member given an object", R"({"user_id":{"a":"b"}})"},
      {"text member given an array", R"({"user_id":["a"]})"},
      {"integer given in quotes", R"({"count":"1"})"},
      {"integer with a zero fraction", R"({"count":1.0})"},
      {"integer with a fraction", R"({"count":1.5})"},
      {"integer with an exponent", R"({"count":1e2})"},
      {"integer with a capital exponent", R"({"count":1E2})"},
      {"integer with a zero exponent", R"({"count":5e0})"},
      {"integer just above the range", R"({"count":9223372036854775808})"},
      {"integer just below the range", R"({"count":-9223372036854775809})"},
      {"integer far beyond the range", R"({"count":184467440737095516160})"},
      {"integer given true", R"({"count":true})"},
      {"integer given an array", R"({"count":[1]})"},
      {"wrong type under a folded name", R"({"COUNT":"1"})"},
      {"wrong type in an earlier duplicate", R"({"count":"1","count":2})"},
      {"wrong type in a later duplicate", R"({"count":2,"count":"1"})"},
      {"wrong type before good members", R"({"user_id":1,"kind":"k","count":3})"},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::frame, Mode::body}) {
      EXPECT_NE(read(c.input, mode).error, "") << c.what;
    }
  }
}

// Input that is not JSON at all, in both modes.
TEST(ReadObject, RejectsMalformedJson) {
  // Many flaws sit under x, a name the record lacks, because a skipped value must be checked as
  // strictly as a stored one. Each flaw comes before the first value is complete, so the body
  // reading cannot succeed by stopping early.
  const Rejected cases[] = {
      {"trailing comma in the object", R"({"count":1,})"},
      {"trailing comma in a nested array", R"({"x":[1,2,]})"},
      {"trailing comma in a nested object", R"({"x":{"a":1,}})"},
      {"leading comma", R"({,"count":1})"},
      {"double comma", R"({"count":1,,"kind":"k"})"},
      {"missing comma", R"({"count":1 "kind":"k"})"},
      {"missing colon", R"({"count" 1})"},
      {"missing value", R"({"count":})"},
      {"unquoted name", R"({count:1})"},
      {"number as name", R"({1:1})"},
      {"single quotes", R"({'kind':'k'})"},
      {"leading zero in the integer member", R"({"count":01})"},
      {"leading zero in a skipped number", R"({"x":00})"},
      {"leading zero after minus", R"({"x":-01})"},
      {"lone minus", R"({"count":-})"},
      {"plus sign", R"({"x":+1})"},
      {"fraction without digits", R"({"x":1.})"},
      {"fraction without integer part", R"({"x":.5})"},
      {"exponent without digits", R"({"x":1e})"},
      {"exponent sign without digits", R"({"x":1e+})"},
      {"hex number", R"({"x":0x10})"},
      {"NaN", R"({"x":NaN})"},
      {"Infinity", R"({"x":Infinity})"},
      {"capitalised literal", R"({"x":True})"},
      {"cut literal", R"({"x":nul})"},
      {"literal with extra letters", R"({"x":truee})"},
      {"null with extra letters as a member", R"({"kind":nulls})"},
      {"raw line feed in a string", "{\"kind\":\"a\nb\"}"},
      {"raw tab in a string", "{\"kind\":\"a\tb\"}"},
      {"raw NUL in a string", "{\"kind\":\"a\0b\"}"s},
      {"raw control in a name", "{\"ki\x01nd\":1}"},
      {"unknown escape", R"({"kind":"\x41"})"},
      {"capital U escape", R"({"kind":"\U0041"})"},
      {"short unicode escape", R"({"kind":"\u41"})"},
      {"non-hex unicode escape", R"({"kind":"\u00g1"})"},
      {"escape at the very end", R"({"kind":"\)"},
      {"unterminated string", R"({"kind":"abc)"},
      {"unterminated object", R"({"kind":"k")"},
      {"unterminated nested array", R"({"x":[1,2)"},
      {"mismatched brackets", R"({"x":[1}})"},
      {"mismatched braces", R"({"x":{"a":1]})"},
      {"stray closing bracket", R"({"x":1]})"},
      {"comment", "{/*c*/\"count\":1}"},
      {"line comment", "{\"count\":1 // c\n}"},
      {"form feed as white space", "{\f\"count\":1}"},
      {"vertical tab as white space", "\v{}"},
      {"no-break space as white space", "\xC2\xA0{}"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8 outside strings", "{\xFF}"},
      {"lone opening brace", "{"},
      {"lone closing brace", "}"},
      {"bare word", "hello"},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::frame, Mode::body}) {
      EXPECT_NE(read(c.input, mode).error, "") << c.what;
    }
  }
}

struct Decoded {
  const char* what;
  std::string json;  // the string literal, quotes included
  std::string text;
};

TEST(ReadObject, DecodesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Decoded cases[] = {
      {"plain", R"("abc")", "abc"},
      {"empty", R"("")", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"ASCII escape", R"("\u0041")", "A"},
      {"NUL escape", R"("a\u0000b")", "a\0b"s},
      {"two-byte escape", R"("\u00e9")", "é"},
      {"three-byte escape", R"("\u4F60\u597d")", "你好"},
      {"HTML escapes", R"("\u003c\u003e\u0026")", "<>&"},
      {"separator escape", R"("\u2028")", "\u2028"},
      {"surrogate pair", R"("\uD83D\uDE00")", "\U0001F600"},
      {"surrogate pair in lower case", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate at the end", R"("a\uD800")", "a" + fffd},
      {"lone high surrogate before text", R"("\uD800x")", fffd + "x"},
      {"lone low surrogate", R"("\uDC00")", fffd},
      {"low before high", R"("\uDC00\uD800")", fffd + fffd},
      {"high, then a pair", R"("\uD800\uD83D\uDE00")", fffd + "\U0001F600"},
      {"high, then another escape", R"("\uD800\n")", fffd + "\n"},
      {"high, then a non-surrogate escape", R"("\uD800\u0041")", fffd + "A"},
      {"raw Chinese", "\"你好\"", "你好"},
      {"raw emoji", "\"\U0001F600\"", "\U0001F600"},
      {"raw DEL", "\"\x7f\"", "\x7f"},
      {"raw U+FFFD", "\"\xEF\xBF\xBD\"", fffd},
      {"lone continuation byte", "\"a\x80z\"", "a" + fffd + "z"},
      {"overlong form", "\"\xC0\xAF\"", fffd + fffd},
      {"encoded surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"sequence cut by the quote", "\"\xE4\xBD\"", fffd + fffd},
      {"invalid byte before an escape", "\"\xFF\\n\"", fffd + "\n"},
  };
  for (const auto& c : cases) {
    const Result r = read("{\"kind\":" + c.json + "}");
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_EQ(r.rec.kind, c.text) << c.what;
  }
}

// Strings are scanned a word at a time: quotes, escapes, controls and non-ASCII bytes must be
// seen at every offset.
TEST(ReadObject, FindsStringSpecialsAtEveryOffset) {
  // Here json is the inside of a literal, without quotes, because letters are put on both sides of
  // it.
  const Decoded specials[] = {
      {"escaped quote", R"(\")", "\""},         {"escaped backslash", R"(\\)", "\\"},
      {"unicode escape", R"(\u00e9)", "é"},     {"raw two-byte character", "é", "é"},
      {"invalid byte", "\xFE", "\xEF\xBF\xBD"},
  };
  for (const auto& s : specials) {
    // Zero to 19 letters ahead move the special through each offset of an 8-byte word at least
    // twice. Tails of 7, 8 and 9 letters are just short of, equal to and just beyond such a word.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, 'z');
        const Result r = read("{\"kind\":\"" + head + s.json + tail + "\"}");
        EXPECT_EQ(r.error, "") << s.what << " after " << before;
        EXPECT_EQ(r.rec.kind, head + s.text + tail) << s.what << " after " << before;
      }
    }
    for (std::size_t before = 0; before < 20; ++before) {
      // A raw control byte is an error wherever it sits.
      EXPECT_NE(read("{\"kind\":\"" + std::string(before, 'a') + "\x01" + "zzzzzzzz\"}").error, "")
          << "control after " << before;
    }
  }
}

// nested(3) is [{"a":[1]}]: even steps open arrays, odd ones objects, and the second loop runs
// down so that each closer meets its opener. With levels 0 the text is inner alone.
std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"a\":" : "[";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

// Tries both sides of the limit with well-formed text, then a million open brackets, which must
// end in an error and not exhaust the stack.
TEST(ReadObject, BoundsNesting) {
  // The record's own object is the first level.
  EXPECT_EQ(read("{\"x\":" + nested(kMaxDepth - 1) + "}").error, "");
  // One level more, kMaxDepth + 1 in all, is the first depth to be refused.
  EXPECT_NE(read("{\"x\":" + nested(kMaxDepth) + "}").error, "");
  EXPECT_NE(read(nested(kMaxDepth + 1)).error, "");
  // Far deeper than any stack would hold if each level were a call; open brackets only.
  EXPECT_NE(read("{\"x\":" + std::string(1'000'000, '[')).error, "");
  EXPECT_NE(read(std::string(1'000'000, '[')).error, "");
}

// Messages are searched for fragments, not compared whole, so the wording may change as long as
// the offending character, its place, the member's name and a control byte's code stay in.
TEST(ReadObject, ErrorTextsAreNeverEmptyAndSayWhere) {
  const Result r = read(R"({"count":1 x})");
  EXPECT_NE(r.error.find("'x'"), std::string::npos) << r.error;
  // Offsets count from 0: the brace is 0, "count" takes 1 to 7, the colon 8, the digit 9 and the
  // space 10, which puts x at 11.
  EXPECT_NE(r.error.find("11"), std::string::npos) << r.error;
  EXPECT_NE(read(R"({"count":"1"})").error.find("count"), std::string::npos);
  EXPECT_NE(read("{\"kind\":\"\x01\"}").error.find("0x01"), std::string::npos);
}

// With no members each value is skipped, yet the top level must still be an object or null, so []
// fails.
TEST(ReadObject, ReadsIntoARecordWithoutMembers) {
  EXPECT_EQ(error_text(read_object(R"({"a":[1,{"b":null}],"c":"d"})", Mode::frame, {})), "");
  EXPECT_EQ(error_text(read_object("null", Mode::frame, {})), "");
  EXPECT_NE(error_text(read_object("[]", Mode::frame, {})), "");
}

}  // namespace
}  // namespace velto::json
