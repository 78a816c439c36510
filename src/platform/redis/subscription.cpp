#include "platform/redis/subscription.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/core.h>

namespace velto::redis {

namespace {

// While this many bytes are queued and not yet taken the reader stops reading; past that point
// the server's own output buffer limit for subscribers decides what happens.
constexpr std::size_t kQueuedBytesLimit = 32 * 1024 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Hands `value` to a receiver, on the receiver's own executor.
template <class Handler>
void post_result(const net::any_io_executor& io, Handler handler, std::optional<Message> value) {
  net::defer(same_thread(io), net::append(std::move(handler), std::move(value)));
}

}  // namespace

// One connection's worth of state, shared by its reader and its health check.
struct SubscriptionImpl::Session {
  explicit Session(const net::strand<net::any_io_executor>& strand)
      : socket(strand), timer(strand) {}

  void end() {
    done = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    timer.cancel();
  }

  StreamSocket socket;
  net::steady_timer timer;  // the health check's
  Clock::time_point last_traffic = Clock::now();
  bool ping_outstanding = false;
  Clock::time_point ping_deadline;
  bool paused = false;  // the reader waits for the queue to shrink
  bool done = false;
  bool moved = false;  // ended by retarget()
};

SubscriptionImpl::SubscriptionImpl(net::any_io_executor ex, const Options& options,
                                   std::string channel, std::function<void()> on_subscribed,
                                   bool sharded, AddressSource source)
    : options_(options),
      address_(parse_address(options.addr)),
      address_known_(!options.addr.empty() || static_cast<bool>(source)),
      channel_(std::move(channel)),
      on_subscribed_(std::move(on_subscribed)),
      source_(std::move(source)),
      io_(ex),
      strand_(net::make_strand(same_thread(ex))),
      expiry_timer_(strand_),
      resume_timer_(strand_),
      pause_timer_(strand_) {
  encode_command(subscribe_command_, {sharded ? "ssubscribe" : "subscribe", channel_});
  encode_command(ping_command_, {"ping"});
}

void SubscriptionImpl::start() {
  net::co_spawn(strand_, run(), net::detached);
}

net::awaitable<void> SubscriptionImpl::run() {
  auto self = shared_from_this();
  int failures = 0;  // in a row
  while (!stopped_) {
    if (failures >= 2) {
      pause_timer_.expires_after(options_.sub_reconnect_pause);
      co_await pause_timer_.async_wait(use_tuple);
      if (stopped_) break;
    }
    bool moved = false;
    bool confirmed = co_await session(moved);
    failures = confirmed || moved ? 1 : failures + 1;
    // A lost server may have been replaced.
    if (!stopped_ && !moved && address_known_ && options_.on_doubt) options_.on_doubt();
  }
}

net::awaitable<bool> SubscriptionImpl::session(bool& moved) {
  auto s = std::make_shared<Session>(strand_);
  session_ = s;
  ReplyReader reader;
  bool confirmed = false;
  if (address_known_ && co_await open_session(*s, reader)) {
    s->last_traffic = Clock::now();
    net::co_spawn(strand_, health_check(s), net::detached);
    confirmed = co_await read_pushes(*s, reader);
  }
  s->end();
  live_.store(false, std::memory_order_relaxed);
  if (session_ == s) session_.reset();
  moved = s->moved;
  co_return confirmed;
}

net::awaitable<bool> SubscriptionImpl::open_session(Session& s, ReplyReader& reader) {
  if (source_) {
    std::string addr = co_await source_(std::exchange(again_, true));
    if (addr.empty() || s.done) co_return false;
    address_ = parse_address(addr);
  }
  ErrorPtr f = co_await open_connection(s.socket, address_, options_, reader);
  if (!f && !s.done)
    f = co_await write_all(s.socket, subscribe_command_, options_.write_timeout, address_);
  co_return !f && !s.done;
}

net::awaitable<bool> SubscriptionImpl::read_pushes(Session& s, ReplyReader& reader) {
  bool confirmed = false;
  std::vector<char> buf(kReadChunk);
  Reply reply;
  while (!s.done) {
    if (pause_if_full()) {
      co_await pause_reading(s);
      continue;
    }
    auto [ec, n] = co_await s.socket.async_read_some(net::buffer(buf), use_tuple);
    if (ec || s.done) break;
    s.last_traffic = Clock::now();
    s.ping_outstanding = false;
    reader.feed(buf.data(), n);
    if (!take_replies(reader, reply, confirmed)) break;
  }
  co_return confirmed;
}

bool SubscriptionImpl::pause_if_full() {
  std::lock_guard lock(mutex_);
  return reader_paused_ = queued_bytes_ >= kQueuedBytesLimit;
}

net::awaitable<void> SubscriptionImpl::pause_reading(Session& s) {
  s.paused = true;
  resume_timer_.expires_at(Clock::time_point::max());
  co_await resume_timer_.async_wait(use_tuple);
  s.paused = false;
  s.last_traffic = Clock::now();
}

bool SubscriptionImpl::take_replies(ReplyReader& reader, Reply& reply, bool& confirmed) {
  for (;;) {
    ReplyReader::Status status = reader.next(reply);
    if (status == ReplyReader::Status::incomplete) return true;
    // A protocol error or a refusal (such as NOAUTH) makes this connection useless.
    if (status == ReplyReader::Status::protocol_error || reply.type == Reply::Type::error)
      return false;
    if (reply.type != Reply::Type::array || reply.elements.empty()) continue;
    const std::string& kind = reply.elements[0].str;
    if ((kind == "message" || kind == "smessage") && reply.elements.size() == 3) {
      arrived(Message{std::move(reply.elements[1].str), std::move(reply.elements[2].str)});
    } else if (kind == "sunsubscribe") {
      return false;  // the channel's slot moved to another master: subscribe there
    } else if (kind == "subscribe" || kind == "ssubscribe") {
      confirmed = true;
      live_.store(true, std::memory_order_relaxed);
      // Outside the reader: what the caller does takes round trips of its own.
      if (on_subscribed_) net::post(io_, on_subscribed_);
    }
    // Anything else is the answer to our health-check ping.
  }
}

net::awaitable<void> SubscriptionImpl::health_check(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->done) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next;
    if (s->paused) {
      next = now + options_.sub_health_check;  // not reading, so no answer could be seen
    } else if (s->ping_outstanding) {
      if (now >= s->ping_deadline) {
        s->end();  // the ping went unanswered: treat the peer as gone
        co_return;
      }
      next = s->ping_deadline;
    } else if (now - s->last_traffic >= options_.sub_health_check) {
      // Marked before the write: the answer may be read before the write is seen to complete.
      s->ping_outstanding = true;
      s->ping_deadline = Clock::time_point::max();
      ErrorPtr f = co_await write_all(s->socket, ping_command_, options_.write_timeout, address_);
      if (s->done) co_return;
      if (f) {
        s->end();
        co_return;
      }
      if (s->ping_outstanding) s->ping_deadline = Clock::now() + options_.read_timeout;
      continue;
    } else {
      next = s->last_traffic + options_.sub_health_check;
    }
    s->timer.expires_at(next);
    co_await s->timer.async_wait(use_tuple);
  }
}

