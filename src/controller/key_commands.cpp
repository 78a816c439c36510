// A binding's removal and write-back and a dead run's cleanup, as scripts or one slot per
// command.

#include "controller/key_commands.hpp"

#include <algorithm>

#include <boost/asio/experimental/parallel_group.hpp>

namespace velto::controller {

namespace {

using Commands = std::vector<KeyedCommand>;

bool isString(const redis::Reply& reply) {
  return reply.type == redis::Reply::Type::string;
}

// The clients of `bindings`, each once, in their first order.
std::vector<std::string> clientsOf(const Bindings& bindings) {
  std::vector<std::string> clients;
  for (const auto& b : bindings)
    if (std::find(clients.begin(), clients.end(), b.first) == clients.end())
      clients.push_back(b.first);
  return clients;
}

std::vector<std::string> fieldsOf(const std::vector<std::string>& clients) {
  std::vector<std::string> words = redisCommand("hmget", kClientUserMapping);
  words.insert(words.end(), clients.begin(), clients.end());
  return words;
}

// What the removal scripts do, a command per key: for each of `clients`, its id out of the set
// of the user its field (in `fields`, HMGET's reply) names and the field itself; then each
// binding's set member and, with `runClients`, its entry in the run's hash. A client's commands
// share its order key, so they land in this order and behind its bind's writes.
Commands removals(const std::string& runClients, const Bindings& bindings,
                  const std::vector<std::string>& clients, const redis::Reply& fields) {
  Commands out;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::uint64_t order = orderKey(clients[i]);
    if (i < fields.elements.size() && isString(fields.elements[i]))
      out.push_back(
          {redisCommand("srem", userClientKey(fields.elements[i].str), clients[i]), order});
    out.push_back({redisCommand("hdel", kClientUserMapping, clients[i]), order});
  }
  for (const auto& [client, user] : bindings) {
    out.push_back({redisCommand("srem", userClientKey(user), client), orderKey(client)});
    if (!runClients.empty())
      out.push_back({redisCommand("hdel", runClients, client), orderKey(client)});
  }
  return out;
}

// kWriteBindingsScript a command per key; each client's in the order of its bind's writes.
Commands writes(const std::string& runClients, const Bindings& bindings) {
  Commands out;
  out.reserve(4 * bindings.size());
  for (const auto& [client, user] : bindings) {
    const std::uint64_t order = orderKey(client);
    std::string key = userClientKey(user);
    out.push_back({redisCommand("hset", runClients, client, user), order});
    out.push_back({redisCommand("hset", kClientUserMapping, client, user), order});
    out.push_back({redisCommand("sadd", key, client), order});
    out.push_back({redisCommand("expire", std::move(key), kUserClientTtlSeconds), order});
  }
  return out;
}

// A client alone, with no user: what removeOneSlot takes for removeClient.
Bindings fieldOnly(std::string clientID) {
  Bindings only;
  only.emplace_back(std::move(clientID), std::string());
  return only;
}

redis::Result count(std::int64_t n) {
  redis::Result res;
  res.reply.type = redis::Reply::Type::integer;
  res.reply.integer = n;
  return res;
}

}  // namespace

net::awaitable<ErrorPtr> sendTogether(redis::Client& redis, Commands commands) {
  if (commands.empty()) co_return nullptr;
  const auto ex = co_await net::this_coro::executor;
  using Sent =
      decltype(net::co_spawn(ex, redis.command(std::vector<std::string>()), net::deferred));
  // Each is started, in this order, as the group is launched: from here, on this thread, as far
  // as its hand-over to the pool (co_spawn dispatches to the executor it runs on).
  std::vector<Sent> sent;
  sent.reserve(commands.size());
  for (KeyedCommand& c : commands)
    sent.push_back(net::co_spawn(ex, redis.command(std::move(c.words), c.order), net::deferred));
  auto [order, failures, results] =
      co_await net::experimental::make_parallel_group(std::move(sent))
          .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (const redis::Result& res : results)
    if (res.error) co_return res.error;
  co_return nullptr;
}

KeyCommands::KeyCommands(std::shared_ptr<redis::Client> redis, KeyLayout layout)
    : redis_(std::move(redis)), layout_(layout) {}

