#pragma once
// The one implementation of Connection, shared by its parts: connection.cpp (making it, its
// timers and its end), reader.cpp (reading) and writer.cpp (the write queue's driver).
// Every pending operation (socket reads and writes, timers, linger) holds the connection's
// shared_ptr: the connection lives exactly as long as something of it waits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/websocket/assembler.hpp"
#include "platform/websocket/strand.hpp"
#include "platform/websocket/websocket.hpp"
#include "platform/websocket/write_queue.hpp"

namespace velto::ws::detail {

using boost::system::error_code;

// Marks "no read deadline" in the atomic that holds it.
inline constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

// What a closed connection needs while it lingers.
struct LingerState {
  explicit LingerState(const SerialStrand& strand) : timer(strand) {}
  net::steady_timer timer;
  std::array<char, 512> discard;
};

// A timer made when it is first needed. It is armed for the earliest point at which something
// must give up, and left to run out rather than cancelled when that point moves: a deadline
// costs no timer operation per message.
struct DeadlineTimer {
  explicit DeadlineTimer(const SerialStrand& strand) : timer(strand) {}
  net::steady_timer timer;
  unsigned generation = 0;  // of the latest wait; an earlier one that still runs is stale
  bool armed = false;
};

// A write time-out as the connection keeps it: 32 bits of milliseconds, some 49 days at most.
using ShortMilliseconds = std::chrono::duration<std::uint32_t, std::milli>;

inline bool would_block(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

struct SocketRead {
  error_code ec;
  std::size_t n = 0;
  bool timed_out = false;
};

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(LeanSocket socket, SerialStrand strand, std::string extra, const Options& options,
                 tls::Stream tls);
  ~ConnectionImpl() override;

  std::optional<ReadResult> try_read() override;
  void set_pong_handler(PongHandler handler) override { pong_handler_ = std::move(handler); }
  void set_read_deadline(Clock::time_point deadline) override {
    const bool clear = deadline == Clock::time_point{} || deadline == Clock::time_point::max();
    read_deadline_.store(clear ? kNoDeadline : deadline.time_since_epoch().count(),
                         std::memory_order_relaxed);
  }
  void close() override {
    net::dispatch(strand_, [self = shared_from_this()] { self->close_now(); });
  }
  net::any_io_executor executor() override { return strand_; }

  // What the keepalive sweep reads, from any thread, and its hand-over to the strand: a ping, or
  // (`expired`) the read deadline's check.
  KeepaliveLink& keepalive_link() { return keepalive_link_; }
  Ticks last_write() const { return last_write_.load(std::memory_order_relaxed); }
  // time_point::max() for none.
  Clock::time_point read_deadline_at() const {
    const Clock::rep d = read_deadline_.load(std::memory_order_relaxed);
    return d == kNoDeadline ? Clock::time_point::max() : Clock::time_point{Clock::duration(d)};
  }
  bool ping_unanswered() const { return ping_unanswered_.load(std::memory_order_relaxed); }
  void keepalive_due(bool expired);

 protected:
  void start_read(std::unique_ptr<Waiter<ReadResult>> waiter) override;
  void start_write_text(std::shared_ptr<const std::string> payload,
                        std::unique_ptr<Waiter<ErrorPtr>> waiter) override;
  void start_close(int code, std::string reason, std::unique_ptr<Waiter<ErrorPtr>> waiter) override;

 private:
  // The reader's handler, carried by the operation that goes on with its read (never kept by the
  // connection, which the handler's own frame may hold).
  using ReadWaiter = std::unique_ptr<Waiter<ReadResult>>;

  // What reading has come to, as the reader acts on it.
  enum class ReadStep : std::uint8_t {
    kNeedMore,        // read the socket into the buffer
    kNeedMoreDirect,  // read the socket into the message itself (the rest of a large payload)
    kMessage,
    kPing,    // answer it, then read on
    kEnd,     // answer with a close frame, then fail
    kFailed,  // reading has ended, see failure_
  };
  // The socket operation of the reader, if one is in progress.
  enum class ReadOp : std::uint8_t { kNone, kPending, kTimedOut };
  // The writer: idle, a flush posted to the strand, or a batch in flight (cancelled once its
  // bound has passed).
  enum class Writer : std::uint8_t { kIdle, kFlushPosted, kWriting, kCancelled };
  // What the connection still allows, in the order it can only go: after a close frame no frame
  // may follow; after a failed write (part of a frame may be on the wire) nothing can be
  // written; after close() nothing at all happens.
  enum class Phase : std::uint8_t { kOpen, kCloseSent, kBroken, kClosed };
  enum class TimerRole : std::uint8_t { kRead, kWrite };

  bool closed() const { return phase_ == Phase::kClosed; }
  bool writing() const { return writer_ == Writer::kWriting || writer_ == Writer::kCancelled; }

  // ---- read side: the reading task, or the strand while a read waits ----
  ReadStep next_step();
  void read_on(ReadWaiter w) { on_step(next_step(), std::move(w)); }
  void on_step(ReadStep s, ReadWaiter w);
  ReadResult take_message();
  void end_reading(ReadWaiter w);
  void read_socket(bool direct, ReadWaiter w);
  template <class F>
  struct ReaderHandler;
  template <class Start, class Done>
  void start_read_op(bool timed, Start start, Done done);
  void read_async(bool direct, bool timed, ReadWaiter w);
  void wait_readable(bool timed, ReadWaiter w);
  bool read_finished(const error_code& ec);
  SocketRead read_now();
  void received(bool direct, const SocketRead& r);
  void read_done(bool direct, const SocketRead& r, ReadWaiter w) {
    received(direct, r);
    read_on(std::move(w));
  }
  void release_read_buffer();
  net::mutable_buffer read_target(bool direct);
  void fail_network(const SocketRead& r);
  Clock::time_point read_deadline(bool& partial);
  void read_timed_out(bool direct, ReadWaiter w);
  void on_read_timer();
  bool watch_read_deadline(Clock::time_point at, bool partial);
  void ping();
  std::size_t buffered() const { return read_end_ - read_pos_; }

  // ---- write side: everything below runs on the strand ----
  void send_control(Opcode op, std::string payload, ReadWaiter w);
  void enqueue(std::unique_ptr<WriteOp> op);
  void start_write();
  void on_written(error_code ec, bool from_async);
  void on_write_timer();

  void arm_timer(TimerRole role, Clock::time_point at);
  std::unique_ptr<DeadlineTimer>& timer(TimerRole role) {
    return role == TimerRole::kRead ? read_timer_ : write_timer_;
  }
  void close_now();
  void linger();
  void linger_read();
  void release();

  LeanSocket socket_;
  tls::Stream tls_;  // empty for a plain connection; touched on the strand only
  SerialStrand strand_;
  const ShortMilliseconds data_write_timeout_;
  const ShortMilliseconds control_write_timeout_;
  const ShortMilliseconds partial_message_timeout_;

  // Reader only. Small fields are kept together, as 10 000 idle connections keep them all.
  std::unique_ptr<char[]> read_buffer_;   // null while nothing unparsed waits in it
  const std::uint32_t read_buffer_size_;  // of each read buffer made while the connection lives
  std::uint32_t read_capacity_ = 0;
  std::uint32_t read_pos_ = 0;
  std::uint32_t read_end_ = 0;
  // The small fields right after it fill its tail padding, which no_unique_address lets them.
  [[no_unique_address]] MessageAssembler assembler_;
  ReadStep held_ = ReadStep::kNeedMore;  // a step try_read() found and left to async_read()
  // Strand only, here for the same reason.
  Phase phase_ = Phase::kOpen;
  ReadOp read_op_ = ReadOp::kNone;
  Writer writer_ = Writer::kIdle;
  bool read_more_ = false;  // the last socket read filled its buffer: the socket may have more
  PongHandler pong_handler_;
  std::unique_ptr<ReadResult> failure_;  // set once reading has ended
  std::atomic<Clock::rep> read_deadline_{kNoDeadline};

  // Strand only.
  net::cancellation_signal read_cancel_;
  net::cancellation_signal write_cancel_;
  std::unique_ptr<DeadlineTimer> read_timer_;
  std::unique_ptr<DeadlineTimer> write_timer_;
  std::unique_ptr<LingerState> linger_;
  WriteQueue queue_;
  // With pings on: the sweep, this connection's place in its list, when a batch of frames was
  // last started (written by the strand, read by the sweep), and whether a ping went out that no
  // pong has answered yet (cleared by the reader).
  std::shared_ptr<Keepalive> keepalive_;
  KeepaliveLink keepalive_link_;
  std::atomic<Ticks> last_write_{0};
  std::atomic<bool> ping_unanswered_{false};
};

}  // namespace velto::ws::detail
