// What a client's text message does: a table of frames and where they end up.

#include <gtest/gtest.h>

#include <regex>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// Sends text frames from one client through a node and checks what a second client receives and
// what the node logs. Each table row is a template: its placeholders are filled in once both
// clients have connected, the expected frame then becomes a regular expression, and the expected
// log lines are searched forward from the entry that records the receipt. The receiver is bound
// first, because a push by user depends on it. Outside the table, one test reads Redis directly to
// see what a bind stores and a departure removes, and another checks that a push to an unbound
// user logs nothing further about that user.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every position and the loop
  // would not end.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Runs one command against the tests' shared Redis and returns the output of redis-cli, trailing
// newline included, which is why callers compare with values such as "0\n".
std::string redis_cli(const std::vector<std::string>& args) {
  std::string addr = shared_redis_addr();
  // The address is split at its last colon into host and port.
  std::string cmd =
      "redis-cli -h " + addr.substr(0, addr.rfind(':')) + " -p " + addr.substr(addr.rfind(':') + 1);
  // Single quotes keep each argument one shell word, so an argument must not contain a single
  // quote itself.
  for (auto& a : args) cmd += " '" + a + "'";
  return shell(cmd);
}

class Dispatch : public NodeSuite<Dispatch> {
 public:
  static std::vector<NodeOptions> node_options() { return {{.node_id = "n-disp"}}; }
};

struct Frame {
  std::string name;
  std::string text;  // {A} sender, {B} receiver, {U} B's user
  // The frame B receives ({T}: any RFC 3339 time), or "" when B receives nothing.
  std::string delivered;
  std::vector<std::string> log;  // lines the node logs, in order
  bool to_sender = false;        // the frame goes back to A instead
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const Frame& f, std::ostream* os) {
  *os << f.name;
}

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<Frame> {};

