#include "platform/redis/pool.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace velto::redis {

namespace {

// A new connection is opened only when every open one has at least this many commands in
// flight. The server runs commands one at a time whatever the number of connections, so what
// counts is the work per command: a batch of commands shares one write and one read on each
// side, and measured here 16 commands per connection gave several times the throughput of one.
constexpr std::size_t kShareBelow = 16;

ErrorPtr pool_timeout_error() {
  return make_error(Errc::pool_timeout, "connection pool timeout");
}
ErrorPtr client_closed_error() {
  return make_error(Errc::client_closed, "redis: client closed");
}

}  // namespace

Outcome outcome_of_reply(Reply reply) {
  Outcome o;
  if (reply.type == Reply::Type::error) {
    o.result.error = make_error(reply.str);
    o.retryable = is_retryable_reply(reply.str);
  }
  o.result.reply = std::move(reply);
  return o;
}

Outcome outcome_of_failure(const ErrorPtr& failure) {
  Outcome o;
  o.result.error = failure;
  o.retryable = retryable(*failure);
  return o;
}

void Op::complete(Outcome outcome) {
  if (!handler) return;
  // Deferred, never run inline: the caller must not resume inside a connection's reader. The
  // handler then runs on its own executor (the caller's). A post would ask for a new thread of
  // the pool (a lock and often a wake-up) for each command a failure ends.
  net::defer(same_thread(io), net::append(std::move(handler), std::move(outcome)));
}

void Op::complete_here(Outcome outcome) {
  if (!handler) return;
  // A caller on a plain io_context may resume on any of its threads, so on this one, now.
  if (caller && caller->running_in_this_thread()) {
    auto h = std::move(handler);
    std::move(h)(std::move(outcome));
    return;
  }
  net::dispatch(net::append(std::move(handler), std::move(outcome)));
}

Pool::Pool(net::any_io_executor ex, Options options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      address_(parse_address(options_.addr)),
      address_known_(!options_.addr.empty()),
      strand_(net::make_strand(ex_)),
      idle_timer_(strand_) {}

void Pool::retarget(const std::string& addr) {
  std::vector<Member> conns;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    address_ = parse_address(addr);
    address_known_ = true;
    conns.swap(conns_);
  }
  for (auto& m : conns) m.conn->close(make_error(Errc::closed, "connection closed: server moved"));
  serve_waiters();
}

void Pool::start() {
  net::co_spawn(strand_, reap_idle(), net::detached);
}

std::pair<std::size_t, std::size_t> Pool::in_use_and_idle() {
  std::lock_guard lock(mutex_);
  std::size_t busy = 0;
  for (const Member& m : conns_) busy += m.conn->load() != 0;
  return {busy, conns_.size() - busy};
}

void Pool::shutdown() {
  std::vector<Member> conns;
  std::deque<OpPtr> waiting;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
    waiting.swap(waiting_);
    waiting_count_ = 0;
    for (auto& [key, hold] : held_) {
      for (auto& turn : hold.turns)
        if (turn.next) waiting.push_back(std::move(turn.next));
      for (auto& op : hold.parked) waiting.push_back(std::move(op));
    }
    held_.clear();
  }
  for (auto& m : conns) m.conn->close(client_closed_error());
  for (auto& op : waiting) op->complete(outcome_of_failure(client_closed_error()));
  net::post(strand_, [self = shared_from_this()] { self->idle_timer_.cancel(); });
}

net::awaitable<Outcome> Pool::attempt(std::shared_ptr<const std::string> payload,
                                      std::uint64_t order_key, int leading) {
  return net::async_initiate<const net::use_awaitable_t<>, void(Outcome)>(
      [self = shared_from_this(), payload = std::move(payload), order_key,
       leading](auto handler) mutable {
        std::optional<net::io_context::executor_type> caller;
        const auto ex = net::get_associated_executor(handler);
        if (const auto* io = ex.template target<net::io_context::executor_type>()) caller = *io;
        auto op = std::make_shared<Op>(self->ex_, std::move(payload), std::move(handler));
        op->caller = caller;
        op->order_key = order_key;
        op->leading = leading;
        self->submit(std::move(op));
      },
      net::use_awaitable);
}

std::shared_ptr<Connection> Pool::reserve_locked(std::vector<std::shared_ptr<Connection>>& opened,
                                                 const OpPtr& op) {
  Member* m = choose_locked(opened, op->order_key);
  if (!m) return nullptr;
  m->conn->reserve();
  m->last_used = Clock::now();
  op->on = m->conn.get();
  if (op->order_key != 0) keyed_[op->order_key] = op;
  return m->conn;
}

Pool::Member* Pool::keyed_locked(std::uint64_t order_key, bool& wait) {
  auto it = keyed_.find(order_key);
  if (it == keyed_.end()) return nullptr;
  OpPtr last = it->second.lock();
  if (!last || last->settled.load(std::memory_order_acquire)) return nullptr;
  // A connection that failed has left the pool: its commands are failing, none is ahead.
  for (Member& m : conns_)
    if (m.conn.get() == last->on) {
      // Handed over outside the lock, perhaps by another thread: queued now, this one could
      // come first.
      wait = !last->queued.load(std::memory_order_acquire);
      return &m;
    }
  return nullptr;
}

