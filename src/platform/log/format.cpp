// Entry layout and the duration text.

#include <cstdint>
#include <ctime>

#include "platform/log/entry.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/per_second.hpp"

namespace velto::log {

namespace {

using std::chrono::system_clock;

// Fills exactly `width` characters from the right, padding with zeros and dropping higher digits:
// 7 at width 2 gives "07". No terminator is written.
void put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The local "YYYY/MM/DD HH:MM:SS" text of one second.
void make_local_second_text(std::int64_t second, ShortText<19>& text) {
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads formatting at once share no static result.
  localtime_r(&t, &tm);
  char* p = text.data;
  put_digits(p, static_cast<unsigned>(tm.tm_year + 1900) % 10000, 4);
  p[4] = '/';
  put_digits(p + 5, static_cast<unsigned>(tm.tm_mon + 1), 2);
  p[7] = '/';
  put_digits(p + 8, static_cast<unsigned>(tm.tm_mday), 2);
  p[10] = ' ';
  put_digits(p + 11, static_cast<unsigned>(tm.tm_hour), 2);
  p[13] = ':';
  put_digits(p + 14, static_cast<unsigned>(tm.tm_min), 2);
  p[16] = ':';
  put_digits(p + 17, static_cast<unsigned>(tm.tm_sec), 2);
  text.size = 19;
}

// The pointer leads into this thread's cache, so use the text before asking for another second.
// Read it by offset: the 19 characters get no terminator here.
const char* local_second_text(std::int64_t second) {
  thread_local PerSecond<ShortText<19>> cache;
  return cache.get(second, make_local_second_text).data;
}

// `value` / 10^digits with the fraction's trailing zeros cut, and the point with them.
void append_decimal(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  char text[20];
  // The loop below stops once the fraction runs out, so its leading zeros must already be there:
  // 1050 with 3 digits leaves 50, which becomes "050" and ends as "1.05".
  put_digits(text, 0, digits);
  for (int i = digits - 1; i >= 0 && fraction > 0; --i) {
    text[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // The fraction is not zero here, so the trimming stops at a digit before it runs off the front.
  int length = digits;
  while (text[length - 1] == '0') --length;
  out += '.';
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace

namespace detail {

void append_entry(std::string& out, std::string_view prefix, unsigned flags,
                  system_clock::time_point when, std::string_view message) {
  out.append(prefix);
  if (flags & (kDate | kTime)) {
    // Floor, not truncation, keeps the remainder below non-negative even before 1970: -0.25 s
    // gives second -1 and 750000 microseconds.
    auto second = std::chrono::floor<std::chrono::seconds>(when);
    const char* text = local_second_text(second.time_since_epoch().count());
    if (flags & kDate) out.append(text, 11);  // date and its blank
    if (flags & kTime) {
      out.append(text + 11, 8);
      // Nested under kTime, so kMicroseconds without it adds nothing.
      if (flags & kMicroseconds) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - second);
        char digits[7] = {'.'};
        put_digits(digits + 1, static_cast<unsigned>(micros.count()), 6);
        out.append(digits, 7);
      }
      out += ' ';
    }
  }
  out.append(message);
  if (message.empty() || message.back() != '\n') out += '\n';
}

}  // namespace detail

std::string format_entry(std::string_view prefix, unsigned flags, system_clock::time_point when,
                         std::string_view message) {
  std::string out;
  // 29 covers the longest extras: 11 for the date, 8 for the time, 7 for the fraction, a blank and
  // a line feed, 28 in all.
  out.reserve(prefix.size() + message.size() + 29);
  detail::append_entry(out, prefix, flags, when, message);
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  std::string out;
  // Unsigned magnitude, so the most negative duration has one too.
  std::uint64_t n = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Two's complement negation in unsigned arithmetic, which cannot overflow: the minimum count
    // yields 2^63.
    n = ~n + 1;
  }
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr std::uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (n < kMicro) {
    out += std::to_string(n) + "ns";
  } else if (n < kMilli) {
    append_decimal(out, n, 3);
    out += "\u00b5s";
  } else if (n < kSecond) {
    append_decimal(out, n, 6);
    out += "ms";
  } else {
    if (n >= kHour) {
      // Once hours appear, minutes are written even when zero: 3600 s gives "1h0m0s".
      out += std::to_string(n / kHour) + "h";
      n %= kHour;
      out += std::to_string(n / kMinute) + "m";
      n %= kMinute;
    } else if (n >= kMinute) {
      out += std::to_string(n / kMinute) + "m";
      n %= kMinute;
    }
    // Less than a minute is left, in nanoseconds, hence 9 digits: 61.5 s ends as "1m1.5s".
    append_decimal(out, n, 9);
    out += 's';
  }
  return out;
}

}  // namespace velto::log
