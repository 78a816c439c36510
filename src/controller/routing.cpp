// Delivery to one client (local write or cluster forward) and to a user.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "controller/routing.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include "controller/redis_keys.hpp"
#include "platform/log/logger.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using log::warnf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {

// A rare huge message should not pin its memory for the thread's life: the buffers are let go
// once they grew past what ordinary messages need.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// PUBLISH `channel` <envelope of msg's frame>, in its wire form (`verb` the command); `size` is
// the envelope's. Frame and envelope are built in buffers of the thread's, so that a forwarded
// message costs no allocation but its command.
std::shared_ptr<const std::string> publishCommand(std::string_view verb, std::string_view channel,
                                                  const std::string& nodeID,
                                                  const std::string& clientID,
                                                  const models::ClientReceivedMessage& msg,
                                                  std::size_t& size) {
  thread_local std::string frame;
  thread_local std::string envelope;
  frame.clear();
  models::append_frame(frame, msg);
  envelope.clear();
  models::append_envelope(envelope, nodeID, clientID, frame);
  size = envelope.size();
  auto command = std::make_shared<std::string>();
  redis::encode_words(*command, {verb, channel, envelope});
  // Let go at once rather than at the thread's next forward, which may never come: after a
  // burst of big messages every I/O thread would keep its pair of them.
  if (envelope.capacity() > kKeptBufferBytes) {
    std::string().swap(frame);
    std::string().swap(envelope);
  }
  return command;
}

// The channel of the node that holds `clientID`, in a buffer of the thread's; ws_messages for an
// id that names no node, which every node then looks up.
std::string_view holderChannel(std::string_view clientID) {
  thread_local std::string channel;
  std::string_view holder = holderOf(clientID);
  if (holder.empty()) return kMessagesChannel;
  channel.assign(kNodeChannelPrefix);
  channel.append(holder);
  return channel;
}

// The subscribers that a PUBLISH reached, by its reply (-1 for another reply).
std::int64_t receivers(const redis::Result& res) {
  return res.reply.type == redis::Reply::Type::integer ? res.reply.integer : -1;
}

// `msg` as it goes to one client of its user.
models::ClientReceivedMessage addressedTo(const models::ClientReceivedMessage& msg,
                                          const std::string& clientID) {
  models::ClientReceivedMessage target = msg;
  target.ReceiverID = clientID;
  return target;
}

// One delivery of a user's, started in a group: the group keeps its outcome only as a failure
// that unwound, so the error it returns goes to `out`.
net::awaitable<void> into(net::awaitable<ErrorPtr> delivery, ErrorPtr& out) {
  out = co_await std::move(delivery);
}

using Spawned = decltype(net::co_spawn(std::declval<net::any_io_executor>(),
                                       std::declval<net::awaitable<void>>(), net::deferred));

}  // namespace

Router::Router(std::string nodeID, Routing routing, std::shared_ptr<redis::Client> redis,
               Registry& registry, const Metrics& metrics)
    : nodeID_(std::move(nodeID)),
      routing_(routing),
      redis_(std::move(redis)),
      registry_(registry),
      metrics_(metrics) {}

net::awaitable<ErrorPtr> Router::sendMessageToClient(std::string clientID,
                                                     models::ClientReceivedMessage msg,
                                                     ClientInFlight::Charge* charge) {
  auto start = steady_clock::now();

  if (ws::ConnectionPtr conn = registry_.getClient(clientID)) {
    auto msgJSON = std::make_shared<const std::string>(models::encode(msg));
    infof("📤📤📤📤 向本地客户端发送消息: \n  ClientID={} \n  MsgType={} \n  Size={} bytes",
          untrusted(clientID), msg.MessageType, msgJSON->size());
    const bool own = charge && clientID == msg.SenderID;
    if (own) charge->setOwn(true);
    ErrorPtr written = co_await conn->async_write_text(msgJSON);
    if (own) charge->setOwn(false);
    if (ErrorPtr err = std::move(written)) {
      metrics_.writeFailed(err);
      warnf("❌❌❌❌ 发送消息失败: {} | ClientID={}", err->message(), untrusted(clientID));
      co_await registry_.removeClient(clientID);
      co_return make_error("发送消息失败");
    }
    metrics_.deliveredLocal.add();
    metrics_.bytesOut.add(msgJSON->size());
    infof("✅ 消息成功发送到本地客户端: \n  ClientID={} \n  Duration={}", untrusted(clientID),
          log::took(steady_clock::now() - start));
    co_return nullptr;
  }

  infof("🌐🌐🌐🌐 向远程节点转发消息: ClientID={}", untrusted(clientID));
  // In the thread's buffer: good until the command is built.
  std::string_view channel = kMessagesChannel;
  std::string_view verb = "publish";
  if (routing_.toNode) {
    // A client of this node's that is not here has left: no node holds it.
    if (holderOf(clientID) == nodeID_) {
      metrics_.dropped(DropReason::kPublishFailed);
      warnf("❌❌❌❌ 目标客户端已不在本节点: ClientID={}", untrusted(clientID));
      co_return make_error("无法转发消息");
    }
    channel = holderChannel(clientID);
    if (channel != kMessagesChannel) verb = routing_.publishVerb;
  }
  const bool toHolder = channel != kMessagesChannel;
  // Keyed by the client: the envelopes for one client reach the channel in the order they were
  // sent, as long as the pool keeps its size. Those for a node's own channel are keyed by the
  // channel, which keeps each client's order too: the publishes of many clients to one node then
  // share a connection, and Redis reads and answers them many at a time rather than a few per
  // system call (at 4 nodes, half the Redis CPU per message of keys per client).
  const std::uint64_t key = toHolder ? orderKey(channel) : orderKey(clientID);
  std::size_t size = 0;
  auto publish = publishCommand(verb, channel, nodeID_, clientID, msg, size);
  redis::Result res = co_await redis_->command(std::move(publish), key);
  // Nobody reads the holder's channel: the node has stopped, or it reads ws_messages alone
  // (CLUSTER_ROUTING=broadcast, while a cluster moves over), which its heartbeat key tells
  // apart. Only then is it a round trip more, and one more publish.
  bool counted = toHolder || routing_.broadcastCounts;  // see Routing::broadcastCounts
  if (toHolder && !res.error && receivers(res) == 0) {
    res = co_await redis_->command(redisCommand("exists", nodeKey(holderOf(clientID))), key);
    if (!res.error && res.reply.integer == 1) {
      res = co_await redis_->command(
          publishCommand("publish", kMessagesChannel, nodeID_, clientID, msg, size), key);
      counted = routing_.broadcastCounts;
    }
  }
  if (res.error) {
    metrics_.dropped(DropReason::kPublishFailed);
    errorf("❌❌❌❌ 发布消息到Redis失败: {}", res.error->message());
    co_return make_error("无法转发消息");
  }
  // PUBLISH answers how many subscribers got it: none (or EXISTS's 0 above, the holder gone)
  // means that no node holds the client now, and the message reached nobody.
  if (routing_.toNode && counted && receivers(res) == 0) {
    metrics_.dropped(DropReason::kPublishFailed);
    errorf("❌❌❌❌ 发布消息到Redis失败: 没有节点接收 | ClientID={}", untrusted(clientID));
    co_return make_error("无法转发消息");
  }
  metrics_.forwarded.add();
  infof("📡📡📡📡 消息已转发到Redis: \n  ClientID={} \n  Size={} bytes \n  Duration={}",
        untrusted(clientID), size, log::took(steady_clock::now() - start));
  co_return nullptr;
}