Pool::Member* Pool::choose_locked(std::vector<std::shared_ptr<Connection>>& opened,
                                  std::uint64_t order_key) {
  if (!address_known_) return nullptr;  // parked until a server is known, or its time-out
  const std::size_t limit = std::max<std::size_t>(1, options_.pipeline_limit);
  // A keyed command follows its key's unanswered one, even past the pipeline limit: on any other
  // connection it could overtake it. With nothing of its key in flight it may go anywhere.
  if (order_key != 0) {
    bool wait = false;
    Member* keyed = keyed_locked(order_key, wait);
    if (wait) return nullptr;  // parked behind it until it is queued
    if (keyed) return keyed;
  }
  Member* least = nullptr;
  std::size_t least_load = 0;
  for (Member& m : conns_) {
    std::size_t l = m.conn->load();
    if (!least || l < least_load) {
      least = &m;
      least_load = l;
    }
  }
  if (least && least_load < std::min(kShareBelow, limit)) return least;
  if (conns_.size() < std::max<std::size_t>(1, options_.pool_size)) {
    auto c = std::make_shared<Connection>(shared_from_this());
    opened.push_back(c);
    conns_.push_back(Member{std::move(c), {}});
    return &conns_.back();
  }
  if (least && least_load < limit) return least;
  return nullptr;
}

void Pool::submit(OpPtr op) {
  std::shared_ptr<Connection> conn;
  Placed placed;
  std::vector<OpPtr> ready;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      op->complete(outcome_of_failure(client_closed_error()));
      return;
    }
    if (op->order_key != 0 && !held_.empty()) {
      take_turn_locked(std::move(op), ready);
      place_locked(ready, placed);
    } else {
      conn = place_one_locked(op, placed);
    }
  }
  if (conn) {
    for (auto& c : placed.opened) c->start();
    hand_over(conn, std::move(op));
    return;
  }
  finish(placed);
}

std::shared_ptr<Connection> Pool::place_one_locked(OpPtr& op, Placed& placed) {
  std::shared_ptr<Connection> conn;
  // Parked commands keep their turn.
  if (waiting_.empty()) conn = reserve_locked(placed.opened, op);
  if (conn) return conn;
  op->pool_deadline = Clock::now() + options_.pool_timeout;
  waiting_.push_back(std::move(op));
  waiting_count_.fetch_add(1);
  placed.parked = true;
  placed.start_expiry = placed.start_expiry || !expiring_;
  expiring_ = true;
  return nullptr;
}

void Pool::place_locked(std::vector<OpPtr>& ops, Placed& placed) {
  for (OpPtr& op : ops)
    if (auto conn = place_one_locked(op, placed))
      placed.handed.emplace_back(std::move(conn), std::move(op));
}

void Pool::finish(Placed& placed) {
  for (auto& c : placed.opened) c->start();
  for (auto& [conn, op] : placed.handed) hand_over(conn, std::move(op));
  if (!placed.parked) return;
  if (placed.start_expiry) net::co_spawn(strand_, expire_waiters(), net::detached);
  // A connection may have finished a command after we looked at it but before it could see us
  // parked; look once more so that room made in that moment is not missed.
  serve_waiters();
}

void Pool::take_turn_locked(OpPtr op, std::vector<OpPtr>& ready) {
  auto it = held_.find(op->order_key);
  if (it == held_.end()) {
    ready.push_back(std::move(op));
    return;
  }
  Hold& hold = it->second;
  auto turn = std::find_if(hold.turns.begin(), hold.turns.end(), [&](const Hold::Turn& t) {
    return !t.next && t.payload == op->payload.get();
  });
  if (turn != hold.turns.end())
    turn->next = std::move(op);
  else
    hold.parked.push_back(std::move(op));
  advance_locked(it, ready);
}

void Pool::advance_locked(std::unordered_map<std::uint64_t, Hold>::iterator it,
                          std::vector<OpPtr>& ready) {
  Hold& hold = it->second;
  while (!hold.turns.empty() && hold.turns.front().next) {
    ready.push_back(std::move(hold.turns.front().next));
    hold.turns.pop_front();
  }
  if (!hold.turns.empty()) return;
  for (OpPtr& op : hold.parked) ready.push_back(std::move(op));
  held_.erase(it);
}

