// A user with several devices, one of which stopped reading: a push to the user reaches the
// others without waiting for the stalled one's write, and its outcome still counts every device.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/websocket/raw_client.hpp"
#include "support/node_suite.hpp"

namespace velto::test {
namespace {

// The stalled write's bound: long, so that the push comes well within it.
const std::vector<std::string> kArgs = {"--test-write-timeout-ms=8000"};

class Devices : public NodeSuite<Devices> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "d-one", .args = kArgs}, {.node_id = "d-two", .args = kArgs}};
  }
};

std::string bindFrame(const std::string& user) {
  return R"({"request_type":"bind","sender_user_id":")" + user + R"("})";
}

std::string pushBody(const std::string& user, const std::string& content) {
  return R"({"request_type":"send_message","sender_user_id":"s","receiver_user_id":")" + user +
         R"(","message_content":")" + content + R"("})";
}

// A device that reads its welcome frame and then nothing, with a receive buffer too small to
// take more than a few kilobytes.
struct StalledDevice {
  std::unique_ptr<ws::test::RawClient> socket;
  std::string id;
};

StalledDevice stalledDevice(unsigned short port) {
  StalledDevice d{std::make_unique<ws::test::RawClient>(port, 4096), ""};
  d.socket->send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
                     "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(d.socket->read_http(10s).value_or("").rfind("HTTP/1.1 101 ", 0), 0u);
  std::optional<ws::test::Frame> welcome = d.socket->read_frame(10s);
  if (!welcome) return d;
  const std::string key = "\"clientId\":\"";
  const std::size_t from = welcome->payload.find(key) + key.size();
  d.id = welcome->payload.substr(from, welcome->payload.find('"', from) - from);
  return d;
}

struct Case {
  std::string name;
  int local = 0;   // live devices on the node that takes the push, beside the stalled one
  int remote = 0;  // live devices on the other node
  // Who pushes: POST /send-to-user, a client of the node, or the first live device (to its own
  // user). A client's push is large enough that its reads wait until the push is done.
  enum From { kApi, kClient, kDevice } from = kApi;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class StalledDeviceTable : public Devices, public ::testing::WithParamInterface<Case> {};

TEST_P(StalledDeviceTable, HoldsUpNoOtherDevice) {
  const Case& c = GetParam();
  StalledDevice stalled = stalledDevice(node(0).port());
  ASSERT_FALSE(stalled.id.empty());
  const std::string user = "ud-" + stalled.id.substr(stalled.id.size() - 12);
  stalled.socket->send_text(bindFrame(user));
  ASSERT_TRUE(node(0).wait_log("✅ 绑定成功: \n  ClientID=" + stalled.id));
  std::vector<std::unique_ptr<WsClient>> live;
  for (int i = 0; i < c.local + c.remote; ++i) {
    Node& at = node(i < c.local ? 0 : 1);
    live.push_back(std::make_unique<WsClient>(at.port()));
    live.back()->send(bindFrame(user));
    ASSERT_TRUE(at.wait_log("✅ 绑定成功: \n  ClientID=" + live.back()->id()));
  }

  // Frames of its own that it never takes: 8 MiB, more than its socket and the node's can hold.
  constexpr int kFillers = 16;
  const std::string chunk(512 * 1024, 'f');
  std::vector<std::thread> fillers;
  for (int i = 0; i < kFillers; ++i)
    fillers.emplace_back([&] {
      http_call(node(0).port(), "POST", "/send",
                R"({"request_type":"send_message","target_client_id":")" + stalled.id +
                    R"(","sender_user_id":"s","receiver_user_id":"r","message_content":")" + chunk +
                    R"("})");
    });
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& t : threads) t.join();
    }
  } join{fillers};
  const std::string started = "向本地客户端发送消息: \n  ClientID=" + stalled.id + " \n";
  const std::string written = "✅ 消息成功发送到本地客户端: \n  ClientID=" + stalled.id + " \n";
  ASSERT_TRUE(eventually([&] { return node(0).count_log(started) == kFillers; }));
  ASSERT_LT(node(0).count_log(written), static_cast<std::size_t>(kFillers)) << "nothing stalled";

  std::future<HttpReply> answer;
  std::unique_ptr<WsClient> client;
  WsClient* sender = nullptr;
  if (c.from == Case::kApi) {
    answer = std::async(std::launch::async, [&] {
      return http_call(node(0).port(), "POST", "/send-to-user", pushBody(user, "to-all"));
    });
  } else {
    if (c.from == Case::kClient) client = std::make_unique<WsClient>(node(0).port());
    sender = client ? client.get() : live.front().get();
    // Over the 4 MiB its deliveries may hold (8 bytes a byte) before its reads wait.
    sender->send(pushBody(user, "to-all " + std::string(600 * 1024, 'x')));
  }
  for (auto& d : live) {
    std::optional<std::string> got = d->read(10s);
    ASSERT_TRUE(got.has_value()) << "a live device got nothing: " << d->id();
    EXPECT_NE(got->find(R"("receiver_id":")" + d->id() + R"(")"), std::string::npos) << *got;
    EXPECT_NE(got->find("to-all"), std::string::npos) << *got;
  }

  // The outcome waited for the stalled write, and counts it.
  ASSERT_TRUE(node(0).wait_log("📬📬📬📬 消息发送完成: \n  成功 " + std::to_string(live.size()) +
                                   " \n  失败 1 \n  UserID=" + user,
                               20s))
      << node(0).log();
  if (answer.valid()) {
    HttpReply r = answer.get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"部分消息发送失败，最后错误: 发送消息失败"})");
  }
  // Every live device had its frame before the stalled write gave up.
  const std::string log = node(0).log();
  const std::size_t gaveUp = log.find("| ClientID=" + stalled.id);
  ASSERT_NE(gaveUp, std::string::npos) << log;
  for (int i = 0; i < static_cast<int>(live.size()); ++i) {
    const std::string done = i < c.local ? "✅ 消息成功发送到本地客户端: \n  ClientID="
                                         : "📡📡📡📡 消息已转发到Redis: \n  ClientID=";
    const std::size_t at = log.find(done + live[i]->id());
    ASSERT_NE(at, std::string::npos) << live[i]->id();
    EXPECT_LT(at, gaveUp) << live[i]->id() << " waited for the stalled device";
  }
  EXPECT_TRUE(node(0).wait_log("❌❌❌❌ 发送消息到客户端失败: \n  ClientID=" + stalled.id));
  // What the push held in flight was given back: the sender is read from again.
  if (!sender) return;
  sender->send(pushBody(user, "after"));
  for (auto& d : live) {
    std::optional<std::string> got = d->read(10s);
    ASSERT_TRUE(got.has_value()) << "the sender's next push never came: " << d->id();
    EXPECT_NE(got->find("after"), std::string::npos) << *got;
  }
}

