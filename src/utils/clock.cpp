#include "utils/clock.hpp"

#include <fmt/format.h>
#include <ctime>
#include <iterator>

namespace velto::utils {

namespace {
std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point when) {
  // Many messages share a second: each thread keeps the text of the last second it formatted,
  // which spares the C library's time zone lock and the formatting.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second == cachedSecond) return cachedText;

  std::tm tm = local_tm(when);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600,
                   (offset % 3600) / 60);
  }
  cachedSecond = second;
  cachedText = out;
  return out;
}

std::string NowRFC3339() {
  return FormatRFC3339(std::chrono::system_clock::now());
}

std::string NowDateTime() {
  std::tm tm = local_tm(std::chrono::system_clock::now());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace velto::utils
