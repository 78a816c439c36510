// API keys on the push endpoints, and the separate API listener (API_ADDR).

#include <gtest/gtest.h>

#include <regex>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// Two keys, as during a rotation; both must be accepted.
const std::string kKeyOne = "k1-Zq8v3RmT9w";
const std::string kKeyTwo = "k2-Hn4pXc7Ls2";
const std::string kUnauthorized = R"({"error":"unauthorized"})";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A send to a client no node holds: answered 200 once admitted, with no client needed.
std::string sendBody(const std::string& target) {
  return R"({"request_type":"send_message","target_client_id":")" + target +
         R"(","sender_user_id":"s","receiver_user_id":"r"})";
}

// The request line the request logger writes on standard output for an answer.
std::regex requestLine(int status, const std::string& method, const std::string& path) {
  return std::regex("\\| " + std::to_string(status) + " \\|[^\\n]*\\| " + method + " +" + path +
                    "\\n");
}

class ApiKeys : public NodeSuite<ApiKeys> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "n-keys", .env = {{"API_KEYS", " " + kKeyOne + " ,," + kKeyTwo + ","}}}};
  }
};

struct KeyCase {
  std::string name;
  Headers headers;
  bool admitted;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class ApiKeyCase : public ApiKeys, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ApiKeyCase, AdmitsOnlyARightKey) {
  const KeyCase& c = GetParam();
  const std::string target = "nobody-" + c.name + "-x";
  HttpReply r = http_call(node().port(), "POST", "/send", sendBody(target), c.headers);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  if (c.admitted) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(node().wait_log("🎯🎯🎯🎯 目标类型: ClientID | Target=" + target));
  } else {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(node().count_log(target), 0u) << "a refused request was acted on";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiKeyCase,
    ::testing::Values(
        KeyCase{"NoKey", {}, false},
        KeyCase{"WrongBearer", {{"Authorization", "Bearer wrong-key"}}, false},
        KeyCase{"WrongXApiKey", {{"X-API-Key", "wrong-key"}}, false},
        KeyCase{"PrefixOfAKey", {{"Authorization", "Bearer " + kKeyOne.substr(0, 5)}}, false},
        KeyCase{"KeyWithSuffix", {{"X-API-Key", kKeyOne + "x"}}, false},
        KeyCase{"BothKeysJoined", {{"X-API-Key", kKeyOne + "," + kKeyTwo}}, false},
        KeyCase{"EmptyBearer", {{"Authorization", "Bearer "}}, false},
        KeyCase{"OtherScheme", {{"Authorization", "Basic " + kKeyOne}}, false},
        KeyCase{"BareKeyInAuthorization", {{"Authorization", kKeyOne}}, false},
        KeyCase{"BearerFormInXApiKey", {{"X-API-Key", "Bearer " + kKeyOne}}, false},
        KeyCase{"BearerFirstKey", {{"Authorization", "Bearer " + kKeyOne}}, true},
        KeyCase{"BearerSecondKey", {{"Authorization", "Bearer " + kKeyTwo}}, true},
        KeyCase{"BearerSchemeInLowerCase", {{"Authorization", "bearer " + kKeyOne}}, true},
        KeyCase{"XApiKeyFirstKey", {{"X-API-Key", kKeyOne}}, true},
        KeyCase{"XApiKeySecondKey", {{"x-api-key", kKeyTwo}}, true},
        KeyCase{"WrongBearerRightXApiKey",
                {{"Authorization", "Bearer wrong-key"}, {"X-API-Key", kKeyTwo}},
                true}),
    [](const auto& param) { return param.param.name; });

