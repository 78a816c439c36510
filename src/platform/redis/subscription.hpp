#pragma once
// The subscription: one channel on a connection of its own, outside the pool, that heals itself.
// A reader takes pushes off the socket as they come and keeps them in a backlog; messages move
// from there into the receive queue, each waiting a bounded time for room before it is dropped.
// Because the reader never waits for the consumer, a slow consumer does not make the server's
// output buffer for us grow (and the server cut us off), nor look like a dead connection.

#include <deque>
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
  SubscriptionImpl(net::any_io_executor ex, const Options& options, std::string channel);

  void start();
  // The next message; nullopt once closed. Several receivers are served in the order they came.
  net::awaitable<std::optional<Message>> receive();
  // Any thread; waiting receivers get nullopt, the connection is closed and not reopened.
  void close();

 private:
  struct Session;

  net::awaitable<void> run();
  // One connection: connect, subscribe, read until it fails. True when the subscription was
  // confirmed on it.
  net::awaitable<bool> session();
  net::awaitable<void> health_check(std::shared_ptr<Session> s);
  net::awaitable<void> deliver();
  net::awaitable<std::optional<Message>> wait_for_message();
  // Strand: a message read off the socket.
  void arrived(Message msg);
  // Any thread: moves `msg` into the queue or to a waiting receiver; false when the queue is full.
  bool offer(Message& msg);
  void report_drop();
  void wake(net::steady_timer& timer);

  const Options options_;
  const Address address_;
  const std::string channel_;
  std::string subscribe_command_;
  std::string ping_command_;
  net::any_io_executor io_;
  net::strand<net::any_io_executor> strand_;

  // Strand only.
  bool stopped_ = false;
  std::shared_ptr<Session> session_;
  std::deque<Message> backlog_;  // read but not yet queued
  std::size_t backlog_bytes_ = 0;
  bool delivering_ = false;         // deliver() is running
  net::steady_timer room_timer_;    // deliver() waits on it for room in the queue
  net::steady_timer resume_timer_;  // the reader waits on it while the backlog is full
  net::steady_timer pause_timer_;

  // Guarded by mutex_: shared with receivers on any thread.
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<Message> queue_;
  std::deque<net::any_completion_handler<void(std::optional<Message>)>> receivers_;
  bool waiting_for_room_ = false;
};

}  // namespace velto::redis
