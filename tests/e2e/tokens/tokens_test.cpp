// Connection tokens through real nodes: the upgrade gate, the bind to the token's user at open,
// and the sender a token-authenticated client's messages carry, locally and across two nodes.
// Tokens are minted by tests/support/mint_token.py.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/node.hpp"
#include "support/node_suite.hpp"

namespace velto::test {
namespace {

const std::string kSecret = "e2e-secret";
const std::string kPrevious = "e2e-previous";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string token(const std::string& sub, const std::string& key = kSecret,
                  std::int64_t exp_in = 600) {
  return mint_token("HS256", key,
                    R"({"sub":")" + sub + R"(","exp":)" + std::to_string(now() + exp_in) + "}");
}

std::string redis_cli(const std::string& args) {
  const std::string addr = shared_redis_addr();
  return shell("redis-cli -h " + addr.substr(0, addr.rfind(':')) + " -p " +
               addr.substr(addr.rfind(':') + 1) + " " + args);
}

// Everything a node wrote: its log files and its standard output and error.
std::string everything_written(Node& n) {
  return n.first_log() + n.log() + n.process().out() + n.process().err();
}

// Two nodes with the same secret (and a previous one), and one that checks ES256 tokens against
// a public key file made here.
class Tokens : public NodeSuite<Tokens> {
 public:
  static std::vector<NodeOptions> node_options() {
    keys_ = std::make_unique<TempDir>();
    shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec_key() +
          " 2>/dev/null && openssl pkey -in " + ec_key() + " -pubout -out " +
          keys_->file("ec.pub") + " 2>/dev/null");
    const std::map<std::string, std::optional<std::string>> hs = {
        {"AUTH_JWT_SECRET", kSecret}, {"AUTH_JWT_PREVIOUS_SECRET", kPrevious}};
    return {{.node_id = "n-tok-a", .env = hs},
            {.node_id = "n-tok-b", .env = hs},
            {.node_id = "n-tok-ec", .env = {{"AUTH_JWT_PUBLIC_KEY_FILE", keys_->file("ec.pub")}}},
            // No leeway, so that tokens a few seconds long expire within a test.
            {.node_id = "n-tok-exp",
             .env = {{"AUTH_JWT_SECRET", kSecret}, {"AUTH_JWT_LEEWAY_SECONDS", "0"}}}};
  }
  static std::string ec_key() { return keys_->file("ec.pem"); }