// Every push endpoint is guarded before its body is read; the request line is written as for
// any other answer.
TEST_F(ApiKeys, EachPushEndpointRefusesARequestWithoutAKey) {
  for (const std::string path : {"/send", "/send-to-user", "/bind"}) {
    SCOPED_TRACE(path);
    HttpReply r = http_call(node().port(), "POST", path, "not json");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kUnauthorized);
    const std::regex line = requestLine(401, "POST", path);
    EXPECT_TRUE(eventually([&] { return std::regex_search(node().process().out(), line); }, 10s))
        << node().process().out();
  }
  // None of them read the body it was refused with.
  EXPECT_EQ(node().count_log("无效的"), 0u) << node().log();
}

TEST_F(ApiKeys, HealthAndTheWebSocketNeedNoKey) {
  HttpReply r = http_call(node().port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("node":"n-keys")"), std::string::npos) << r.body;
  WsClient c(node().port());
  EXPECT_FALSE(c.id().empty());
  // A bind with a key works for a real client, as without keys.
  HttpReply b = http_call(node().port(), "POST", "/bind",
                          R"({"user_id":"keys-user","client_id":")" + c.id() + R"("})",
                          {{"X-API-Key", kKeyOne}});
  EXPECT_EQ(b.status, 200) << b.body;
}

// Keys are secrets: no line of the node's output or logs shows one, whatever was sent.
TEST_F(ApiKeys, NoKeyAppearsInAnyOutput) {
  http_call(node().port(), "POST", "/send", sendBody("nobody-leak"),
            {{"Authorization", "Bearer " + kKeyOne}});
  ASSERT_TRUE(node().wait_log("Target=nobody-leak"));
  for (const std::string& text :
       {node().log(), node().first_log(), node().process().out(), node().process().err()})
    for (const std::string& key : {kKeyOne, kKeyTwo})
      EXPECT_EQ(text.find(key), std::string::npos) << text;
}

// API_ADDR: the push endpoints move to their own listener; PORT keeps /ws and /health.
class ApiListener : public NodeSuite<ApiListener> {
 public:
  static std::vector<NodeOptions> node_options() {
    apiPort_ = free_port();
    return {
        {.node_id = "n-apiaddr",
         .env = {{"API_ADDR", "127.0.0.1:" + std::to_string(apiPort_)}, {"API_KEYS", kKeyOne}}}};
  }

 protected:
  static inline unsigned short apiPort_ = 0;
};

TEST_F(ApiListener, PushEndpointsAnswerOnlyOnTheApiListener) {
  struct Case {
    std::string method, path;
    bool onApi, onPort;  // answered there (else 404)
  };
  const Headers key = {{"X-API-Key", kKeyOne}};
  for (const Case& c :
       {Case{"POST", "/send", true, false}, Case{"POST", "/send-to-user", true, false},
        Case{"POST", "/bind", true, false}, Case{"GET", "/health", true, true}}) {
    SCOPED_TRACE(c.path);
    for (auto [port, answered] :
         {std::pair{apiPort_, c.onApi}, std::pair{node().port(), c.onPort}}) {
      SCOPED_TRACE(port);
      HttpReply r = http_call(port, c.method, c.path, c.method == "GET" ? "" : "{}", key);
      if (answered) {
        // An empty object lacks what each push needs: a 400 shows it was handled.
        EXPECT_EQ(r.status, c.method == "GET" ? 200 : 400) << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
      } else {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_EQ(r.headers["content-type"], "text/plain");
      }
    }
  }
  // The keys still guard the API listener.
  EXPECT_EQ(http_call(apiPort_, "POST", "/send", sendBody("nobody-split")).status, 401);
}

TEST_F(ApiListener, TheWebSocketStaysOnPortAndPushesReachItFromTheApiListener) {
  HttpReply ws = http_call(apiPort_, "GET", "/ws");
  EXPECT_EQ(ws.status, 404);
  WsClient c(node().port());
  HttpReply r = http_call(apiPort_, "POST", "/send", sendBody(c.id()), {{"X-API-Key", kKeyOne}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::optional<std::string> frame = c.read();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("sender_user_id":"s")"), std::string::npos) << *frame;
}

}  // namespace
}  // namespace velto::test
