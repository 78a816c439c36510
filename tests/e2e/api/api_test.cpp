// The push and bind endpoints against a running node and the test Redis.

#include <gtest/gtest.h>

#include <regex>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// Posts to /send, /send-to-user and /bind on a running node and checks three things: the exact
// HTTP answer, the log lines the node writes, and the frames that reach a connected WebSocket
// client. The fixture starts one node, and its helpers build the requests. Rejected bodies run as
// a table of parameterised cases, while accepted ones have their own tests. Tests that push to a
// user first open a client and bind it, because the node finds a user's clients through that
// binding.
class Api : public NodeSuite<Api> {
 public:
  static std::vector<NodeOptions> node_options() { return {{.node_id = "n-api"}}; }

 protected:
  static HttpReply post(const std::string& path, const std::string& body) {
    return http_call(node().port(), "POST", path, body);
  }
  // Both values are pasted into the JSON unescaped, so neither may contain a quote or a backslash;
  // characters such as & and < are fine.
  static HttpReply bind(const std::string& user, const std::string& client) {
    return post("/bind", R"({"user_id":")" + user + R"(","client_id":")" + client + R"("})");
  }
};

// One refused request. The name becomes the last part of the test's name, so it must be unique in
// the table and hold only letters, digits or underscores.
struct Rejection {
  std::string name;
  std::string path;
  std::string body;
  std::string answer;
  std::string log;  // a line the node logs for it ("" for none)
};
// GoogleTest finds this by argument-dependent lookup and prints a case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const Rejection& c, std::ostream* os) {
  *os << c.name;
}

class ApiRejection : public Api, public ::testing::WithParamInterface<Rejection> {};

TEST_P(ApiRejection, IsAnswered400) {
  const Rejection& c = GetParam();
  HttpReply r = post(c.path, c.body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.body, c.answer);
  if (!c.log.empty()) {
    EXPECT_TRUE(node().wait_log(c.log)) << c.log;
  }
}

const std::string kBadJson = R"({"error":"无效的JSON格式"})";
const std::string kMissing = R"({"error":"缺少必要参数"})";
const std::string kMissingUsers = R"({"error":"缺少接收方或发送方用户ID"})";
const std::string kBindMissing = R"({"error":"user_id和client_id不能为空"})";

// Malformed JSON and a value of the wrong type (a number as user, 1.5 as message_type) get the
// same bad-JSON answer. A body of null parses, but as an object with no fields, so it is answered
// as missing parameters. A target client does not replace the receiver: SendNoReceiver names t-x
// and is still refused. The request_type value is matched with its case, so Send_Message is
// unsupported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiRejection,
    ::testing::Values(
        Rejection{"SendEmptyBody", "/send", "", kBadJson, "⚠️ 无效的JSON请求格式: "},
        Rejection{"SendBlankBody", "/send", "  \n", kBadJson, ""},
        Rejection{"SendMalformed", "/send", R"({"request_type":)", kBadJson, ""},
        Rejection{"SendNumberAsUser", "/send",
                  R"({"request_type":"send_message","sender_user_id":5,"receiver_user_id":"r"})",
                  kBadJson, ""},
        Rejection{
            "SendFractionType", "/send",
            R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":"r","message_type":1.5})",
            kBadJson, ""},
        Rejection{"SendNull", "/send", "null", kMissing, ""},
        Rejection{
            "SendNoReceiver", "/send",
            R"({"request_type":"send_message","target_client_id":"t-x","sender_user_id":"s-x"})",
            kMissing,
            "⚠️ 缺少必要参数: \n  request_type=send_message \n  target_client_id=t-x \n  "
            "receiver_user_id= \n  sender_user_id=s-x \n  receiver_user_id=\n"},
        Rejection{"SendNoSender", "/send",
                  R"({"request_type":"send_message","receiver_user_id":"r"})", kMissing, ""},
        Rejection{"SendNoRequestType", "/send", R"({"sender_user_id":"s","receiver_user_id":"r"})",
                  kMissing, ""},
        Rejection{"SendOtherCaseRequestType", "/send",
                  R"({"request_type":"Send_Message","sender_user_id":"s","receiver_user_id":"r"})",
                  R"({"error":"不支持的request_type"})", ""},
        Rejection{"SendBindRequestType", "/send",
                  R"({"request_type":"bind","sender_user_id":"s","receiver_user_id":"r"})",
                  R"({"error":"不支持的request_type"})", ""},
        Rejection{"ToUserEmptyBody", "/send-to-user", "", kBadJson, ""},
        Rejection{"ToUserNull", "/send-to-user", "null", kMissingUsers,
                  "⚠️ 缺少必要参数: \n  receiver_user_id= \n  sender_user_id=\n"},
        Rejection{"ToUserNoSender", "/send-to-user", R"({"receiver_user_id":"r"})", kMissingUsers,
                  ""},
        Rejection{"ToUserNoReceiver", "/send-to-user", R"({"sender_user_id":"s"})", kMissingUsers,
                  ""},
        Rejection{"ToUserFractionType", "/send-to-user",
                  R"({"sender_user_id":"s","receiver_user_id":"r","message_type":1.5})", kBadJson,
                  ""},
        Rejection{"BindEmptyBody", "/bind", "", kBadJson, "⚠️ 无效的绑定请求格式: "},
        Rejection{"BindNumberAsUser", "/bind", R"({"user_id":1,"client_id":"c"})", kBadJson, ""},
        Rejection{"BindNoClient", "/bind", R"({"user_id":"u-nc"})", kBindMissing,
                  "⚠️ 缺少必要参数: \n  user_id=u-nc \n  client_id=\n"},
        Rejection{"BindEmptyClient", "/bind", R"({"user_id":"u","client_id":""})", kBindMissing,
                  ""},
        Rejection{"BindNull", "/bind", "null", kBindMissing, ""}),
    [](const auto& param) { return param.param.name; });

