// The logger: entries are formatted by their callers, then handed to the output by group
// commit. The first caller to find no write in progress becomes the leader: it takes every
// entry queued so far, writes them to the output in one call, and then tells the writers of
// that batch that their entries are out; while more entries keep arriving it writes those
// too, for a few batches, before it hands the lead to one of their writers. A mutex around
// write(2) halves the throughput under contention; a batch costs one system call however many
// entries it carries.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/log/entry.hpp"
#include "platform/log/logger.hpp"

namespace velto::log {

namespace {

using std::chrono::steady_clock;

// The state of a queued entry, as its writer waits for it.
enum : std::uint32_t {
  kQueued = 0,    // waiting, spinning
  kSleeping = 1,  // waiting, asleep in atomic::wait: whoever changes the state must notify
  kWritten = 2,   // the entry is in the output (or lost): the writer returns
  kLead = 3,      // the writer becomes the leader and writes the queue
};

struct Pending {
  const char* data = nullptr;
  std::size_t size = 0;
  Pending* next = nullptr;
  std::atomic<std::uint32_t> state{kQueued};
};

// Spinning catches the usual case, a batch that takes a few microseconds, without a sleep on
// one side and a wake-up system call on the other.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

// A leader writes this many batches in a row before it hands the lead on. Each hand-over
// moves the write path to another core, whose caches then miss on everything the kernel
// touches. Staying makes the leader's own call wait for at most that many batches.
constexpr int kRoundsPerLeader = 32;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::uint32_t await_turn(std::atomic<std::uint32_t>& state) {
  auto deadline = steady_clock::now() + kSpinLimit;
  for (unsigned i = 1;; ++i) {
    std::uint32_t s = state.load(std::memory_order_acquire);
    if (s != kQueued) return s;
    cpu_relax();
    if (i % 64 == 0 && steady_clock::now() >= deadline) break;
  }
  std::uint32_t s = kQueued;
  if (!state.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) return s;
  for (;;) {
    state.wait(kSleeping, std::memory_order_acquire);
    s = state.load(std::memory_order_acquire);
    if (s != kSleeping) return s;
  }
}

// Sets the state of a waiting entry and wakes its writer if it sleeps. The writer may return
// and drop the entry as soon as it sees the new state; notify_one uses only the address (a
// futex wake), never the object, so that is harmless.
void hand_over(std::atomic<std::uint32_t>& state, std::uint32_t to) {
  if (state.exchange(to, std::memory_order_acq_rel) == kSleeping) state.notify_one();
}

// Marks the loggers whose output the current thread is writing to, innermost first.
struct WriteFrame {
  const void* logger;
  const WriteFrame* outer;
};
thread_local const WriteFrame* tl_writing = nullptr;

bool inside_write(const void* logger) {
  for (const WriteFrame* f = tl_writing; f; f = f->outer)
    if (f->logger == logger) return true;
  return false;
}

class WriteScope {
 public:
  explicit WriteScope(const void* logger) : frame_{logger, tl_writing} { tl_writing = &frame_; }
  ~WriteScope() { tl_writing = frame_.outer; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  WriteFrame frame_;
};

// Short writes are continued, so an entry reaches the output whole unless the output fails.
// Nothing may escape: a leader that left early would leave its followers waiting for good.
void write_whole(Sink* output, const char* data, std::size_t size) noexcept {
  while (output && size > 0) {
    std::ptrdiff_t n;
    try {
      n = output->write(std::string_view(data, size));
    } catch (...) {
      return;  // lost, like any entry the output fails on
    }
    if (n > 0) {
      std::size_t done = std::min(static_cast<std::size_t>(n), size);
      data += done;
      size -= done;
    } else if (n != -EINTR) {
      return;  // an entry that cannot be written is lost without notice
    }
  }
}

// Each thread formats into one reused buffer. A thread that logs while its own entry is still
// queued (a sink reporting to another logger) takes a fresh one, since the queued bytes must
// stay put until they are written.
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
  std::mutex output_mutex;
  Sink* output;       // guarded by output_mutex
  std::string batch;  // the leader's buffer, used while holding output_mutex

