// The framework's two standard layers (request logger, recovery), its mode switch and the clock
// texts they print.

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "platform/http/detail.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"

namespace velto::http {

namespace detail {

namespace {

// A text computed from the wall clock's current second, kept until the second changes.
struct SecondCache {
  std::time_t second = -1;
  char text[40] = {};
  std::size_t size = 0;
};

template <class Format>
std::string_view cached(SecondCache& cache, Format&& format) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cache.second) {
    cache.second = now;
    cache.size = format(now, cache.text, sizeof cache.text);
  }
  return {cache.text, cache.size};
}

}  // namespace

std::string_view clock_text() {
  thread_local SecondCache cache;
  return cached(cache, [](std::time_t now, char* out, std::size_t size) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return std::strftime(out, size, "%Y/%m/%d - %H:%M:%S", &tm);
  });
}

std::string_view date_text() {
  thread_local SecondCache cache;
  return cached(cache, [](std::time_t now, char* out, std::size_t size) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // Formatted by hand: strftime's day and month names follow the locale.
    auto r = fmt::format_to_n(out, size, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
                              tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
    return r.size;
  });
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

Middleware request_logger() {
  return [](Context& ctx, const Next& next) -> net::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await next();
    auto latency = std::chrono::steady_clock::now() - start;
    // A handler that wrote nothing (a taken-over connection among them) counts as 200.
    unsigned status = ctx.written() ? ctx.status() : 200;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[HTTP] {} | {:3} | {:>13} | {:>15} | {:<7} {}\n",
                   detail::clock_text(), status, log::format_duration(latency), ctx.client_ip(),
                   std::string_view(ctx.request().method_string()), ctx.path());
    // One write, so lines of concurrent requests never interleave.
    log::stdout_sink().write({line.data(), line.size()});
  };
}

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

Middleware recovery() {
  return [](Context& ctx, const Next& next) -> net::awaitable<void> {
    std::string failure;
    bool failed = false;
    boost::stacktrace::stacktrace trace(0, 0);
    try {
      co_await next();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
      trace = boost::stacktrace::stacktrace();
    } catch (...) {
      failed = true;
      failure = "a failure that is not a std::exception";
      trace = boost::stacktrace::stacktrace();
    }
    if (!failed) co_return;

    fmt::memory_buffer report;
    fmt::format_to(std::back_inserter(report),
                   "[Recovery] {} failure while serving {} {}: {}\nstack:\n", detail::clock_text(),
                   std::string_view(ctx.request().method_string()), ctx.path(), failure);
    append_stack(report, trace);
    log::stderr_sink().write({report.data(), report.size()});
    if (!ctx.written() && !ctx.hijacked()) ctx.text(500, {}, {});
  };
}

}  // namespace velto::http
