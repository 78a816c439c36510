// The writing side of a connection: frames handed to the write queue on the strand, and its
// batches written to the socket, bounded in time.

#include "platform/websocket/connection.hpp"

#include <algorithm>
#include <utility>

namespace velto::ws::detail {

// ---- write side ----

void ConnectionImpl::start_write_text(std::shared_ptr<const std::string> payload,
                                      std::unique_ptr<Waiter<ErrorPtr>> waiter) {
  auto op = make_write_op(WriteOp::Kind::kData, Opcode::kText,
                          payload ? std::string_view(*payload) : std::string_view(),
                          Clock::now() + data_write_timeout_);
  op->data = std::move(payload);
  op->waiter = std::move(waiter);
  net::dispatch(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->enqueue(std::move(op));
  });
}

// Sends a control frame on behalf of the reader, which reads on once the frame is written or
// its time is up. The outcome does not matter to the reader.
void ConnectionImpl::send_control(Opcode op_code, std::string payload, ReadWaiter w) {
  auto op = make_write_op(WriteOp::Kind::kControl, op_code, payload,
                          Clock::now() + control_write_timeout_);
  op->control_payload = std::move(payload);
  // With no executor of its own it completes on the strand.
  op->waiter = make_waiter<ErrorPtr>([self = shared_from_this(), w = std::move(w)](
                                         ErrorPtr) mutable { self->read_on(std::move(w)); });
  net::dispatch(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->enqueue(std::move(op));
  });
}

// The sweep's ping, queued as the reader's replies are. It gives the peer the pong wait to
// answer (the read deadline moves that far ahead unless it is later already); no other ping goes
// out until a pong comes, and the pong handler then sets the deadline.
void ConnectionImpl::ping() {
  if (phase_ != Phase::kOpen || ping_unanswered_.load(std::memory_order_relaxed)) return;
  ping_unanswered_.store(true, std::memory_order_relaxed);
  const Clock::time_point now = Clock::now();
  const Clock::rep by = (now + keepalive_->pong_wait()).time_since_epoch().count();
  const Clock::rep current = read_deadline_.load(std::memory_order_relaxed);
  if (current == kNoDeadline || current < by) read_deadline_.store(by, std::memory_order_relaxed);
  auto op = make_write_op(WriteOp::Kind::kControl, Opcode::kPing, {}, now + control_write_timeout_);
  // Written at once when nothing else is, rather than after a flush of its own: a sweep pings
  // thousands of connections in one go, and their frames would all wait in memory together.
  if (writer_ != Writer::kIdle) return enqueue(std::move(op));
  queue_.push(std::move(op));
  start_write();
}

// The application's own close: its frame, then the end of the connection whatever became of
// the frame (written, timed out, or refused because a close frame had gone already).
void ConnectionImpl::start_close(int code, std::string reason,
                                 std::unique_ptr<Waiter<ErrorPtr>> waiter) {
  constexpr std::size_t kMaxReason = 123;  // a control payload is 125 bytes at most
  std::string payload = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  payload.append(reason, 0, std::min(reason.size(), kMaxReason));
  auto op = make_write_op(WriteOp::Kind::kControl, Opcode::kClose, payload,
                          Clock::now() + control_write_timeout_);
  op->control_payload = std::move(payload);
  op->waiter = make_waiter<ErrorPtr>(
      [self = shared_from_this(), waiter = std::move(waiter)](ErrorPtr err) mutable {
        self->close_now();
        waiter->complete(self->strand_, std::move(err));
      });
  net::dispatch(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->enqueue(std::move(op));
  });
}

void ConnectionImpl::enqueue(std::unique_ptr<WriteOp> op) {
  switch (phase_) {
    case Phase::kClosed:
      return op->finish(strand_, {WriteStatus::kClosed, {}});
    case Phase::kBroken:
      return op->finish(strand_, {WriteStatus::kBroken, {}});
    case Phase::kCloseSent:
      return op->finish(strand_,
                        {op->control() ? WriteStatus::kDropped : WriteStatus::kCloseSent, {}});
    case Phase::kOpen:
      break;
  }
  if (op->is_close()) phase_ = Phase::kCloseSent;
  // Only a frame that has to wait needs the timer.
  if (writing()) arm_timer(TimerRole::kWrite, op->deadline);
  queue_.push(std::move(op));
  if (writer_ == Writer::kIdle) {
    // Sent from the strand's own queue, so the frames that other writers are handing in
    // right now join the same batch. (A post from inside the strand stays on this thread.)
    writer_ = Writer::kFlushPosted;
    net::post(strand_, [self = shared_from_this()] {
      self->writer_ = Writer::kIdle;
      if (!self->closed()) self->start_write();
    });
  }
}

// Sends batches of queued frames. The kernel usually takes a batch whole at once, and then
// the writers are answered without a trip through the reactor; what it does not take goes
// out with an asynchronous write, bounded by the timer.
void ConnectionImpl::start_write() {
  while (!queue_.empty() && writer_ == Writer::kIdle) {
    const Clock::time_point now = Clock::now();
    if (keepalive_) last_write_.store(ticks_of(now), std::memory_order_relaxed);
    const Batch batch = queue_.start_batch(now, data_write_timeout_);
    writer_ = Writer::kWriting;
    error_code ec;
    const std::size_t sent =
        tls_ ? tls_.write_some(batch.buffers, ec) : socket_.write_some(batch.buffers, ec);
    if (ec && !would_block(ec)) return on_written(ec, false);
    if (!ec && sent == batch.bytes) {
      on_written({}, false);
      continue;
    }
    // The rest waits for room in the socket: from now on the time bounds matter.
    arm_timer(TimerRole::kWrite, batch.bound);
    auto done = net::bind_cancellation_slot(
        write_cancel_.slot(),
        net::bind_executor(strand_, [self = shared_from_this()](error_code wec, std::size_t) {
          self->on_written(wec, true);
        }));
    if (tls_)
      tls::async_write(socket_, tls_, batch.buffers.skip(ec ? 0 : sent), std::move(done));
    else
      net::async_write(socket_, batch.buffers.skip(ec ? 0 : sent), std::move(done));
  }
}

// `from_async`: the batch went through the reactor, and the next one must be started here.
void ConnectionImpl::on_written(error_code ec, bool from_async) {
  const bool timed_out = writer_ == Writer::kCancelled && ec == net::error::operation_aborted;
  writer_ = Writer::kIdle;
  write_cancel_.slot().clear();
  WriteResult r{WriteStatus::kWritten, {}};
  if (ec)
    r = {closed()    ? WriteStatus::kClosed
         : timed_out ? WriteStatus::kTimedOut
                     : WriteStatus::kFailed,
         ec};
  queue_.finish_batch(strand_, r);
  if (ec) {
    // Part of a frame may be on the wire: nothing can follow it any more.
    if (!closed()) phase_ = Phase::kBroken;
    if (timed_out && !closed()) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    queue_.fail_all(strand_, closed() ? WriteStatus::kClosed : WriteStatus::kBroken);
    return;
  }
  if (from_async) start_write();
}

void ConnectionImpl::on_write_timer() {
  if (closed()) return;
  const Sweep sweep = queue_.sweep(strand_, Clock::now());
  if (sweep.abandon && writer_ == Writer::kWriting) {
    writer_ = Writer::kCancelled;
    write_cancel_.emit(net::cancellation_type::terminal);
  }
  if (sweep.next != Clock::time_point::max())
    arm_timer(TimerRole::kWrite, sweep.next);
  else if (!writing())
    write_timer_.reset();  // idle again: no timer is kept for an idle connection
}

}  // namespace velto::ws::detail
