// The logger: entries are formatted by their callers into a buffer of the thread's, then
// written to the output before print() returns, or, in the asynchronous mode, queued for the
// logger's writer thread (async_queue.cpp).

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/log/async_queue.hpp"
#include "platform/log/entry.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/output.hpp"

namespace velto::log {

// The most a thread's format buffer keeps between entries.
constexpr std::size_t kKeptFormatBytes = 64 * 1024;

namespace {

// Each thread formats into one reused buffer. A thread that logs while its own entry is still
// being written (a sink reporting to another logger) takes a fresh one, since those bytes must
// stay put until they are out.
thread_local std::string tl_scratch;
thread_local bool tl_scratch_busy = false;

class EntryBuffer {
 public:
  EntryBuffer() : text_(tl_scratch_busy ? &own_ : &tl_scratch) {
    if (text_ == &tl_scratch) {
      tl_scratch_busy = true;
      tl_scratch.clear();
    }
  }
  ~EntryBuffer() {
    if (text_ == &tl_scratch) {
      tl_scratch_busy = false;
      // A rare huge entry should not pin its memory for the thread's life.
      if (tl_scratch.capacity() > (64u << 10)) std::string().swap(tl_scratch);
    }
  }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string own_;
  std::string* text_;
};

// Prefixes are read on every entry and change a few times per process. Each value gets a
// process-wide unique version; threads keep copies by version, so the common read takes no
// lock and writes no shared memory.
std::atomic<std::uint64_t> g_prefix_versions{1};

struct PrefixCopy {
  std::uint64_t version = 0;
  std::string text;
};
constexpr unsigned kPrefixCopies = 4;
thread_local PrefixCopy tl_prefixes[kPrefixCopies];
thread_local unsigned tl_next_prefix = 0;

}  // namespace

struct Logger::State {
  // Synchronous entries are written under the output's lock, so each is whole, in order and
  // in the output when print() returns; only the start-up lines take this path, before the
  // asynchronous mode is switched on.
  detail::Output output;
  detail::AsyncQueue async{output};  // destroyed first: it writes out what is queued
  std::atomic<bool> async_on{false};

  std::atomic<unsigned> flags;
  // Written at start, then only read: no contention on the per-entry check.
  std::atomic<Level> level{Level::info};
  mutable std::mutex prefix_mutex;
  std::string prefix;  // guarded by prefix_mutex
  std::atomic<std::uint64_t> prefix_version;

  State(Sink* out, std::string p, unsigned f)
      : output(out), flags(f), prefix(std::move(p)), prefix_version(g_prefix_versions++) {}

