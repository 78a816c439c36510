// The logger: entries are formatted by their callers, then handed to the output by group
// commit. The first caller to find no write in progress becomes the leader: it takes every
// entry queued so far, writes them to the output in one call, and then tells the writers of
// that batch that their entries are out; while more entries keep arriving it writes those
// too, and waits a moment for the next ones, before it returns or hands the lead to one of
// their writers. A mutex around write(2) halves the throughput under contention; a batch costs
// one system call however many entries it carries. Writers spin while they wait (about two
// batches), so every microsecond a batch takes is processor time lost to each writer in it.
//
// In the asynchronous mode nobody waits: an entry is copied into a queue of the same kind and a
// thread of the logger's own writes the queue, batch by batch, in the order of the entries.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
// one side and a wake-up system call on the other. A wait of this length means the leader has
// lost its processor; the writer then sleeps.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

// A leader writes up to this many batches in a row before it hands the lead on. Each hand-over
// moves the write path to another core, whose caches then miss on everything the kernel
// touches. Staying makes the leader's own call wait for at most that many batches.
constexpr int kRoundsPerLeader = 32;

// After a batch that emptied the queue the leader waits this long for the next entry before it
// returns: under load one arrives within a few microseconds, and the write stays on a warm core
// (a write(2) after the caches have been through other work costs up to twice as much).
constexpr auto kLinger = std::chrono::microseconds(5);

// The asynchronous writer, once the queue is empty, looks for the next entry this long before
// it sleeps: under load one comes within microseconds, and a sleeping writer costs the next
// entry's caller a wake-up system call.
constexpr auto kWriterLinger = std::chrono::microseconds(20);
// A batch this large means the callers outpace the output: they wait until a batch is down to
// a quarter of it, which bounds the queue.
constexpr std::size_t kThrottleBytes = 16u << 20;
// One output call carries at most this much of a batch (whole entries; a longer entry alone).
constexpr std::size_t kMaxWrite = 1u << 20;

// A flush waits on one of these until the writer has passed its marker in the queue. Shared:
// a flush that gave up leaves its marker behind.
struct FlushToken {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

// Entries of the asynchronous queue are cut from pages that each thread fills in turn: a
// malloc per entry, freed by the writer thread, makes the allocator's locks bounce between the
// writer and every caller. A page lives until its thread has moved on from it and the writer has
// written every entry cut from it.
struct Page;
void recycle(Page* page);

struct Page {
  std::atomic<std::size_t> refs{1};  // the filling thread's, plus one per unwritten entry
  std::size_t used = 0;
  std::size_t capacity = 0;
  Page* next_free = nullptr;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle(this);
  }
};
constexpr std::size_t kPageBytes = 64u << 10;

// Pages of the standard size go back to a small pool when written: a page is mostly freed by
// the writer thread, and giving 64 KiB back to another thread's heap each time costs its locks.
// A burst's extra pages go back to the heap.
constexpr std::size_t kPooledPages = 64;
struct PagePool {
  std::mutex mutex;
  Page* first = nullptr;
  std::size_t count = 0;
};
PagePool& page_pool() {
  static PagePool* pool = new PagePool;  // outlives every thread's page
  return *pool;
}

Page* new_page(std::size_t capacity) {
  if (capacity == kPageBytes) {
    PagePool& pool = page_pool();
    std::lock_guard lock(pool.mutex);
    if (Page* page = pool.first) {
      pool.first = page->next_free;
      --pool.count;
      page->refs.store(1, std::memory_order_relaxed);
      page->used = 0;
      page->next_free = nullptr;
      return page;
    }
  }
  Page* page = new (::operator new(sizeof(Page) + capacity)) Page;
  page->capacity = capacity;
  return page;
}

void recycle(Page* page) {
  if (page->capacity == kPageBytes) {
    PagePool& pool = page_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.count < kPooledPages) {
      page->next_free = pool.first;
      pool.first = page;
      ++pool.count;
      return;
    }
  }
  page->~Page();
  ::operator delete(page);
}

// The page the current thread fills; given up when the thread ends.
struct PageHolder {
  Page* page = nullptr;
  ~PageHolder() {
    if (page) page->release();
  }
};
thread_local PageHolder tl_page;

// An entry of the asynchronous queue, its bytes right behind it; or, with a token, a marker.
struct Queued {
  Queued* next = nullptr;
  Page* page = nullptr;  // null for a marker
  std::size_t size = 0;
  std::shared_ptr<FlushToken> token;
  char* data() { return reinterpret_cast<char*>(this + 1); }

