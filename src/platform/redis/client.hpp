#pragma once
// Asynchronous Redis client (RESP2) on Asio: a pipelined connection pool with time-outs and
// retries, and a self-healing subscription on a connection of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"

namespace velto::redis {

using namespace std::chrono_literals;

struct Options {
  // host:port over TCP, or the path of a Unix-domain socket when it begins with "/".
  std::string addr = "localhost:6379";
  // Sent with AUTH first on every new connection when not empty.
  std::string password;
  std::chrono::milliseconds connect_timeout = 5s;
  std::chrono::seconds keepalive = 300s;         // TCP keep-alive period of every connection
  std::chrono::milliseconds read_timeout = 3s;   // per command
  std::chrono::milliseconds write_timeout = 3s;  // per command
  // At most this many pooled connections (10 per logical processor).
  std::size_t pool_size = 10 * std::max(1u, std::thread::hardware_concurrency());
  std::chrono::milliseconds pool_timeout = 4s;  // longest wait for room on a connection
  // At most this many commands in flight on one connection; concurrent commands share
  // connections (pipelining), each with its own time-outs and retries.
  std::size_t pipeline_limit = 128;
  std::chrono::milliseconds idle_timeout = 300s;
  std::chrono::milliseconds idle_check = 60s;
  int max_retries = 3;  // further attempts after the first
  std::chrono::milliseconds min_backoff = 8ms;
  std::chrono::milliseconds max_backoff = 512ms;
  // Subscription settings.
  std::size_t sub_queue_size = 100;
  std::chrono::milliseconds sub_queue_wait = 60s;   // wait for room before dropping a message
  std::chrono::milliseconds sub_health_check = 3s;  // "ping" after this long without traffic
  std::chrono::milliseconds sub_reconnect_pause = 100ms;
  // Told of each command once it has ended (retries included), with its name as sent and how
  // long it took; on the thread where it ended. None when empty.
  std::function<void(std::string_view name, std::chrono::nanoseconds took)> on_command;
  // Sentinel: when not empty, the master is found by asking these sentinels (host:port each) in
  // turn for `sentinel_master`, and followed when it changes; `addr` is then not used. The
  // sentinels get AUTH with `sentinel_password` when it is not empty, the master `password`.
  std::vector<std::string> sentinel_addrs;
  std::string sentinel_master;
  std::string sentinel_password;
  // Told of the master's host:port each time the sentinels name a new one; on an I/O thread.
  std::function<void(std::string_view addr)> on_master;
  // Set by the client itself: told (any thread) when a connection to the server failed or the
  // server answered READONLY, so that the sentinels are asked again.
  std::function<void()> on_doubt;
  // Seeds of a Redis Cluster (host:port each): when any, `addr` is unused and the client follows
  // the cluster's slot map, with a pool of the settings above for each master.
  std::vector<std::string> cluster_seeds;
  // How often the slot map is read again besides after redirects and failures.
  std::chrono::milliseconds cluster_refresh = 10s;
};

struct Reply {
  enum class Type { nil, status, error, integer, string, array };
  Type type = Type::nil;
  std::string str;  // status, error and bulk string text
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

// `error` is set for transport failures, time-outs and error replies (its message is then the
// server's error text); otherwise `reply` holds the answer.
struct Result {
  ErrorPtr error;
  Reply reply;
};

struct Message {
  std::string channel;
  std::string payload;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next message in arrival order; nullopt once the subscription has been closed.
  virtual net::awaitable<std::optional<Message>> receive() = 0;
  // Every message queued now, in arrival order, waiting for the first one when there is none;
  // empty once closed. One hand-over for a whole burst instead of one per message.
  virtual net::awaitable<std::vector<Message>> receive_all() = 0;
  virtual void close() = 0;
  // Whether the server has confirmed the subscription on the connection now open: false while
  // it reconnects, and after close().
  virtual bool live() const = 0;
};

// Appends `words` to `out` as one command in its wire form (an array of bulk strings), each
// word exactly as given.
void encode_words(std::string& out, std::initializer_list<std::string_view> words);

// Whether the encoded command must not run twice: PUBLISH and SPUBLISH (each run is a delivery),
// counters, list and stream pushes and pops. Everything else this system sends is idempotent: a
// write of a set value (SET, HSET, SADD, SREM, DEL, EXPIRE, PEXPIRE), a read, PING, and its own
// scripts, which set, remove or clean up state to the same end however often they run.
bool runs_once(std::string_view encoded);

class Client {
 public:
  // All I/O runs on `ex` (a multi-threaded io_context is fine); the client is safe to use from
  // any thread and any coroutine.
  Client(net::any_io_executor ex, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command, given as its words (e.g. {"set", key, value, "ex", "30"}), and waits for
  // its reply, with the pool wait, time-outs and retries of the options. Commands with the same
  // non-zero `order_key`, sent one after another without waiting, go out on one connection
  // while any of them awaits its reply, so the server runs them in that order; those that fail
  // with their connection go out again in that order, before the key's later commands. A
  // command that was written and got no reply (a read time-out, a connection lost after the
  // write) may have run: it is sent again only when running it twice does no harm (see
  // runs_once), otherwise its failure is the result.
  net::awaitable<Result> command(std::vector<std::string> args, std::uint64_t order_key = 0);
  // The same for a command already in its wire form (see encode_words), for callers that build
  // it in one buffer.
  net::awaitable<Result> command(std::shared_ptr<const std::string> encoded,
                                 std::uint64_t order_key = 0);
  // Sends one command as command() does, but waits for its reply at most `limit`: past that the
  // result is a time-out error, and the command goes on alone within the bounds above. For
  // callers that must answer or end soon whatever Redis does (probes, a stopping node).
  net::awaitable<Result> command_within(std::vector<std::string> args,
                                        std::chrono::milliseconds limit);

  // Subscribes to `channel` on a connection of its own. Never fails: while Redis cannot be
  // reached the subscription keeps reconnecting by itself. `on_subscribed`, when given, is
  // posted to the client's executor each time the server confirms the subscription (the first
  // time and after every reconnection), so that a caller can restore what a restarted server
  // lost.
  std::shared_ptr<Subscription> subscribe(std::string channel,
                                          std::function<void()> on_subscribed = {});

  // Subscribes to `channel` with sharded pub/sub (SSUBSCRIBE; its messages are SPUBLISHed): on
  // the one server, or in a cluster on the master of the channel's slot, following the slot when
  // it moves (the server's "sunsubscribe", a MOVED reply, a lost connection). Otherwise as
  // subscribe().
  std::shared_ptr<Subscription> ssubscribe(std::string channel,
                                           std::function<void()> on_subscribed = {});

  const Options& options() const;
  // The pool's open connections with commands on them, and those without (any thread).
  std::pair<std::size_t, std::size_t> pool_connections() const;

 private:
  std::shared_ptr<Subscription> open_subscription(std::string channel,
                                                  std::function<void()> on_subscribed,
                                                  bool sharded);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::redis