void SubscriptionImpl::arrived(Message msg) {
  // Emplaced, not assigned: see Op in pool.hpp about Boost 1.81.
  std::optional<net::any_completion_handler<void(std::optional<Message>)>> receiver;
  bool start_expiry = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // nobody will ever read it
    if (!receivers_.empty()) {
      receiver.emplace(std::move(receivers_.front()));
      receivers_.pop_front();
    } else {
      queued_bytes_ += msg.channel.size() + msg.payload.size();
      queue_.push_back(std::move(msg));
      const std::size_t room = std::max<std::size_t>(1, options_.sub_queue_size);
      if (queue_.size() == room + 1) {
        wait_start_ = Clock::now();
        start_expiry = !expiring_;
      }
    }
  }
  if (receiver) {
    post_result(io_, std::move(*receiver), std::move(msg));
  } else if (start_expiry) {
    expiring_ = true;
    net::co_spawn(strand_, expire(), net::detached);
  }
}

// Started when a message first has to wait for room; runs until none waits. Receivers that take
// messages move `wait_start_` on; this task only looks at it when its timer fires, so taking
// messages never has to wake it.
net::awaitable<void> SubscriptionImpl::expire() {
  auto self = shared_from_this();
  const std::size_t room = std::max<std::size_t>(1, options_.sub_queue_size);
  while (!stopped_) {
    Clock::time_point deadline;
    bool drop = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() <= room) break;
      deadline = wait_start_ + options_.sub_queue_wait;
      if (Clock::now() >= deadline) {
        drop = true;
        auto victim = queue_.begin() + static_cast<std::ptrdiff_t>(room);
        queued_bytes_ -= victim->channel.size() + victim->payload.size();
        queue_.erase(victim);
        wait_start_ = Clock::now();  // the next one in line starts its wait
      }
    }
    if (drop) {
      report_drop();
      continue;
    }
    expiry_timer_.expires_at(deadline);
    co_await expiry_timer_.async_wait(use_tuple);
  }
  expiring_ = false;
}

