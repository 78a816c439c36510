#include "platform/redis/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/redis/cluster.hpp"
#include "platform/redis/pool.hpp"
#include "platform/redis/resp.hpp"
#include "platform/redis/retry.hpp"
#include "platform/redis/sentinel.hpp"
#include "platform/redis/subscription.hpp"

namespace velto::redis {

// The pause before retry number `retry` (1 for the first): doubling from the minimum up to the
// maximum, plus up to a quarter more so that commands failed together do not return together.
std::chrono::milliseconds backoff(const Options& o, int retry) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::int64_t base = o.min_backoff.count();
  for (int i = 1; i < retry && base < o.max_backoff.count(); ++i) base *= 2;
  base = std::min<std::int64_t>(base, o.max_backoff.count());
  std::int64_t jitter =
      base / 4 > 0 ? std::uniform_int_distribution<std::int64_t>(0, base / 4)(random) : 0;
  return std::chrono::milliseconds(std::min<std::int64_t>(base + jitter, o.max_backoff.count()));
}

namespace {

// What the caller holds: dropping the last reference closes the subscription, whose own tasks
// otherwise keep it alive.
class SubscriptionHandle final : public Subscription {
 public:
  explicit SubscriptionHandle(std::shared_ptr<SubscriptionImpl> impl) : impl_(std::move(impl)) {}
  ~SubscriptionHandle() override { impl_->close(); }
  net::awaitable<std::optional<Message>> receive() override { return impl_->receive(); }
  net::awaitable<std::vector<Message>> receive_all() override { return impl_->receive_all(); }
  void close() override { impl_->close(); }
  bool live() const override { return impl_->live(); }

 private:
  std::shared_ptr<SubscriptionImpl> impl_;
};

}  // namespace

struct Client::Impl {
  net::any_io_executor ex;
  std::shared_ptr<Pool> pool;        // one server
  std::shared_ptr<Cluster> cluster;  // or a cluster
  std::mutex mutex;
  std::vector<std::weak_ptr<SubscriptionImpl>> subscriptions;
  // With sentinels: the master they named last (empty until then), which the pool and the
  // subscriptions follow.
  std::shared_ptr<SentinelWatch> sentinel;
  std::string master;

  void follow(const std::string& addr) {
    std::vector<std::shared_ptr<SubscriptionImpl>> subs;
    {
      std::lock_guard lock(mutex);
      master = addr;
      for (auto& weak : subscriptions)
        if (auto s = weak.lock()) subs.push_back(std::move(s));
    }
    pool->retarget(addr);
    for (auto& s : subs) s->retarget(addr);
    if (const auto& told = pool->options().on_master) told(addr);
  }
};

Client::Client(net::any_io_executor ex, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  if (!options.cluster_seeds.empty()) {
    impl_->cluster = std::make_shared<Cluster>(std::move(ex), std::move(options));
    impl_->cluster->start();
    return;
  }
  if (!options.sentinel_addrs.empty()) {
    options.addr.clear();  // none until the sentinels name one
    impl_->sentinel = std::make_shared<SentinelWatch>(
        ex, options, [weak = std::weak_ptr<Impl>(impl_)](const std::string& addr) {
          if (auto impl = weak.lock()) impl->follow(addr);
        });
    options.on_doubt = [weak = std::weak_ptr<SentinelWatch>(impl_->sentinel)] {
      if (auto s = weak.lock()) s->doubt();
    };
  }
  impl_->pool = std::make_shared<Pool>(std::move(ex), std::move(options));
  impl_->pool->start();
  if (impl_->sentinel) impl_->sentinel->start();
}

Client::~Client() {
  if (impl_->cluster) {
    impl_->cluster->shutdown();
  } else {
    if (impl_->sentinel) impl_->sentinel->stop();
    impl_->pool->shutdown();
  }
  std::lock_guard lock(impl_->mutex);
  for (auto& weak : impl_->subscriptions)
    if (auto s = weak.lock()) s->close();
}

const Options& Client::options() const {
  return impl_->cluster ? impl_->cluster->options() : impl_->pool->options();
}

std::pair<std::size_t, std::size_t> Client::pool_connections() const {
  return impl_->cluster ? impl_->cluster->pool_connections() : impl_->pool->in_use_and_idle();
}

// The first word of an encoded command ("*N\r\n$L\r\nNAME\r\n..."); empty when it has none.
std::string_view command_name(std::string_view payload) {
  const auto dollar = payload.find('$');
  if (dollar == std::string::npos) return {};
  const auto start = payload.find('\n', dollar);
  if (start == std::string::npos) return {};
  const auto end = payload.find('\r', start + 1);
  if (end == std::string::npos) return {};
  return payload.substr(start + 1, end - start - 1);
}

bool runs_once(std::string_view encoded) {
  static constexpr std::array<std::string_view, 24> kOnce = {
      "publish", "spublish",  "incr",         "incrby",  "incrbyfloat", "decr",
      "decrby",  "hincrby",   "hincrbyfloat", "zincrby", "append",      "lpush",
      "rpush",   "lpushx",    "rpushx",       "lpop",    "rpop",        "spop",
      "lmove",   "rpoplpush", "xadd",         "getdel",  "linsert",     "lrem"};
  const std::string_view raw = command_name(encoded);
  if (raw.empty() || raw.size() > 16) return false;
  std::string name(raw);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kOnce.begin(), kOnce.end(), name) != kOnce.end();
}

