#pragma once
// The command side of the client: a pool of pipelined connections. A command attempt is an `Op`
// that the pool hands to the least busy connection (opening a new one while below the pool size
// and every open one is busy), or parks until some connection has room. A keyed command whose
// key still has a command awaiting its reply goes to that command's connection, whatever its
// load, so one key's commands keep their order (replies come back in the order written); when
// a connection fails, its keys wait for the next attempts of its commands (see Pool::Hold).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/stream.hpp"

namespace velto::redis {

class Connection;

// What one attempt of a command came to, and whether another attempt may succeed.
struct Outcome {
  Result result;
  bool retryable = false;
  // The command was written (or being written) and no reply came: Redis may have run it.
  bool maybe_ran = false;
};

Outcome outcome_of_reply(Reply reply);
Outcome outcome_of_failure(const ErrorPtr& failure);

// One attempt of one command, from its submission until its outcome is handed to the waiting
// caller (on the caller's own executor).
struct Op {
  // Built with its handler in place: any_completion_handler's move assignment is broken in Boost
  // 1.81 (it recurses), so handlers are only ever move-constructed.
  Op(net::any_io_executor where, std::shared_ptr<const std::string> command,
     net::any_completion_handler<void(Outcome)> then)
      : io(std::move(where)), payload(std::move(command)), handler(std::move(then)) {}

  net::any_io_executor io;  // where the completion is posted from
  // The caller's own executor, when it is a plain io_context's (see complete_here); asking the
  // type-erased handler for it would cost an allocation each time.
  std::optional<net::io_context::executor_type> caller;
  std::shared_ptr<const std::string> payload;  // the encoded command
  std::uint64_t order_key = 0;                 // see Client::command
  // Replies to drop before its own: those of commands sent in front of it in the same payload
  // (ASKING before a command redirected by ASK). The connection's reader only.
  int leading = 0;
  net::any_completion_handler<void(Outcome)> handler;
  Clock::time_point read_deadline = Clock::time_point::max();  // set once written
  Clock::time_point pool_deadline;                             // while parked
  // The connection it was handed to (the pool's choice, under its mutex), and whether its reply
  // or its failure has come; see Pool::choose_locked.
  const Connection* on = nullptr;
  std::atomic<bool> settled{false};
  // In its connection's queue: a command of its key chosen after it may be queued from now on.
  std::atomic<bool> queued{false};

  // Hands `outcome` to the caller; later calls do nothing.
  void complete(Outcome outcome);
  // The same, run from a handler of its own (never inside a connection's reader): the caller
  // resumes right here when its executor allows, instead of in a hand-over of its own.
  void complete_here(Outcome outcome);
};

using OpPtr = std::shared_ptr<Op>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(net::any_io_executor ex, Options options);

  void start();
  // Closes every connection and fails every parked command; later attempts fail at once.
  void shutdown();

  // One attempt of the encoded command `payload` (with `leading` replies to drop, see Op).
  net::awaitable<Outcome> attempt(std::shared_ptr<const std::string> payload,
                                  std::uint64_t order_key = 0, int leading = 0);

  const Options& options() const { return options_; }
  // Pool mutex held (a connection copies it when the pool opens it).
  const Address& address() const { return address_; }
  // Moves the pool to the server at `addr` (any thread): the connections to the one before are
  // closed, their commands failing as a lost connection's do (and retried as such), and new ones
  // open at `addr`. Commands parked while no server was known go out now.
  void retarget(const std::string& addr);
  const net::any_io_executor& executor() const { return ex_; }
  // The open connections with commands on them, and those without.
  std::pair<std::size_t, std::size_t> in_use_and_idle();

  // For connections: a command of theirs finished, so parked commands may find room.
  bool has_waiters() const { return waiting_count_.load() != 0; }
  void serve_waiters();
  // For connections: `conn` closed and takes no more commands. Its queue is closed under the
  // pool's lock, and its keyed commands that were `written` (in that order) or queued hold their
  // keys (see Hold); returns the queued ones.
  std::vector<OpPtr> remove(Connection* conn, const std::deque<OpPtr>& written);
  // For the client: the command `payload` of `order_key` makes no further attempt, so the key's
  // later commands need not wait for it.
  void release(std::uint64_t order_key, const std::string* payload);

 private:
  // What the pool keeps of each of its open connections.
  struct Member {
    std::shared_ptr<Connection> conn;
    Clock::time_point last_used;  // when a command was last handed to it; see reap_idle
  };

  // A key whose commands failed with their connection, each perhaps to be attempted again after
  // a pause: on another connection, its key's later commands could run first. Its turns are
  // those commands, in the order they were sent (an attempt is known by its payload, which the
  // attempts of a command share), each with its next attempt once that has come; a turn's
  // attempt goes out once all turns before it have, and the key's commands submitted meanwhile
  // (parked) once every turn has.
  struct Hold {
    struct Turn {
      const std::string* payload;
      OpPtr next;
    };
    std::deque<Turn> turns;
    std::deque<OpPtr> parked;
  };
  // Where commands about to be placed go, to be started after unlocking (see finish).
  struct Placed {
    std::vector<std::shared_ptr<Connection>> opened;
    std::vector<std::pair<std::shared_ptr<Connection>, OpPtr>> handed;
    bool parked = false;
    bool start_expiry = false;
  };

