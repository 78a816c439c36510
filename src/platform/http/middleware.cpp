// The framework's two standard layers (request logger, recovery), its mode switch and the clock
// texts they print.

#include <dlfcn.h>

#include <algorithm>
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

bool verbose() {
  static const bool on = [] {
    const char* mode = std::getenv("VELTO_HTTP_MODE");
    return !(mode && std::string_view(mode) == "release");
  }();
  return on;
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

}  // namespace

namespace detail {

void log_request(const Context& ctx, std::chrono::steady_clock::duration latency) {
  // A handler that wrote nothing (a taken-over connection among them) counts as 200.
  unsigned status = ctx.written() ? ctx.status() : 200;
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
  append_padded(line, ctx.client_ip(), 15, true);
  line.append(std::string_view(" | "));
  append_padded(line, ctx.request().method_string(), 7, false);
  line.push_back(' ');
  line.append(ctx.path());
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

void recover(Context& ctx, const std::exception_ptr& failure) {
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
                 std::string_view(ctx.request().method_string()), ctx.path(), what);
  append_stack(report, trace);
  log::stderr_sink().write({report.data(), report.size()});
  if (!ctx.written() && !ctx.hijacked()) ctx.text(500, {}, {});
}

namespace {

// The types behind the two standard layers. The engine runs them inline (layer_kind); called
// through the Middleware they do the same in a frame of their own.
struct RequestLoggerLayer {
  net::awaitable<void> operator()(Context& ctx, const Next& next) const {
    auto start = std::chrono::steady_clock::now();
    co_await next();
    log_request(ctx, std::chrono::steady_clock::now() - start);
  }
};

struct RecoveryLayer {
  net::awaitable<void> operator()(Context& ctx, const Next& next) const {
    std::exception_ptr failure;
    try {
      co_await next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) recover(ctx, failure);
  }
};

}  // namespace

LayerKind layer_kind(const Middleware& layer) {
  if (layer.target<RequestLoggerLayer>()) return LayerKind::request_logger;
  if (layer.target<RecoveryLayer>()) return LayerKind::recovery;
  return LayerKind::custom;
}

}  // namespace detail

Middleware request_logger() {
  return detail::RequestLoggerLayer{};
}

Middleware recovery() {
  return detail::RecoveryLayer{};
}

}  // namespace velto::http
