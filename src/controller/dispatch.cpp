// What a client's text message asks for: bind, send to a client, send to a user, or a message
// already in the delivered form.

#include "controller/dispatch.hpp"

#include "platform/log/logger.hpp"
#include "utils/clock.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using log::warnf;
using utils::untrusted;

namespace {

// What one client message asks for, decided (and logged) before anything is awaited.
struct ClientAction {
  enum Kind { none, bind, toClient, toUser } kind = none;
  std::string target;  // the client (toClient) or user (toUser, bind) it is for
  models::ClientReceivedMessage msg;
};

// A send request as the delivery it asks for, to `receiverID` (empty for one to a user),
// sent now. Takes what it needs out of `req`.
ClientAction sending(ClientAction::Kind kind, std::string target, const std::string& senderID,
                     std::string receiverID, models::SendMessagePayload& req,
                     const std::string& tokenUser) {
  ClientAction action;
  action.kind = kind;
  action.target = std::move(target);
  action.msg = {senderID,
                std::move(receiverID),
                tokenUser.empty() ? std::move(req.SenderUserID) : tokenUser,
                std::move(req.ReceiverUserID),
                req.MessageType,
                std::move(req.MessageContent),
                utils::NowRFC3339()};
  return action;
}

// The readings of the message and the lines that come with them. A plain function: what it
// needs only for deciding stays out of the frame of the task, which lives until delivery is
// done; a frame kept small is recycled by the allocator's per-thread caches.
ClientAction readClientMessage(const std::string& senderID, const std::string& message,
                               const std::string& tokenUser) {
  infof("📥📥📥📥 收到客户端消息: \n  SenderID={} \n  Size={} bytes", senderID, message.size());

  ClientAction action;
  models::SendMessagePayload req;
  bool requestRead = !models::decode(message, json::Mode::frame, req);
  if (requestRead && !req.RequestType.empty()) {
    infof("📦📦📦📦 解析JSON消息成功: Type={}", untrusted(req.RequestType));
    if (req.RequestType == "bind" && !req.SenderUserID.empty()) {
      infof("🔗🔗🔗🔗 处理绑定请求: \n  ClientID={} \n  UserID={}", senderID,
            untrusted(req.SenderUserID));
      if (!tokenUser.empty() && req.SenderUserID != tokenUser) {
        warnf("❌❌❌❌ 绑定失败: {}", "the connection's token is for another user");
        return action;
      }
      action.kind = ClientAction::bind;
      action.target = std::move(req.SenderUserID);
      return action;
    }
    if (req.RequestType == "send_message" && !req.TargetClientID.empty()) {
      infof("📨📨📨📨 处理客户端发起的发送请求: \n  TargetID={} \n  MsgType={}",
            untrusted(req.TargetClientID), req.MessageType);
      std::string target = req.TargetClientID;
      return sending(ClientAction::toClient, std::move(target), senderID,
                     std::move(req.TargetClientID), req, tokenUser);
    }
    if (req.RequestType == "send_message" && !req.ReceiverUserID.empty()) {
      infof("📨📨📨📨 处理客户端发起的用户发送请求: \n  ReceiverUserID={} \n  MsgType={}",
            untrusted(req.ReceiverUserID), req.MessageType);
      std::string target = req.ReceiverUserID;
      return sending(ClientAction::toUser, std::move(target), senderID, "", req, tokenUser);
    }
  }

  // The direct form, read afresh: nothing of the first reading carries over.
  models::ClientReceivedMessage direct;
  bool directRead = !models::decode(message, json::Mode::frame, direct);
  if (!directRead || direct.ReceiverID.empty()) {
    warnf("⚠️ 无法识别的消息格式: \n  Size={} bytes \n  Message={}", message.size(),
          untrusted(message));
    return action;
  }
  infof("📨📨📨📨 处理客户端封装消息: \n  TargetID={} \n  MsgType={}", untrusted(direct.ReceiverID),
        direct.MessageType);
  direct.SenderID = senderID;
  if (!tokenUser.empty()) direct.SenderUserID = tokenUser;
  action.kind = ClientAction::toClient;
  action.target = direct.ReceiverID;
  action.msg = std::move(direct);
  return action;
}

void reportBind(const ErrorPtr& err, const std::string& clientID, const std::string& userID) {
  if (err)
    errorf("❌❌❌❌ 绑定失败: {}", err->message());
  else
    infof("✅ 绑定成功: \n  ClientID={} \n  UserID={}", clientID, untrusted(userID));
}

// The operation an action asks for, started here so that the arguments it takes by value are
// built in this stack frame rather than in the task's frame.
net::awaitable<ErrorPtr> startAction(Registry& registry, Router& router,
                                     const std::string& senderID, ClientAction& action,
                                     ClientInFlight::Charge& charge) {
  switch (action.kind) {
    case ClientAction::bind:
      return registry.bindClientToUser(senderID, action.target, true);
    case ClientAction::toClient:
      return router.sendMessageToClient(std::move(action.target), std::move(action.msg), &charge);
    default:
      return router.sendMessageToUser(std::move(action.target), std::move(action.msg), &charge);
  }
}

}  // namespace

Dispatcher::Dispatcher(Registry& registry, Router& router) : registry_(registry), router_(router) {}

net::awaitable<void> Dispatcher::handleClientMessage(std::string senderID, std::string message,
                                                     std::string tokenUser,
                                                     ClientInFlight::Charge charge) {
  ClientAction action = readClientMessage(senderID, message, tokenUser);
  std::string().swap(tokenUser);
  std::string().swap(message);  // not needed past the reading
  if (action.kind == ClientAction::none) co_return;
  ErrorPtr err = co_await startAction(registry_, router_, senderID, action, charge);
  // Only a bind reports its outcome here; deliveries have reported theirs.
  if (action.kind == ClientAction::bind) reportBind(err, senderID, action.target);
}

net::awaitable<ErrorPtr> Dispatcher::bindTokenUser(std::string clientID, std::string userID) {
  infof("🔗🔗🔗🔗 处理绑定请求: \n  ClientID={} \n  UserID={}", clientID, untrusted(userID));
  ErrorPtr err = co_await registry_.bindClientToUser(clientID, userID, true);
  reportBind(err, clientID, userID);
  co_return err;
}

}  // namespace velto::controller