  static Queued* make(std::string_view text) {
    constexpr std::size_t align = alignof(Queued);
    const std::size_t need = (sizeof(Queued) + text.size() + align - 1) / align * align;
    Page*& page = tl_page.page;
    if (!page || page->capacity - page->used < need) {
      if (page) page->release();
      page = new_page(std::max(kPageBytes, need));
    }
    auto* q = new (page->bytes() + page->used) Queued;
    page->used += need;
    page->refs.fetch_add(1, std::memory_order_relaxed);
    q->page = page;
    q->size = text.size();
    std::memcpy(q->data(), text.data(), text.size());
    return q;
  }
  static Queued* make_marker(std::shared_ptr<FlushToken> token) {
    auto* q = new Queued;
    q->token = std::move(token);
    return q;
  }
  static void free(Queued* q) {
    if (Page* page = q->page) {
      q->~Queued();
      page->release();
    } else {
      delete q;
    }
  }
};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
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

  // The asynchronous mode. `aqueue` holds the entries not yet taken by the writer thread,
  // newest first. The writer, going to sleep, marks itself idle and then looks at the queue
  // once more; a caller that queues onto an empty queue and then finds the writer idle wakes
  // it. Both sides use sequentially consistent operations, so one of them sees the other.
  std::atomic<bool> async_on{false};
  std::atomic<Queued*> aqueue{nullptr};
  std::atomic<bool> writer_idle{false};
  std::atomic<std::uint32_t> wake_seq{0};
  std::atomic<bool> throttled{false};
  std::atomic<bool> stopping{false};
  std::mutex mode_mutex;  // starting the writer thread
  std::thread writer;
  std::string abatch;  // the writer thread's buffer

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

  // Writers asleep in await_turn(), or about to be. A leader that finds none after it has
  // told a batch has no wake-up to make, which is the usual case.
  std::atomic<unsigned> sleepers{0};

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

  std::uint32_t await_turn(std::atomic<std::uint32_t>& state) {
    auto deadline = steady_clock::now() + kSpinLimit;
    for (unsigned i = 1;; ++i) {
      std::uint32_t s = state.load(std::memory_order_acquire);
      if (s != kQueued) return s;
      cpu_relax();
      if (i % 64 == 0 && steady_clock::now() >= deadline) break;
    }
    // Counted before the state says so: a leader that has stored kWritten and then finds no
    // sleeper knows that this compare-exchange sees its store (see wake_told()).
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    std::uint32_t s = kQueued;
    if (state.compare_exchange_strong(s, kSleeping, std::memory_order_seq_cst)) {
      do {
        state.wait(kSleeping, std::memory_order_acquire);
        s = state.load(std::memory_order_acquire);
      } while (s == kSleeping);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return s;
  }

  // Writers told that their entries are out whose wake-ups are still to be checked.
  struct Told {
    static constexpr int kCapacity = 32;
    std::atomic<std::uint32_t>* states[kCapacity];
    int count = 0;
  };

  // Tells the writers of a batch that their entries are out. With nobody asleep: plain stores,
  // where an exchange per entry would wait for each writer's cache line in turn; whether one of
  // them fell asleep meanwhile is checked later by wake_told(), once the stores have had time
  // to reach the writers. With writers asleep (a leader lost its processor for a while): an
  // exchange each, so that only those that sleep are woken.
  void tell_batch(Pending* first, const Pending* self, Told& told) noexcept {
    const bool asleep = sleepers.load(std::memory_order_relaxed) != 0;
    for (Pending* p = first; p;) {
      Pending* next = p->next;  // read first: p is gone once its writer sees kWritten
      if (p != self && asleep) {
        if (p->state.exchange(kWritten, std::memory_order_acq_rel) == kSleeping)
          p->state.notify_one();
      } else if (p != self) {
        if (told.count == Told::kCapacity) wake_told(told);
        told.states[told.count++] = &p->state;
        p->state.store(kWritten, std::memory_order_release);
      }
      p = next;
    }
  }

  // One fence and one look at the sleeper count for the writers told by plain stores: a writer
  // that goes to sleep after the fence sees kWritten in its own compare-exchange (see
  // await_turn()). A writer may return and drop its entry as soon as it sees kWritten;
  // notify_one uses only the address (a futex wake), never the object, so waking late, or
  // waking one that never slept, is harmless.
  void wake_told(Told& told) noexcept {
    if (told.count == 0) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) != 0)
      for (int i = 0; i < told.count; ++i) told.states[i]->notify_one();
    told.count = 0;
  }

  // Makes the writer of `p`, queued and not yet taken, the next leader.
  static void hand_lead(Pending* p) noexcept {
    if (p->state.exchange(kLead, std::memory_order_acq_rel) == kSleeping) p->state.notify_one();
  }

  // Waits up to kLinger for the next entry after a batch that emptied the queue. Returns true
  // when entries are queued for another round; false once the lead is given up.
  bool linger() noexcept {
    auto deadline = steady_clock::now() + kLinger;
    for (unsigned i = 1;; ++i) {
      if (queue.load(std::memory_order_acquire) != &busy) return true;
      cpu_relax();
      if (i % 16 == 0 && steady_clock::now() >= deadline) break;
    }
    Pending* expected = &busy;
    return !queue.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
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

  // Writes the queue in batches, `self` among the first, one output call per batch. A leader
  // that has written for others lingers after a batch that emptied the queue; one alone (a
  // single thread logging) returns at once.
  void lead(Pending* self) {
    bool shared = false;
    Told told;
    for (int round = 1;; ++round) {
      Pending* top = queue.exchange(&busy, std::memory_order_acquire);
      Pending* first = nullptr;  // oldest first
      for (Pending* p = top; p != nullptr && p != &busy;) {
        Pending* older = p->next;
        // The entries live in their writers' caches; fetching them while the list is walked
        // overlaps the misses.
        for (std::size_t at = 0; at < p->size && at < 256; at += 64)
          __builtin_prefetch(p->data + at);
        p->next = first;
        first = p;
        p = older;
      }
      shared = shared || first != self || first->next != nullptr;
      {
        std::lock_guard lock(output_mutex);
        WriteScope scope(this);
        if (first->next == nullptr) {
          write_whole(output, first->data, first->size);
        } else {
          write_batch(first);
        }
      }
      // The previous batch's wake-ups, now that its stores have long gone out: the fence
      // finds nothing left to wait for.
      wake_told(told);
      if (round >= kRoundsPerLeader || !shared) {
        Pending* expected = &busy;
        bool last = queue.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
        if (last || round >= kRoundsPerLeader) {
          // Handed on before this batch's writers are told, so the next batch starts at once.
          if (!last) hand_lead(expected);
          tell_batch(first, self, told);
          wake_told(told);
          return;
        }
        tell_batch(first, self, told);
        continue;
      }
      tell_batch(first, self, told);
      if (queue.load(std::memory_order_acquire) == &busy) {
        wake_told(told);
        if (!linger()) return;
      }
    }
  }

  void enqueue(Queued* q);
  void wake_writer();
  void print_async(const std::string& entry);
  bool flush(std::chrono::milliseconds limit);
  void write_loop();
  void release_throttle();
  void write_async_batch(Queued* first) noexcept;
};

