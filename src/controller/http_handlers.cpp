// The HTTP API: health, push to a client or a user, bind.

#include <chrono>

#include "controller/websocket_controller.hpp"
#include "utils/clock.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::logf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {
json::Map errorAnswer(std::string text) {
  return {{"error", std::move(text)}};
}
json::Map successAnswer(std::string message) {
  return {{"status", std::string("success")}, {"message", std::move(message)}};
}
}  // namespace

net::awaitable<void> WebSocketController::HealthHandler(http::Context& ctx) {
  ctx.json(200, {{"status", std::string("ok")},
                 {"node", NodeID},
                 {"port", Port},
                 {"time", utils::NowRFC3339()}});
  co_return;
}

net::awaitable<void> WebSocketController::SendMessageHandler(http::Context& ctx) {
  auto start = steady_clock::now();
  models::SendMessagePayload req;
  if (std::string err = models::decode(ctx.body(), json::Mode::body, req); !err.empty()) {
    logf("⚠️ 无效的JSON请求格式: {}", untrusted(err));
    ctx.json(400, errorAnswer("无效的JSON格式"));
    co_return;
  }
  if (req.RequestType.empty() || req.SenderUserID.empty() || req.ReceiverUserID.empty()) {
    logf(
        // clang-format off
        "⚠️ 缺少必要参数: \n  request_type={} \n  target_client_id={} \n  receiver_user_id={} \n  "
        "sender_user_id={} \n  receiver_user_id={}",
        // clang-format on
        untrusted(req.RequestType), untrusted(req.TargetClientID), untrusted(req.ReceiverUserID),
        untrusted(req.SenderUserID), untrusted(req.ReceiverUserID));
    ctx.json(400, errorAnswer("缺少必要参数"));
    co_return;
  }
  if (req.RequestType != "send_message") {
    ctx.json(400, errorAnswer("不支持的request_type"));
    co_return;
  }
  logf("📤📤📤📤 处理API发送请求: \n  SenderUser={} \n  MsgType={}", untrusted(req.SenderUserID),
       req.MessageType);
  models::ClientReceivedMessage msg{"system",           req.TargetClientID, req.SenderUserID,
                                    req.ReceiverUserID, req.MessageType,    req.MessageContent,
                                    utils::NowRFC3339()};
  ErrorPtr err;
  std::string result;
  if (!req.TargetClientID.empty()) {
    logf("🎯🎯🎯🎯 目标类型: ClientID | Target={}", untrusted(req.TargetClientID));
    err = co_await sendMessageToClient(req.TargetClientID, std::move(msg));
    result = fmt::format("消息已发送到ClientID: {}", req.TargetClientID);
  } else {
    logf("🎯🎯🎯🎯 目标类型: UserID | ReceiverUser={}", untrusted(req.ReceiverUserID));
    msg.ReceiverID.clear();
    err = co_await sendMessageToUser(req.ReceiverUserID, std::move(msg));
    result = fmt::format("消息已发送到UserID: {}", req.ReceiverUserID);
  }
  if (err) {
    ctx.json(500, errorAnswer(err->message()));
    co_return;
  }
  ctx.json(200, successAnswer(std::move(result)));
  logf("✅ API请求完成: Duration={}", log::format_duration(steady_clock::now() - start));
}

net::awaitable<void> WebSocketController::SendToUserHandler(http::Context& ctx) {
  auto start = steady_clock::now();
  models::SendToUserPayload req;
  if (std::string err = models::decode(ctx.body(), json::Mode::body, req); !err.empty()) {
    logf("⚠️ 无效的JSON请求格式: {}", untrusted(err));
    ctx.json(400, errorAnswer("无效的JSON格式"));
    co_return;
  }
  if (req.ReceiverUserID.empty() || req.SenderUserID.empty()) {
    logf("⚠️ 缺少必要参数: \n  receiver_user_id={} \n  sender_user_id={}",
         untrusted(req.ReceiverUserID), untrusted(req.SenderUserID));
    ctx.json(400, errorAnswer("缺少接收方或发送方用户ID"));
    co_return;
  }
  logf("📤📤📤📤 处理API用户发送请求: \n  SenderUser={} → ReceiverUser={} \n  MsgType={}",
       untrusted(req.SenderUserID), untrusted(req.ReceiverUserID), req.MessageType);
  models::ClientReceivedMessage msg{"system",           "",
                                    req.SenderUserID,   req.ReceiverUserID,
                                    req.MessageType,    req.MessageContent,
                                    utils::NowRFC3339()};
  if (ErrorPtr err = co_await sendMessageToUser(req.ReceiverUserID, std::move(msg))) {
    ctx.json(500, errorAnswer(err->message()));
    co_return;
  }
  ctx.json(200, {{"code", std::int64_t{0}},
                 {"message", fmt::format("消息已发送至用户 {}", req.ReceiverUserID)},
                 {"status", std::string("success")}});
  logf("✅ API请求完成: Duration={}", log::format_duration(steady_clock::now() - start));
}

net::awaitable<void> WebSocketController::BindHandler(http::Context& ctx) {
  auto start = steady_clock::now();
  models::BindRequest req;
  if (std::string err = models::decode(ctx.body(), json::Mode::body, req); !err.empty()) {
    logf("⚠️ 无效的绑定请求格式: {}", untrusted(err));
    ctx.json(400, errorAnswer("无效的JSON格式"));
    co_return;
  }
  if (req.UserID.empty() || req.ClientID.empty()) {
    logf("⚠️ 缺少必要参数: \n  user_id={} \n  client_id={}", untrusted(req.UserID),
         untrusted(req.ClientID));
    ctx.json(400, errorAnswer("user_id和client_id不能为空"));
    co_return;
  }
  logf("🔗🔗🔗🔗 处理用户绑定请求: \n  UserID={} \n  ClientID={}", untrusted(req.UserID),
       untrusted(req.ClientID));
  if (ErrorPtr err = co_await bindClientToUser(req.ClientID, req.UserID)) {
    logf("❌❌❌❌ 绑定失败: {}", err->message());
    ctx.json(500, errorAnswer(err->message()));
    co_return;
  }
  ctx.json(200, successAnswer(
                    fmt::format("绑定成功: ClientID {} -> UserID {}", req.ClientID, req.UserID)));
  logf("✅ 绑定请求完成: \n  UserID={} \n  ClientID={} \n  Duration={}", untrusted(req.UserID),
       untrusted(req.ClientID), log::format_duration(steady_clock::now() - start));
}

}  // namespace velto::controller