TEST_P(DispatchTable, EndsWhereItShould) {
  const Frame& c = GetParam();
  WsClient a(node().port()), b(node().port());
  // The tail of B's own id makes the user name differ from run to run, so bindings left in the
  // shared Redis by other tests cannot add receivers.
  std::string user = "u-" + b.id().substr(b.id().size() - 12);
  a.send(R"({"request_type":"bind","sender_user_id":"warmup"})");
  b.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  // Without this wait the frame could be handled before B's binding is stored, and a row addressed
  // to {U} would find no client.
  ASSERT_TRUE(node().wait_log("✅ 绑定成功: \n  ClientID=" + b.id()));

  // Only the exact three-character tokens are replaced, so the braces of the JSON stay as they
  // are. {T} is left in place for the pattern built below.
  auto fill = [&](std::string s) {
    return replace_all(replace_all(replace_all(s, "{A}", a.id()), "{B}", b.id()), "{U}", user);
  };
  std::string text = fill(c.text);
  a.send(text);
  WsClient& receiver = c.to_sender ? a : b;
  WsClient& other = c.to_sender ? b : a;
  // Silence can only be shown by waiting, so a row that delivers nothing costs the full 700 ms.
  if (c.delivered.empty()) {
    EXPECT_FALSE(receiver.read(700ms).has_value());
  } else {
    std::optional<std::string> got = receiver.read(5s);
    ASSERT_TRUE(got.has_value());
    std::string pattern = fill(c.delivered);
    std::string escaped =
        std::regex_replace(pattern, std::regex(R"([\[\]\{\}\(\)\.\*\+\?\^\$\|\\])"), R"(\$&)");
    // By now the escaping has turned {T} into \{T\}, so that is the form to look for. Doing this
    // before the escaping would escape the time pattern as well.
    escaped = replace_all(escaped, "\\{T\\}",
                          R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");
    // The whole frame has to match, so an additional or reordered member fails the row.
    EXPECT_TRUE(std::regex_match(*got, std::regex(escaped))) << *got << "\n" << pattern;
  }
  EXPECT_FALSE(other.read(200ms).has_value());

  std::string log = node().log();
  // The sender's id and the byte count of the filled-in text identify the receipt. A's warm-up
  // bind is logged as well, so the search runs backwards to reach the latest match.
  std::string first = "📥📥📥📥 收到客户端消息: \n  SenderID=" + a.id() +
                      " \n  Size=" + std::to_string(text.size()) + " bytes\n";
  auto pos = log.rfind(first);
  ASSERT_NE(pos, std::string::npos) << log;
  for (auto& line : c.log) {
    std::string want = fill(replace_all(line, "{SIZE}", std::to_string(text.size())));
    // The log is fetched anew on each try, as the node may still be writing. Offsets carry over
    // between fetches because the log is expected only to grow.
    ASSERT_TRUE(eventually([&] { return node().log().find(want, pos) != std::string::npos; }, 3s))
        << "missing after the receive line: " << want;
    // Moving the start to the line just found enforces the order: a later expected line that
    // appears only before this point counts as missing.
    pos = node().log().find(want, pos);
  }
}

const std::string kDelivered =
    R"({"sender_id":"{A}","receiver_id":"{B}","sender_user_id":"su","receiver_user_id":"ru","message_type":3,"content":"hi \u003cb\u003e\u0026\u003c/b\u003e","send_time":"{T}"})";

// The rows cover two readings of a frame. A request needs the exact request_type value, though
// member names may differ in case; anything else is tried as the direct form, which needs
// receiver_id. There the sender_id is replaced by the real one ("forged" arrives as A's id), while
// send_time passes unchanged. A message_type of "1" fails both readings, but a numeric
// target_client_id spoils only the first. Row names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Frames, DispatchTable,
    ::testing::Values(
        Frame{
            "SendToClient",
            R"({"request_type":"send_message","target_client_id":"{B}","sender_user_id":"su","receiver_user_id":"ru","message_type":3,"message_content":"hi <b>&</b>"})",
            kDelivered,
            {"📦📦📦📦 解析JSON消息成功: Type=send_message",
             "📨📨📨📨 处理客户端发起的发送请求: \n  TargetID={B} \n  MsgType=3",
             "📤📤📤📤 向本地客户端发送消息: \n  ClientID={B} \n  MsgType=3",
             "✅ 消息成功发送到本地客户端: \n  ClientID={B} \n  Duration="}},
        Frame{
            "CapitalisedMemberNames",
            R"({"REQUEST_TYPE":"send_message","Target_Client_ID":"{B}","sender_user_id":"su","receiver_user_id":"ru","message_type":3,"message_content":"hi <b>&</b>"})",
            kDelivered,
            {"📨📨📨📨 处理客户端发起的发送请求: \n  TargetID={B}"}},
        Frame{
            "SendToUser",
            R"({"request_type":"send_message","sender_user_id":"su","receiver_user_id":"{U}","message_type":0,"message_content":"x"})",
            R"({"sender_id":"{A}","receiver_id":"{B}","sender_user_id":"su","receiver_user_id":"{U}","message_type":0,"content":"x","send_time":"{T}"})",
            {"📨📨📨📨 处理客户端发起的用户发送请求: \n  ReceiverUserID={U} \n  MsgType=0",
             "👤👤👤👤 通过用户ID发送消息: UserID={U}", "📡📡📡📡 找到 1 个关联的客户端: UserID={U}",
             "📬📬📬📬 消息发送完成: \n  成功 1 \n  失败 0 \n  UserID={U} \n  Duration="}},
        Frame{
            "BothAddressesGoToTheClientOnly",
            R"({"request_type":"send_message","target_client_id":"{B}","sender_user_id":"su","receiver_user_id":"ru","message_type":3,"message_content":"hi <b>&</b>"})",
            kDelivered,
            {}},
        Frame{"BindWithoutUserFallsToTheDirectForm",
              R"({"request_type":"bind"})",
              "",
              {"📦📦📦📦 解析JSON消息成功: Type=bind",
               "⚠️ 无法识别的消息格式: \n  Size={SIZE} bytes \n  "
               "Message={\"request_type\":\"bind\"}"}},
        Frame{"NeitherAddress",
              R"({"request_type":"send_message","sender_user_id":"su"})",
              "",
              {"📦📦📦📦 解析JSON消息成功: Type=send_message", "⚠️ 无法识别的消息格式: "}},
        Frame{
            "CapitalisedRequestTypeIsTheDirectForm",
            R"({"request_type":"Send_message","receiver_id":"{B}","sender_id":"forged","content":"d","send_time":"whenever","message_type":-5})",
            R"({"sender_id":"{A}","receiver_id":"{B}","sender_user_id":"","receiver_user_id":"","message_type":-5,"content":"d","send_time":"whenever"})",
            {"📦📦📦📦 解析JSON消息成功: Type=Send_message",
             "📨📨📨📨 处理客户端封装消息: \n  TargetID={B} \n  MsgType=-5"}},
        Frame{
            "DirectFormKeepsAnEmptySendTime",
            R"({"receiver_id":"{B}","content":"d"})",
            R"({"sender_id":"{A}","receiver_id":"{B}","sender_user_id":"","receiver_user_id":"","message_type":0,"content":"d","send_time":""})",
            {"📨📨📨📨 处理客户端封装消息: \n  TargetID={B} \n  MsgType=0"}},
        Frame{"DirectFormWithoutReceiver",
              R"({"sender_id":"x","content":"d"})",
              "",
              {"⚠️ 无法识别的消息格式: "}},
        Frame{
            "StringMessageTypeFailsBothReadings",
            R"({"request_type":"send_message","target_client_id":"{B}","receiver_id":"{B}","message_type":"1"})",
            "",
            {"⚠️ 无法识别的消息格式: "}},
        Frame{
            "NumericTargetWithReceiverIdIsTheDirectForm",
            R"({"request_type":"send_message","target_client_id":7,"receiver_id":"{B}","content":"n"})",
            R"({"sender_id":"{A}","receiver_id":"{B}","sender_user_id":"","receiver_user_id":"","message_type":0,"content":"n","send_time":""})",
            {"📨📨📨📨 处理客户端封装消息: \n  TargetID={B}"}},
        Frame{"EmptyText",
              "",
              "",
              {"⚠️ 无法识别的消息格式: \n  Size=0 bytes \n  Message=\n"}},
        // Text from a client cannot start a log entry of its own.
        Frame{"LineBreaksAreEscapedInTheLog",
              "one\n[Node:x] 2026/01/01 00:00:00.000000 forged",
              "",
              {"Message=one\\n[Node:x] 2026/01/01 00:00:00.000000 forged\n"}},
        Frame{"NotJson",
              "hello there",
              "",
              {"⚠️ 无法识别的消息格式: \n  Size=11 bytes \n  Message=hello there\n"}},
        Frame{
            "SendToOneself",
            R"({"request_type":"send_message","target_client_id":"{A}","sender_user_id":"su","receiver_user_id":"ru","message_type":1,"message_content":"me"})",
            R"({"sender_id":"{A}","receiver_id":"{A}","sender_user_id":"su","receiver_user_id":"ru","message_type":1,"content":"me","send_time":"{T}"})",
            {"📤📤📤📤 向本地客户端发送消息: \n  ClientID={A}"},
            true}),
    [](const auto& param) { return param.param.name; });