void Pool::hold_locked(const std::vector<OpPtr>& failed) {
  if (closed_) return;
  std::unordered_map<std::uint64_t, std::deque<Hold::Turn>> fresh;
  for (const OpPtr& op : failed)
    if (op->order_key != 0) fresh[op->order_key].push_back({op->payload.get(), nullptr});
  if (fresh.empty()) return;
  // A command of such a key that waits for room was submitted after them: it is not on a
  // connection, and everything submitted after it waits too.
  for (auto op = waiting_.begin(); op != waiting_.end();) {
    auto key = fresh.find((*op)->order_key);
    if (key == fresh.end()) {
      ++op;
      continue;
    }
    const std::string* payload = (*op)->payload.get();
    key->second.push_back({payload, std::move(*op)});
    op = waiting_.erase(op);
    waiting_count_.fetch_sub(1);
  }
  // Anything the key already waited for came after these, which were on a connection.
  for (auto& [key, turns] : fresh) {
    Hold& hold = held_[key];
    hold.turns.insert(hold.turns.begin(), std::make_move_iterator(turns.begin()),
                      std::make_move_iterator(turns.end()));
  }
}

void Pool::release(std::uint64_t order_key, const std::string* payload) {
  std::vector<OpPtr> ready;
  Placed placed;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(order_key);
    if (it == held_.end()) return;
    auto& turns = it->second.turns;
    auto turn = std::find_if(turns.begin(), turns.end(),
                             [&](const Hold::Turn& t) { return !t.next && t.payload == payload; });
    if (turn == turns.end()) return;
    turns.erase(turn);
    advance_locked(it, ready);
    if (closed_) return;
    place_locked(ready, placed);
  }
  finish(placed);
}

void Pool::hand_over(const std::shared_ptr<Connection>& conn, OpPtr op, bool serve) {
  if (conn->enqueue(op)) {
    op->queued.store(true, std::memory_order_release);
    // A command of its key may have been parked behind it meanwhile.
    if (serve && op->order_key != 0 && has_waiters()) serve_waiters();
    return;
  }
  // It closed after we chose it, and has left the pool since: the command was never sent, so it
  // simply goes to another connection.
  conn->unreserve();
  submit(std::move(op));
}

void Pool::serve_waiters() {
  // Round after round: a keyed command parked behind one handed over in this round is taken in
  // the next, once that one is queued.
  for (;;) {
    std::vector<std::shared_ptr<Connection>> opened;
    std::vector<std::pair<std::shared_ptr<Connection>, OpPtr>> handed;
    {
      std::lock_guard lock(mutex_);
      while (!closed_ && !waiting_.empty()) {
        std::shared_ptr<Connection> conn = reserve_locked(opened, waiting_.front());
        if (!conn) break;
        handed.emplace_back(std::move(conn), std::move(waiting_.front()));
        waiting_.pop_front();
        waiting_count_.fetch_sub(1);
      }
    }
    for (auto& c : opened) c->start();
    bool keyed = false;
    for (auto& [conn, op] : handed) {
      keyed = keyed || op->order_key != 0;
      hand_over(conn, std::move(op), false);
    }
    if (!keyed || !has_waiters()) return;
  }
}

std::vector<OpPtr> Pool::remove(Connection* conn, const std::deque<OpPtr>& written) {
  std::vector<OpPtr> queued;
  bool serve = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(conns_.begin(), conns_.end(),
                           [conn](const Member& m) { return m.conn.get() == conn; });
    if (it != conns_.end()) conns_.erase(it);
    // Under the pool's lock with the removal: a command of a held key submitted from here on
    // finds it held, and none can have been queued on `conn` after the look at its queue.
    queued = conn->close_queue();
    std::vector<OpPtr> failed(written.begin(), written.end());
    failed.insert(failed.end(), queued.begin(), queued.end());
    hold_locked(failed);
    serve = !waiting_.empty();
  }
  if (serve) serve_waiters();
  return queued;
}

net::awaitable<void> Pool::expire_waiters() {
  auto self = shared_from_this();
  net::steady_timer timer(strand_);
  for (;;) {
    std::vector<OpPtr> expired;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(mutex_);
      Clock::time_point now = Clock::now();
      while (!waiting_.empty() && waiting_.front()->pool_deadline <= now) {
        expired.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        waiting_count_.fetch_sub(1);
      }
      if (waiting_.empty()) {
        expiring_ = false;
      } else {
        next = waiting_.front()->pool_deadline;
      }
    }
    for (auto& op : expired) op->complete(outcome_of_failure(pool_timeout_error()));
    if (!next) co_return;
    timer.expires_at(*next);
    co_await timer.async_wait(use_tuple);
  }
}

net::awaitable<void> Pool::reap_idle() {
  auto self = shared_from_this();
  for (;;) {
    idle_timer_.expires_after(options_.idle_check);
    co_await idle_timer_.async_wait(use_tuple);
    std::vector<Member> idle;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      const Clock::time_point limit = Clock::now() - options_.idle_timeout;
      auto keep = std::partition(conns_.begin(), conns_.end(), [&](const Member& m) {
        return m.conn->load() != 0 || m.last_used > limit;
      });
      idle.assign(std::make_move_iterator(keep), std::make_move_iterator(conns_.end()));
      conns_.erase(keep, conns_.end());
      std::erase_if(keyed_, [](const auto& entry) {
        OpPtr op = entry.second.lock();
        return !op || op->settled.load(std::memory_order_acquire);
      });
    }
    for (auto& m : idle) m.conn->close(make_error(Errc::closed, "connection closed"));
  }
}

}  // namespace velto::redis
