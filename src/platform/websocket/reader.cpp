// The reading side of a connection: the socket read into the assembler, control frames
// answered, the result handed to the reader.

#include "platform/websocket/connection.hpp"

#include <cstring>
#include <utility>

namespace velto::ws::detail {
namespace {

// Memory for the reader's socket operations, straight from the heap and of their own size. The
// thread's recycling cache would hand such an operation any larger block that another operation
// (an HTTP read, say) left there, and an idle connection keeps its operation for as long as it
// waits.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

// ---- read side ----
//
// A read that the buffered bytes can answer is answered at once. Any other goes on as
// completion handlers (socket reads and control replies, on the strand) that hold the
// connection, with the reader's handler: while a connection waits for
// data, nothing of it waits but the socket operation itself, and no coroutine frame of its own.

std::optional<ReadResult> ConnectionImpl::try_read() {
  const ReadStep s = next_step();
  if (s == ReadStep::kFailed) return ReadResult(*failure_);
  if (s == ReadStep::kMessage) return take_message();
  held_ = s;
  return std::nullopt;
}

void ConnectionImpl::start_read(std::unique_ptr<Waiter<ReadResult>> waiter) {
  read_on(std::move(waiter));
}

// Parses on from where reading stands, pongs handed to the pong handler. Runs without
// suspending, so the parser's state lives in the connection and not in a waiting frame.
ConnectionImpl::ReadStep ConnectionImpl::next_step() {
  for (;;) {
    if (held_ != ReadStep::kNeedMore) return std::exchange(held_, ReadStep::kNeedMore);
    if (failure_) return ReadStep::kFailed;
    std::size_t used = 0;
    const Event e = assembler_.feed(read_buffer_.get() + read_pos_, buffered(), used);
    read_pos_ += static_cast<std::uint32_t>(used);
    switch (e) {
      case Event::kNeedMore:
        return assembler_.wants_direct(read_capacity_) ? ReadStep::kNeedMoreDirect
                                                       : ReadStep::kNeedMore;
      case Event::kMessage:
        return ReadStep::kMessage;
      case Event::kPing:
        return ReadStep::kPing;
      case Event::kEnd:
        return ReadStep::kEnd;
      case Event::kPong: {
        const std::string payload = assembler_.take_control();
        ping_unanswered_.store(false, std::memory_order_relaxed);
        if (pong_handler_) pong_handler_(*this, payload);
        continue;
      }
    }
  }
}

// What to do after `s`: hand the result on, read more, or answer a control frame first.
void ConnectionImpl::on_step(ReadStep s, ReadWaiter w) {
  switch (s) {
    case ReadStep::kFailed:
      return w->complete(strand_, ReadResult(*failure_));
    case ReadStep::kMessage:
      return w->complete(strand_, take_message());
    case ReadStep::kPing:
      return send_control(Opcode::kPong, assembler_.take_control(), std::move(w));
    case ReadStep::kEnd:
      return end_reading(std::move(w));
    case ReadStep::kNeedMore:
    case ReadStep::kNeedMoreDirect:
      return net::dispatch(strand_, [self = shared_from_this(), w = std::move(w),
                                     direct = s == ReadStep::kNeedMoreDirect]() mutable {
        self->read_socket(direct, std::move(w));
      });
  }
}

ReadResult ConnectionImpl::take_message() {
  AssembledMessage m = assembler_.take_message();
  ReadResult result;
  result.kind = m.op == Opcode::kText ? MessageKind::kText : MessageKind::kBinary;
  result.data = std::move(m.data);
  return result;
}

// A broken rule or the peer's close frame: reading is over once the close frame that answers
// it has been written or dropped (control replies may be), and later reads fail alike.
void ConnectionImpl::end_reading(ReadWaiter w) {
  Ending ending = assembler_.take_ending();
  failure_ = std::make_unique<ReadResult>();
  failure_->error = make_error(std::move(ending.text));
  failure_->close_code = ending.peer_code;
  if (ending.peer_code == 0) failure_->sent_code = ending.reply_code;
  std::string payload;
  if (ending.reply_code != 0)
    payload = {static_cast<char>(ending.reply_code >> 8),
               static_cast<char>(ending.reply_code & 0xFF)};
  send_control(Opcode::kClose, std::move(payload), std::move(w));
}

// On the strand: reads until there is a step to hand on. With nothing unparsed in the buffer,
// bytes the socket already has are read at once; when it has none the buffer goes, and the
// connection waits for the socket to become readable with no buffer of its own. A read that
// filled its buffer may have left more behind, so the socket is asked again before waiting;
// after a shorter one it is taken to be empty, which spares a read that would only fail.
void ConnectionImpl::read_socket(bool direct, ReadWaiter w) {
  for (;;) {
    if (closed()) return read_done(direct, {net::error::operation_aborted, 0, false}, std::move(w));
    bool partial = false;
    const Clock::time_point at = read_deadline(partial);
    bool timed = at != Clock::time_point::max();
    if (timed) {
      if (Clock::now() >= at) {
        if (!partial) return read_done(direct, {net::error::timed_out, 0, true}, std::move(w));
        assembler_.expire(partial_message_timeout_);
        return on_step(ReadStep::kEnd, std::move(w));
      }
      timed = watch_read_deadline(at, partial);
    }
    if (direct || buffered() > 0) return read_async(direct, timed, std::move(w));
    // Records that TLS has read already do not make the socket readable.
    if ((!read_buffer_ || !read_more_) && !(tls_ && tls_.pending()))
      return wait_readable(timed, std::move(w));
    const SocketRead r = read_now();
    if (would_block(r.ec)) return wait_readable(timed, std::move(w));
    received(false, r);
    const ReadStep s = next_step();
    if (s != ReadStep::kNeedMore && s != ReadStep::kNeedMoreDirect) return on_step(s, std::move(w));
    direct = s == ReadStep::kNeedMoreDirect;
  }
}

// The earlier of the read deadline and the point by which an incomplete message must be
// complete (`partial` then set); time_point::max() for neither.
Clock::time_point ConnectionImpl::read_deadline(bool& partial) {
  const Clock::rep deadline = read_deadline_.load(std::memory_order_relaxed);
  Clock::time_point at = deadline == kNoDeadline ? Clock::time_point::max()
                                                 : Clock::time_point{Clock::duration(deadline)};
  partial = false;
  if (assembler_.incomplete()) {
    const Clock::time_point by =
        assembler_.incomplete_deadline(Clock::now(), partial_message_timeout_);
    if (by < at) {
      at = by;
      partial = true;
    }
  }
  return at;
}

// A socket operation that the timer cut short: the deadlines are looked at again, as a pong may
// have moved the read deadline meanwhile. A direct read leaves nothing in the message.
void ConnectionImpl::read_timed_out(bool direct, ReadWaiter w) {
  if (direct) assembler_.direct_received(0);
  read_socket(direct, std::move(w));
}

// The completion handler of a reader's socket operation: `f` with the connection, which the
// handler holds, on the connection's strand, which it finds through the connection rather than
// keeping a copy of it. Its memory comes from ExactAllocator.
template <class F>
struct ConnectionImpl::ReaderHandler {
  using executor_type = SerialStrand;
  using allocator_type = ExactAllocator<void>;
  executor_type get_executor() const noexcept { return self->strand_; }
  allocator_type get_allocator() const noexcept { return {}; }
  template <class... Args>
  void operator()(Args&&... args) {
    f(*self, std::forward<Args>(args)...);
  }
  std::shared_ptr<ConnectionImpl> self;
  [[no_unique_address]] F f;
};

// Starts a socket operation of the reader with `done` as its completion handler, on the
// strand. Only an operation that a read deadline may cut short (`timed`) is bound to the
// cancellation slot, whose memory is allocated at its first use and kept: a connection that
// never has a deadline never needs it.
template <class Start, class Done>
void ConnectionImpl::start_read_op(bool timed, Start start, Done done) {
  read_op_ = ReadOp::kPending;
  ReaderHandler<Done> handler{shared_from_this(), std::move(done)};
  if (timed)
    start(net::bind_cancellation_slot(read_cancel_.slot(), std::move(handler)));
  else
    start(std::move(handler));
}

// One socket read through the reactor, into the buffer (or straight into the message).
void ConnectionImpl::read_async(bool direct, bool timed, ReadWaiter w) {
  net::mutable_buffer target = read_target(direct);
  start_read_op(
      timed,
      [this, target](auto done) {
        if (tls_)
          tls::async_read_some(socket_, tls_, target, std::move(done));
        else
          socket_.async_read_some(target, std::move(done));
      },
      [direct, size = target.size(), w = std::move(w)](ConnectionImpl& c, error_code ec,
                                                       std::size_t n) mutable {
        if (c.read_finished(ec)) return c.read_timed_out(direct, std::move(w));
        c.read_more_ = !ec && n == size;
        c.read_done(direct, {ec, n, false}, std::move(w));
      });
}

// Waits until the socket has bytes (or the peer has gone), holding no read buffer meanwhile;
// then reads them into a new one.
void ConnectionImpl::wait_readable(bool timed, ReadWaiter w) {
  if (read_buffer_ && buffered() == 0) release_read_buffer();
  assembler_.release_if_idle();
  if (tls_) tls_.release_buffers();
  start_read_op(
      timed,
      [this](auto done) {
        // A TLS read may have to write first (a TLS 1.3 key update's answer).
        const bool write = tls_ && tls_.wait() == tls::Wait::kWrite;
        socket_.async_wait(write ? LeanSocket::wait_write : LeanSocket::wait_read, std::move(done));
      },
      [w = std::move(w)](ConnectionImpl& c, error_code ec) mutable {
        if (c.read_finished(ec)) return c.read_timed_out(false, std::move(w));
        if (ec) return c.read_done(false, {ec, 0, false}, std::move(w));
        const SocketRead r = c.read_now();
        // Nothing there after all: waiting again passes the deadline check first.
        if (would_block(r.ec)) return c.read_socket(false, std::move(w));
        c.read_done(false, r, std::move(w));
      });
}

// The end of a socket operation of the reader: whether the read deadline cut it short.
bool ConnectionImpl::read_finished(const error_code& ec) {
  const bool timed_out = read_op_ == ReadOp::kTimedOut && ec == net::error::operation_aborted;
  read_op_ = ReadOp::kNone;
  read_cancel_.slot().clear();
  return timed_out;
}

// A read that does not wait, into the empty buffer (made anew if it was released).
SocketRead ConnectionImpl::read_now() {
  if (!read_buffer_) {
    read_capacity_ = read_buffer_size_;
    read_buffer_ = std::make_unique_for_overwrite<char[]>(read_capacity_);
  }
  read_pos_ = read_end_ = 0;
  error_code ec;
  const net::mutable_buffer target = net::buffer(read_buffer_.get(), read_capacity_);
  const std::size_t n = tls_ ? tls_.read_some(target, ec) : socket_.read_some(target, ec);
  read_more_ = !ec && n == read_capacity_;
  // With nothing there, or with reading over (the end of the stream, a failure), no bytes
  // are left to keep.
  if (ec) release_read_buffer();
  return {ec, n, false};
}

void ConnectionImpl::received(bool direct, const SocketRead& r) {
  if (r.ec)
    fail_network(r);
  else if (direct)
    assembler_.direct_received(r.n);
  else
    read_end_ += static_cast<std::uint32_t>(r.n);  // at most the room left in the buffer
}

void ConnectionImpl::release_read_buffer() {
  read_buffer_.reset();
  read_capacity_ = read_buffer_size_;
  read_pos_ = read_end_ = 0;
  read_more_ = false;
}

// Where the next socket read goes: straight into the message for the rest of a large
// payload, otherwise into the read buffer (after moving what is left of it to the front).
net::mutable_buffer ConnectionImpl::read_target(bool direct) {
  if (direct) {
    const std::span<char> room = assembler_.direct_target();
    return net::buffer(room.data(), room.size());
  }
  if (read_pos_ == read_end_) {
    read_pos_ = read_end_ = 0;
  } else if (read_pos_ > 0) {
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_pos_, buffered());
    read_end_ -= read_pos_;
    read_pos_ = 0;
  }
  return net::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_);
}

