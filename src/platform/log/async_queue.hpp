#pragma once
// The asynchronous mode's queue and its writer thread: print() copies an entry into the queue
// and returns; the thread writes the queue in order, one output call per batch, so callers
// never wait for the file system. When the output falls far behind, callers wait for it to
// catch up, which keeps the queue bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log/output.hpp"

namespace velto::log::detail {

struct Queued;

class AsyncQueue {
 public:
  explicit AsyncQueue(Output& output) : output_(output) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;
  // Writes out what is queued, then stops the thread.
  ~AsyncQueue();

  // Starts the writer thread unless it runs already.
  void start();
  // Queues a copy of `entry`; waits first while the writer is far behind.
  void push(std::string_view entry);
  // Returns once every entry pushed before the call is out (at once if the thread never
  // started); waits at most `limit`. False if that was not enough, or when called from inside
  // the output's own write, where waiting would never end.
  bool flush(std::chrono::milliseconds limit);
  // The entries the writer thread has taken and not yet written out (any thread). Those still
  // queued for it are not counted: that would cost every caller a shared count.
  std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void enqueue(Queued* q);
  void wake_writer();
  void write_loop();
  void release_throttle();
  void write_batch(Queued* first) noexcept;
  void send() noexcept;

  Output& output_;
  // The entries not yet taken by the writer thread, newest first. The writer, going to sleep,
  // marks itself idle and then looks at the queue once more; a caller that queues onto an
  // empty queue and then finds the writer idle wakes it. Both sides use sequentially
  // consistent operations, so one of them sees the other.
  std::atomic<Queued*> queue_{nullptr};
  std::atomic<bool> writer_idle_{false};
  std::atomic<std::uint32_t> wake_seq_{0};
  std::atomic<bool> throttled_{false};
  std::atomic<bool> stopping_{false};
  std::mutex start_mutex_;
  std::thread writer_;                 // guarded by start_mutex_
  std::string batch_;                  // the writer thread's buffer
  std::atomic<std::size_t> taken_{0};  // written by the writer thread only
};

}  // namespace velto::log::detail
