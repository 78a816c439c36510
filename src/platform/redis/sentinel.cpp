/*
 * Keeps track of which server is master by asking the sentinels, and tells its owner through a
 * callback when the address changes. One search loop does the asking; a subscription per sentinel
 * and the public calls only post a flag to the strand and wake that loop, so searches never
 * overlap. Every question, to a sentinel or to the supposed master, goes over a short-lived
 * connection through the same request path. The object must be owned by a shared_ptr before it is
 * started, and it runs until it is stopped.
 */
#include "platform/redis/sentinel.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "platform/redis/resp.hpp"
#include "platform/redis/subscription.hpp"

namespace velto::redis {

namespace {

// The channel on which a sentinel announces "NAME OLD-IP OLD-PORT NEW-IP NEW-PORT".
constexpr const char* kSwitchChannel = "+switch-master";

// Brackets an IPv6 address so that parse_address() can split the port off again: "::1" and "6379"
// become "[::1]:6379".
std::string host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void report(const std::string& line) {
  // Standard error directly, as the subscription's drops: the platform has no log of its own.
  const std::string text = line + "\n";
  ssize_t written = ::write(2, text.data(), text.size());
  (void)written;
}

}  // namespace

SentinelWatch::SentinelWatch(net::any_io_executor ex, const Options& options, OnMaster on_master)
    : options_(options),
      sentinel_options_(options),
      on_master_(std::move(on_master)),
      ex_(ex),
      strand_(net::make_strand(ex)),
      wake_(strand_) {
  // All other settings, the time-outs among them, stay those given for the master.
  sentinel_options_.password = options.sentinel_password;
  sentinel_options_.on_doubt = nullptr;  // a lost sentinel says nothing of the master
  for (const std::string& a : options.sentinel_addrs) sentinels_.push_back(parse_address(a));
}

void SentinelWatch::start() {
  for (const Address& a : sentinels_) {
    Options o = sentinel_options_;
    o.addr = a.text;
    // The callback holds the watch weakly: the watch owns the subscription through subscriptions_,
    // so a strong pointer here would form a cycle.
    auto sub =
        std::make_shared<SubscriptionImpl>(ex_, o, kSwitchChannel, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->doubt();
        });
    subscriptions_.push_back(sub);
    sub->start();
    net::co_spawn(strand_, watch(sub), net::detached);
  }
  // pending_ starts out true, so the first search does not wait for any subscription.
  net::co_spawn(strand_, run(), net::detached);
}

void SentinelWatch::doubt() {
  net::post(strand_, [self = shared_from_this()] {
    self->pending_ = true;
    self->wake_.cancel();
  });
}

// run() and the watch() coroutines hold the object themselves, so letting go of the last outside
// pointer does not end them; this does.
void SentinelWatch::stop() {
  net::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->wake_.cancel();
    for (auto& s : self->subscriptions_) s->close();
    self->subscriptions_.clear();
  });
}

net::awaitable<void> SentinelWatch::watch(std::shared_ptr<SubscriptionImpl> sub) {
  auto self = shared_from_this();  // until stop() closes the subscription
  // The trailing space keeps a master named "cache" from matching an announcement for "cache2".
  const std::string prefix = options_.sentinel_master + " ";
  for (;;) {
    std::optional<Message> m = co_await sub->receive();
    if (!m) co_return;
    if (m->payload.starts_with(prefix)) doubt();
  }
}

