// The HTTP API: health, push to a client or a user, bind.

#include "controller/http_handlers.hpp"

#include <chrono>

#include "platform/log/logger.hpp"
#include "utils/clock.hpp"
#include "utils/log_text.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using log::warnf;
using std::chrono::steady_clock;
using utils::untrusted;

namespace {

// Used for the 400, 401 and 500 answers, so a client finds the reason under the one key `error` in
// each of them.
json::Map errorAnswer(std::string text) {
  return {{"error", std::move(text)}};
}
json::Map successAnswer(std::string message) {
  return {{"status", std::string("success")}, {"message", std::move(message)}};
}

// What a push request's work came to: the error of a 500, or the answer of a 200.
struct Pushed {
  // Null means the work succeeded; `answer` is filled only in that case, so look at `error` first.
  ErrorPtr error;
  json::Map answer;
};

// Each push request in the steps of HttpApi::push: its body, the line for a body that is not
// JSON of that form, the refusal of one that lacks what it needs (the 400 answer's text, or
// null), the work, and the line that closes a request that succeeded.

// What the two send requests share: the line for an unreadable body and the closing line.
struct Sending {
  // Keep exactly one placeholder: HttpApi::push passes this format a single argument, the
  // decoder's error.
  static constexpr std::string_view kUnreadable = "⚠️ 无效的JSON请求格式: {}";

  // A template because the two send requests have different Body types; the body itself is not
  // used.
  template <class Body>
  static void done(const Body&, steady_clock::duration took) {
    infof("✅ API请求完成: Duration={}", log::took(took));
  }
};

// A send to one client or to a user, chosen in work() by whether target_client_id is filled.
struct SendRequest : Sending {
  using Body = models::SendMessagePayload;

  static const char* refusal(const Body& req) {
    // The receiver's user ID is needed even when a client is named: a request with
    // target_client_id "c1" and no receiver_user_id gets a 400.
    if (req.RequestType.empty() || req.SenderUserID.empty() || req.ReceiverUserID.empty()) {
      warnf(
          // clang-format off
          "⚠️ 缺少必要参数: \n  request_type={} \n  target_client_id={} \n  receiver_user_id={} \n  "
          "sender_user_id={} \n  receiver_user_id={}",
          // clang-format on
          untrusted(req.RequestType), untrusted(req.TargetClientID), untrusted(req.ReceiverUserID),
          untrusted(req.SenderUserID), untrusted(req.ReceiverUserID));
      return "缺少必要参数";
    }
    // Reached only with all three fields filled, so a wrong type in an incomplete request is
    // answered as a missing parameter. This refusal writes no line of its own.
    if (req.RequestType != "send_message") return "不支持的request_type";
    return nullptr;
  }

  // `req` is a reference into the frame of push, which awaits this task and so keeps the body
  // alive across the suspensions here.
  static net::awaitable<Pushed> work(Router& router, Registry&, Body& req) {
    infof("📤📤📤📤 处理API发送请求: \n  SenderUser={} \n  MsgType={}", untrusted(req.SenderUserID),
          req.MessageType);
    // The fields are copied, not moved, because `req` is read again below for the target and the
    // answer's text.
    models::ClientReceivedMessage msg{"system",           req.TargetClientID, req.SenderUserID,
                                      req.ReceiverUserID, req.MessageType,    req.MessageContent,
                                      utils::NowRFC3339()};
    Pushed out;
    std::string result;
    // A client ID takes precedence: with target "c1" and receiver "u1" the message goes through
    // sendMessageToClient to "c1", and "u1" travels only as a field of it.
    if (!req.TargetClientID.empty()) {
      infof("🎯🎯🎯🎯 目标类型: ClientID | Target={}", untrusted(req.TargetClientID));
      out.error = co_await router.sendMessageToClient(req.TargetClientID, std::move(msg));
      result = fmt::format("消息已发送到ClientID: {}", req.TargetClientID);
    } else {
      infof("🎯🎯🎯🎯 目标类型: UserID | ReceiverUser={}", untrusted(req.ReceiverUserID));
      msg.ReceiverID.clear();
      out.error = co_await router.sendMessageToUser(req.ReceiverUserID, std::move(msg));
      result = fmt::format("消息已发送到UserID: {}", req.ReceiverUserID);
    }
    // On failure the answer stays empty, and push builds the 500 from the error instead.
    if (!out.error) out.answer = successAnswer(std::move(result));
    co_return out;
  }
};

struct SendToUserRequest : Sending {
  using Body = models::SendToUserPayload;

