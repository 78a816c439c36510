// Entry layout and duration text.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/log/logger.hpp"
#include "unit/log/log_test_util.hpp"

namespace velto::log {
namespace {

using namespace std::chrono_literals;
using test::at;

struct DurationCase {
  std::chrono::nanoseconds value;
  const char* text;
};

TEST(FormatDuration, FollowsTheTable) {
  const DurationCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {750ns, "750ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {250us, "250\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {12345ns, "12.345\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2003ms, "2.003s"},
      {59s + 999999999ns, "59.999999999s"},
      {90s, "1m30s"},
      {60500ms, "1m0.5s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s + 1ns, "26h3m4.000000001s"},
      {-750ns, "-750ns"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(c.value), c.text) << c.value.count() << "ns";
}

struct EntryCase {
  const char* prefix;
  unsigned flags;
  std::chrono::system_clock::time_point when;
  const char* message;
  const char* entry;
};

TEST(FormatEntry, LaysOutPrefixDateTimeAndMessage) {
  const auto t = at(2025, 3, 7, 14, 5, 9, 123456789ns);
  const EntryCase cases[] = {
      {"", kDate | kTime, t, "hello", "2025/03/07 14:05:09 hello\n"},
      {"[Node:local] ", kDate | kTime | kMicroseconds, t, "hello",
       "[Node:local] 2025/03/07 14:05:09.123456 hello\n"},
      {"[Node:local] ", kDate | kTime, t, "hello", "[Node:local] 2025/03/07 14:05:09 hello\n"},
      {"", kDate | kTime | kMicroseconds, t, "hello", "2025/03/07 14:05:09.123456 hello\n"},
      {"", 0, t, "hello", "hello\n"},
      {"p ", 0, t, "hello", "p hello\n"},
      {"", kDate, t, "hello", "2025/03/07 hello\n"},
      {"", kTime, t, "hello", "14:05:09 hello\n"},
      {"", kTime | kMicroseconds, t, "hello", "14:05:09.123456 hello\n"},
      // Microseconds belong to the time: without it they show nothing.
      {"", kDate | kMicroseconds, t, "hello", "2025/03/07 hello\n"},
      {"", kDate | kTime | kMicroseconds, at(2025, 3, 7, 14, 5, 9), "x",
       "2025/03/07 14:05:09.000000 x\n"},
      {"", kDate | kTime | kMicroseconds, at(2025, 12, 31, 23, 59, 59, 999999999ns), "x",
       "2025/12/31 23:59:59.999999 x\n"},
      {"", kDate | kTime | kMicroseconds, at(2026, 1, 1, 0, 0, 0, 1us), "x",
       "2026/01/01 00:00:00.000001 x\n"},
      // The line feed rule: one is added unless the message ends with one; inner ones stay.
      {"", 0, t, "ends\n", "ends\n"},
      {"", 0, t, "two\n\n", "two\n\n"},
      {"p ", kTime, t, "a\nb", "p 14:05:09 a\nb\n"},
      {"", 0, t, "", "\n"},
      {"", kTime, t, "", "14:05:09 \n"},
      {"", 0, t, "\u2705 \u6d88\u606f", "\u2705 \u6d88\u606f\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_entry(c.prefix, c.flags, c.when, c.message), c.entry)
        << "prefix \"" << c.prefix << "\" flags " << c.flags << " message \"" << c.message << "\"";
}

TEST(FormatEntry, FollowsTheOffsetAcrossDaylightSavingSwitches) {
  // Central European rules, written out so no zone database is needed. The cached text of a
  // second must not outlive the switch, in either direction.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  auto utc = [](int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  std::string spring_before = format_entry("", kDate | kTime, utc(3, 30, 0, 59, 59), "x");
  std::string spring_after = format_entry("", kDate | kTime, utc(3, 30, 1, 0, 0), "x");
  std::string autumn_before = format_entry("", kDate | kTime, utc(10, 26, 0, 59, 59), "x");
  std::string autumn_after = format_entry("", kDate | kTime, utc(10, 26, 1, 0, 0), "x");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(spring_before, "2025/03/30 01:59:59 x\n");
  EXPECT_EQ(spring_after, "2025/03/30 03:00:00 x\n");
  EXPECT_EQ(autumn_before, "2025/10/26 02:59:59 x\n");
  EXPECT_EQ(autumn_after, "2025/10/26 02:00:00 x\n");
}

TEST(FormatEntry, ConsecutiveSecondsAndDaysGetTheirOwnText) {
  // One thread formatting second after second, as a busy logger does.
  auto start = at(2025, 3, 7, 23, 59, 58, 500ms);
  const char* expected[] = {
      "2025/03/07 23:59:58.500000 x\n", "2025/03/07 23:59:59.000000 x\n",
      "2025/03/07 23:59:59.500000 x\n", "2025/03/08 00:00:00.000000 x\n",
      "2025/03/08 00:00:00.500000 x\n",
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(format_entry("", kDate | kTime | kMicroseconds, start + i * 500ms, "x"), expected[i]);
}

}  // namespace
}  // namespace velto::log
