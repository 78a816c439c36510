// The WebSocket connection: one reading task parses frames, and a queue on the connection's
// strand sends frames one at a time, whichever task or thread asked for them.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/websocket/frame.hpp"
#include "platform/websocket/websocket.hpp"

namespace velto::ws {
namespace {

using clock = std::chrono::steady_clock;
using boost::system::error_code;
using detail::opcode;

// Room for the largest control frame (header and payload) whatever read buffer is asked for.
constexpr std::size_t min_read_buffer = 256;
// Frames gathered into one write at most, so one slow batch cannot hold many writers.
constexpr std::size_t max_batch_frames = 16;
constexpr std::size_t max_batch_bytes = 256 * 1024;
// Largest piece of a payload read straight into the message at once.
constexpr std::size_t direct_chunk = 64 * 1024;
// Marks "no read deadline" in the atomic that holds it.
constexpr clock::rep no_deadline = std::numeric_limits<clock::rep>::max();

enum class write_status { written, timed_out, failed, closed, broken, close_sent, dropped };

struct write_result {
  write_status status = write_status::written;
  error_code ec;  // for `failed`: what the network said
};

// The waiting side of one write, type-erased so the queue can hold any completion handler. The
// result goes to the waiter's own executor, never run inside the strand.
class write_waiter {
 public:
  virtual ~write_waiter() = default;
  virtual void complete(write_result result) = 0;
};

template <class Handler>
class write_waiter_impl final : public write_waiter {
 public:
  explicit write_waiter_impl(Handler handler)
      : handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(handler_),
                          net::execution::outstanding_work.tracked)) {}

  // Deferred, not posted: from an I/O thread the result joins that thread's own queue, with no
  // lock of the shared queue and no wake-up of another thread, and still never runs inside the
  // strand.
  void complete(write_result result) override {
    auto ex = net::get_associated_executor(handler_);
    net::defer(ex, [h = std::move(handler_), result]() mutable { std::move(h)(result); });
  }

 private:
  Handler handler_;
  // Keeps the waiter's executor from running out of work while the write is queued.
  decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                       net::execution::outstanding_work.tracked)) work_;
};

struct write_op {
  bool control = false;
  bool started = false;
  std::uint8_t header_size = 0;
  std::array<std::uint8_t, detail::max_server_header> header{};
  std::shared_ptr<const std::string> data;  // data frames: the caller's payload, not copied
  std::string control_payload;              // control frames: at most 125 bytes
  clock::time_point deadline;               // the waiter gives up at this point
  clock::time_point bound;                  // once started: the write is abandoned here
  std::unique_ptr<write_waiter> waiter;     // null once the waiter has been answered
  std::unique_ptr<write_op> next;

  std::string_view payload() const {
    if (!control) return data ? std::string_view(*data) : std::string_view();
    return control_payload;
  }
  void finish(write_result r) {
    if (waiter) {
      waiter->complete(r);
      waiter.reset();
    }
  }
};

struct read_outcome {
  error_code ec;
  std::size_t n = 0;
  bool timed_out = false;
};

// The gathered buffers of one batch. Passed by value, so the write operation carries them and
// the connection keeps no write buffers between writes.
struct frame_buffers {
  std::array<net::const_buffer, 2 * max_batch_frames> items;
  std::size_t count = 0;
  const net::const_buffer* begin() const { return items.data(); }
  const net::const_buffer* end() const { return items.data() + count; }
};

// Memory for the reader's socket operations, straight from the heap and of their own size. The
// thread's recycling cache would hand such an operation any larger block that another operation
// (an HTTP read, say) left there, and an idle connection keeps its operation for as long as it
// waits.
template <class T>
struct exact_allocator {
  using value_type = T;
  exact_allocator() = default;
  template <class U>
  exact_allocator(const exact_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const exact_allocator<U>&) const noexcept {
    return true;
  }
};

// How long a closed connection keeps reading what the peer still sends; see linger().
constexpr std::chrono::seconds linger_time{2};

// What a closed connection needs while it lingers.
struct linger_state {
  explicit linger_state(const net::any_io_executor& strand) : timer(strand) {}
  net::steady_timer timer;
  std::array<char, 512> discard;
};

// The executor that serialises everything a connection does: a strand of the socket's
// io_context, kept as its own type. Each pending operation holds a copy of it and a second one
// that tracks work, for as long as the connection waits; this one is three words, where a strand
// over the type-erased executor is nine and does not fit that executor's small buffer either. A
// socket that already lives on such a strand keeps it, so the reader and the writers share one.
using serial_strand = net::strand<net::io_context::executor_type>;

// The io_context of `ex` when it is one of its executors, with whatever properties (work
// tracking, blocking, relationship) it carries; null for any other executor.
template <std::uintptr_t Bits>
net::io_context* context_if(const net::any_io_executor& ex) {
  const auto* io = ex.target<net::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return io ? &io->context() : nullptr;
}

template <std::uintptr_t... Bits>
net::io_context* io_context_of(const net::any_io_executor& ex,
                               std::integer_sequence<std::uintptr_t, Bits...>) {
  net::io_context* found = nullptr;
  ((found = found ? found : context_if<Bits>(ex)), ...);
  return found;
}