  // Entries not yet taken by a leader, newest first. Null: no leader and nothing queued.
  // &busy: a leader is writing and nothing is queued. Otherwise entries queued behind a
  // leader, whose chain ends in &busy.
  std::atomic<Pending*> queue{nullptr};
  Pending busy;

  std::atomic<unsigned> flags;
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

  void commit(const std::string& entry) {
    Pending self;
    self.data = entry.data();
    self.size = entry.size();
    Pending* top = queue.load(std::memory_order_relaxed);
    do {
      self.next = top;
    } while (!queue.compare_exchange_weak(top, &self, std::memory_order_release,
                                          std::memory_order_relaxed));
    if (top != nullptr && await_turn(self.state) == kWritten) return;
    lead(&self);
  }

  // One output call for the batch that starts at `first`; entry by entry should the batch
  // buffer not grow.
  void write_batch(Pending* first) noexcept {
    try {
      batch.clear();
      for (Pending* p = first; p; p = p->next) batch.append(p->data, p->size);
    } catch (...) {
      for (Pending* p = first; p; p = p->next) write_whole(output, p->data, p->size);
      return;
    }
    write_whole(output, batch.data(), batch.size());
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
  }

  // Writes the queue in batches, `self` among the first, one output call per batch.
  void lead(Pending* self) {
    for (int round = 1;; ++round) {
      Pending* top = queue.exchange(&busy, std::memory_order_acquire);
      Pending* first = nullptr;  // oldest first
      for (Pending* p = top; p != nullptr && p != &busy;) {
        Pending* older = p->next;
        p->next = first;
        first = p;
        p = older;
      }
      {
        std::lock_guard lock(output_mutex);
        WriteScope scope(this);
        if (first->next == nullptr) {
          write_whole(output, first->data, first->size);
        } else {
          write_batch(first);
        }
      }
      Pending* expected = &busy;
      bool last = queue.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                                std::memory_order_acquire);
      // Handed on before this batch's writers are told, so the next batch starts at once.
      if (!last && round >= kRoundsPerLeader) {
        hand_over(expected->state, kLead);
        last = true;
      }
      for (Pending* p = first; p;) {
        Pending* next = p->next;  // read first: p is gone once its writer sees kWritten
        if (p != self) hand_over(p->state, kWritten);
        p = next;
      }
      if (last) return;
    }
  }
};

std::ptrdiff_t FdSink::write(std::string_view bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  return n < 0 ? -errno : n;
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

Logger::Logger(Sink* output, std::string prefix, unsigned flags)
    : state_(new State(output, std::move(prefix), flags)) {}

Logger::~Logger() {
  delete state_;
}

void Logger::set_output(Sink* output) {
  // Inside our own write the lock is already held by this very thread.
  if (inside_write(state_)) {
    state_->output = output;
    return;
  }
  std::lock_guard lock(state_->output_mutex);
  state_->output = output;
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

void Logger::print(std::string_view message) {
  auto when = std::chrono::system_clock::now();
  State& s = *state_;
  unsigned flags = s.flags.load(std::memory_order_relaxed);
  EntryBuffer entry;
  detail::append_entry(entry.text(), s.prefix_for_entry(), flags, when, message);
  // Raised by our own output while it writes (a file writer reporting on its rotation): the
  // output lock is ours already and the output is busy, so the entry goes to standard error.
  if (inside_write(state_)) {
    write_whole(&stderr_sink(), entry.text().data(), entry.text().size());
    return;
  }
  s.commit(entry.text());
}

void Logger::fatal(std::string_view message) {
  print(message);
  // _Exit, not exit: other threads may still be running, and static destructors racing them
  // could turn exit status 1 into a crash. The entry is already out; stdio is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace velto::log