 private:
  static inline std::unique_ptr<TempDir> keys_;
};

std::string upgradeRequest(unsigned short port, const std::string& target,
                           const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

TEST_F(Tokens, MissingOrInvalidTokensAreRefusedWith401) {
  struct Case {
    const char* name;
    std::string token;
    bool as_header;
    std::string reason;  // in the upgrade-failure line
  };
  const Case cases[] = {
      {"no token", "", false, "token refused: no token"},
      {"expired", token("u-exp", kSecret, -120), false, "token refused: expired"},
      {"another secret", token("u-bad", "not-the-secret"), true, "token refused: bad signature"},
      {"alg none", mint_token("none", "", R"({"sub":"u","exp":9999999999})"), false,
       "token refused: algorithm not accepted"},
      {"garbage in the header", "not.a.token!", true, "token refused: malformed base64url"},
  };
  Node& n = node(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req =
        c.as_header ? upgradeRequest(n.port(), "/ws", "Authorization: Bearer " + c.token + "\r\n")
                    : upgradeRequest(n.port(), "/ws?token=" + c.token);
    const std::size_t before = n.count_log(c.reason);
    HttpReply r = exchange(n.port(), req, 10s).value_or(HttpReply{});
    EXPECT_EQ(r.status, 401) << r.head;
    EXPECT_EQ(r.headers["sec-websocket-version"], "13");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.body, "Unauthorized\n{\"error\":\"unauthorized\"}");
    EXPECT_TRUE(eventually([&] { return n.count_log(c.reason) > before; }));
  }
  // A token's value shows nowhere, and the request line has the path alone.
  const std::regex line(R"(\| 401 \| .* \| GET +/ws\n)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(n.process().out(), line); }));
  const std::string written = everything_written(n);
  EXPECT_EQ(written.find("/ws?"), std::string::npos);
  for (const Case& c : cases)
    if (c.token.size() > 20) {
      EXPECT_EQ(written.find(c.token), std::string::npos) << c.name;
    }
}

TEST_F(Tokens, ValidTokensOpenTheConnectionBoundToTheirUser) {
  struct Case {
    const char* name;
    std::size_t node;
    std::string token;
    bool as_header;
    std::string user;
  };
  const Case cases[] = {
      {"query parameter", 0, token("u-query"), false, "u-query"},
      {"bearer header", 0, token("u-header"), true, "u-header"},
      {"previous secret", 0, token("u-prev", kPrevious), false, "u-prev"},
      {"ES256 public key", 2,
       mint_token("ES256", ec_key(), R"({"sub":"u-ec","exp":)" + std::to_string(now() + 600) + "}"),
       false, "u-ec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = node(c.node);
    std::optional<WsClient> client;
    if (c.as_header)
      client.emplace(n.port(), std::vector<std::pair<std::string, std::string>>{
                                   {"Authorization", "Bearer " + c.token}});
    else
      client.emplace(n.port(), std::vector<std::pair<std::string, std::string>>{},
                     "/ws?token=" + c.token);
    // Bound before the welcome frame came.
    EXPECT_EQ(redis_cli("HGET client_user_mapping " + client->id()), c.user + "\n");
    EXPECT_TRUE(n.wait_log("✅ 绑定成功: \n  ClientID=" + client->id() + " \n  UserID=" + c.user));
    EXPECT_EQ(everything_written(n).find(c.token), std::string::npos);
  }
}

TEST_F(Tokens, ABindForAnotherUserIsRefusedAndForItsOwnSucceeds) {
  Node& n = node(0);
  WsClient alice(n.port(), {}, "/ws?token=" + token("u-alice"));
  alice.send(R"({"request_type":"bind","sender_user_id":"u-mallory"})");
  EXPECT_TRUE(n.wait_log("❌❌❌❌ 绑定失败: the connection's token is for another user"));
  alice.send(R"({"request_type":"bind","sender_user_id":"u-alice"})");
  EXPECT_TRUE(eventually([&] {
    return n.count_log("✅ 绑定成功: \n  ClientID=" + alice.id() + " \n  UserID=u-alice") == 2;
  }));
  EXPECT_EQ(redis_cli("HGET client_user_mapping " + alice.id()), "u-alice\n");
  EXPECT_EQ(redis_cli("SCARD user_client_mapping:u-mallory"), "0\n");
}

// A forged sender_user_id is replaced by the token's user in every message form, whether the
// receiver is on the same node or on another one.
TEST_F(Tokens, TheSenderUserIsTheTokensUser) {
  WsClient alice(node(0).port(), {}, "/ws?token=" + token("u-sender"));
  WsClient local(node(0).port(), {}, "/ws?token=" + token("u-local"));
  WsClient remote(node(1).port(), {}, "/ws?token=" + token("u-remote"));
  struct Case {
    const char* name;
    WsClient* receiver;
    std::string frame;
  };
  const Case cases[] = {
      {"to a client, local", &local, send_frame(local.id(), "a")},
      {"to a client, across nodes", &remote, send_frame(remote.id(), "b")},
      {"to a user, local", &local,
       R"({"request_type":"send_message","receiver_user_id":"u-local","sender_user_id":"doctor-1","message_content":"c"})"},
      {"to a user, across nodes", &remote,
       R"({"request_type":"send_message","receiver_user_id":"u-remote","sender_user_id":"doctor-1","message_content":"d"})"},
      {"direct form, local", &local,
       R"({"receiver_id":")" + local.id() + R"(","sender_user_id":"doctor-1","content":"e"})"},
      {"direct form, across nodes", &remote,
       R"({"receiver_id":")" + remote.id() + R"(","sender_user_id":"doctor-1","content":"f"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alice.send(c.frame);
    std::optional<std::string> got = c.receiver->read(10s);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"("sender_id":")" + alice.id() + R"(","receiver_id")"), std::string::npos)
        << *got;
    EXPECT_NE(got->find(R"("sender_user_id":"u-sender")"), std::string::npos) << *got;
  }
}

// A token two seconds long: the connection is closed with 1008 at its end unless a refresh for
// the same user with a later exp came first; a refresh with another user or an invalid token
// closes it at once.
TEST_F(Tokens, RefreshBeforeExpKeepsTheConnectionAndNoneClosesIt) {
  struct Case {
    const char* name;
    std::string refresh;  // empty: none sent
    bool kept;
  };
  const Case cases[] = {
      {"no refresh", "", false},
      {"refresh with a later exp", token("u-short", kSecret, 600), true},
      {"refresh for another user", token("u-other", kSecret, 600), false},
      {"refresh with an invalid token", token("u-short", "not-the-secret", 600), false},
  };
  Node& n = node(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(n.port(), {}, "/ws?token=" + token("u-short", kSecret, 2));
    if (!c.refresh.empty())
      client.send(R"({"request_type":"refresh","token":")" + c.refresh + R"("})");
    if (c.kept) {
      // Past the first token's exp, the connection still delivers to itself.
      std::this_thread::sleep_for(3s);
      client.send(R"({"receiver_id":")" + client.id() + R"(","content":"alive"})");
      std::optional<std::string> got = client.read(5s);
      ASSERT_TRUE(got);
      EXPECT_NE(got->find(R"("content":"alive")"), std::string::npos) << *got;
    } else {
      EXPECT_FALSE(client.read(8s));
      EXPECT_EQ(client.server_close_code(), 1008);
    }
  }
  EXPECT_EQ(everything_written(n).find(token("u-short", kSecret, 600)), std::string::npos);
}

}  // namespace
}  // namespace velto::test
