#include "platform/redis/cluster.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/redis/pool.hpp"
#include "platform/redis/resp.hpp"
#include "platform/redis/retry.hpp"

namespace velto::redis {

namespace {

// Redirects one command may follow: a slot moves once per resharding step, so more than a few in
// a row means the nodes disagree, and the caller is better told than kept waiting.
constexpr int kMaxRedirects = 5;
// A MOVED reply asks for a fresh map; during a resharding many come in a row, and one reading
// per this much time serves them all (each MOVED has already taught its own slot).
constexpr std::chrono::milliseconds kRefreshGap{200};

std::shared_ptr<const std::string> encoded(std::initializer_list<std::string_view> words) {
  auto out = std::make_shared<std::string>();
  encode_words(*out, words);
  return out;
}

ErrorPtr no_master_error(std::optional<std::uint16_t> slot) {
  return make_error(std::make_error_code(std::errc::host_unreachable),
                    slot ? fmt::format("redis: no known master for slot {}", *slot)
                         : std::string("redis: no known master"));
}

// "host:port" of the node `entry` of a CLUSTER SLOTS range names; `asked` when it gives no host.
std::string node_addr(const Reply& entry, const std::string& asked) {
  if (entry.type != Reply::Type::array || entry.elements.size() < 2) return {};
  std::string host = entry.elements[0].str;
  if (host.empty() || host == "?") host = parse_address(asked).host;
  return fmt::format("{}:{}", host, entry.elements[1].integer);
}

// The host of `addr` for a redirect that names no host.
std::string with_host(const std::string& addr, const Address& replied) {
  return addr.starts_with(':') ? replied.host + addr : addr;
}

}  // namespace

std::optional<Redirect> parse_redirect(std::string_view text) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, slot);
  if (ec != std::errc() || end != text.data() + space || slot >= kSlotCount) return std::nullopt;
  r.slot = static_cast<std::uint16_t>(slot);
  r.addr = std::string(text.substr(space + 1));
  if (r.addr.find(':') == std::string::npos) return std::nullopt;
  return r;
}

Cluster::Cluster(net::any_io_executor ex, Options options)
    : ex_(ex),
      options_(std::move(options)),
      slots_command_(encoded({"cluster", "slots"})),
      strand_(net::make_strand(ex)),
      timer_(strand_) {}

void Cluster::start() {
  net::co_spawn(strand_, refresh_every(), net::detached);
}

void Cluster::shutdown() {
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    pools.swap(pools_);
    map_.reset();
  }
  for (auto& [addr, pool] : pools) pool->shutdown();
  net::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    if (self->reading_) self->reading_->cancel();
  });
}

std::pair<std::size_t, std::size_t> Cluster::pool_connections() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mutex_);
    for (auto& [addr, pool] : pools_) pools.push_back(pool);
  }
  std::pair<std::size_t, std::size_t> total;
  for (auto& pool : pools) {
    auto [busy, idle] = pool->in_use_and_idle();
    total.first += busy;
    total.second += idle;
  }
  return total;
}

bool Cluster::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<const Cluster::Map> Cluster::map() {
  std::lock_guard lock(mutex_);
  return map_;
}

std::shared_ptr<Pool> Cluster::route(std::optional<std::uint16_t> slot, std::uint64_t order_key,
                                     std::size_t shift) {
  std::shared_ptr<const Map> m = map();
  if (!m || m->masters.empty()) return nullptr;
  // Keyless commands of one order key stay on one master, so that they keep their order (the
  // cluster passes one master's PUBLISHes on in the order it ran them; two masters' may cross).
  if (!slot && order_key != 0) return m->masters[(order_key + shift) % m->masters.size()];
  if (!slot)
    return m->masters[next_any_.fetch_add(1, std::memory_order_relaxed) % m->masters.size()];
  const std::uint16_t owner = m->owner[*slot];
  return owner == kNoOwner ? nullptr : m->masters[owner];
}

std::shared_ptr<Pool> Cluster::pool_for(const std::string& addr) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto& slot = pools_[addr];
    if (slot) return slot;
    Options o = options_;
    o.addr = addr;
    o.cluster_seeds.clear();
    slot = pool = std::make_shared<Pool>(ex_, std::move(o));
  }
  pool->start();
  return pool;
}

void Cluster::learn(std::uint16_t slot, const std::string& addr) {
  std::shared_ptr<Pool> pool = pool_for(addr);
  if (!pool) return;
  std::lock_guard lock(mutex_);
  auto next = map_ ? std::make_shared<Map>(*map_) : std::make_shared<Map>();
  if (!map_) next->owner.fill(kNoOwner);
  auto at = std::find(next->masters.begin(), next->masters.end(), pool);
  if (at == next->masters.end()) at = next->masters.insert(next->masters.end(), pool);
  next->owner[slot] = static_cast<std::uint16_t>(at - next->masters.begin());
  map_ = std::move(next);
}

net::awaitable<void> Cluster::refresh() {
  return net::co_spawn(strand_, refresh_here(), net::use_awaitable);
}

void Cluster::refresh_soon() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->reading_ || Clock::now() - self->last_read_ < kRefreshGap) return;
    net::co_spawn(self->strand_, self->refresh_here(), net::detached);
  });
}