net::awaitable<ErrorPtr> Router::sendMessageToUser(std::string userID,
                                                   models::ClientReceivedMessage msg,
                                                   ClientInFlight::Charge* charge) {
  auto start = steady_clock::now();
  infof("👤👤👤👤 通过用户ID发送消息: UserID={}", untrusted(userID));

  redis::Result res = co_await registry_.clientsOfUser(userID);
  if (res.error) co_return wrap_error("获取用户clientID失败: ", res.error);
  const auto& clientIDs = res.reply.elements;
  if (clientIDs.empty()) co_return make_error("用户未绑定任何客户端");

  infof("📡📡📡📡 找到 {} 个关联的客户端: UserID={}", clientIDs.size(), untrusted(userID));
  std::vector<ErrorPtr> results(clientIDs.size());
  // Most users have one client: nothing to wait for beside it.
  if (clientIDs.size() == 1)
    results[0] =
        co_await sendMessageToClient(clientIDs[0].str, addressedTo(msg, clientIDs[0].str), charge);
  else
    co_await deliverAll(clientIDs, msg, charge, results);
  int successCount = 0, failCount = 0;
  ErrorPtr lastError;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (ErrorPtr& err = results[i]) {
      warnf("❌❌❌❌ 发送消息到客户端失败: \n  ClientID={} \n  {}", untrusted(clientIDs[i].str),
            err->message());
      ++failCount;
      lastError = std::move(err);
    } else {
      ++successCount;
    }
  }
  infof("📬📬📬📬 消息发送完成: \n  成功 {} \n  失败 {} \n  UserID={} \n  Duration={}", successCount,
        failCount, untrusted(userID), log::took(steady_clock::now() - start));
  if (failCount > 0) co_return wrap_error("部分消息发送失败，最后错误: ", lastError);
  co_return nullptr;
}

net::awaitable<void> Router::deliverAll(const std::vector<redis::Reply>& members,
                                        const models::ClientReceivedMessage& msg,
                                        ClientInFlight::Charge* charge,
                                        std::vector<ErrorPtr>& results) {
  std::vector<Spawned> ops;
  std::vector<std::size_t> remote;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& clientID = members[i].str;
    // On the connection's executor, where tasks reach its write queue in the order they were
    // started: the group starts them in turn, as it starts to wait.
    if (ws::ConnectionPtr conn = registry_.getClient(clientID)) {
      ops.push_back(net::co_spawn(
          conn->executor(),
          into(sendMessageToClient(clientID, addressedTo(msg, clientID), charge), results[i]),
          net::deferred));
    } else {
      remote.push_back(i);
    }
  }
  if (!remote.empty())
    ops.push_back(net::co_spawn(co_await net::this_coro::executor,
                                forwardInTurn(members, msg, std::move(remote), results),
                                net::deferred));
  auto [order, failures] = co_await net::experimental::make_parallel_group(std::move(ops))
                               .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

net::awaitable<void> Router::forwardInTurn(const std::vector<redis::Reply>& members,
                                           const models::ClientReceivedMessage& msg,
                                           std::vector<std::size_t> remote,
                                           std::vector<ErrorPtr>& results) {
  for (std::size_t i : remote)
    results[i] = co_await sendMessageToClient(members[i].str, addressedTo(msg, members[i].str));
}

}  // namespace velto::controller