  // Null lets the request through. The texts are string literals, so the pointer stays valid after
  // the return.
  static const char* refusal(const Body& req) {
    if (!req.ReceiverUserID.empty() && !req.SenderUserID.empty()) return nullptr;
    warnf("⚠️ 缺少必要参数: \n  receiver_user_id={} \n  sender_user_id={}",
          untrusted(req.ReceiverUserID), untrusted(req.SenderUserID));
    return "缺少接收方或发送方用户ID";
  }

  static net::awaitable<Pushed> work(Router& router, Registry&, Body& req) {
    infof("📤📤📤📤 处理API用户发送请求: \n  SenderUser={} → ReceiverUser={} \n  MsgType={}",
          untrusted(req.SenderUserID), untrusted(req.ReceiverUserID), req.MessageType);
    models::ClientReceivedMessage msg{"system",           "",
                                      req.SenderUserID,   req.ReceiverUserID,
                                      req.MessageType,    req.MessageContent,
                                      utils::NowRFC3339()};
    Pushed out;
    out.error = co_await router.sendMessageToUser(req.ReceiverUserID, std::move(msg));
    // Built by hand rather than with successAnswer, since this answer also carries a numeric
    // `code` of 0.
    if (!out.error)
      out.answer = {{"code", std::int64_t{0}},
                    {"message", fmt::format("消息已发送至用户 {}", req.ReceiverUserID)},
                    {"status", std::string("success")}};
    co_return out;
  }
};

// Stands apart from Sending because its unreadable-body and closing lines differ, but offers the
// same members, which push relies on by name.
struct BindRequest {
  using Body = models::BindRequest;
  static constexpr std::string_view kUnreadable = "⚠️ 无效的绑定请求格式: {}";

  static const char* refusal(const Body& req) {
    if (!req.UserID.empty() && !req.ClientID.empty()) return nullptr;
    warnf("⚠️ 缺少必要参数: \n  user_id={} \n  client_id={}", untrusted(req.UserID),
          untrusted(req.ClientID));
    return "user_id和client_id不能为空";
  }

  static net::awaitable<Pushed> work(Router&, Registry& registry, Body& req) {
    infof("🔗🔗🔗🔗 处理用户绑定请求: \n  UserID={} \n  ClientID={}", untrusted(req.UserID),
          untrusted(req.ClientID));
    Pushed out;
    // The third argument is left at its default here, whereas Dispatcher passes true for binds
    // made over the client's own connection.
    out.error = co_await registry.bindClientToUser(req.ClientID, req.UserID);
    // The failure is logged here because push writes no line when it answers 500.
    if (out.error)
      errorf("❌❌❌❌ 绑定失败: {}", out.error->message());
    else
      out.answer = successAnswer(
          fmt::format("绑定成功: ClientID {} -> UserID {}", req.ClientID, req.UserID));
    co_return out;
  }

  // Runs after work() with the same body, so work() must leave UserID and ClientID in place rather
  // than move them out.
  static void done(const Body& req, steady_clock::duration took) {
    infof("✅ 绑定请求完成: \n  UserID={} \n  ClientID={} \n  Duration={}", untrusted(req.UserID),
          untrusted(req.ClientID), log::took(took));
  }
};

}  // namespace

HttpApi::HttpApi(std::string nodeID, std::string port, Router& router, Registry& registry,
                 keys::KeySet apiKeys, const Readiness& readiness, const Metrics& metrics)
    : nodeID_(std::move(nodeID)),
      port_(std::move(port)),
      router_(router),
      registry_(registry),
      apiKeys_(std::move(apiKeys)),
      readiness_(readiness),
      metrics_(metrics) {}

