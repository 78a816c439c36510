// The WebSocket connection: the glue between the socket, the message assembler and the write
// queue, with its timers, its close and its linger. See connection.hpp.

#include "platform/websocket/connection.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velto::ws {
namespace detail {
namespace {

// Room for the largest control frame (header and payload) whatever read buffer is asked for.
constexpr std::size_t kMinReadBuffer = 256;
// How long a closed connection keeps reading what the peer still sends; see linger().
constexpr std::chrono::seconds kLingerTime{2};

ShortMilliseconds short_timeout(std::chrono::milliseconds t) {
  const auto most = std::chrono::milliseconds(std::numeric_limits<std::uint32_t>::max());
  return ShortMilliseconds(
      static_cast<std::uint32_t>(std::clamp(t, std::chrono::milliseconds(0), most).count()));
}

// A read buffer's size as the connection keeps it.
std::uint32_t buffer_size(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("websocket: read buffer too large");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

ConnectionImpl::ConnectionImpl(LeanSocket socket, SerialStrand strand, std::string extra,
                               const Options& options, tls::Stream tls)
    : socket_(std::move(socket)),
      tls_(std::move(tls)),
      strand_(std::move(strand)),
      data_write_timeout_(short_timeout(options.data_write_timeout)),
      control_write_timeout_(short_timeout(options.control_write_timeout)),
      partial_message_timeout_(short_timeout(options.partial_message_timeout)),
      read_buffer_size_(buffer_size(std::max(options.read_buffer_size, kMinReadBuffer))),
      assembler_(options.max_message_size, options.pending_budget) {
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
  if (options.keepalive) {
    keepalive_ = options.keepalive;
    last_write_.store(ticks_of(Clock::now()), std::memory_order_relaxed);
    keepalive_->join(this);
  }
}

ConnectionImpl::~ConnectionImpl() {
  if (keepalive_) keepalive_->leave(this);
}

void ConnectionImpl::keepalive_due(bool expired) {
  net::post(strand_, [self = shared_from_this(), expired] {
    if (expired)
      self->on_read_timer();
    else
      self->ping();
  });
}

void ConnectionImpl::arm_timer(TimerRole role, Clock::time_point at) {
  std::unique_ptr<DeadlineTimer>& t = timer(role);
  if (!t) t = std::make_unique<DeadlineTimer>(strand_);
  if (t->armed && t->timer.expiry() <= at) return;
  t->armed = true;
  t->timer.expires_at(at);
  t->timer.async_wait(net::bind_executor(
      strand_, [self = shared_from_this(), role, gen = ++t->generation](error_code ec) {
        if (ec || gen != self->timer(role)->generation) return;
        self->timer(role)->armed = false;
        if (role == TimerRole::kRead)
          self->on_read_timer();
        else
          self->on_write_timer();
      }));
}

void ConnectionImpl::close_now() {
  if (closed()) return;
  phase_ = Phase::kClosed;
  error_code ignored;
  // Pending reads and the write in flight complete as aborted; the peer sees the end of the
  // stream at once.
  socket_.cancel(ignored);
  // close_notify cannot follow a record that is still half on its way.
  if (tls_ && !writing()) tls_.shutdown();
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (read_timer_) read_timer_->timer.cancel();
  if (write_timer_) write_timer_->timer.cancel();
  // Frames not yet started fail now; those in flight fail when their write completes.
  queue_.fail_queued(strand_, WriteStatus::kClosed);
  linger();
}

// Closing a socket that still has unread input makes the kernel send a reset, and a reset
// can destroy what the peer has not read yet, such as our close frame. So the input is read
// and thrown away until the peer ends its side, or for kLingerTime at most, before the
// socket is released.
void ConnectionImpl::linger() {
  linger_ = std::make_unique<LingerState>(strand_);
  linger_->timer.expires_after(kLingerTime);
  linger_->timer.async_wait(
      net::bind_executor(strand_, [self = shared_from_this()](error_code) { self->release(); }));
  linger_read();
}

void ConnectionImpl::linger_read() {
  socket_.async_read_some(
      net::buffer(linger_->discard),
      net::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec)
          self->release();
        else if (self->socket_.is_open())
          self->linger_read();
      }));
}

void ConnectionImpl::release() {
  if (!socket_.is_open()) return;
  error_code ignored;
  socket_.close(ignored);
  linger_->timer.cancel();
}

}  // namespace detail

ConnectionPtr make_connection(tcp::socket socket, std::string extra, const Options& options,
                              const net::any_io_executor& given, tls::Stream tls) {
  using detail::SerialStrand;
  const SerialStrand* usable = given ? given.target<SerialStrand>() : nullptr;
  SerialStrand strand = usable ? *usable : detail::serial_executor(socket.get_executor());
  detail::LeanSocket lean = detail::rehome(socket, strand);
  return std::make_shared<detail::ConnectionImpl>(std::move(lean), std::move(strand),
                                                  std::move(extra), options, std::move(tls));
}

}  // namespace velto::ws