serial_strand serial_executor(const net::any_io_executor& ex) {
  if (const auto* strand = ex.target<serial_strand>()) return *strand;
  // Three property bits: blocking.never, relationship.continuation, outstanding_work.tracked.
  if (net::io_context* io = io_context_of(ex, std::make_integer_sequence<std::uintptr_t, 8>()))
    return serial_strand(io->get_executor());
  throw std::invalid_argument("websocket: the socket's executor is not an io_context's");
}

// The connection's socket, on the io_context's own executor for the same reason: the
// type-erased executor is seven words, in the socket and again in every pending operation.
using lean_socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// The descriptor of `socket` on a socket of that type. It has no operation in progress (it has
// just been taken over), so it can change hands; a failure to do so throws.
lean_socket rehome(tcp::socket& socket, const serial_strand& strand) {
  lean_socket out(strand.get_inner_executor());
  if (!socket.is_open()) return out;
  error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  const auto fd = socket.release(ec);
  if (ec) throw boost::system::system_error(ec, "websocket: taking the socket over");
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "websocket: taking the socket over");
  }
  return out;
}

// A write time-out as the connection keeps it: 32 bits of milliseconds, some 49 days at most.
using short_milliseconds = std::chrono::duration<std::uint32_t, std::milli>;
short_milliseconds short_timeout(std::chrono::milliseconds t) {
  const auto most = std::chrono::milliseconds(std::numeric_limits<std::uint32_t>::max());
  return short_milliseconds(
      static_cast<std::uint32_t>(std::clamp(t, std::chrono::milliseconds(0), most).count()));
}

// A read buffer's size as the connection keeps it.
std::uint32_t buffer_size(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("websocket: read buffer too large");
  return static_cast<std::uint32_t>(n);
}

std::string close_failure_text(int code) {
  if (code == detail::close_no_status)
    return "websocket: the peer sent a close frame without a status code (1005)";
  std::string_view name = detail::close_code_name(code);
  if (name.empty()) return fmt::format("websocket: the peer sent close {}", code);
  return fmt::format("websocket: the peer sent close {} ({})", code, name);
}