net::awaitable<ErrorPtr> KeyCommands::removeClient(std::string clientID) {
  if (layout_ == KeyLayout::oneSlotPerCommand)
    co_return co_await removeOneSlot({}, fieldOnly(std::move(clientID)));
  redis::Result res = co_await redis_->command(removeClientCommand(clientID));
  co_return res.error;
}

net::awaitable<ErrorPtr> KeyCommands::removeBindings(std::string runClients, Bindings bindings) {
  if (layout_ == KeyLayout::oneSlotPerCommand)
    co_return co_await removeOneSlot(std::move(runClients), std::move(bindings));
  redis::Result res = co_await redis_->command(removeBindingsCommand(runClients, bindings));
  co_return res.error;
}

// A field changed between its read and its removal (a bind through another node's API in that
// moment) leaves the new user's set with a member whose field is gone; a delivery to that user
// then finds the client nowhere, as it would a client that has just left.
net::awaitable<ErrorPtr> KeyCommands::removeOneSlot(std::string runClients, Bindings bindings) {
  const std::vector<std::string> clients = clientsOf(bindings);
  if (clients.empty()) co_return nullptr;
  redis::Result fields = co_await redis_->command(fieldsOf(clients), orderKey(clients.front()));
  if (fields.error) co_return fields.error;
  // Who only has a field (removeClient) has no binding to remove beyond it.
  std::erase_if(bindings, [](const auto& b) { return b.second.empty(); });
  co_return co_await sendTogether(*redis_, removals(runClients, bindings, clients, fields.reply));
}

net::awaitable<ErrorPtr> KeyCommands::writeBindings(std::string runClients, Bindings bindings) {
  if (layout_ == KeyLayout::oneSlotPerCommand)
    co_return co_await sendTogether(*redis_, writes(runClients, bindings));
  redis::Result res = co_await redis_->command(writeBindingsCommand(runClients, bindings));
  co_return res.error;
}

net::awaitable<redis::Result> KeyCommands::cleanUpRun(std::string runID, Bindings page, bool last) {
  if (layout_ == KeyLayout::oneSlotPerCommand)
    co_return co_await cleanUpOneSlot(std::move(runID), std::move(page), last);
  co_return co_await redis_->command(cleanUpRunCommand(runID, page, last));
}

// The script checks the run's liveness in the same step as the removal. Its key lies in another
// slot than the hashes and sets, so here the check comes before the removal and again after it:
// a run that put itself back in between (its liveness key, then its bindings) may have lost
// bindings it wrote, so its liveness key is taken again and its next refresh (well within the
// key's TTL, for which the caller's claim keeps other nodes off) writes everything back. What
// remains: until then a delivery to such a binding may find nobody, and a run that cannot
// refresh before the claim runs out is cleaned up again, as any run cut off that long.
net::awaitable<redis::Result> KeyCommands::cleanUpOneSlot(std::string runID, Bindings page,
                                                          bool last) {
  const std::string liveness = runKey(runID), runClients = runClientsKey(runID);
  redis::Result alive = co_await redis_->command(redisCommand("exists", liveness));
  if (alive.error) co_return alive;
  if (alive.reply.integer != 0) co_return count(kRunAlive);
  if (!page.empty()) {
    const std::vector<std::string> clients = clientsOf(page);
    redis::Result fields = co_await redis_->command(fieldsOf(clients));
    if (fields.error) co_return fields;
    ErrorPtr err =
        co_await sendTogether(*redis_, removals(runClients, page, clients, fields.reply));
    if (err) co_return redis::Result{std::move(err), {}};
  }
  if (last) {
    redis::Result left = co_await redis_->command(redisCommand("exists", runClients));
    if (left.error) co_return left;
    if (left.reply.integer == 0) {
      redis::Result off = co_await redis_->command(redisCommand("hdel", kRuns, runID));
      if (off.error) co_return off;
    }
  }
  alive = co_await redis_->command(redisCommand("exists", liveness));
  if (alive.error) co_return alive;
  if (alive.reply.integer != 0) {
    co_await redis_->command(redisCommand("del", liveness));
    co_return count(kRunCameBack);
  }
  co_return count(static_cast<std::int64_t>(page.size()));
}

}  // namespace velto::controller