void Logger::State::enqueue(Queued* q) {
  Queued* top = aqueue.load(std::memory_order_relaxed);
  do {
    q->next = top;
  } while (
      !aqueue.compare_exchange_weak(top, q, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (top == nullptr && writer_idle.load(std::memory_order_seq_cst)) wake_writer();
}

void Logger::State::wake_writer() {
  wake_seq.fetch_add(1, std::memory_order_seq_cst);
  wake_seq.notify_one();
}

void Logger::State::print_async(const std::string& entry) {
  // Rarely true, and then only until the writer has caught up.
  while (throttled.load(std::memory_order_acquire)) throttled.wait(true, std::memory_order_acquire);
  enqueue(Queued::make(entry));
}

bool Logger::State::flush(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mode_mutex);
    if (!writer.joinable()) return true;  // never asynchronous: nothing is queued
  }
  if (inside_write(this)) return false;  // the writer itself: waiting would never end
  auto token = std::make_shared<FlushToken>();
  enqueue(Queued::make_marker(token));
  std::unique_lock lock(token->mutex);
  return token->done_cv.wait_for(lock, limit, [&] { return token->done; });
}

void Logger::State::release_throttle() {
  if (!throttled.load(std::memory_order_relaxed)) return;
  throttled.store(false, std::memory_order_release);
  throttled.notify_all();
}

