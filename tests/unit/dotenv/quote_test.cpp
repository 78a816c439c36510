// The quoting of error texts and trace lines.

#include <gtest/gtest.h>

#include <string>

#include "platform/dotenv/quote.hpp"

namespace velto::dotenv {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(Quote, EscapesWhatIsNotPrintable) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"你好 é ✅", R"("你好 é ✅")"},
      {"😀", R"("😀")"},
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u0085|\u00a0|\u200b|\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Bytes that are not UTF-8: a stray continuation byte, a cut sequence, an overlong form,
      // an encoded surrogate.
      {"\x80|\xe4\xbd|\xc0\xaf|\xed\xa0\x80", R"("\x80|\xe4\xbd|\xc0\xaf|\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace velto::dotenv
