// The framework's two standard layers (request logger, recovery), its mode switch and the clock
// texts they print.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "platform/http/detail.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/outside.hpp"
#include "platform/log/per_second.hpp"

namespace velto::http {

namespace detail {

// Both texts are made once per second and thread (log::PerSecond).
std::string_view clock_text() {
  thread_local log::PerSecond<log::ShortText<40>> cache;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return cache
      .get(now,
           [](std::time_t at, log::ShortText<40>& text) {
             std::tm tm{};
             ::localtime_r(&at, &tm);
             text.size = std::strftime(text.data, sizeof text.data, "%Y/%m/%d - %H:%M:%S", &tm);
           })
      .view();
}

std::string_view date_text() {
  thread_local log::PerSecond<log::ShortText<40>> cache;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return cache
      .get(now,
           [](std::time_t at, log::ShortText<40>& text) {
             static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
             static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
             std::tm tm{};
             ::gmtime_r(&at, &tm);
             // Formatted by hand: strftime's day and month names follow the locale.
             text.size = fmt::format_to_n(text.data, sizeof text.data,
                                          "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec)
                             .size;
           })
      .view();
}

void debug_print(std::string_view message) {
  if (!verbose()) return;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "[HTTP-debug] {}\n", message);
  log::stdout_sink().write({line.data(), line.size()});
}

}  // namespace detail

namespace {
std::atomic<bool> verbose_mode{true};
}  // namespace

bool verbose() {
  return verbose_mode.load(std::memory_order_relaxed);
}

void set_verbose(bool on) {
  verbose_mode.store(on, std::memory_order_relaxed);
}

namespace {

// Appends `text` padded with blanks to `width` display columns (UTF-8 aware, as the latency's
// "µs" is two bytes wide in one column), on the left or on the right.
void append_padded(fmt::memory_buffer& out, std::string_view text, std::size_t width,
                   bool right_align) {
  std::size_t columns = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
  std::size_t pad = columns < width ? width - columns : 0;
  static constexpr std::string_view kBlanks = "                ";
  if (right_align) out.append(kBlanks.substr(0, std::min(pad, kBlanks.size())));
  out.append(text);
  if (!right_align) out.append(kBlanks.substr(0, std::min(pad, kBlanks.size())));
}

// append_padded() for a value from the request, which is cut when long (log::outside).
void append_request_value(fmt::memory_buffer& out, std::string_view text, std::size_t width,
                          bool right_align) {
  if (text.size() > log::kOutsideBytes)
    fmt::format_to(fmt::appender(out), "{}", log::outside(text));
  else
    append_padded(out, text, width, right_align);
}

}  // namespace

namespace detail {

void log_request(unsigned status, std::chrono::steady_clock::duration latency,
                 std::string_view client_ip, std::string_view method, std::string_view path) {
  // Put together by hand: this runs for every request.
  fmt::memory_buffer line;
  line.append(std::string_view("[HTTP] "));
  line.append(clock_text());
  line.append(std::string_view(" | "));
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof digits, status);
  append_padded(line, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)), 3, true);
  line.append(std::string_view(" | "));
  append_padded(line, log::format_duration(latency), 13, true);
  line.append(std::string_view(" | "));
  append_request_value(line, client_ip, 15, true);
  line.append(std::string_view(" | "));
  append_request_value(line, method, 7, false);
  line.push_back(' ');
  append_request_value(line, path, 0, false);
  line.push_back('\n');
  // One write, so lines of concurrent requests never interleave.
  log::stdout_sink().write({line.data(), line.size()});
}

}  // namespace detail

namespace {

// One frame per line with the module and the offset inside it, so that a trace of a
// position-independent binary can be resolved later (addr2line -e <module> <offset>).
void append_stack(fmt::memory_buffer& out, const boost::stacktrace::stacktrace& trace) {
  std::size_t index = 0;
  for (const boost::stacktrace::frame& frame : trace) {
    const void* address = frame.address();
    Dl_info info{};
    std::string name = frame.name();
    if (::dladdr(address, &info) != 0 && info.dli_fname) {
      auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
      fmt::format_to(std::back_inserter(out), "  #{:<2} {} ({}+{:#x})\n", index,
                     name.empty() ? "??" : name, info.dli_fname, offset);
    } else {
      fmt::format_to(std::back_inserter(out), "  #{:<2} {} ({})\n", index,
                     name.empty() ? "??" : name, address);
    }
    ++index;
  }
}

}  // namespace

namespace detail {

void report_failure(std::string_view method, std::string_view path,
                    const std::exception_ptr& failure) {
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "a failure that is not a std::exception";
  }
  boost::stacktrace::stacktrace trace;
  fmt::memory_buffer report;
  fmt::format_to(std::back_inserter(report),
                 "[Recovery] {} failure while serving {} {}: {}\nstack:\n", clock_text(),
                 log::outside(method), log::outside(path), what);
  append_stack(report, trace);
  log::stderr_sink().write({report.data(), report.size()});
}

}  // namespace detail

void log_taken_over(const RequestLine& line) {
  // A handler that wrote nothing counts as 200, as a taken-over request always did.
  detail::log_request(200, std::chrono::steady_clock::now() - line.start, line.client_ip,
                      line.method, line.path);
}

void report_failure(const RequestLine& line, const std::exception_ptr& failure) {
  detail::report_failure(line.method, line.path, failure);
}

namespace {

// A taken-over request gets its line from the connection's new owner (log_taken_over).
net::awaitable<void> log_request_layer(Context& ctx, const Next& next) {
  auto start = std::chrono::steady_clock::now();
  co_await next();
  if (ctx.hijacked()) co_return;
  // A handler that wrote nothing counts as 200.
  detail::log_request(ctx.written() ? ctx.status() : 200, std::chrono::steady_clock::now() - start,
                      ctx.client_ip(), ctx.request().method_string(), ctx.path());
}

// A failure that unwinds out of the layers inside: reported, and 500 with an empty body if
// nothing was written yet.
net::awaitable<void> recovery_layer(Context& ctx, const Next& next) {
  std::exception_ptr failure;
  try {
    co_await next();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  detail::report_failure(ctx.request().method_string(), ctx.path(), failure);
  if (!ctx.written() && !ctx.hijacked()) ctx.text(500, {}, {});
}

}  // namespace

Middleware request_logger() {
  return log_request_layer;
}

Middleware recovery() {
  return recovery_layer;
}

}  // namespace velto::http
