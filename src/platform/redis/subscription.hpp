#pragma once
// The subscription: one channel on a connection of its own, outside the pool, that heals itself.
// A reader takes pushes off the socket as they come and queues them; the receiver takes them
// one at a time or all at once. Past the first `sub_queue_size` messages a message waits for
// room, at most `sub_queue_wait`, then it is dropped. Because the reader never waits for the
// consumer, a slow consumer does not make the server's output buffer for us grow (and the
// server cut us off), nor look like a dead connection.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/stream.hpp"

namespace velto::redis {

class SubscriptionImpl : public std::enable_shared_from_this<SubscriptionImpl> {
 public:
  // Where each connection goes, asked before it opens (`again`: one before it ended); the
  // options' address when there is none.
  using AddressSource = std::function<net::awaitable<std::string>(bool again)>;

  // `on_subscribed`: see Client::subscribe; `sharded`: SSUBSCRIBE (see Client::ssubscribe).
  SubscriptionImpl(net::any_io_executor ex, const Options& options, std::string channel,
                   std::function<void()> on_subscribed = {}, bool sharded = false,
                   AddressSource source = {});

  void start();
  // The next message; nullopt once closed. Several receivers are served in the order they came.
  net::awaitable<std::optional<Message>> receive();
  // The next message and every one queued behind it; empty once closed.
  net::awaitable<std::vector<Message>> receive_all();
  // Any thread; waiting receivers get nullopt, the connection is closed and not reopened.
  void close();
  // Any thread: the subscription is confirmed on the open connection, and not closed.
  bool live();
  // Any thread: subscribes at the server at `addr` from now on, leaving the one before.
  void retarget(std::string addr);

 private:
  struct Session;

  net::awaitable<void> run();
  // One connection: connect, subscribe, read until it fails. True when the subscription was
  // confirmed on it; `moved` when retarget() ended it.
  net::awaitable<bool> session(bool& moved);
  // Connects, authenticates and sends the subscription; false when any of that failed or the
  // session was ended meanwhile.
  net::awaitable<bool> open_session(Session& s, ReplyReader& reader);
  // Reads until the connection fails or sends what makes it useless; true when the server
  // confirmed the subscription meanwhile.
  net::awaitable<bool> read_pushes(Session& s, ReplyReader& reader);
  // Strand: whether the queue holds too much to read on (the receivers see it, see taken_locked).
  bool pause_if_full();
  // Strand: waits, not reading, until the receivers have taken enough off the queue.
  net::awaitable<void> pause_reading(Session& s);
  // Takes every complete reply off `reader`: queues the messages, notes the confirmation. False
  // when one makes the connection useless.
  bool take_replies(ReplyReader& reader, Reply& reply, bool& confirmed);
  net::awaitable<void> health_check(std::shared_ptr<Session> s);
  // Strand: drops the message that waited too long for room, while any waits.
  net::awaitable<void> expire();
  net::awaitable<std::optional<Message>> wait_for_message();
  // Strand: a message read off the socket.
  void arrived(Message msg);
  // Mutex held: messages of `bytes` bytes were taken from the front, `left` remain.
  void taken_locked(std::size_t left, std::size_t bytes);
  void report_drop();

  const Options options_;
  Address address_;     // the connection's (strand only once started)
  bool address_known_;  // strand; false until retarget() while `addr` is empty
  const std::string channel_;
  const std::function<void()> on_subscribed_;
  const AddressSource source_;
  bool again_ = false;  // strand: a connection has been opened before
  std::string subscribe_command_;
  std::string ping_command_;
  net::any_io_executor io_;
  net::strand<net::any_io_executor> strand_;

  // Written on the strand, read anywhere (see live()).
  std::atomic<bool> live_{false};
  // Strand only.
  bool stopped_ = false;
  std::shared_ptr<Session> session_;
  bool expiring_ = false;           // expire() is running
  net::steady_timer expiry_timer_;  // expire() waits on it
  net::steady_timer resume_timer_;  // the reader waits on it while the queue holds too much
  net::steady_timer pause_timer_;

  // Guarded by mutex_: shared with receivers on any thread.
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<Message> queue_;  // read, not yet taken
  std::size_t queued_bytes_ = 0;
  Clock::time_point wait_start_;  // since when the first message beyond the room has waited
  bool reader_paused_ = false;
  std::deque<net::any_completion_handler<void(std::optional<Message>)>> receivers_;
};

}  // namespace velto::redis
