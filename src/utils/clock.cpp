#include "utils/clock.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "platform/log/per_second.hpp"

namespace velto::utils {

namespace {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The RFC 3339 text of one second; at most 32 characters whatever the year.
void make_rfc3339(std::int64_t second, log::ShortText<40>& text) {
  std::tm tm = local_tm(static_cast<std::time_t>(second));
  char* end = fmt::format_to(text.data, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    *end++ = 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    end = fmt::format_to(end, "{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  text.size = static_cast<std::size_t>(end - text.data);
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point when) {
  // Many messages share a second: each thread keeps the text of the last second it formatted.
  thread_local log::PerSecond<log::ShortText<40>> cache;
  return std::string(cache.get(std::chrono::system_clock::to_time_t(when), make_rfc3339).view());
}

std::string NowRFC3339() {
  return FormatRFC3339(std::chrono::system_clock::now());
}

std::string NowDateTime() {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace velto::utils