void SubscriptionImpl::taken_locked(std::size_t left, std::size_t bytes) {
  queued_bytes_ -= bytes;
  const std::size_t room = std::max<std::size_t>(1, options_.sub_queue_size);
  // A message that waited beyond the room got in just now: the next one starts its wait.
  if (left > room) wait_start_ = Clock::now();
  if (reader_paused_ && queued_bytes_ < kQueuedBytesLimit) {
    reader_paused_ = false;
    net::post(strand_, [self = shared_from_this()] { self->resume_timer_.cancel(); });
  }
}

void SubscriptionImpl::report_drop() {
  std::string line =
      fmt::format("redis: subscription queue full for {}, message dropped (channel {})\n",
                  duration_text(options_.sub_queue_wait), channel_);
  // Standard error directly: the drop concerns the process, not the node's log.
  ssize_t written = ::write(2, line.data(), line.size());
  (void)written;
}

net::awaitable<std::optional<Message>> SubscriptionImpl::receive() {
  std::optional<Message> msg;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::nullopt;
    if (!queue_.empty()) {
      msg = std::move(queue_.front());
      queue_.pop_front();
      taken_locked(queue_.size(), msg->channel.size() + msg->payload.size());
    }
  }
  if (msg) co_return msg;
  co_return co_await wait_for_message();
}

net::awaitable<std::vector<Message>> SubscriptionImpl::receive_all() {
  std::vector<Message> batch;
  std::optional<Message> first = co_await receive();
  if (!first) co_return batch;
  batch.push_back(std::move(*first));
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.empty()) co_return batch;
  const std::size_t before = queue_.size();
  std::size_t bytes = 0;
  batch.reserve(1 + before);
  for (Message& m : queue_) {
    bytes += m.channel.size() + m.payload.size();
    batch.push_back(std::move(m));
  }
  queue_.clear();
  taken_locked(0, bytes);
  co_return batch;
}

// Not a coroutine: the owner reference is taken here, while the caller still holds the
// subscription. (Captured inside a coroutine's co_await expression, g++ 12 evaluated it again
// on resumption, after the last owner could be gone.)
net::awaitable<std::optional<Message>> SubscriptionImpl::wait_for_message() {
  return net::async_initiate<const net::use_awaitable_t<>, void(std::optional<Message>)>(
      [self = shared_from_this()](auto handler) {
        std::optional<Message> ready;
        {
          std::lock_guard lock(self->mutex_);
          if (!self->closed_ && self->queue_.empty()) {
            self->receivers_.emplace_back(std::move(handler));
            return;
          }
          if (!self->closed_) {
            ready = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->taken_locked(self->queue_.size(), ready->channel.size() + ready->payload.size());
          }
        }
        post_result(self->io_, std::move(handler), std::move(ready));
      },
      net::use_awaitable);
}

bool SubscriptionImpl::live() {
  std::lock_guard lock(mutex_);
  return !closed_ && live_.load(std::memory_order_relaxed);
}

void SubscriptionImpl::retarget(std::string addr) {
  net::post(strand_, [self = shared_from_this(), addr = std::move(addr)] {
    self->address_ = parse_address(addr);
    self->address_known_ = true;
    if (self->session_) {
      self->session_->moved = true;
      self->session_->end();
    }
    self->pause_timer_.cancel();
  });
}

void SubscriptionImpl::close() {
  std::deque<net::any_completion_handler<void(std::optional<Message>)>> receivers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    receivers.swap(receivers_);
    queue_.clear();
    queued_bytes_ = 0;
  }
  for (auto& r : receivers) post_result(io_, std::move(r), std::nullopt);
  net::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    if (self->session_) self->session_->end();
    self->expiry_timer_.cancel();
    self->resume_timer_.cancel();
    self->pause_timer_.cancel();
  });
}

}  // namespace velto::redis