INSTANTIATE_TEST_SUITE_P(Pushes, StalledDeviceTable,
                         ::testing::Values(Case{"ApiOnOneNode", 2, 0, Case::kApi},
                                           Case{"DeviceToItsOwnUser", 2, 0, Case::kDevice},
                                           Case{"ApiAcrossTwoNodes", 0, 2, Case::kApi},
                                           Case{"ClientAcrossTwoNodes", 1, 1, Case::kClient}),
                         [](const auto& param) { return param.param.name; });

// Pushes that one keep-alive connection sends back to back, to a user whose devices are written
// at once, reach each device in the order they were sent.
TEST_F(Devices, PushesOfOneConnectionKeepTheirOrderOnEachDevice) {
  HttpClient caller(node(0).port());
  const std::string user =
      "uo-" + std::to_string(node(0).port()) + "-" + std::to_string(::getpid());
  std::vector<std::unique_ptr<WsClient>> devices;
  for (std::size_t at : {0, 0, 1}) {
    devices.push_back(std::make_unique<WsClient>(node(at).port()));
    devices.back()->send(bindFrame(user));
    ASSERT_TRUE(node(at).wait_log("✅ 绑定成功: \n  ClientID=" + devices.back()->id()));
  }
  constexpr int n = 50;
  std::string requests;
  for (int i = 0; i < n; ++i) {
    const std::string body = pushBody(user, "seq-" + std::to_string(i) + "-end");
    requests +=
        "POST /send-to-user HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  caller.send(requests);
  for (int i = 0; i < n; ++i) {
    std::optional<HttpReply> r = caller.read_response(10s);
    ASSERT_TRUE(r) << "answer " << i << " missing";
    EXPECT_EQ(r->status, 200) << r->body;
  }
  for (auto& d : devices)
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> frame = d->read(10s);
      ASSERT_TRUE(frame) << d->id() << ": message " << i << " missing";
      EXPECT_NE(frame->find("\"seq-" + std::to_string(i) + "-end\""), std::string::npos)
          << d->id() << ": message " << i << " got " << *frame;
    }
}

}  // namespace
}  // namespace velto::test
