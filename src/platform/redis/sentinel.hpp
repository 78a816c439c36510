#pragma once
// Finding the master through Redis Sentinel and following it. The sentinels are asked in turn
// (SENTINEL get-master-addr-by-name), and the address one names is taken only once the server
// there answers ROLE as a master. A new search follows a `+switch-master` for our master from
// any sentinel, a doubt raised by the client (a lost connection, a READONLY reply), and each
// (re)confirmed subscription to a sentinel, which may have missed a switch while it was away.
// Until a search succeeds it is repeated after a pause; the master found last stays in use
// meanwhile.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/stream.hpp"

namespace velto::redis {

class SubscriptionImpl;

class SentinelWatch : public std::enable_shared_from_this<SentinelWatch> {
 public:
  // Told of the master's host:port each time it differs from the one before; on the watch's
  // strand.
  using OnMaster = std::function<void(const std::string& addr)>;

  SentinelWatch(net::any_io_executor ex, const Options& options, OnMaster on_master);

  void start();
  // Any thread: the master may have changed; search again (at once, or after the pause when a
  // search has just run).
  void doubt();
  // Any thread: no more searches; the subscriptions to the sentinels are closed.
  void stop();

 private:
  net::awaitable<void> run();
  // The master the sentinels name, checked; nullopt (and `why`, the last sentinel's failure)
  // when no sentinel named one that is.
  net::awaitable<std::optional<std::string>> find_master(ErrorPtr& why);
  // What one sentinel names as the master, as host:port; nullopt (and `why`) when it did not.
  net::awaitable<std::optional<std::string>> ask(const Address& sentinel, ErrorPtr& why);
  // Whether the server at `addr` is a master.
  net::awaitable<ErrorPtr> check_master(const std::string& addr);
  // One command on a connection of its own, opened with `options` (for its AUTH and time-outs).
  net::awaitable<ErrorPtr> request(const Address& addr, const Options& options,
                                   const std::vector<std::string>& words, Reply& reply);
  net::awaitable<void> watch(std::shared_ptr<SubscriptionImpl> sub);

  const Options options_;     // for the master: its password and time-outs
  Options sentinel_options_;  // for the sentinels: their password
  std::vector<Address> sentinels_;
  const OnMaster on_master_;
  net::any_io_executor ex_;
  net::strand<net::any_io_executor> strand_;
  net::steady_timer wake_;

  // Strand only.
  bool stopped_ = false;
  bool pending_ = true;    // a search is due
  std::string master_;     // the one found last
  std::size_t first_ = 0;  // the sentinel that answered last is asked first next time
  std::vector<std::shared_ptr<SubscriptionImpl>> subscriptions_;
};

}  // namespace velto::redis
