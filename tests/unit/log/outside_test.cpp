// Values from outside in a log line: whole up to 4 KiB, cut beyond with their length noted,
// never in the middle of a UTF-8 sequence, escapes counted in the bound.

#include <gtest/gtest.h>

#include <string>

#include "platform/log/outside.hpp"
#include "utils/log_text.hpp"

namespace velto::log {
namespace {

struct CutCase {
  const char* name;
  std::string value;
  std::string shown;  // what the line holds
};

TEST(OutsideValue, IsWholeUpTo4KiBAndCutBeyond) {
  const std::string a4096(4096, 'a');
  const std::string a4095(4095, 'a');
  const std::string mib(1 << 20, 'x');
  const CutCase cases[] = {
      {"empty", "", ""},
      {"exactly 4 KiB", a4096, a4096},
      {"one byte more", a4096 + "b", a4096 + "…(4097 bytes)"},
      {"1 MiB", mib, std::string(4096, 'x') + "…(1048576 bytes)"},
      // "é" is two bytes: it would end at byte 4097, so the cut comes before it.
      {"two-byte sequence across the bound", a4095 + "é" + "tail", a4095 + "…(4101 bytes)"},
      // "中" is three bytes, two of them inside the bound.
      {"three-byte sequence across the bound", std::string(4094, 'a') + "中" + "z",
       std::string(4094, 'a') + "…(4098 bytes)"},
      {"sequence ending at the bound", a4095.substr(1) + "é" + "z",
       a4095.substr(1) + "é" + "…(4097 bytes)"},
      // Continuation bytes that start no sequence are cut where the bound falls.
      {"stray continuation bytes", std::string(4100, '\x80'),
       std::string(4096, '\x80') + "…(4100 bytes)"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", outside(c.value)), c.shown);
    // Text without control characters reads the same through the escaping formatter.
    EXPECT_EQ(fmt::format("{}", utils::untrusted(c.value)), c.shown);
  }
}

TEST(OutsideValue, EscapesCountInTheBoundOfACutValue) {
  const std::string newlines(5000, '\n');
  EXPECT_EQ(fmt::format("{}", utils::untrusted(newlines)), [] {
    std::string s;
    for (int i = 0; i < 2048; ++i) s += "\\n";
    return s + "…(5000 bytes)";
  }());
  const std::string bells(5000, '\x07');
  std::string shown = fmt::format("{}", utils::untrusted(bells));
  EXPECT_EQ(shown.substr(0, 8), "\\x07\\x07");
  EXPECT_EQ(shown.size(), 4096 + std::string("…(5000 bytes)").size());
  // A value within 4 KiB is escaped whole, as before, however long its escapes make it.
  const std::string short_bells(4096, '\x07');
  EXPECT_EQ(fmt::format("{}", utils::untrusted(short_bells)).size(), 4 * 4096u);
}

}  // namespace
}  // namespace velto::log
