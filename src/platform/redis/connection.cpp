#include "platform/redis/pool.hpp"

#include <fmt/core.h>

namespace velto::redis {

namespace {

// Bytes taken from the socket per read; replies to a coalesced write usually arrive together.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

Connection::Connection(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)),
      address_(pool_->address()),
      options_(pool_->options()),
      strand_(net::make_strand(same_thread(pool_->executor()))),
      socket_(strand_),
      watchdog_(strand_),
      read_buffer_(kReadChunk) {}

void Connection::start() {
  net::co_spawn(strand_, run(), net::detached);
}

bool Connection::enqueue(OpPtr op) {
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    incoming_.push_back(std::move(op));
    if (ready_ && !write_pending_) kick = write_pending_ = true;
  }
  // Deferred: the writer starts on this thread once the caller's handler is done, so the
  // commands that handler sends go out together.
  if (kick) net::defer(strand_, [self = shared_from_this()] { self->start_write(); });
  return true;
}

std::vector<OpPtr> Connection::close_queue() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::vector<OpPtr> queued;
  queued.swap(incoming_);
  return queued;
}

void Connection::close(ErrorPtr why) {
  net::post(strand_, [self = shared_from_this(), why = std::move(why)] { self->fail(why); });
}

net::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  if (ErrorPtr f = co_await open_connection(socket_, address_, options_, reader_)) {
    fail(f);
    co_return;
  }
  if (failed_) co_return;  // closed while connecting
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
    write_pending_ = true;
  }
  start_write();
  net::co_spawn(strand_, watch(), net::detached);

  Reply reply;
  std::vector<std::pair<OpPtr, Outcome>> answered;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(read_buffer_), use_tuple);
    if (failed_) co_return;
    if (ec) {
      fail(io_error("read", address_, ec));
      co_return;
    }
    reader_.feed(read_buffer_.data(), n);
    for (;;) {
      ReplyReader::Status status = reader_.next(reply);
      if (status == ReplyReader::Status::incomplete) break;
      if (status == ReplyReader::Status::protocol_error || inflight_.empty()) {
        std::string why = status == ReplyReader::Status::protocol_error ? reader_.error_text()
                                                                        : "reply without a command";
        hand_back(answered);
        fail(make_error(Errc::protocol, fmt::format("read {}: {}", address_.text, why)));
        co_return;
      }
      // The server closes a connection it refused for its client limit; so do we, at once,
      // rather than let the next command find out. The refusal answers every command on it.
      if (reply.type == Reply::Type::error && is_client_limit_reply(reply.str)) {
        hand_back(answered);
        fail(make_error(Errc::server, reply.str), false);
        co_return;
      }
      if (inflight_.front()->leading > 0) {
        --inflight_.front()->leading;
        continue;
      }
      // A demoted master: the command did not run, and the server to send it to may have moved.
      if (reply.type == Reply::Type::error && reply.str.starts_with("READONLY") &&
          options_.on_doubt)
        options_.on_doubt();
      OpPtr op = std::move(inflight_.front());
      inflight_.pop_front();
      op->settled.store(true, std::memory_order_release);
      load_.fetch_sub(1);
      answered.emplace_back(std::move(op), outcome_of_reply(std::move(reply)));
    }
    hand_back(answered);
  }
}

// One hand-over for every command a read answered, not one each: each hand-over takes the
// scheduler's lock and an allocation, and may wake a thread. The callers then resume one after
// another in it (or on their own strands), outside the reader and its strand.
void Connection::hand_back(std::vector<std::pair<OpPtr, Outcome>>& answered) {
  if (answered.empty()) return;
  net::defer(same_thread(pool_->executor()), [batch = std::move(answered)]() mutable {
    for (auto& [op, outcome] : batch) op->complete_here(std::move(outcome));
  });
  answered = {};
  if (pool_->has_waiters()) pool_->serve_waiters();
}

void Connection::start_write() {
  if (failed_ || writing_) return;
  {
    std::lock_guard lock(mutex_);
    if (incoming_.empty()) {
      write_pending_ = false;
      return;
    }
    batch_.swap(incoming_);
  }
  buffers_.clear();
  for (const OpPtr& op : batch_) {
    buffers_.push_back(net::buffer(*op->payload));
    inflight_.push_back(op);
  }
  writing_ = true;
  write_deadline_ = Clock::now() + options_.write_timeout;
  net::async_write(socket_, buffers_,
                   net::bind_executor(strand_, [self = shared_from_this()](
                                                   boost::system::error_code ec, std::size_t) {
                     self->on_written(ec);
                   }));
}

void Connection::on_written(const boost::system::error_code& ec) {
  writing_ = false;
  if (failed_) {
    batch_.clear();
    return;
  }
  if (ec) {
    batch_.clear();
    fail(io_error("write", address_, ec));
    return;
  }
  const Clock::time_point deadline = Clock::now() + options_.read_timeout;
  for (const OpPtr& op : batch_) op->read_deadline = deadline;
  batch_.clear();
  start_write();
}

net::awaitable<void> Connection::watch() {
  auto self = shared_from_this();
  // With nothing to watch the watchdog still wakes this often, so that a command arriving in the
  // meantime is never watched late: its deadlines all lie at least this far ahead.
  const auto idle_period = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(1), std::min(options_.read_timeout, options_.write_timeout));
  while (!failed_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + idle_period;
    if (writing_) {
      if (write_deadline_ <= now) {
        fail(timeout_error("write", address_));
        co_return;
      }
      next = std::min(next, write_deadline_);
    }
    if (!inflight_.empty()) {
      Clock::time_point d = inflight_.front()->read_deadline;
      if (d <= now) {
        fail(timeout_error("read", address_));
        co_return;
      }
      next = std::min(next, d);
    }
    watchdog_.expires_at(next);
    co_await watchdog_.async_wait(use_tuple);
  }
}

void Connection::fail(ErrorPtr why, bool maybe_ran) {
  if (failed_) return;
  failed_ = true;
  // A lost server may have been replaced; a connection the pool closed tells nothing of it.
  if (options_.on_doubt && why->code() != Errc::closed && why->code() != Errc::client_closed)
    options_.on_doubt();
  // Out of the pool first: from here on no command can choose this connection, and one that
  // chose it just before finds it closed and is handed to another (see Pool::hand_over). Its
  // keys wait for the commands failed here (see Pool::Hold).
  std::vector<OpPtr> queued = pool_->remove(this, inflight_);
  boost::system::error_code ignored;
  socket_.close(ignored);
  watchdog_.cancel();
  // Commands that never left are safe to send again; those written may have run, and only the
  // caller knows whether running one twice does harm (see Client::command).
  Outcome outcome = outcome_of_failure(why);
  outcome.maybe_ran = maybe_ran;
  for (OpPtr& op : inflight_) {
    op->settled.store(true, std::memory_order_release);
    op->complete(outcome);
  }
  outcome.maybe_ran = false;
  for (OpPtr& op : queued) {
    op->settled.store(true, std::memory_order_release);
    op->complete(outcome);
  }
  inflight_.clear();
}

}  // namespace velto::redis
