// The .env format: statements, quotes, escapes, comments, expansion and the error texts.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/dotenv/dotenv.hpp"

namespace velto::dotenv {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// One text with the variables it must give. The name is also the test's name in googletest, so it
// may hold only letters, digits and underscores and must be unique in its table.
struct Case {
  const char* name;
  std::string text;
  // Compared as a sequence, so the order matters. A key appears once, with its last value.
  Vars vars;
};

// googletest finds this overload through the argument's namespace and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ParseOk : public testing::TestWithParam<Case> {};

// The table below fixes the expansion rules. A plain $NAME takes the longest run of name
// characters, upper-case letters and the underscore among them: with A=1, $A_x looks up "A_",
// finds nothing and leaves "x", while $Ax looks up "A" and gives "1x". Values come from earlier
// statements of the same text, never from the process environment, and an unknown name gives an
// empty string.
TEST_P(ParseOk, GivesKeysAndValues) {
  // Line ends are normalised on the way: in the CrLfFile row a quoted "x\r\ny" comes out as
  // "x\ny".
  ParseResult r = parse(GetParam().text);
  EXPECT_FALSE(r.error) << r.error->message();
  // For unquoted values the last mark with a blank before it starts the comment, so "a # b # c"
  // keeps "a # b" while "a#b" stays whole. Inside quotes the mark is ordinary text.
  EXPECT_EQ(r.vars, GetParam().vars);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Format, ParseOk, testing::Values(
    Case{"EmptyFile", "", {}},
    Case{"OnlyWhitespace", " \n\t\n\n  ", {}},
    Case{"OnlyComments", "# one\n  # two\n#three", {}},
    Case{"Simple", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
    Case{"ColonSeparator", "A:1\nB: 2", {{"A", "1"}, {"B", "2"}}},
    Case{"SpacesAroundSeparator", "A = 1 \nB\t:\tx y\t", {{"A", "1"}, {"B", "x y"}}},
    Case{"KeyCharacters", "a.b_C9=v\n_x=1", {{"a.b_C9", "v"}, {"_x", "1"}}},
    Case{"Export", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
    Case{"ExportAsKey", "export=1\nexport = 2\nexportA=3", {{"export", "2"}, {"exportA", "3"}}},
    Case{"CommentBetweenStatements", "A=1\n# B=2\n   # C=3\nD=4", {{"A", "1"}, {"D", "4"}}},
    Case{"EmptyValueAtEndOfLine", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
    Case{"EmptyValueAtEndOfFile", "A=", {{"A", ""}}},
    Case{"EmptyValueBlanksOnly", "A=   \nB=1", {{"A", ""}, {"B", "1"}}},
    Case{"TrailingComment", "X=abc # note", {{"X", "abc"}}},
    Case{"LastCommentMarkWins", "X=a # b # c", {{"X", "a # b"}}},
    Case{"HashWithoutSpaceIsValue", "X=a#b\nY=#c", {{"X", "a#b"}, {"Y", "#c"}}},
    // The blank after the separator counts as the whitespace before the comment mark.
    Case{"CommentOnlyValue", "X= # note\nY=1", {{"X", ""}, {"Y", "1"}}},
    Case{"SingleQuotedKeepsComment", "X='abc # note'", {{"X", "abc # note"}}},
    Case{"DoubleQuotedKeepsComment", "X=\"abc # note\"", {{"X", "abc # note"}}},
    Case{"SingleQuotedIsLiteral", R"(X='a\nb $A \' c')", {{"X", R"(a\nb $A \' c)"}}},
    Case{"SingleQuotedOverLines", "X='one\ntwo\n  three'\nY=1",
         {{"X", "one\ntwo\n  three"}, {"Y", "1"}}},
    Case{"DoubleQuotedOverLines", "X=\"one\ntwo\"\nY=1", {{"X", "one\ntwo"}, {"Y", "1"}}},
    Case{"DoubleQuotedEscapes", R"(X="a\nb\rc\"d\\e\qf")", {{"X", "a\nb\rc\"d\\eqf"}}},
    Case{"DoubleQuotedEscapedLineFeed", "X=\"a\\\nb\"", {{"X", "a\nb"}}},
    Case{"EmptyQuoted", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
    Case{"QuotedThenComment", "X=\"v\" # note\nY='w'   ", {{"X", "v"}, {"Y", "w"}}},
    Case{"QuotedValueKeepsBlanks", "X=\"  v  \"", {{"X", "  v  "}}},
    Case{"ExpandBraced", "A=1\nB=\"${A}2\"", {{"A", "1"}, {"B", "12"}}},
    Case{"ExpandPlain", "A=1\nB=$A\nC=\"x$A-y\"", {{"A", "1"}, {"B", "1"}, {"C", "x1-y"}}},
    Case{"ExpandUnknownIsEmpty", "B=${C}\nD=\"<$C>\"", {{"B", ""}, {"D", "<>"}}},
    Case{"ExpandUsesLatestValue", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}},
    Case{"ExpandNamePart", "A=1\nB=$A_x\nC=$Ax", {{"A", "1"}, {"B", "x"}, {"C", "1x"}}},
    Case{"ExpandOnlyUpperCaseNames", "a=1\nB=$a\nC=${a}", {{"a", "1"}, {"B", "$a"}, {"C", "${a}"}}},
    Case{"ExpandUnclosedBraceIsLiteral", "A=1\nB=${A\nC=$A}", {{"A", "1"}, {"B", "${A"}, {"C", "1}"}}},
    Case{"LoneDollar", "A=$\nB=\"a$ b$\"", {{"A", "$"}, {"B", "a$ b$"}}},
    Case{"EscapedDollarUnquoted", "A=1\nB=\\$A\nC=\\${A}", {{"A", "1"}, {"B", "$A"}, {"C", "${A}"}}},
    Case{"EscapedDollarDoubleQuoted", "A=1\nB=\"\\$A\"", {{"A", "1"}, {"B", "$A"}}},
    Case{"DollarParen", "A=1\nB=$(A)\nC=\"$(date) $A\"", {{"A", "1"}, {"B", "(A)"}, {"C", "(date) 1"}}},
    Case{"BackslashElsewhereUnquoted", "A=a\\b\\", {{"A", "a\\b\\"}}},
    Case{"NoExpansionOfProcessEnvironment", "A=$HOME$PATH", {{"A", ""}}},
    Case{"LaterStatementWins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
    Case{"StatementsAfterQuoteOnSameLine", "A='1' B=2", {{"A", "1"}, {"B", "2"}}},
    Case{"CrLfFile", "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC=3 # d\r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
    Case{"LoneCarriageReturnIsBlank", "A=1\r \nB=2\r", {{"A", "1"}, {"B", "2"}}},
    Case{"Utf8Value", "A=你好 # 注释\nB='é'", {{"A", "你好"}, {"B", "é"}}},
    // A backslash right before the closing quote escapes it, so the value runs on to the next
    // quote that has none.
    Case{"BackslashBeforeQuoteDoesNotClose", R"(A='a\' b')", {{"A", R"(a\' b)"}}}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
// clang-format on

struct ErrorCase {
  // Becomes the test's name, as in the table above.
  const char* name;
  std::string text;
  // The full message. Most rows write it as a raw string, in which \n is a backslash and an n,
  // because the parser quotes the offending text with its escapes.
  std::string error;
};

// Same purpose as the overload for Case: failures show the row's name.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// A separate fixture, so that the failing texts have their own row type and their own table.
class ParseError : public testing::TestWithParam<ErrorCase> {};

// In "A=1\nFOO\nB=2" the first statement is fine and FOO meets a line feed where a separator
// should be. The quoted text starts at the key of the broken statement, after any "export", and
// runs to the end of the input: "FOO\nB=2".
TEST_P(ParseError, GivesExactErrorAndNoVars) {
  ParseResult r = parse(GetParam().text);
  // Fatal, because the next line dereferences the error.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), GetParam().error);
  // Statements read before the error are dropped too: A=1 in the first row must not come back to
  // the caller.
  EXPECT_TRUE(r.vars.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Format, ParseError, testing::Values(
    ErrorCase{"KeyWithoutSeparator", "A=1\nFOO\nB=2",
              R"(unexpected character "\n" in variable name near "FOO\nB=2")"},
    ErrorCase{"BadKeyCharacter", "A-B=1",
              R"(unexpected character "-" in variable name near "A-B=1")"},
    ErrorCase{"SpaceInsideKey", "A B=1",
              R"(unexpected character "B" in variable name near "A B=1")"},
    ErrorCase{"EmptyKey", "=1", R"(unexpected character "=" in variable name near "=1")"},
    ErrorCase{"NearTextStartsAfterExport", "export A-B=1\n",
              R"(unexpected character "-" in variable name near "A-B=1\n")"},
    ErrorCase{"ExportOnItsOwnLine", "export\nA=1",
              R"(unexpected character "\n" in variable name near "export\nA=1")"},
    ErrorCase{"NonAsciiKeyCharacter", "Ä=1",
              R"(unexpected character "Ä" in variable name near "Ä=1")"},
    ErrorCase{"ControlCharacterInKey", std::string("A\x01=1"),
              R"(unexpected character "\x01" in variable name near "A\x01=1")"},
    ErrorCase{"InvalidUtf8InKey", std::string("A\xff=\"q\""),
              R"(unexpected character "\xff" in variable name near "A\xff=\"q\"")"},
    // End of text before a separator is refused like a line feed would be.
    ErrorCase{"KeyAtEndOfFile", "A=1\nFOO", R"(unexpected end of file in variable name near "FOO")"},
    ErrorCase{"UnterminatedDouble", "A=\"abc\nB=2", R"(unterminated quoted value "abc)"},
    ErrorCase{"UnterminatedSingle", "A='abc", "unterminated quoted value 'abc"},
    ErrorCase{"UnterminatedEscapedQuote", R"(A="abc\")", R"(unterminated quoted value "abc\")"},
    ErrorCase{"TrailingExport", "A=1\nexport", "zero length string"},
    ErrorCase{"TrailingExportAndWhitespace", "A=1\nexport  \n\t\n", "zero length string"},
    ErrorCase{"CrLfKeyWithoutSeparator", "A=1\r\nFOO\r\n",
              R"(unexpected character "\n" in variable name near "FOO\n")"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });
// clang-format on

// With secret keys named, an error text leaves their values out (here always "hunter2") and
// shows every other line as before.
class SecretParseError : public testing::TestWithParam<ErrorCase> {};

// Each row puts a secret in or near the broken statement, because the quoted text runs on past the
// error and would carry the value along. "BAD\nPW=hunter2\nB=2" must be reported as
// "BAD\nPW=\nB=2": key and separator stay, the value goes. A quoted value is cut over all its
// lines, and an unclosed one up to the end of the text.
TEST_P(SecretParseError, LeavesSecretValuesOut) {
  // Keys match as whole names, so PWD is still shown although it begins with PW.
  static constexpr std::string_view kSecrets[] = {"PW", "API_KEYS"};
  ParseResult r = parse(GetParam().text, kSecrets);
  ASSERT_TRUE(r.error);
  // When the bad character stands in the secret's own line, the message leaves that character out
  // as well, and an unterminated secret is reported by its key alone.
  EXPECT_EQ(r.error->message(), GetParam().error);
  // A second net beside the exact comparison. It cannot see the value that is split as
  // "hun\nter2"; for that row the comparison above does the work.
  EXPECT_EQ(r.error->message().find("hunter"), std::string::npos);
  EXPECT_TRUE(r.vars.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Format, SecretParseError, testing::Values(
    ErrorCase{"SecretAfterBadLine", "BAD\nPW=hunter2\nB=2",
              R"(unexpected character "\n" in variable name near "BAD\nPW=\nB=2")"},
    ErrorCase{"OtherSecretKey", "BAD\nAPI_KEYS=hunter2,hunter3",
              R"(unexpected character "\n" in variable name near "BAD\nAPI_KEYS=")"},
    ErrorCase{"ExportedSecretWithBlanks", "BAD\n  export PW = hunter2 # note\nB=2",
              R"(unexpected character "\n" in variable name near "BAD\n  export PW =\nB=2")"},
    ErrorCase{"QuotedSecretOverLines", "BAD\nPW=\"hun\nter2\" # note\nB=2",
              R"(unexpected character "\n" in variable name near "BAD\nPW=\nB=2")"},
    ErrorCase{"UnclosedSecretAfterBadLine", "BAD\nPW='hunter2\nB=2",
              R"(unexpected character "\n" in variable name near "BAD\nPW=")"},
    ErrorCase{"SecretWithoutSeparator", "PW hunter2\nB=2",
              R"(unexpected character in variable name near "PW\nB=2")"},
    ErrorCase{"RestOfSecretLine", "PW='hun'ter2 x\nB=2",
              R"(unexpected character in variable name near "\nB=2")"},
    ErrorCase{"UnterminatedSecret", "A=1\nPW=\"hunter2\nB=2", "unterminated quoted value of PW"},
    ErrorCase{"LongerKeyIsNoSecret", "BAD\nPWD=1",
              R"(unexpected character "\n" in variable name near "BAD\nPWD=1")"},
    ErrorCase{"NoSecretInText", "A=1\nFOO\nB=2",
              R"(unexpected character "\n" in variable name near "FOO\nB=2")"},
    ErrorCase{"UnterminatedOther", "PW=1\nA='abc", "unterminated quoted value 'abc"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });
// clang-format on

TEST(Parse, KeepsFirstAppearanceOrder) {
  ParseResult r = parse("B=1\nA=2\nB=3\nC=4");
  // B is assigned again after A, yet stays first: a later statement replaces the value in place
  // and does not move the key to the end.
  EXPECT_EQ(r.vars, (Vars{{"B", "3"}, {"A", "2"}, {"C", "4"}}));
}

}  // namespace
}  // namespace velto::dotenv