// The same pair is bound twice and must succeed both times. Field names match whatever their case,
// and no client called api-client is connected, so a bind does not depend on one.
TEST_F(Api, BindAnswersWithTheEscapedArrowAndWritesTheBinding) {
  for (int i = 0; i < 2; ++i) {
    HttpReply r = post("/bind", R"({"User_ID":"api-user","CLIENT_ID":"api-client"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"message":"绑定成功: ClientID api-client -\u003e UserID api-user","status":"success"})");
  }
  // The text stops at Duration= because the measured time differs on each run.
  EXPECT_TRUE(
      node().wait_log("✅ 绑定请求完成: \n  UserID=api-user \n  ClientID=api-client \n  Duration="));
}

TEST_F(Api, SendToAClientDeliversASystemMessage) {
  WsClient c(node().port());
  // Both addresses: only the client; trailing text after the first object is ignored.
  HttpReply r = post(
      "/send",
      R"({"request_type":"send_message","target_client_id":")" + c.id() +
          R"(","sender_user_id":"s","receiver_user_id":"r","message_type":99,"message_content":"a<b"} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"消息已发送到ClientID: )" + c.id() + R"(","status":"success"})");
  auto got = c.read(5s);
  ASSERT_TRUE(got.has_value());
  std::regex frame(
      R"(^\{"sender_id":"system","receiver_id":")" + c.id() +
      R"re(","sender_user_id":"s","receiver_user_id":"r","message_type":99,"content":"a\\u003cb","send_time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})"\}$)re");
  EXPECT_TRUE(std::regex_match(*got, frame)) << *got;
  EXPECT_TRUE(node().wait_log("🎯🎯🎯🎯 目标类型: ClientID | Target=" + c.id()));
  EXPECT_TRUE(node().wait_log("✅ API请求完成: Duration="));
}

TEST_F(Api, SendAndSendToUserReachEveryClientOfTheUser) {
  WsClient c(node().port());
  // Taking the user from the client's id keeps it apart from users bound by other tests. An id
  // shorter than 12 characters would make substr throw.
  std::string user = "api-u-" + c.id().substr(c.id().size() - 12);
  ASSERT_EQ(bind(user, c.id()).status, 200);
  // The sender_id and send_time given here must not reach the receiver: the node fills in its own,
  // and receiver_id is the client's id, not the user's.
  HttpReply r =
      post("/send", R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" +
                        user + R"(","sender_id":"forged","send_time":"old"})");
  EXPECT_EQ(r.body, R"({"message":"消息已发送到UserID: )" + user + R"(","status":"success"})");
  auto m = c.read(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find(R"("sender_id":"system","receiver_id":")" + c.id()), std::string::npos);
  EXPECT_EQ(m->find("old"), std::string::npos);

  // This endpoint needs no request_type, and its answer carries an extra code field. The negative
  // message_type must pass through unchanged.
  r = post("/send-to-user", R"({"sender_user_id":"s","receiver_user_id":")" + user +
                                R"(","message_type":-7,"message_content":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"code":0,"message":"消息已发送至用户 )" + user + R"(","status":"success"})");
  m = c.read(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find(R"("message_type":-7)"), std::string::npos);
}

TEST_F(Api, AUserWithoutClientsIsAnswered500) {
  for (const std::string& path : {std::string("/send"), std::string("/send-to-user")}) {
    HttpReply r = post(
        path,
        R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":"api-nobody"})");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"error":"用户未绑定任何客户端"})") << path;
  }
}

TEST_F(Api, SpecialCharactersInTheAnswerAreEscaped) {
  WsClient c(node().port());
  std::string user = "a&<b>" + c.id().substr(c.id().size() - 6);
  ASSERT_EQ(bind(user, c.id()).status, 200);
  HttpReply r =
      post("/send-to-user", R"({"sender_user_id":"s","receiver_user_id":")" + user + R"("})");
  EXPECT_EQ(r.body, R"({"code":0,"message":"消息已发送至用户 a\u0026\u003cb\u003e)" +
                        c.id().substr(c.id().size() - 6) + R"(","status":"success"})");
}

// A 200 here means the message was forwarded to Redis, not that a client received it, unlike a
// user with no bound clients, which is answered 500.
TEST_F(Api, SendToAClientNoNodeHoldsIsAnswered200) {
  HttpReply r = post(
      "/send",
      R"({"request_type":"send_message","target_client_id":"nobody-1","sender_user_id":"s","receiver_user_id":"r"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(node().wait_log("📡📡📡📡 消息已转发到Redis: \n  ClientID=nobody-1"));
}

TEST_F(Api, RoutesAnswer404AndRedirectTrailingSlashes) {
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  };
  // A known path with the wrong method is a 404, not a 405. A trailing slash redirects with 301
  // for GET but 307 for POST, since 307 obliges the caller to repeat the method and body.
  for (const Case& c :
       {Case{"POST", "/health", 404, ""}, Case{"GET", "/send", 404, ""},
        Case{"DELETE", "/bind", 404, ""}, Case{"GET", "/nowhere", 404, ""},
        Case{"GET", "/health/", 301, "/health"}, Case{"POST", "/bind/", 307, "/bind"}}) {
    HttpReply r = http_call(node().port(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found");
      EXPECT_EQ(r.headers["content-type"], "text/plain");
    } else {
      EXPECT_EQ(r.headers["location"], c.location);
    }
  }
}

}  // namespace
}  // namespace velto::test