TEST_F(Dispatch, BindWritesBothDirectionsAndSendsNothingBack) {
  WsClient a(node().port());
  std::string user = "u-bind-" + a.id().substr(a.id().size() - 12);
  a.send(R"({"request_type":"bind","sender_user_id":")" + user + R"("})");
  // The success entry is awaited before Redis is queried, so that both mappings can be expected to
  // exist.
  ASSERT_TRUE(node().wait_log("✅ 绑定成功: \n  ClientID=" + a.id() + " \n  UserID=" + user));
  EXPECT_TRUE(node().wait_log("🔗🔗🔗🔗 处理绑定请求: \n  ClientID=" + a.id() + " \n  UserID=" + user));
  EXPECT_TRUE(node().wait_log("🔗🔗🔗🔗 用户绑定成功: \n  ClientID=" + a.id() + " → UserID=" + user));
  EXPECT_EQ(redis_cli({"hget", "client_user_mapping", a.id()}), user + "\n");
  EXPECT_EQ(redis_cli({"smembers", "user_client_mapping:" + user}), a.id() + "\n");
  // The set should expire after a day, 86400 seconds; the lower bound leaves 400 seconds for a
  // slow run. Redis answers -1 for a key without expiry and -2 for a missing key, and both fail
  // the check.
  int ttl = std::atoi(redis_cli({"ttl", "user_client_mapping:" + user}).c_str());
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, 86400);
  EXPECT_FALSE(a.read(300ms).has_value());
  // Leaving removes the hash field and the set member.
  a.close(1001);
  ASSERT_TRUE(node().wait_log("🗑🗑️ 从连接池移除客户端: \n  ClientID=" + a.id()));
  // The awaited entry speaks only of the connection pool, so the Redis removals are polled rather
  // than read once.
  EXPECT_TRUE(eventually([&] {
    return redis_cli({"hexists", "client_user_mapping", a.id()}) == "0\n";
  }));
  EXPECT_TRUE(eventually([&] {
    return redis_cli({"sismember", "user_client_mapping:" + user, a.id()}) == "0\n";
  }));
}

TEST_F(Dispatch, AUserWithoutClientsLogsOnlyTheFirstDeliveryLine) {
  WsClient a(node().port());
  std::string user = "nobody-" + a.id().substr(a.id().size() - 12);
  a.send(R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"("})");
  ASSERT_TRUE(node().wait_log("👤👤👤👤 通过用户ID发送消息: UserID=" + user));
  // The absence of a line cannot be awaited, so the node gets 300 ms in which to write one.
  std::this_thread::sleep_for(300ms);
  std::string first = "通过用户ID发送消息: UserID=" + user;
  std::string log = node().log();
  // The search starts just past the first delivery line, since the earlier request entry also
  // contains this text, as part of ReceiverUserID=.
  EXPECT_EQ(log.find("UserID=" + user, log.find(first) + first.size()), std::string::npos);
}

}  // namespace
}  // namespace velto::test
