// Delivery to one client (local write or cluster forward) and to a user.

#include <chrono>
#include <cstdint>
#include <functional>

#include "controller/routing.hpp"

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

// PUBLISH ws_messages <envelope of msg's frame>, in its wire form; `size` is the envelope's.
// Frame and envelope are built in buffers of the thread's, so that a forwarded message costs no
// allocation but its command.
std::shared_ptr<const std::string> publishCommand(const std::string& nodeID,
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
  redis::encode_words(*command, {"publish", kMessagesChannel, envelope});
  // Let go at once rather than at the thread's next forward, which may never come: after a
  // burst of big messages every I/O thread would keep its pair of them.
  if (envelope.capacity() > kKeptBufferBytes) {
    std::string().swap(frame);
    std::string().swap(envelope);
  }
  return command;
}

// The order key of a client's forwards: never 0, which the client takes for "no order".
std::uint64_t orderKey(const std::string& clientID) {
  constexpr std::uint64_t kNonZero = 1;
  return std::hash<std::string>{}(clientID) | kNonZero;
}

}  // namespace

Router::Router(std::string nodeID, std::shared_ptr<redis::Client> redis, Registry& registry,
               const Metrics& metrics)
    : nodeID_(std::move(nodeID)),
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
  std::size_t size = 0;
  auto publish = publishCommand(nodeID_, clientID, msg, size);
  // Keyed by the client: the envelopes for one client reach the channel in the order they were
  // sent, as long as the pool keeps its size.
  redis::Result res = co_await redis_->command(std::move(publish), orderKey(clientID));
  if (res.error) {
    metrics_.dropped(DropReason::kPublishFailed);
    errorf("❌❌❌❌ 发布消息到Redis失败: {}", res.error->message());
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
  int successCount = 0, failCount = 0;
  ErrorPtr lastError;
  for (const redis::Reply& member : clientIDs) {
    models::ClientReceivedMessage targetMsg = msg;
    targetMsg.ReceiverID = member.str;
    if (ErrorPtr err = co_await sendMessageToClient(member.str, std::move(targetMsg), charge)) {
      warnf("❌❌❌❌ 发送消息到客户端失败: \n  ClientID={} \n  {}", untrusted(member.str),
            err->message());
      ++failCount;
      lastError = err;
    } else {
      ++successCount;
    }
  }
  infof("📬📬📬📬 消息发送完成: \n  成功 {} \n  失败 {} \n  UserID={} \n  Duration={}", successCount,
        failCount, untrusted(userID), log::took(steady_clock::now() - start));
  if (failCount > 0) co_return wrap_error("部分消息发送失败，最后错误: ", lastError);
  co_return nullptr;
}

}  // namespace velto::controller