  void submit(OpPtr op);
  // `op` onto a connection, whose place it reserves (returned, the op left for the caller to
  // hand over), or parked until one has room (null). Pool mutex held.
  std::shared_ptr<Connection> place_one_locked(OpPtr& op, Placed& placed);
  // Each of `ops` in turn, as place_one_locked. Pool mutex held.
  void place_locked(std::vector<OpPtr>& ops, Placed& placed);
  void finish(Placed& placed);
  // `op` takes its turn, or parks, while its key is held; what may go now is appended to `ready`.
  void take_turn_locked(OpPtr op, std::vector<OpPtr>& ready);
  // Moves the attempts whose turn has come, and the parked commands once no turn is left, to
  // `ready`.
  void advance_locked(std::unordered_map<std::uint64_t, Hold>::iterator it,
                      std::vector<OpPtr>& ready);
  // The keys of `failed` (in the order sent) held by them; commands of those keys that wait for
  // room come after them.
  void hold_locked(const std::vector<OpPtr>& failed);
  // Chooses a connection with room, opening one when allowed, and reserves a place on it for one
  // command; null when all are full. Pool mutex held. A connection opened here is appended to
  // `opened`, to be started after unlocking.
  std::shared_ptr<Connection> reserve_locked(std::vector<std::shared_ptr<Connection>>& opened,
                                             const OpPtr& op);
  // The choice of reserve_locked, which then reserves the place.
  Member* choose_locked(std::vector<std::shared_ptr<Connection>>& opened, std::uint64_t order_key);
  // Where a command of `order_key` must go: its unanswered predecessor's connection, or anywhere
  // (null); `wait` when the predecessor is chosen but not yet in its connection's queue.
  Member* keyed_locked(std::uint64_t order_key, bool& wait);
  // Queues `op` on `conn` (or, should `conn` have closed meanwhile, submits it again); with
  // `serve`, then serves the commands that wait for it.
  void hand_over(const std::shared_ptr<Connection>& conn, OpPtr op, bool serve = true);
  net::awaitable<void> expire_waiters();
  net::awaitable<void> reap_idle();

  net::any_io_executor ex_;
  const Options options_;
  Address address_;                           // pool mutex
  bool address_known_ = true;                 // false until retarget() while `addr` is empty
  net::strand<net::any_io_executor> strand_;  // the pool's own timers
  net::steady_timer idle_timer_;

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Member> conns_;
  std::deque<OpPtr> waiting_;  // commands waiting for room, oldest first
  std::atomic<std::size_t> waiting_count_{0};
  bool expiring_ = false;  // expire_waiters() is running
  // The last command of each key; entries of finished commands are dropped by reap_idle.
  std::unordered_map<std::uint64_t, std::weak_ptr<Op>> keyed_;
  std::unordered_map<std::uint64_t, Hold> held_;  // usually empty
};

// One pipelined connection: commands queue up from any thread, one writer coalesces everything
// queued into one write, and the reader matches replies to the commands in the order written.
// A connection that fails in any way (including a reply that came too late) is closed at once and
// every command still on it fails; it is never reused.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<Pool> pool);

  void start();
  // Takes no more commands; the commands queued and not yet written, in order. For the pool.
  std::vector<OpPtr> close_queue();
  // Queues `op`; false when the connection has already closed (the op is left untouched).
  bool enqueue(OpPtr op);
  // Closes the connection from any thread, failing its commands with `why`.
  void close(ErrorPtr why);

  // Commands handed to this connection and not yet finished; the pool balances by it.
  std::size_t load() const { return load_.load(); }
  // For the pool: a command is about to be handed to this connection, or was not taken after
  // all (the connection had closed). The reader takes it off again when the reply comes.
  void reserve() { load_.fetch_add(1, std::memory_order_relaxed); }
  void unreserve() { load_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  net::awaitable<void> run();
  net::awaitable<void> watch();
  void start_write();
  void on_written(const boost::system::error_code& ec);
  // The commands answered by one read, handed back together (see run()).
  void hand_back(std::vector<std::pair<OpPtr, Outcome>>& answered);
  // `maybe_ran`: whether the commands written may have run (see Outcome).
  void fail(ErrorPtr why, bool maybe_ran = true);

  std::shared_ptr<Pool> pool_;
  const Address address_;
  const Options& options_;
  net::strand<net::any_io_executor> strand_;
  StreamSocket socket_;
  net::steady_timer watchdog_;
  ReplyReader reader_;
  std::atomic<std::size_t> load_{0};  // see load()

  // Guarded by mutex_: shared with the threads that enqueue.
  std::mutex mutex_;
  std::vector<OpPtr> incoming_;
  bool ready_ = false;          // connected and authenticated
  bool closed_ = false;         // no more commands accepted
  bool write_pending_ = false;  // a write is running or about to start

  // Strand only.
  bool failed_ = false;
  bool writing_ = false;
  Clock::time_point write_deadline_;
  std::vector<OpPtr> batch_;  // the commands of the running write, keeping their bytes alive
  std::vector<net::const_buffer> buffers_;
  std::deque<OpPtr> inflight_;  // written or being written, awaiting replies in this order
  std::vector<char> read_buffer_;
};

}  // namespace velto::redis
