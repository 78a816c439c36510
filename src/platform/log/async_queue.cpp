// The asynchronous queue: a lock-free stack that callers push onto and the writer thread takes
// whole, batch by batch, reversing it into the order of the entries.

#include "platform/log/async_queue.hpp"

#include <condition_variable>
#include <cstring>
#include <new>

#include "platform/log/page_pool.hpp"

namespace velto::log::detail {

namespace {

using std::chrono::steady_clock;

// The writer, once the queue is empty, looks for the next entry this long before it sleeps:
// under load one comes within microseconds, and a sleeping writer costs the next entry's
// caller a wake-up system call.
constexpr auto kWriterLinger = std::chrono::microseconds(20);
// A batch this large means the callers outpace the output: they wait until a batch is down to
// a quarter of it, which bounds the queue.
constexpr std::size_t kThrottleBytes = 16u << 20;
// One output call carries at most this much of a batch (whole entries; a longer entry alone).
constexpr std::size_t kMaxWrite = 1u << 20;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A flush waits on one of these until the writer has passed its marker in the queue. Shared:
// a flush that gave up leaves its marker behind.
struct FlushToken {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace

// An entry of the queue, its bytes right behind it on a page; or, with a token, a marker.
struct Queued {
  Queued* next = nullptr;
  Page* page = nullptr;  // null for a marker
  std::size_t size = 0;
  std::shared_ptr<FlushToken> token;
  char* data() { return reinterpret_cast<char*>(this + 1); }

  static Queued* make(std::string_view text) {
    constexpr std::size_t kAlign = alignof(Queued);
    const std::size_t need = (sizeof(Queued) + text.size() + kAlign - 1) / kAlign * kAlign;
    Carved space = carve(need);
    auto* q = new (space.at) Queued;
    q->page = space.page;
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

AsyncQueue::~AsyncQueue() {
  if (writer_.joinable()) {
    stopping_.store(true, std::memory_order_seq_cst);
    wake_writer();
    writer_.join();  // the writer empties the queue first
  }
}

void AsyncQueue::start() {
  std::lock_guard lock(start_mutex_);
  if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
}

void AsyncQueue::enqueue(Queued* q) {
  Queued* top = queue_.load(std::memory_order_relaxed);
  do {
    q->next = top;
  } while (
      !queue_.compare_exchange_weak(top, q, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (top == nullptr && writer_idle_.load(std::memory_order_seq_cst)) wake_writer();
}

void AsyncQueue::wake_writer() {
  wake_seq_.fetch_add(1, std::memory_order_seq_cst);
  wake_seq_.notify_one();
}

void AsyncQueue::push(std::string_view entry) {
  // Rarely true, and then only until the writer has caught up.
  while (throttled_.load(std::memory_order_acquire))
    throttled_.wait(true, std::memory_order_acquire);
  enqueue(Queued::make(entry));
}

bool AsyncQueue::flush(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(start_mutex_);
    if (!writer_.joinable()) return true;  // never asynchronous: nothing is queued
  }
  if (output_.inside_write()) return false;  // the writer itself: waiting would never end
  auto token = std::make_shared<FlushToken>();
  enqueue(Queued::make_marker(token));
  std::unique_lock lock(token->mutex);
  return token->done_cv.wait_for(lock, limit, [&] { return token->done; });
}

void AsyncQueue::release_throttle() {
  if (!throttled_.load(std::memory_order_relaxed)) return;
  throttled_.store(false, std::memory_order_release);
  throttled_.notify_all();
}

void AsyncQueue::write_loop() {
  for (;;) {
    Queued* top = queue_.exchange(nullptr, std::memory_order_acquire);
    if (top == nullptr) {
      release_throttle();  // all caught up, and held-up callers may be why nothing came
      if (stopping_.load(std::memory_order_acquire)) return;
      auto deadline = steady_clock::now() + kWriterLinger;
      bool found = false;
      for (unsigned i = 1; !found; ++i) {
        found = queue_.load(std::memory_order_relaxed) != nullptr;
        cpu_relax();
        if (i % 16 == 0 && steady_clock::now() >= deadline) break;
      }
      if (found) continue;
      std::uint32_t seq = wake_seq_.load(std::memory_order_seq_cst);
      writer_idle_.store(true, std::memory_order_seq_cst);
      if (queue_.load(std::memory_order_seq_cst) == nullptr &&
          !stopping_.load(std::memory_order_seq_cst))
        wake_seq_.wait(seq, std::memory_order_seq_cst);
      writer_idle_.store(false, std::memory_order_seq_cst);
      continue;
    }
    Queued* first = nullptr;  // oldest first
    std::size_t bytes = 0;
    std::size_t entries = 0;
    for (Queued* p = top; p != nullptr;) {
      Queued* older = p->next;
      p->next = first;
      first = p;
      bytes += p->size;
      ++entries;
      p = older;
    }
    taken_.store(entries, std::memory_order_relaxed);
    if (bytes >= kThrottleBytes) {
      throttled_.store(true, std::memory_order_release);
    } else if (bytes < kThrottleBytes / 4) {
      release_throttle();
    }
    write_batch(first);
  }
}

void AsyncQueue::send() noexcept {
  if (batch_.empty()) return;
  output_.write(batch_);
  batch_.clear();
}

// Writes the batch that starts at `first` in calls of at most kMaxWrite bytes, answering each
// flush marker once everything before it is out, and frees it.
void AsyncQueue::write_batch(Queued* first) noexcept {
  for (Queued* p = first; p != nullptr;) {
    Queued* next = p->next;
    if (p->token) {
      send();
      std::lock_guard lock(p->token->mutex);
      p->token->done = true;
      p->token->done_cv.notify_all();
    } else {
      if (!batch_.empty() && batch_.size() + p->size > kMaxWrite) send();
      try {
        batch_.append(p->data(), p->size);
      } catch (...) {
        send();
        output_.write(std::string_view(p->data(), p->size));
      }
    }
    Queued::free(p);
    p = next;
    taken_.store(taken_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  send();
  if (batch_.capacity() > 2 * kMaxWrite) std::string().swap(batch_);
}

}  // namespace velto::log::detail