class connection_impl final : public Connection {
 public:
  connection_impl(lean_socket socket, serial_strand strand, std::string extra,
                  const Options& options)
      : socket_(std::move(socket)),
        strand_(std::move(strand)),
        max_message_size_(options.max_message_size),
        data_write_timeout_(short_timeout(options.data_write_timeout)),
        control_write_timeout_(short_timeout(options.control_write_timeout)),
        read_buffer_size_(buffer_size(std::max(options.read_buffer_size, min_read_buffer))) {
    read_capacity_ = read_buffer_size_;
    if (!extra.empty()) {
      read_capacity_ = std::max(read_buffer_size_, buffer_size(extra.size()));
      read_buffer_ = std::make_unique_for_overwrite<char[]>(read_capacity_);
      std::memcpy(read_buffer_.get(), extra.data(), extra.size());
      read_end_ = buffer_size(extra.size());
    }
    // Writes are first tried right away (see start_write); they must never block the thread.
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  net::awaitable<ReadResult> read() override;

  std::optional<ReadResult> read(std::function<void(ReadResult)> done) override {
    // As read() does, with the result that is there at once returned.
    const step s = next_step();
    if (s.what == step::kind::failed) return ReadResult(*failure_);
    if (s.what == step::kind::message) return take_message();
    after_step(s, read_callback{this, std::move(done)});
    return std::nullopt;
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    pong_handler_ = std::move(handler);
  }

  void set_read_deadline(clock::time_point deadline) override {
    const bool clear = deadline == clock::time_point{} || deadline == clock::time_point::max();
    read_deadline_.store(clear ? no_deadline : deadline.time_since_epoch().count(),
                         std::memory_order_relaxed);
  }

  net::awaitable<ErrorPtr> write_text(std::shared_ptr<const std::string> payload) override;
  void write_text(std::shared_ptr<const std::string> payload,
                  std::function<void(ErrorPtr)> done) override;

  void close() override {
    net::dispatch(strand_, [self = shared_self()] { self->close_now(); });
  }

  net::any_io_executor executor() override { return strand_; }

 private:
  std::shared_ptr<connection_impl> shared_self() {
    return std::static_pointer_cast<connection_impl>(shared_from_this());
  }

  // ---- read side ----

  // The callback of a read for a caller that is not a coroutine, run on the connection's strand,
  // which it finds through the connection rather than keeping a copy of it for as long as the
  // read waits. The read's operation holds the connection.
  struct read_callback {
    using executor_type = serial_strand;
    executor_type get_executor() const noexcept { return conn->strand_; }
    void operator()(ReadResult r) { done(std::move(r)); }
    connection_impl* conn;
    std::function<void(ReadResult)> done;
  };
  // A read that the buffered bytes can answer is answered at once. Any other goes on as
  // completion handlers (socket reads and control replies, on the strand) that carry the
  // reader's handler and post the result to it: while a connection waits for data, nothing of
  // it waits but the socket read itself, and no coroutine frame of its own.

  // The payloads being assembled: made when a frame needs them, let go when the connection
  // waits between messages (see wait_readable), so an idle connection has none.
  struct payload_state {
    std::string message;  // the data message
    std::string control;  // the payload of a control frame
  };
  payload_state& payloads() {
    if (!payloads_) payloads_ = std::make_unique<payload_state>();
    return *payloads_;
  }

  struct step {
    enum class kind : std::uint8_t {
      need_more,
      message,
      ping,
      pong,
      close,
      violation,
      too_big,
      failed  // next_step(): reading has ended, see failure_
    };
    kind what = kind::need_more;
    bool direct = false;              // need_more: read into the message itself
    std::string_view violation = {};  // violation: the broken rule
  };

  // What to do after `s` (from next_step()): read more, or answer a control frame or a broken
  // rule; then on with read_on(). From the reader's task or from the strand.
  template <class Handler>
  void after_step(const step& s, Handler handler) {
    using kind = step::kind;
    switch (s.what) {
      case kind::need_more:
        return net::dispatch(
            strand_, [self = shared_self(), direct = s.direct, h = std::move(handler)]() mutable {
              self->read_socket(direct, std::move(h));
            });
      case kind::ping:
        return send_control(opcode::pong, std::exchange(payloads().control, std::string()),
                            [self = shared_self(), h = std::move(handler)]() mutable {
                              self->read_on(std::move(h));
                            });
      case kind::close:
        return peer_closed(std::move(handler));
      case kind::violation:
        return protocol_violation(s.violation, std::move(handler));
      case kind::too_big:
        return fail_with_close(
            detail::close_too_big,
            fmt::format("websocket: message larger than the limit of {} bytes", max_message_size_),
            std::move(handler));
      default:
        return read_on(std::move(handler));
    }
  }

  // Parses on from where reading stands; the result goes to `handler`, on its own executor.
  template <class Handler>
  void read_on(Handler handler) {
    on_step(next_step(), std::move(handler));
  }

  template <class Handler>
  void on_step(const step& s, Handler handler) {
    if (s.what == step::kind::failed) return deliver(std::move(handler), ReadResult(*failure_));
    if (s.what == step::kind::message) return deliver(std::move(handler), take_message());
    after_step(s, std::move(handler));
  }

  // Deferred like a write's result (see write_waiter_impl::complete).
  template <class Handler>
  static void deliver(Handler handler, ReadResult result) {
    auto ex = net::get_associated_executor(handler);
    net::defer(ex, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

  // On the strand: reads until there is a step to hand on. With nothing unparsed in the buffer,
  // bytes the socket already has are read at once; when it has none the buffer goes, and the
  // connection waits for the socket to become readable with no buffer of its own. A read that
  // filled its buffer may have left more behind, so the socket is asked again before waiting;
  // after a shorter one it is taken to be empty, which spares a read that would only fail.
  template <class Handler>
  void read_socket(bool direct, Handler handler) {
    for (;;) {
      if (closed_) return read_done(direct, {net::error::operation_aborted, 0, false}, handler);
      const clock::rep deadline = read_deadline_.load(std::memory_order_relaxed);
      const bool timed = deadline != no_deadline;
      if (timed) {
        const clock::time_point at{clock::duration(deadline)};
        if (clock::now() >= at) return read_done(direct, {net::error::timed_out, 0, true}, handler);
        arm_read_timer(at);
      }
      if (direct || buffered() > 0) return read_async(direct, timed, std::move(handler));
      if (!read_buffer_ || !read_more_) return wait_readable(timed, std::move(handler));
      const read_outcome r = read_now();
      if (would_block(r.ec)) return wait_readable(timed, std::move(handler));
      received(false, r);
      const step s = next_step();
      if (s.what != step::kind::need_more) return on_step(s, std::move(handler));
      direct = s.direct;
    }
  }

  // Starts a socket operation of the reader with `done` as its completion handler, on the
  // strand. Only an operation that a read deadline may cut short (`timed`) is bound to the
  // cancellation slot, whose memory is allocated at its first use and kept: a connection that
  // never has a deadline never needs it.
  template <class Start, class Done>
  void start_read_op(bool timed, Start start, Done done) {
    read_pending_ = true;
    reader_handler<Done> handler{shared_self(), std::move(done)};
    if (timed)
      start(net::bind_cancellation_slot(read_cancel_.slot(), std::move(handler)));
    else
      start(std::move(handler));
  }

  // The completion handler of a reader's socket operation: `f` with the connection, which the
  // handler holds, on the connection's strand, which it finds through the connection rather than
  // keeping a copy of it. Its memory comes from exact_allocator.
  template <class F>
  struct reader_handler {
    using executor_type = serial_strand;
    using allocator_type = exact_allocator<void>;
    executor_type get_executor() const noexcept { return self->strand_; }
    allocator_type get_allocator() const noexcept { return {}; }
    template <class... Args>
    void operator()(Args&&... args) {
      f(*self, std::forward<Args>(args)...);
    }
    std::shared_ptr<connection_impl> self;
    F f;
  };

  // One socket read through the reactor, into the buffer (or straight into the message).
  template <class Handler>
  void read_async(bool direct, bool timed, Handler handler) {
    read_direct_ = direct;
    net::mutable_buffer target = read_target(direct);
    start_read_op(
        timed, [this, target](auto done) { socket_.async_read_some(target, std::move(done)); },
        [h = std::move(handler), size = target.size()](connection_impl& c, error_code ec,
                                                       std::size_t n) mutable {
          const bool timed_out = c.read_finished(ec);
          c.read_more_ = !ec && n == size;
          c.read_done(c.read_direct_, {ec, n, timed_out}, h);
        });
  }

  // Waits until the socket has bytes (or the peer has gone), holding no read buffer meanwhile;
  // then reads them into a new one.
  template <class Handler>
  void wait_readable(bool timed, Handler handler) {
    if (read_buffer_ && buffered() == 0) release_read_buffer();
    // Between messages nothing is being assembled either.
    if (in_header_ && !in_message_) payloads_.reset();
    start_read_op(
        timed, [this](auto done) { socket_.async_wait(lean_socket::wait_read, std::move(done)); },
        [h = std::move(handler)](connection_impl& c, error_code ec) mutable {
          const bool timed_out = c.read_finished(ec);
          if (ec) return c.read_done(false, {ec, 0, timed_out}, h);
          const read_outcome r = c.read_now();
          // Nothing there after all: waiting again passes the deadline check first.
          if (would_block(r.ec)) return c.read_socket(false, std::move(h));
          c.read_done(false, r, h);
        });
  }

  static bool would_block(const error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
  }

  // The end of a socket operation of the reader: whether the read deadline cut it short.
  bool read_finished(const error_code& ec) {
    read_pending_ = false;
    read_cancel_.slot().clear();
    const bool timed_out = read_timed_out_ && ec == net::error::operation_aborted;
    read_timed_out_ = false;
    return timed_out;
  }

  // A read that does not wait, into the empty buffer (made anew if it was released).
  read_outcome read_now() {
    if (!read_buffer_) {
      read_capacity_ = read_buffer_size_;
      read_buffer_ = std::make_unique_for_overwrite<char[]>(read_capacity_);
    }
    read_pos_ = read_end_ = 0;
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(read_buffer_.get(), read_capacity_), ec);
    read_more_ = !ec && n == read_capacity_;
    // With nothing there, or with reading over (the end of the stream, a failure), no bytes
    // are left to keep.
    if (ec) release_read_buffer();
    return {ec, n, false};
  }

  void release_read_buffer() {
    read_buffer_.reset();
    read_capacity_ = read_buffer_size_;
    read_pos_ = read_end_ = 0;
    read_more_ = false;
  }

  template <class Handler>
  void read_done(bool direct, const read_outcome& r, Handler& handler) {
    received(direct, r);
    read_on(std::move(handler));
  }

  // The read timer stays armed across reads while the deadline does not move, so a deadline
  // costs no timer operation per message.
  void arm_read_timer(clock::time_point at) {
    if (!read_timer_) read_timer_ = std::make_unique<net::steady_timer>(strand_);
    if (read_timer_armed_ && read_timer_->expiry() <= at) return;
    read_timer_armed_ = true;
    read_timer_->expires_at(at);
    read_timer_->async_wait(
        net::bind_executor(strand_, [self = shared_self(), gen = ++read_timer_gen_](error_code ec) {
          if (ec || gen != self->read_timer_gen_) return;
          self->on_read_timer();
        }));
  }

  void on_read_timer() {
    read_timer_armed_ = false;
    if (closed_) return;
    const clock::rep deadline = read_deadline_.load(std::memory_order_relaxed);
    if (deadline == no_deadline) return;
    const clock::time_point at{clock::duration(deadline)};
    if (clock::now() < at) return arm_read_timer(at);  // the deadline moved later
    if (read_pending_) {
      read_timed_out_ = true;
      read_cancel_.emit(net::cancellation_type::terminal);
    }
  }

  // Where the next socket read goes: straight into the message for the rest of a large
  // payload, otherwise into the read buffer (after moving what is left of it to the front).
  net::mutable_buffer read_target(bool direct) {
    if (direct) {
      // The message grows with what arrives, never ahead of it by more than one chunk, so a
      // header that only claims a large payload costs no memory.
      const std::size_t chunk = static_cast<std::size_t>(
          std::min<std::uint64_t>(frame_.length - frame_got_, direct_chunk));
      std::string& message = payloads().message;
      const std::size_t at = message.size();
      message.resize(at + chunk);
      return net::buffer(message.data() + at, chunk);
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

  // Parses what the read buffer holds, as far as it goes. Runs without suspending, so the
  // parser's state lives in the connection and not in the frame of the waiting coroutine.
  step advance();

  // advance() with pongs handed to the pong handler, and `failed` once reading has ended.
  step next_step() {
    for (;;) {
      if (failure_) return {step::kind::failed};
      const step s = advance();
      if (s.what != step::kind::pong) return s;
      if (pong_handler_) pong_handler_(payloads().control);
      payloads().control = std::string();
    }
  }

  std::size_t buffered() const { return read_end_ - read_pos_; }
  void consume(std::size_t n) { read_pos_ += static_cast<std::uint32_t>(n); }
  const std::uint8_t* read_cursor() const {
    return reinterpret_cast<const std::uint8_t*>(read_buffer_.get() + read_pos_);
  }

  // Records the failure that ends reading; later reads return it at once.
  void fail(ErrorPtr error, int close_code = 0, bool timed_out = false) {
    failure_ = std::make_unique<ReadResult>();
    failure_->error = std::move(error);
    failure_->close_code = close_code;
    failure_->timed_out = timed_out;
  }

  void fail_network(const read_outcome& r) {
    if (r.timed_out) return fail(make_error("websocket: the read deadline has passed"), 0, true);
    if (r.ec == net::error::eof)
      return fail(make_error("websocket: the peer ended the connection without a close frame"));
    if (r.ec == net::error::operation_aborted)
      return fail(make_error("websocket: the connection was closed"));
    return fail(make_error("websocket: read failed: " + r.ec.message()));
  }

  // Answers a broken rule with close `code` and ends reading. The close reply may be dropped
  // like any control reply; reading ends either way.
  template <class Handler>
  void fail_with_close(int code, std::string message, Handler handler) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    send_control(
        opcode::close, std::move(payload),
        [self = shared_self(), message = std::move(message), h = std::move(handler)]() mutable {
          self->fail(make_error(std::move(message)));
          self->read_on(std::move(h));
        });
  }

  template <class Handler>
  void protocol_violation(std::string_view what, Handler handler) {
    fail_with_close(detail::close_protocol_error,
                    fmt::format("websocket: protocol error: {}", what), std::move(handler));
  }

  // A close frame: echo its code (not its reason), then reading is over.
  template <class Handler>
  void peer_closed(Handler handler) {
    const std::string payload = std::exchange(payloads().control, std::string());
    if (payload.size() == 1)
      return protocol_violation("close frame of one byte", std::move(handler));
    int code = detail::close_no_status;
    std::string echo;
    if (payload.size() >= 2) {
      code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
      if (!detail::valid_close_code(code))
        return protocol_violation(fmt::format("invalid close code {}", code), std::move(handler));
      echo.assign(payload, 0, 2);
    }
    send_control(opcode::close, std::move(echo),
                 [self = shared_self(), code, h = std::move(handler)]() mutable {
                   self->fail(make_error(close_failure_text(code)), code);
                   self->read_on(std::move(h));
                 });
  }

  void received(bool direct, const read_outcome& r);
  std::unique_ptr<write_op> text_op(std::shared_ptr<const std::string> payload);
  ReadResult take_message();

  // ---- write side: everything below runs on the strand ----

  template <class Token>
  auto async_enqueue(std::unique_ptr<write_op> op, Token&& token) {
    return net::async_initiate<Token, void(write_result)>(
        [this](auto handler, std::unique_ptr<write_op> queued) {
          queued->waiter =
              std::make_unique<write_waiter_impl<decltype(handler)>>(std::move(handler));
          net::dispatch(strand_, [self = shared_self(), queued = std::move(queued)]() mutable {
            self->enqueue(std::move(queued));
          });
        },
        token, std::move(op));
  }

  // Sends a control frame on behalf of the reader; `then` runs on the strand once the frame is
  // written or its time is up. The outcome does not matter to the reader.
  template <class Then>
  void send_control(opcode op_code, std::string payload, Then then) {
    auto op = std::make_unique<write_op>();
    op->control = true;
    op->header_size = static_cast<std::uint8_t>(
        detail::write_server_header(op->header.data(), op_code, payload.size()));
    op->control_payload = std::move(payload);
    op->deadline = clock::now() + control_write_timeout_;
    async_enqueue(
        std::move(op),
        net::bind_executor(strand_, [then = std::move(then)](write_result) mutable { then(); }));
  }

  void enqueue(std::unique_ptr<write_op> op) {
    const bool is_close = op->control && (op->header[0] & 0x0F) == 0x8;
    if (closed_) return op->finish({write_status::closed, {}});
    if (broken_) return op->finish({write_status::broken, {}});
    // Nothing may follow a close frame on the wire.
    if (close_sent_)
      return op->finish({op->control ? write_status::dropped : write_status::close_sent, {}});
    if (is_close) close_sent_ = true;

    // Only a frame that has to wait needs the timer.
    if (writing_) arm_write_timer(op->deadline);
    write_op* raw = op.get();
    if (queue_tail_)
      queue_tail_->next = std::move(op);
    else
      queue_head_ = std::move(op);
    queue_tail_ = raw;
    if (!writing_ && !flush_pending_) {
      // Sent from the strand's own queue, so the frames that other writers are handing in
      // right now join the same batch. (A post from inside the strand stays on this thread.)
      flush_pending_ = true;
      net::post(strand_, [self = shared_self()] {
        self->flush_pending_ = false;
        if (!self->closed_) self->start_write();
      });
    }
  }

  // Sends batches of queued frames. The kernel usually takes a batch whole at once, and then
  // the writers are answered without a trip through the reactor; what it does not take goes
  // out with an asynchronous write, bounded by the timer.
  void start_write() {
    while (queue_head_ && !writing_) {
      const clock::time_point now = clock::now();
      frame_buffers buffers;
      std::size_t frames = 0, bytes = 0;
      clock::time_point bound = clock::time_point::max();
      write_op* op = queue_head_.get();
      for (; op && frames < max_batch_frames; op = op->next.get()) {
        std::string_view payload = op->payload();
        if (frames > 0 && bytes + payload.size() > max_batch_bytes) break;
        op->started = true;
        // A data write is abandoned when its writer gives up; a control reply that has started
        // cannot be taken back, so it gets as long as data would.
        op->bound = op->control ? now + data_write_timeout_ : op->deadline;
        bound = std::min(bound, op->bound);
        buffers.items[buffers.count++] = net::buffer(op->header.data(), op->header_size);
        if (!payload.empty()) buffers.items[buffers.count++] = net::buffer(payload);
        bytes += op->header_size + payload.size();
        ++frames;
      }
      writing_ = true;
      batch_frames_ = static_cast<std::uint8_t>(frames);

      error_code ec;
      const std::size_t sent = socket_.write_some(buffers, ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        on_written(ec, false);
        return;
      }
      if (!ec && sent == bytes) {
        on_written({}, false);
        continue;
      }
      // The rest waits for room in the socket: from now on the time bounds matter.
      for (write_op* queued = op; queued; queued = queued->next.get())
        bound = std::min(bound, queued->deadline);
      arm_write_timer(bound);
      net::async_write(
          socket_, skip(buffers, ec ? 0 : sent),
          net::bind_cancellation_slot(
              write_cancel_.slot(),
              net::bind_executor(strand_, [self = shared_self()](error_code wec, std::size_t) {
                self->on_written(wec, true);
              })));
    }
  }

  static frame_buffers skip(const frame_buffers& in, std::size_t n) {
    frame_buffers out;
    for (std::size_t i = 0; i < in.count; ++i) {
      net::const_buffer b = in.items[i];
      if (n >= b.size()) {
        n -= b.size();
        continue;
      }
      out.items[out.count++] = b + n;
      n = 0;
    }
    return out;
  }

  // `from_async`: the batch went through the reactor, and the next one must be started here.
  void on_written(error_code ec, bool from_async) {
    writing_ = false;
    write_cancel_.slot().clear();
    const bool timed_out = write_timed_out_ && ec == net::error::operation_aborted;
    write_timed_out_ = false;
    write_result r{write_status::written, {}};
    if (ec)
      r = {closed_     ? write_status::closed
           : timed_out ? write_status::timed_out
                       : write_status::failed,
           ec};
    for (std::size_t i = 0; i < batch_frames_ && queue_head_; ++i) pop_front()->finish(r);
    batch_frames_ = 0;
    if (ec) {
      // Part of a frame may be on the wire: nothing can follow it any more.
      broken_ = true;
      if (timed_out && !closed_) {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      fail_queue(closed_ ? write_status::closed : write_status::broken);
      return;
    }
    if (from_async) start_write();
  }

  std::unique_ptr<write_op> pop_front() {
    std::unique_ptr<write_op> op = std::move(queue_head_);
    queue_head_ = std::move(op->next);
    if (!queue_head_) queue_tail_ = nullptr;
    return op;
  }

  void fail_queue(write_status status) {
    while (queue_head_) {
      auto op = pop_front();
      op->finish(
          {op->control && status != write_status::closed ? write_status::dropped : status, {}});
    }
  }

  // One timer serves every write of the connection; it is armed for the earliest point at
  // which something must give up, and left to run out rather than cancelled on every write.
  void arm_write_timer(clock::time_point at) {
    if (!write_timer_) write_timer_ = std::make_unique<net::steady_timer>(strand_);
    if (write_timer_armed_ && write_timer_->expiry() <= at) return;
    write_timer_armed_ = true;
    write_timer_->expires_at(at);
    write_timer_->async_wait(net::bind_executor(
        strand_, [self = shared_self(), gen = ++write_timer_gen_](error_code ec) {
          if (ec || gen != self->write_timer_gen_) return;
          self->on_write_timer();
        }));
  }

  void on_write_timer() {
    write_timer_armed_ = false;
    if (closed_) return;
    const clock::time_point now = clock::now();
    clock::time_point next = clock::time_point::max();
    std::unique_ptr<write_op>* link = &queue_head_;
    write_op* last = nullptr;
    bool abandon = false;
    while (write_op* op = link->get()) {
      if (op->started) {
        if (now >= op->bound) abandon = true;
        // A control reply's waiter is released at its deadline even while the frame is out.
        if (op->waiter && op->control && now >= op->deadline)
          op->finish({write_status::dropped, {}});
        if (op->waiter && op->control) next = std::min(next, op->deadline);
        next = std::min(next, op->bound);
      } else if (now >= op->deadline) {
        std::unique_ptr<write_op> expired = std::move(*link);
        *link = std::move(expired->next);
        expired->finish({expired->control ? write_status::dropped : write_status::timed_out, {}});
        continue;
      } else {
        next = std::min(next, op->deadline);
      }
      last = op;
      link = &op->next;
    }
    queue_tail_ = last;
    if (abandon && writing_ && !write_timed_out_) {
      write_timed_out_ = true;
      write_cancel_.emit(net::cancellation_type::terminal);
    }
    if (next != clock::time_point::max()) {
      arm_write_timer(next);
    } else if (!writing_) {
      write_timer_.reset();  // idle again: no timer is kept for an idle connection
    }
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    // Pending reads and the write in flight complete as aborted; the peer sees the end of the
    // stream at once.
    socket_.cancel(ignored);
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (read_timer_) read_timer_->cancel();
    if (write_timer_) write_timer_->cancel();
    // Frames not yet started fail now; those in flight fail when their write completes.
    std::unique_ptr<write_op>* link = &queue_head_;
    write_op* last = nullptr;
    while (write_op* op = link->get()) {
      if (op->started) {
        last = op;
        link = &op->next;
        continue;
      }
      std::unique_ptr<write_op> gone = std::move(*link);
      *link = std::move(gone->next);
      gone->finish({write_status::closed, {}});
    }
    queue_tail_ = last;
    linger();
  }

  // Closing a socket that still has unread input makes the kernel send a reset, and a reset
  // can destroy what the peer has not read yet, such as our close frame. So the input is read
  // and thrown away until the peer ends its side, or for linger_time at most, before the
  // socket is released.
  void linger() {
    linger_ = std::make_unique<linger_state>(strand_);
    linger_->timer.expires_after(linger_time);
    linger_->timer.async_wait(
        net::bind_executor(strand_, [self = shared_self()](error_code) { self->release(); }));
    linger_read();
  }

  void linger_read() {
    socket_.async_read_some(
        net::buffer(linger_->discard),
        net::bind_executor(strand_, [self = shared_self()](error_code ec, std::size_t) {
          if (ec)
            self->release();
          else if (self->socket_.is_open())
            self->linger_read();
        }));
  }

  void release() {
    if (!socket_.is_open()) return;
    error_code ignored;
    socket_.close(ignored);
    linger_->timer.cancel();
  }

  static ErrorPtr write_error(const write_result& r) {
    switch (r.status) {
      case write_status::written:
        return nullptr;
      case write_status::timed_out:
        return make_error("websocket: the write did not finish within its time limit");
      case write_status::failed:
        return make_error("websocket: write failed: " + r.ec.message());
      case write_status::closed:
        return make_error("websocket: the connection is closed");
      case write_status::broken:
        return make_error("websocket: an earlier write failed; the connection cannot be written");
      case write_status::close_sent:
        return make_error("websocket: a close frame has been sent; no message may follow");
      case write_status::dropped:
        return make_error("websocket: the frame was dropped");
    }
    return nullptr;
  }

  lean_socket socket_;
  serial_strand strand_;
  const std::size_t max_message_size_;
  const short_milliseconds data_write_timeout_;
  const short_milliseconds control_write_timeout_;

  // Reader only. Small fields are kept together, as 10 000 idle connections keep them all.
  std::unique_ptr<char[]> read_buffer_;   // null while nothing unparsed waits in it
  const std::uint32_t read_buffer_size_;  // of each read buffer made while the connection lives
  std::uint32_t read_capacity_ = 0;
  std::uint32_t read_pos_ = 0;
  std::uint32_t read_end_ = 0;
  std::function<void(std::string_view)> pong_handler_;
  std::unique_ptr<ReadResult> failure_;      // set once reading has ended
  detail::frame_header frame_;               // the frame being read
  unsigned read_timer_gen_ = 0;              // strand only, here where it fills a gap
  unsigned write_timer_gen_ = 0;             // likewise
  std::size_t frame_start_ = 0;              // where frame_'s payload begins in the message
  std::uint64_t frame_got_ = 0;              // payload bytes of frame_ received so far
  std::unique_ptr<payload_state> payloads_;  // made when needed (see payloads())
  std::atomic<clock::rep> read_deadline_{no_deadline};
  bool read_direct_ = false;  // the socket read in progress goes into the message
  bool in_header_ = true;     // still waiting for the whole header of frame_
  bool in_message_ = false;   // a fragmented data message is open
  MessageKind kind_ = MessageKind::text;

  // Strand only.
  bool closed_ = false;
  bool read_pending_ = false;
  bool read_more_ = false;  // the last socket read filled its buffer: the socket may have more
  bool read_timed_out_ = false;
  bool read_timer_armed_ = false;
  bool writing_ = false;
  bool flush_pending_ = false;
  bool write_timed_out_ = false;
  bool write_timer_armed_ = false;
  bool broken_ = false;
  bool close_sent_ = false;
  std::uint8_t batch_frames_ = 0;  // at most max_batch_frames
  net::cancellation_signal read_cancel_;
  net::cancellation_signal write_cancel_;
  std::unique_ptr<net::steady_timer> read_timer_;
  std::unique_ptr<net::steady_timer> write_timer_;
  std::unique_ptr<linger_state> linger_;
  std::unique_ptr<write_op> queue_head_;
  write_op* queue_tail_ = nullptr;
};

std::unique_ptr<write_op> connection_impl::text_op(std::shared_ptr<const std::string> payload) {
  auto op = std::make_unique<write_op>();
  const std::size_t size = payload ? payload->size() : 0;
  op->header_size =
      static_cast<std::uint8_t>(detail::write_server_header(op->header.data(), opcode::text, size));
  op->data = std::move(payload);
  op->deadline = clock::now() + data_write_timeout_;
  return op;
}

net::awaitable<ErrorPtr> connection_impl::write_text(std::shared_ptr<const std::string> payload) {
  write_result r = co_await async_enqueue(text_op(std::move(payload)), net::use_awaitable);
  co_return write_error(r);
}

void connection_impl::write_text(std::shared_ptr<const std::string> payload,
                                 std::function<void(ErrorPtr)> done) {
  async_enqueue(text_op(std::move(payload)),
                net::bind_executor(strand_, [done = std::move(done)](write_result r) mutable {
                  done(write_error(r));
                }));
}

connection_impl::step connection_impl::advance() {
  using kind = step::kind;
  for (;;) {
    if (in_header_) {
      const detail::parse_result parsed = detail::parse_client_header(read_cursor(), buffered());
      if (parsed.status == detail::parse_status::incomplete) return {};
      if (parsed.status == detail::parse_status::violation)
        return {kind::violation, false, parsed.violation};
      frame_ = parsed.header;
      consume(frame_.size);
      if (!detail::is_control(frame_.op)) {
        if (frame_.op == opcode::continuation) {
          if (!in_message_) return {kind::violation, false, "continuation frame without a message"};
        } else {
          if (in_message_)
            return {kind::violation, false, "new message inside a fragmented message"};
          in_message_ = true;
          kind_ = frame_.op == opcode::text ? MessageKind::text : MessageKind::binary;
        }
        // Refused as soon as the header says so, before any of the payload is buffered.
        const std::size_t assembled = payloads_ ? payloads_->message.size() : 0;
        if (frame_.length > max_message_size_ - assembled) return {kind::too_big};
        frame_start_ = assembled;
      }
      frame_got_ = 0;
      in_header_ = false;
    }

    const bool control = detail::is_control(frame_.op);
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), frame_.length - frame_got_));
    if (take > 0) {
      if (control)
        payloads().control.append(read_buffer_.get() + read_pos_, take);
      else
        payloads().message.append(read_buffer_.get() + read_pos_, take);
      consume(take);
    }
    frame_got_ += take;
    if (frame_got_ < frame_.length) {
      // A large rest of a payload is read into the message, not through the buffer.
      const bool direct = !control && frame_.length - frame_got_ >= read_capacity_;
      return {kind::need_more, direct};
    }

    in_header_ = true;
    if (control) {
      std::string& payload = payloads().control;
      detail::unmask(payload.data(), payload.size(), frame_.mask, 0);
      switch (frame_.op) {
        case opcode::ping:
          return {kind::ping};
        case opcode::pong:
          return {kind::pong};
        default:
          return {kind::close};
      }
    }
    detail::unmask(payloads().message.data() + frame_start_,
                   static_cast<std::size_t>(frame_.length), frame_.mask, 0);
    if (frame_.fin) {
      in_message_ = false;
      return {kind::message};
    }
  }
}

net::awaitable<ReadResult> ready(ReadResult result) {
  co_return result;
}

net::awaitable<ReadResult> connection_impl::read() {
  // Not a coroutine of its own: see after_step().
  const step s = next_step();
  if (s.what == step::kind::failed) return ready(ReadResult(*failure_));
  if (s.what == step::kind::message) return ready(take_message());
  // The initiation runs at once, while the caller holds the connection; what it captures stays
  // in the awaiting frame for as long as the read waits, so it holds no reference of its own.
  return net::async_initiate<const net::use_awaitable_t<>&, void(ReadResult)>(
      [this, s](auto handler) { after_step(s, std::move(handler)); }, net::use_awaitable);
}

void connection_impl::received(bool direct, const read_outcome& r) {
  if (r.ec) {
    fail_network(r);
  } else if (direct) {
    frame_got_ += r.n;
    // Drop the unused rest.
    payloads_->message.resize(frame_start_ + static_cast<std::size_t>(frame_got_));
  } else {
    read_end_ += static_cast<std::uint32_t>(r.n);  // at most the room left in the buffer
  }
}

ReadResult connection_impl::take_message() {
  ReadResult result;
  result.kind = kind_;
  if (payloads_) result.data = std::exchange(payloads_->message, std::string());
  return result;
}

}  // namespace

ConnectionPtr make_connection(tcp::socket socket, std::string extra, const Options& options,
                              const net::any_io_executor& given) {
  const serial_strand* usable = given ? given.target<serial_strand>() : nullptr;
  serial_strand strand = usable ? *usable : serial_executor(socket.get_executor());
  lean_socket lean = rehome(socket, strand);
  return std::make_shared<connection_impl>(std::move(lean), std::move(strand), std::move(extra),
                                           options);
}

}  // namespace velto::ws
