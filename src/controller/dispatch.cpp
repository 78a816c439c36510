// What a client's text message asks for: bind, send to a client, send to a user, or a message
// already in the delivered form.

#include "controller/websocket_controller.hpp"
#include "utils/clock.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::logf;
using utils::untrusted;

net::awaitable<void> WebSocketController::handleClientMessage(std::string senderID,
                                                              std::string message) {
  logf("📥📥📥📥 收到客户端消息: \n  SenderID={} \n  Size={} bytes", senderID, message.size());

  models::SendMessagePayload req;
  bool requestRead = models::decode(message, json::Mode::frame, req).empty();
  if (requestRead && !req.RequestType.empty()) {
    logf("📦📦📦📦 解析JSON消息成功: Type={}", untrusted(req.RequestType));
    if (req.RequestType == "bind" && !req.SenderUserID.empty()) {
      logf("🔗🔗🔗🔗 处理绑定请求: \n  ClientID={} \n  UserID={}", senderID,
           untrusted(req.SenderUserID));
      if (ErrorPtr err = co_await bindClientToUser(senderID, req.SenderUserID))
        logf("❌❌❌❌ 绑定失败: {}", err->message());
      else
        logf("✅ 绑定成功: \n  ClientID={} \n  UserID={}", senderID, untrusted(req.SenderUserID));
      co_return;
    }
    if (req.RequestType == "send_message" && !req.TargetClientID.empty()) {
      logf("📨📨📨📨 处理客户端发起的发送请求: \n  TargetID={} \n  MsgType={}",
           untrusted(req.TargetClientID), req.MessageType);
      models::ClientReceivedMessage msg{senderID,           req.TargetClientID, req.SenderUserID,
                                        req.ReceiverUserID, req.MessageType,    req.MessageContent,
                                        utils::NowRFC3339()};
      co_await sendMessageToClient(req.TargetClientID, std::move(msg));
      co_return;
    }
    if (req.RequestType == "send_message" && !req.ReceiverUserID.empty()) {
      logf("📨📨📨📨 处理客户端发起的用户发送请求: \n  ReceiverUserID={} \n  MsgType={}",
           untrusted(req.ReceiverUserID), req.MessageType);
      models::ClientReceivedMessage msg{senderID,           "",
                                        req.SenderUserID,   req.ReceiverUserID,
                                        req.MessageType,    req.MessageContent,
                                        utils::NowRFC3339()};
      co_await sendMessageToUser(req.ReceiverUserID, std::move(msg));
      co_return;
    }
  }

  // The direct form, read afresh: nothing of the first reading carries over.
  models::ClientReceivedMessage direct;
  bool directRead = models::decode(message, json::Mode::frame, direct).empty();
  if (!directRead || direct.ReceiverID.empty()) {
    logf("⚠️ 无法识别的消息格式: \n  Size={} bytes \n  Message={}",
         message.size(), untrusted(message));
    co_return;
  }
  logf("📨📨📨📨 处理客户端封装消息: \n  TargetID={} \n  MsgType={}", untrusted(direct.ReceiverID),
       direct.MessageType);
  direct.SenderID = senderID;
  std::string target = direct.ReceiverID;
  co_await sendMessageToClient(std::move(target), std::move(direct));
}

}  // namespace velto::controller
