#pragma once
// Line logger: prefix, date/time/microsecond flags, one write per entry, replaceable output.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace velto::log {

// What one Sink::write() did: the bytes it wrote, or why it wrote none.
struct WriteResult {
  std::size_t written = 0;
  std::error_code error;
};

// A byte sink. write() receives one or more whole entries and writes them in one call; a short
// write is continued by the caller.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor (one write(2) per call).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  WriteResult write(std::string_view bytes) override;

 private:
  int fd_;
};

Sink& stdout_sink();
Sink& stderr_sink();

// How much an entry matters. A logger writes the entries of its level and above; the level never
// shows in the entry's text.
enum class Level : unsigned char { debug, info, warn, error };

enum Flags : unsigned {
  kDate = 1,          // YYYY/MM/DD
  kTime = 2,          // HH:MM:SS
  kMicroseconds = 4,  // .uuuuuu after the time
};

// The entry for `message` as the logger writes it: prefix, date, time, message, and a line feed
// unless the message already ends with one. `when` is shown in local time.
std::string format_entry(std::string_view prefix, unsigned flags,
                         std::chrono::system_clock::time_point when, std::string_view message);

class Logger {
 public:
  Logger(Sink* output, std::string prefix, unsigned flags);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Takes the output lock, so a switch never cuts an entry.
  void set_output(Sink* output);
  void set_prefix(std::string prefix);
  void set_flags(unsigned flags);
  std::string prefix() const;
  unsigned flags() const;
  // The least level written (info at first). Set at start, read with every entry.
  void set_level(Level level);
  bool enabled(Level level) const;

  // Writes one entry; when print() returns the entry has reached the output (or is lost), or,
  // in the asynchronous mode, is queued for the logger's writer thread. Called from inside this
  // logger's own output (a file writer reporting on its rotation), the entry goes to standard
  // error instead, without waiting for the output lock.
  void print(std::string_view message);
  // print() when `level` is enabled; otherwise nothing.
  void print(Level level, std::string_view message);
  // The asynchronous mode: print() copies the entry into a queue and returns; a thread of the
  // logger's own writes the queue in order, one output call per batch. Callers then never wait
  // for the file system. When the output falls far behind, print() waits for it to catch up,
  // so the queue stays bounded. Switching the mode off, switching the output and fatal() first
  // write out what is queued.
  void set_async(bool on);
  // Returns once every entry printed before the call has reached the output (or is lost);
  // waits at most `limit`. Returns false if that was not enough.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Writes the entry like print() whatever the level, also to standard error (where a supervisor
  // shows it) unless that is the output already, then ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message);
  // Writes out what is queued (waiting at most `limit`) and ends the process with `status`.
  [[noreturn]] void exit(int status, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // For metrics: the entries the asynchronous writer holds now, and the output's writes that
  // failed (their entries lost) since the start.
  std::size_t queued() const;
  std::uint64_t lost_writes() const;

 private:
  struct State;
  State* state_;
};

// The process-wide standard logger: initially standard error, no prefix, date and time.
Logger& standard();

// Formats `format` with `args` into a buffer of the calling thread's and prints it with the
// standard logger: no allocation per entry.
void vlogf(fmt::string_view format, fmt::format_args args);

// An entry of `level` on the standard logger; below its level the text is never formatted (see
// took() for an argument that costs nothing until then).
template <class... Args>
void logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (standard().enabled(level)) vlogf(format, fmt::make_format_args(args...));
}
template <class... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void infof(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
void warnf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void errorf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::error, format, std::forward<Args>(args)...);
}
// An info entry, for lines written before entries had levels.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  standard().fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Duration text: 0s, 750ns, 12.5µs, 1.5ms, 2.003s, 1m30s, 1h0m0s, with a leading minus sign
// when negative.
std::string format_duration(std::chrono::nanoseconds d);

// A duration that formats as format_duration() does, made into text only when its entry is.
struct Took {
  std::chrono::nanoseconds duration;
};
inline Took took(std::chrono::nanoseconds d) {
  return {d};
}

}  // namespace velto::log

template <>
struct fmt::formatter<velto::log::Took> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const velto::log::Took& t, Context& ctx) const -> decltype(ctx.out()) {
    std::string text = velto::log::format_duration(t.duration);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