// With no keys configured the check is off and every request is admitted.
bool HttpApi::admitted(const http::Context& ctx) const {
  if (apiKeys_.empty()) return true;
  const http::Request& req = ctx.request();
  // Either form may carry the key; both are checked, so that neither answers faster.
  bool ok = false;
  if (auto it = req.find(http::bhttp::field::authorization); it != req.end()) {
    std::string_view value = it->value();
    // The trailing space is part of the match. For "Bearer k1" the first 7 characters are compared
    // and "k1" is looked up; the strict size test leaves out a header with nothing after the
    // space.
    constexpr std::string_view kScheme = "bearer ";
    // The scheme name is case-insensitive (RFC 9110 §11.1).
    if (value.size() > kScheme.size() && beast::iequals(value.substr(0, kScheme.size()), kScheme))
      ok |= apiKeys_.contains(value.substr(kScheme.size()));
  }
  // `|=` keeps an earlier success: a valid bearer key still admits the request when X-API-Key
  // holds a wrong one.
  if (auto it = req.find("X-API-Key"); it != req.end()) ok |= apiKeys_.contains(it->value());
  return ok;
}

// The steps shared by the push requests, with `Request` supplying what differs. Each failure
// answers and returns at once, so a request gets one answer: 401, 400, 500 or 200.
template <class Request>
net::awaitable<void> HttpApi::push(http::Context& ctx) {
  // Taken before the key check, so the logged duration covers the decoding as well as the delivery
  // or bind.
  const auto start = steady_clock::now();
  // Comes before the body is decoded, so a caller without a key gets 401 whatever it sent.
  if (!admitted(ctx)) {
    ctx.json(401, errorAnswer("unauthorized"));
    co_return;
  }
  typename Request::Body req;
  // A null error means the body was read. The decoder's detail goes to the log only; the client
  // gets a fixed text.
  if (ErrorPtr err = models::decode(ctx.body(), json::Mode::body, req)) {
    warnf(Request::kUnreadable, untrusted(err->message()));
    ctx.json(400, errorAnswer("无效的JSON格式"));
    co_return;
  }
  if (const char* refusal = Request::refusal(req)) {
    ctx.json(400, errorAnswer(refusal));
    co_return;
  }
  Pushed out = co_await Request::work(router_, registry_, req);
  if (out.error) {
    // Unlike the decoder's error, the work's error text is returned to the caller as it stands.
    ctx.json(500, errorAnswer(out.error->message()));
    co_return;
  }
  ctx.json(200, out.answer);
  Request::done(req, steady_clock::now() - start);
}

// Asks for no key and does not consult readiness, so it answers 200 on a node that ReadyHandler
// reports as not ready.
net::awaitable<void> HttpApi::HealthHandler(http::Context& ctx) {
  ctx.json(200, {{"status", std::string("ok")},
                 {"node", nodeID_},
                 {"port", port_},
                 {"time", utils::NowRFC3339()}});
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

// An empty optional means ready; otherwise its text becomes the 503's reason. No key is asked for.
net::awaitable<void> HttpApi::ReadyHandler(http::Context& ctx) {
  if (std::optional<std::string> reason = co_await readiness_.notReady())
    ctx.json(503, {{"status", std::string("not ready")}, {"reason", std::move(*reason)}});
  else
    ctx.json(200, {{"status", std::string("ready")}});
}

// Not a coroutine itself: it hands back push's task, which holds `ctx` by reference, so the
// context must outlive that task.
net::awaitable<void> HttpApi::SendMessageHandler(http::Context& ctx) {
  return push<SendRequest>(ctx);
}

net::awaitable<void> HttpApi::SendToUserHandler(http::Context& ctx) {
  return push<SendToUserRequest>(ctx);
}

net::awaitable<void> HttpApi::BindHandler(http::Context& ctx) {
  return push<BindRequest>(ctx);
}

// Takes the same keys as the push requests, but answers in the Prometheus text format rather than
// JSON.
net::awaitable<void> HttpApi::MetricsHandler(http::Context& ctx) {
  if (!admitted(ctx))
    ctx.json(401, errorAnswer("unauthorized"));
  else
    ctx.text(200, "text/plain; version=0.0.4; charset=utf-8", metrics_.scrape());
  co_return;
}

}  // namespace velto::controller