void Logger::State::write_loop() {
  for (;;) {
    Queued* top = aqueue.exchange(nullptr, std::memory_order_acquire);
    if (top == nullptr) {
      release_throttle();  // all caught up, and held-up callers may be why nothing came
      if (stopping.load(std::memory_order_acquire)) return;
      auto deadline = steady_clock::now() + kWriterLinger;
      bool found = false;
      for (unsigned i = 1; !found; ++i) {
        found = aqueue.load(std::memory_order_relaxed) != nullptr;
        cpu_relax();
        if (i % 16 == 0 && steady_clock::now() >= deadline) break;
      }
      if (found) continue;
      std::uint32_t seq = wake_seq.load(std::memory_order_seq_cst);
      writer_idle.store(true, std::memory_order_seq_cst);
      if (aqueue.load(std::memory_order_seq_cst) == nullptr &&
          !stopping.load(std::memory_order_seq_cst))
        wake_seq.wait(seq, std::memory_order_seq_cst);
      writer_idle.store(false, std::memory_order_seq_cst);
      continue;
    }
    Queued* first = nullptr;  // oldest first
    std::size_t bytes = 0;
    for (Queued* p = top; p != nullptr;) {
      Queued* older = p->next;
      p->next = first;
      first = p;
      bytes += p->size;
      p = older;
    }
    if (bytes >= kThrottleBytes) {
      throttled.store(true, std::memory_order_release);
    } else if (bytes < kThrottleBytes / 4) {
      release_throttle();
    }
    write_async_batch(first);
  }
}

// Writes the batch that starts at `first` in calls of at most kMaxWrite bytes, answering each
// flush marker once everything before it is out, and frees it.
void Logger::State::write_async_batch(Queued* first) noexcept {
  auto send = [this] {
    if (abatch.empty()) return;
    std::lock_guard lock(output_mutex);
    WriteScope scope(this);
    write_whole(output, abatch.data(), abatch.size());
    abatch.clear();
  };
  for (Queued* p = first; p != nullptr;) {
    Queued* next = p->next;
    if (p->token) {
      send();
      std::lock_guard lock(p->token->mutex);
      p->token->done = true;
      p->token->done_cv.notify_all();
    } else {
      if (!abatch.empty() && abatch.size() + p->size > kMaxWrite) send();
      try {
        abatch.append(p->data(), p->size);
      } catch (...) {
        send();
        std::lock_guard lock(output_mutex);
        WriteScope scope(this);
        write_whole(output, p->data(), p->size);
      }
    }
    Queued::free(p);
    p = next;
  }
  send();
  if (abatch.capacity() > 2 * kMaxWrite) std::string().swap(abatch);
}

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
  if (buffer.capacity() > 64 * 1024) buffer = fmt::memory_buffer();
}

Logger::Logger(Sink* output, std::string prefix, unsigned flags)
    : state_(new State(output, std::move(prefix), flags)) {}

Logger::~Logger() {
  if (state_->writer.joinable()) {
    state_->stopping.store(true, std::memory_order_seq_cst);
    state_->wake_writer();
    state_->writer.join();  // the writer empties the queue first
  }
  delete state_;
}

void Logger::set_async(bool on) {
  if (!on) {
    state_->async_on.store(false, std::memory_order_release);
    state_->flush(std::chrono::seconds(10));
    return;
  }
  {
    std::lock_guard lock(state_->mode_mutex);
    if (!state_->writer.joinable()) state_->writer = std::thread([s = state_] { s->write_loop(); });
  }
  state_->async_on.store(true, std::memory_order_release);
}

bool Logger::flush(std::chrono::milliseconds limit) {
  return state_->flush(limit);
}

void Logger::set_output(Sink* output) {
  // Inside our own write the lock is already held by this very thread.
  if (inside_write(state_)) {
    state_->output = output;
    return;
  }
  // What was printed before the switch belongs to the old output.
  state_->flush(std::chrono::seconds(10));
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
  if (s.async_on.load(std::memory_order_acquire)) {
    s.print_async(entry.text());
    return;
  }
  s.commit(entry.text());
}

void Logger::fatal(std::string_view message) {
  print(message);
  state_->flush(std::chrono::seconds(5));
  // _Exit, not exit: other threads may still be running, and static destructors racing them
  // could turn exit status 1 into a crash. The entry is already out; stdio is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace velto::log