net::awaitable<void> SentinelWatch::run() {
  auto self = shared_from_this();
  bool failing = false;
  while (!stopped_) {
    if (!pending_) {
      // Sleeps until doubt() or stop() cancels the timer. Both set their flag first and run on
      // this strand, so no wake-up can slip in between the check of pending_ and the wait.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    // Cleared before the search, not after it: a doubt raised while find_master() is suspended
    // sets it again and leads to another search.
    pending_ = false;
    ErrorPtr why;
    std::optional<std::string> found = co_await find_master(why);
    // stop() may have run during the search; on_master_ must not be called after that.
    if (stopped_) break;
    if (found) {
      failing = false;
      if (*found != master_) {
        master_ = *found;
        on_master_(master_);
      }
    } else if (!failing) {
      // Reports only the first failure in a row; the next success arms the report again.
      failing = true;
      report(fmt::format("redis: no sentinel named a master for {} ({}); asking again",
                         options_.sentinel_master, why ? why->message() : "none knows it"));
    }
    // A failed search is repeated; doubts that came during one are answered after the pause
    // too, so that a burst of failing connections costs one search per pause, not one each.
    if (!found) pending_ = true;
    if (pending_) {
      wake_.expires_after(options_.sub_reconnect_pause);
      co_await wake_.async_wait(use_tuple);
    }
  }
}

// Starts at first_ and wraps around: with three sentinels and first_ at 2, the order is 2, 0, 1.
// Each attempt overwrites `why`, so it ends up null when the last sentinel replied but named no
// master.
net::awaitable<std::optional<std::string>> SentinelWatch::find_master(ErrorPtr& why) {
  for (std::size_t i = 0; i < sentinels_.size() && !stopped_; ++i) {
    const std::size_t at = (first_ + i) % sentinels_.size();
    std::optional<std::string> addr = co_await ask(sentinels_[at], why);
    if (!addr) continue;
    // Assigns and tests at once: null means the server confirmed its role, and a failure moves on
    // to the next sentinel.
    if ((why = co_await check_master(*addr))) continue;
    first_ = at;
    co_return addr;
  }
  co_return std::nullopt;
}

net::awaitable<std::optional<std::string>> SentinelWatch::ask(const Address& sentinel,
                                                              ErrorPtr& why) {
  // Built before the co_await: g++ 12 miscompiles a braced list of literals inside one.
  const std::vector<std::string> words = {"sentinel", "get-master-addr-by-name",
                                          options_.sentinel_master};
  Reply reply;
  why = co_await request(sentinel, sentinel_options_, words, reply);
  if (why) co_return std::nullopt;
  // A nil reply: this sentinel does not know the name.
  if (reply.type != Reply::Type::array || reply.elements.size() != 2) co_return std::nullopt;
  co_return host_port(reply.elements[0].str, reply.elements[1].str);
}

// Asks the server itself, since a sentinel may still name a server that has since been demoted.
// The first element of the ROLE reply is the role.
net::awaitable<ErrorPtr> SentinelWatch::check_master(const std::string& addr) {
  const std::vector<std::string> words = {"role"};
  Reply reply;
  if (ErrorPtr f = co_await request(parse_address(addr), options_, words, reply)) co_return f;
  if (reply.type == Reply::Type::array && !reply.elements.empty() &&
      reply.elements[0].str == "master")
    co_return nullptr;
  co_return make_error(fmt::format("{} is not a master", addr));
}

net::awaitable<ErrorPtr> SentinelWatch::request(const Address& addr, const Options& options,
                                                const std::vector<std::string>& words,
                                                Reply& reply) {
  // Closed on every return path when the coroutine ends. The one reader serves both the AUTH
  // exchange and the command, so bytes that arrive early are kept.
  StreamSocket socket(strand_);
  ReplyReader reader;
  if (ErrorPtr f = co_await open_connection(socket, addr, options, reader)) co_return f;
  std::string command;
  encode_command(command, words);
  if (ErrorPtr f = co_await write_all(socket, command, options.write_timeout, addr)) co_return f;
  if (ErrorPtr f = co_await read_reply(socket, reader, reply, options.read_timeout, addr))
    co_return f;
  // Turned into a failure here, so callers only have to check the shape of a successful reply.
  if (reply.type == Reply::Type::error) co_return make_error(reply.str);
  co_return nullptr;
}

}  // namespace velto::redis