// Records the failure that ends reading; later reads return it at once.
void ConnectionImpl::fail_network(const SocketRead& r) {
  failure_ = std::make_unique<ReadResult>();
  failure_->timed_out = r.timed_out;
  if (r.timed_out)
    failure_->error = make_error("websocket: the read deadline has passed");
  else if (r.ec == net::error::eof)
    failure_->error = make_error("websocket: the peer ended the connection without a close frame");
  else if (r.ec == net::error::operation_aborted)
    failure_->error = make_error("websocket: the connection was closed");
  else
    failure_->error = make_error("websocket: read failed: " + r.ec.message());
}

void ConnectionImpl::on_read_timer() {
  if (closed()) return;
  bool partial = false;
  const Clock::time_point at = read_deadline(partial);
  if (at == Clock::time_point::max()) return;
  if (Clock::now() < at) {
    watch_read_deadline(at, partial);  // the deadline moved later
    return;
  }
  if (read_op_ == ReadOp::kPending) {
    read_op_ = ReadOp::kTimedOut;
    // A read that began before a ping set the deadline is not bound to the slot; cancelling
    // the socket's operations ends it, and the connection with it.
    if (read_cancel_.slot().has_handler())
      read_cancel_.emit(net::cancellation_type::terminal);
    else {
      error_code ignored;
      socket_.cancel(ignored);
    }
  }
}

// The keepalive sweep watches the read deadline of its connections, and ends a read that passes
// it without the cancellation slot, whose memory a connection would keep from its first use; the
// timer is left for an incomplete message's. True when the read is to be bound to the slot.
bool ConnectionImpl::watch_read_deadline(Clock::time_point at, bool partial) {
  if (keepalive_ && !partial) return false;
  arm_timer(TimerRole::kRead, at);
  return true;
}

}  // namespace velto::ws::detail