namespace {
std::shared_ptr<const std::string> encoded(const std::vector<std::string>& args) {
  auto out = std::make_shared<std::string>();
  encode_command(*out, args);
  return out;
}
}  // namespace

net::awaitable<Result> Client::command(std::vector<std::string> args, std::uint64_t order_key) {
  return command(encoded(args), order_key);
}

namespace {

net::awaitable<Result> run_command(std::shared_ptr<Pool> pool,
                                   std::shared_ptr<const std::string> payload,
                                   std::uint64_t order_key) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    Outcome outcome = co_await pool->attempt(payload, order_key);
    if (!outcome.result.error || !outcome.retryable || attempt >= pool->options().max_retries ||
        (outcome.maybe_ran && runs_once(*payload))) {
      // Its key's later commands may be waiting for another attempt of it.
      if (order_key != 0 && outcome.result.error) pool->release(order_key, payload.get());
      if (const auto& told = pool->options().on_command)
        told(command_name(*payload), std::chrono::steady_clock::now() - start);
      co_return std::move(outcome.result);
    }
    net::steady_timer pause(co_await net::this_coro::executor,
                            backoff(pool->options(), attempt + 1));
    co_await pause.async_wait(use_tuple);
  }
}

}  // namespace

net::awaitable<Result> Client::command(std::shared_ptr<const std::string> payload,
                                       std::uint64_t order_key) {
  // The pool is taken at the call, not when the command first runs: the client may be gone by
  // then, and the command then ends with the closed client's error.
  if (impl_->cluster) return impl_->cluster->command(std::move(payload), order_key);
  return run_command(impl_->pool, std::move(payload), order_key);
}

namespace {

// A command and a timer on one strand: whichever ends first decides what the caller gets.
struct Race {
  explicit Race(const net::strand<net::any_io_executor>& strand) : timer(strand) {}
  net::steady_timer timer;
  std::optional<Result> result;
};

// Strand: the command's result, and the timer's wait cut short.
net::awaitable<void> settle(std::shared_ptr<Race> race, net::awaitable<Result> command) {
  race->result = co_await std::move(command);
  race->timer.cancel();
}

// Strand: the result, or the time-out's error once `limit` has passed.
net::awaitable<Result> first_of(std::shared_ptr<Race> race, net::awaitable<Result> command,
                                std::chrono::milliseconds limit) {
  race->timer.expires_after(limit);
  net::co_spawn(race->timer.get_executor(), settle(race, std::move(command)), net::detached);
  // A result already there would never cancel a wait that starts after it.
  if (!race->result) co_await race->timer.async_wait(use_tuple);
  if (race->result) co_return std::move(*race->result);
  co_return Result{make_error(std::make_error_code(std::errc::timed_out),
                              fmt::format("redis: no reply within {}ms", limit.count())),
                   {}};
}

}  // namespace

net::awaitable<Result> Client::command_within(std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
  auto strand = net::make_strand(impl_->ex);
  return net::co_spawn(strand,
                       first_of(std::make_shared<Race>(strand), command(std::move(args)), limit),
                       net::use_awaitable);
}

std::shared_ptr<Subscription> Client::subscribe(std::string channel,
                                                std::function<void()> on_subscribed) {
  return open_subscription(std::move(channel), std::move(on_subscribed), false);
}

std::shared_ptr<Subscription> Client::ssubscribe(std::string channel,
                                                 std::function<void()> on_subscribed) {
  return open_subscription(std::move(channel), std::move(on_subscribed), true);
}

std::shared_ptr<Subscription> Client::open_subscription(std::string channel,
                                                        std::function<void()> on_subscribed,
                                                        bool sharded) {
  SubscriptionImpl::AddressSource source;
  if (auto cluster = impl_->cluster) {
    // A classic subscription may sit on any master (the cluster passes its messages to every
    // node); a sharded one on its slot's master.
    std::optional<std::uint16_t> slot;
    if (sharded) slot = key_slot(channel);
    source = [cluster, slot](bool again) { return cluster->master_of(slot, again); };
  }
  std::shared_ptr<SubscriptionImpl> impl;
  {
    // Under the lock that follow() takes: a master named meanwhile reaches this one too.
    std::lock_guard lock(impl_->mutex);
    if (impl_->sentinel) {
      Options o = impl_->pool->options();
      o.addr = impl_->master;
      impl = std::make_shared<SubscriptionImpl>(impl_->ex, o, std::move(channel),
                                                std::move(on_subscribed), sharded);
    } else {
      impl =
          std::make_shared<SubscriptionImpl>(impl_->ex, options(), std::move(channel),
                                             std::move(on_subscribed), sharded, std::move(source));
    }
    std::erase_if(impl_->subscriptions, [](const auto& w) { return w.expired(); });
    impl_->subscriptions.push_back(impl);
  }
  impl->start();
  return std::make_shared<SubscriptionHandle>(std::move(impl));
}

}  // namespace velto::redis
