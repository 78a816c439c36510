#pragma once
// The frames waiting to be written to one connection, in order, and the batches they go out in.
// No I/O here: the connection writes the batches and reports how they went.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/websocket/frame.hpp"
#include "platform/websocket/waiter.hpp"

namespace velto::ws::detail {

using Clock = std::chrono::steady_clock;

// Frames gathered into one write at most, so one slow batch cannot hold many writers.
inline constexpr std::size_t kMaxBatchFrames = 16;
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;

enum class WriteStatus : std::uint8_t {
  kWritten,
  kTimedOut,
  kFailed,
  kClosed,
  kBroken,
  kCloseSent,
  kDropped,
};

struct WriteResult {
  WriteStatus status = WriteStatus::kWritten;
  boost::system::error_code ec;  // for kFailed: what the network said
};

// What a writer is told: null for a frame that was written.
ErrorPtr write_error(const WriteResult& r);

// One frame and its waiter. A data frame carries the caller's payload, not copied; a control
// frame its own (at most 125 bytes). The waiter's result goes to its own executor, never run
// inside the strand.
struct WriteOp {
  enum class Kind : std::uint8_t { kData, kControl };
  enum class State : std::uint8_t { kQueued, kStarted };

  Kind kind = Kind::kData;
  State state = State::kQueued;
  std::uint8_t header_size = 0;
  std::array<std::uint8_t, kMaxServerHeader> header{};
  std::shared_ptr<const std::string> data;
  std::string control_payload;
  Clock::time_point deadline;                // the waiter gives up at this point
  Clock::time_point bound;                   // once started: the write is abandoned here
  std::unique_ptr<Waiter<ErrorPtr>> waiter;  // null once the waiter has been answered
  std::unique_ptr<WriteOp> next;

  bool control() const { return kind == Kind::kControl; }
  bool started() const { return state == State::kStarted; }
  bool is_close() const { return control() && (header[0] & 0x0F) == 0x8; }
  std::string_view payload() const {
    if (!control()) return data ? std::string_view(*data) : std::string_view();
    return control_payload;
  }
  // Answers the waiter, if it still waits, on its executor or else on `fallback`.
  void finish(const SerialStrand& fallback, const WriteResult& r);
};

std::unique_ptr<WriteOp> make_write_op(WriteOp::Kind kind, Opcode op, std::string_view payload,
                                       Clock::time_point deadline);

// The gathered buffers of one batch. Passed by value, so the write operation carries them and
// the connection keeps no write buffers between writes.
struct FrameBuffers {
  std::array<net::const_buffer, 2 * kMaxBatchFrames> items;
  std::size_t count = 0;
  const net::const_buffer* begin() const { return items.data(); }
  const net::const_buffer* end() const { return items.data() + count; }
  // The buffers without their first `n` bytes.
  FrameBuffers skip(std::size_t n) const;
};

struct Batch {
  FrameBuffers buffers;
  std::size_t bytes = 0;
  // The earliest bound of its frames, and of every frame queued behind it.
  Clock::time_point bound = Clock::time_point::max();
};

// What a sweep of the deadlines found.
struct Sweep {
  Clock::time_point next = Clock::time_point::max();  // the next deadline still ahead
  bool abandon = false;                               // the batch in flight has passed its bound
};

// Frames are answered on their waiters' executors, or else on the connection's strand (given as
// `fallback`).
class WriteQueue {
 public:
  bool empty() const { return !head_; }
  void push(std::unique_ptr<WriteOp> op);

  // Starts the next batch from the front of the queue. A data write is abandoned when its writer
  // gives up; a control reply that has started cannot be taken back, so it gets
  // `started_control_bound` from `now`, as long as data would.
  Batch start_batch(Clock::time_point now, Clock::duration started_control_bound);
  // Answers the writers of the batch in flight with `r`.
  void finish_batch(const SerialStrand& fallback, const WriteResult& r);

  // Fails the frames whose writers gave up by `now`, and releases the waiter of a control reply
  // whose time is up even while its frame is out.
  Sweep sweep(const SerialStrand& fallback, Clock::time_point now);
  // Fails every frame not yet started with `status`.
  void fail_queued(const SerialStrand& fallback, WriteStatus status);
  // Fails every frame; a control reply is dropped unless the connection is closed.
  void fail_all(const SerialStrand& fallback, WriteStatus status);

 private:
  std::unique_ptr<WriteOp> pop_front();

  std::unique_ptr<WriteOp> head_;
  WriteOp* tail_ = nullptr;
  std::uint8_t batch_frames_ = 0;  // of the batch in flight, at most kMaxBatchFrames
};

}  // namespace velto::ws::detail