net::awaitable<void> Cluster::refresh_here() {
  auto self = shared_from_this();
  if (reading_) {
    auto waiting = reading_;
    co_await waiting->async_wait(use_tuple);
    co_return;
  }
  auto done = std::make_shared<net::steady_timer>(strand_, Clock::time_point::max());
  reading_ = done;
  co_await read_map();
  last_read_ = Clock::now();
  reading_.reset();
  done->cancel();
}

net::awaitable<void> Cluster::read_map() {
  // The masters known now first, then the seeds: any node answers for the whole cluster.
  std::vector<std::string> candidates;
  if (auto m = map())
    for (const auto& pool : m->masters) candidates.push_back(pool->address().text);
  for (const auto& seed : options_.cluster_seeds)
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end())
      candidates.push_back(seed);
  for (const std::string& addr : candidates) {
    std::shared_ptr<Pool> asked = pool_for(addr);
    if (!asked) co_return;
    Outcome outcome = co_await asked->attempt(slots_command_);
    const Reply& reply = outcome.result.reply;
    if (outcome.result.error || reply.type != Reply::Type::array || reply.elements.empty())
      continue;
    auto next = std::make_shared<Map>();
    next->owner.fill(kNoOwner);
    std::unordered_map<std::string, std::uint16_t> index;
    for (const Reply& range : reply.elements) {
      if (range.type != Reply::Type::array || range.elements.size() < 3) continue;
      const std::int64_t first = range.elements[0].integer, last = range.elements[1].integer;
      const std::string master = node_addr(range.elements[2], addr);
      if (master.empty() || first < 0 || last >= kSlotCount || first > last) continue;
      auto [it, added] = index.emplace(master, static_cast<std::uint16_t>(next->masters.size()));
      if (added) {
        std::shared_ptr<Pool> pool = pool_for(master);
        if (!pool) co_return;
        next->masters.push_back(std::move(pool));
      }
      std::fill(next->owner.begin() + first, next->owner.begin() + last + 1, it->second);
    }
    if (next->masters.empty()) continue;
    std::lock_guard lock(mutex_);
    if (!closed_) map_ = std::move(next);
    co_return;
  }
}

net::awaitable<void> Cluster::refresh_every() {
  auto self = shared_from_this();
  co_await refresh_here();
  for (;;) {
    timer_.expires_after(options_.cluster_refresh);
    co_await timer_.async_wait(use_tuple);
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
    }
    co_await refresh_here();
  }
}

net::awaitable<std::string> Cluster::master_of(std::optional<std::uint16_t> slot, bool refresh) {
  if (refresh || !map()) co_await this->refresh();
  std::shared_ptr<Pool> pool = route(slot);
  co_return pool ? pool->address().text : std::string();
}

net::awaitable<Result> Cluster::command(std::shared_ptr<const std::string> payload,
                                        std::uint64_t order_key) {
  auto self = shared_from_this();
  const auto start = Clock::now();
  const std::optional<std::uint16_t> slot = command_slot(*payload);
  std::shared_ptr<Pool> target = route(slot, order_key);
  std::shared_ptr<const std::string> asking;  // the payload behind ASKING, for one attempt
  int retries = 0, redirects = 0;
  for (;;) {
    if (closed()) co_return Result{make_error(Errc::client_closed, "redis: client closed"), {}};
    if (!target) {
      co_await refresh();
      target = route(slot, order_key);
    }
    Outcome outcome;
    if (!target) {
      outcome = outcome_of_failure(no_master_error(slot));
    } else if (asking) {
      outcome = co_await target->attempt(std::move(asking), order_key, 1);
      asking.reset();
    } else {
      outcome = co_await target->attempt(payload, order_key);
    }
    const bool replied = outcome.result.reply.type == Reply::Type::error;
    if (outcome.result.error && replied && redirects < kMaxRedirects)
      if (std::optional<Redirect> r = parse_redirect(outcome.result.reply.str)) {
        // Refused, not run: safe to send again whatever the command.
        ++redirects;
        const std::string addr = with_host(r->addr, target->address());
        if (r->ask) {
          auto both = std::make_shared<std::string>();
          encode_words(*both, {"asking"});
          *both += *payload;
          asking = std::move(both);
        } else {
          learn(r->slot, addr);
          refresh_soon();
        }
        target = pool_for(addr);
        if (!target) co_return Result{no_master_error(slot), {}};
        continue;
      }
    if (!outcome.result.error || !outcome.retryable || retries >= options_.max_retries ||
        (outcome.maybe_ran && runs_once(*payload))) {
      if (const auto& told = options_.on_command)
        told(command_name(*payload), Clock::now() - start);
      co_return std::move(outcome.result);
    }
    ++retries;
    // A lost connection may mean a master that failed: its replica may own the slot by now.
    if (!replied) co_await refresh();
    net::steady_timer pause(co_await net::this_coro::executor, backoff(options_, retries));
    co_await pause.async_wait(use_tuple);
    // A keyless command tries the next master: any one serves it, and the one that failed may
    // stay down until its replica takes over.
    target = route(slot, order_key, retries);
  }
}

}  // namespace velto::redis
