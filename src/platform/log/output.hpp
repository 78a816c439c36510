#pragma once
// A logger's output: the sink and the lock that keeps its writes whole and in order. The
// synchronous mode writes each entry through it before print() returns; the asynchronous
// writer thread writes its batches through it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/log/logger.hpp"

namespace velto::log::detail {

// Hands `bytes` to `sink` until all are out; short writes are continued. Bytes the sink fails
// on (an error or an exception) are lost without notice; false then.
bool write_whole(Sink* sink, std::string_view bytes) noexcept;

class Output {
 public:
  explicit Output(Sink* sink) : sink_(sink) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One output call for `bytes` (continued when short), under the lock.
  void write(std::string_view bytes) noexcept;
  // Takes the lock, so a switch never cuts an entry; from inside this output's own write (the
  // lock is this thread's already) it switches at once.
  void set_sink(Sink* sink);
  // True when `sink` is the sink now.
  bool writes_to(const Sink* sink);
  // True while the calling thread is inside this output's sink.
  bool inside_write() const;
  // Writes whose bytes (one or more whole entries) were lost, counted under the lock.
  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  Sink* sink_;  // guarded by mutex_
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace velto::log::detail