  const std::string& prefix_for_entry() const {
    std::uint64_t version = prefix_version.load(std::memory_order_acquire);
    for (PrefixCopy& copy : tl_prefixes)
      if (copy.version == version) return copy.text;
    PrefixCopy& copy = tl_prefixes[tl_next_prefix++ % kPrefixCopies];
    std::lock_guard lock(prefix_mutex);
    copy.text = prefix;
    copy.version = prefix_version.load(std::memory_order_relaxed);
    return copy.text;
  }
};

WriteResult FdSink::write(std::string_view bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return {0, std::error_code(errno, std::system_category())};
  return {static_cast<std::size_t>(n), {}};
}

// The sinks and the standard logger are never destroyed: threads may still log while the
// process exits.
Sink& stdout_sink() {
  static Sink* sink = new FdSink(STDOUT_FILENO);
  return *sink;
}

Sink& stderr_sink() {
  static Sink* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

Logger& standard() {
  static Logger* logger = new Logger(&stderr_sink(), "", kDate | kTime);
  return *logger;
}

void vlogf(fmt::string_view format, fmt::format_args args) {
  // An entry logged from inside print() (by an output, say) gets a buffer of its own.
  thread_local fmt::memory_buffer buffer;
  thread_local bool in_use = false;
  if (in_use) {
    standard().print(fmt::vformat(format, args));
    return;
  }
  in_use = true;
  buffer.clear();
  try {
    fmt::vformat_to(fmt::appender(buffer), format, args);
    standard().print(std::string_view(buffer.data(), buffer.size()));
  } catch (...) {
    in_use = false;
    throw;
  }
  in_use = false;
  // A rare huge entry should not pin its memory for the thread's life.
  if (buffer.capacity() > kKeptFormatBytes) buffer = fmt::memory_buffer();
}

Logger::Logger(Sink* output, std::string prefix, unsigned flags)
    : state_(new State(output, std::move(prefix), flags)) {}

Logger::~Logger() {
  delete state_;
}

void Logger::set_async(bool on) {
  if (!on) {
    state_->async_on.store(false, std::memory_order_release);
    state_->async.flush(std::chrono::seconds(10));
    return;
  }
  state_->async.start();
  state_->async_on.store(true, std::memory_order_release);
}

bool Logger::flush(std::chrono::milliseconds limit) {
  return state_->async.flush(limit);
}

void Logger::set_output(Sink* output) {
  // What was printed before the switch belongs to the old output (no wait from inside the
  // output's own write: the writer thread itself is there).
  state_->async.flush(std::chrono::seconds(10));
  state_->output.set_sink(output);
}

void Logger::set_prefix(std::string prefix) {
  std::lock_guard lock(state_->prefix_mutex);
  state_->prefix = std::move(prefix);
  state_->prefix_version.store(g_prefix_versions++, std::memory_order_release);
}

void Logger::set_flags(unsigned flags) {
  state_->flags.store(flags, std::memory_order_relaxed);
}

std::string Logger::prefix() const {
  std::lock_guard lock(state_->prefix_mutex);
  return state_->prefix;
}

unsigned Logger::flags() const {
  return state_->flags.load(std::memory_order_relaxed);
}

void Logger::set_level(Level level) {
  state_->level.store(level, std::memory_order_relaxed);
}

bool Logger::enabled(Level level) const {
  return level >= state_->level.load(std::memory_order_relaxed);
}

void Logger::print(Level level, std::string_view message) {
  if (enabled(level)) print(message);
}

void Logger::print(std::string_view message) {
  auto when = std::chrono::system_clock::now();
  State& s = *state_;
  unsigned flags = s.flags.load(std::memory_order_relaxed);
  EntryBuffer entry;
  detail::append_entry(entry.text(), s.prefix_for_entry(), flags, when, message);
  // Raised by our own output while it writes (a file writer reporting on its rotation): the
  // output lock is ours already and the output is busy, so the entry goes to standard error.
  if (s.output.inside_write()) {
    detail::write_whole(&stderr_sink(), entry.text());
    return;
  }
  if (s.async_on.load(std::memory_order_acquire)) {
    s.async.push(entry.text());
    return;
  }
  s.output.write(entry.text());
}

void Logger::fatal(std::string_view message) {
  // Under a supervisor (systemd, a container) standard error is what the operator sees first.
  // Raised inside the output's own write, print() sends the entry there already.
  const bool copy_to_stderr =
      !state_->output.inside_write() && !state_->output.writes_to(&stderr_sink());
  print(message);
  state_->async.flush(std::chrono::seconds(5));
  if (copy_to_stderr) {
    EntryBuffer entry;
    detail::append_entry(entry.text(), state_->prefix_for_entry(),
                         state_->flags.load(std::memory_order_relaxed),
                         std::chrono::system_clock::now(), message);
    detail::write_whole(&stderr_sink(), entry.text());
  }
  // _Exit, not exit: other threads may still be running, and static destructors racing them
  // could turn exit status 1 into a crash. The entry is already out; stdio is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void Logger::exit(int status, std::chrono::milliseconds limit) {
  state_->async.flush(limit);
  // As fatal() does, for the same reason.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::size_t Logger::queued() const {
  return state_->async.taken();
}

std::uint64_t Logger::lost_writes() const {
  return state_->output.lost();
}

}  // namespace velto::log
