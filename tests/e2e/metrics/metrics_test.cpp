// GET /metrics: a scripted session whose counts the test knows, read back through a real
// Prometheus text parser (python3-prometheus-client); and who may read it.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "support/node_suite.hpp"

namespace velto::test {
namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the parser made of a scrape: each sample by its name and sorted labels
// (`name{a="x"}`), and each family's type.
struct Parsed {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  double at(const std::string& key) const {
    auto it = samples.find(key);
    EXPECT_NE(it, samples.end()) << key;
    return it == samples.end() ? std::nan("") : it->second;
  }
};

// The text through tests/support/metrics_parse.py, with a python3 that has prometheus_client
// (Debian's package goes to the system's interpreter).
Parsed parse(const std::string& text, const TempDir& dir) {
  const std::string in = dir.path() + "/scrape.txt";
  write_file(in, text);
  const std::string out = shell(
      "py=python3; $py -c 'import prometheus_client' 2>/dev/null || py=/usr/bin/python3; "
      "timeout 30 $py " +
      std::string(source_dir()) + "/tests/support/metrics_parse.py < " + in +
      " || echo PARSE-FAILED");
  EXPECT_EQ(out.find("PARSE-FAILED"), std::string::npos) << text;
  Parsed p;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream f(line.substr(7));
      std::string name, type;
      f >> name >> type;
      p.types[name] = type;
      continue;
    }
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    p.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return p;
}

std::string closed(const std::string& reason) {
  return "velto_connections_closed_total{reason=\"" + reason + "\"}";
}

class Metrics : public NodeSuite<Metrics> {
 public:
  // The measured node limits message size and rate, so that one client is cut off by each; the
  // other node holds the client that messages cross the channel to and from.
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "n-metrics-a",
             .env = {{"WS_MAX_MESSAGE_BYTES", "1024"}, {"WS_MAX_MESSAGES_PER_SECOND", "1"}}},
            {.node_id = "n-metrics-b"}};
  }
};

TEST_F(Metrics, AScriptedSessionIsCountedAsItHappened) {
  const unsigned short a = node(0).port();
  std::size_t bytesIn = 0, bytesOut = 0;
  auto sent = [&](WsClient& c, const std::string& frame) {
    c.send(frame);
    bytesIn += frame.size();
  };
  auto got = [&](WsClient& c) {
    std::optional<std::string> frame = c.read();
    EXPECT_TRUE(frame);
    if (frame) bytesOut += frame->size();
    return frame;
  };
  WsClient a0(a), a1(a), a2(a), a3(a), fast(a);
  WsClient b0(node(1).port());
  for (WsClient* c : {&a0, &a1, &a2, &a3, &fast}) bytesOut += c->welcome().size();

  sent(a0, send_frame(a1.id(), "local"));  // delivered here
  ASSERT_TRUE(got(a1));
  sent(a1, send_frame(b0.id(), "forwarded"));  // published for the other node
  ASSERT_TRUE(b0.read());
  b0.send(send_frame(a2.id(), "from the channel"));  // read from the channel here
  ASSERT_TRUE(got(a2));
  HttpReply push = http_call(a, "POST", "/send",
                             R"({"request_type":"send_message","target_client_id":")" + a3.id() +
                                 R"(","sender_user_id":"s","receiver_user_id":"r"})");
  ASSERT_EQ(push.status, 200) << push.body;
  ASSERT_TRUE(got(a3));             // a second local delivery
  a3.send(std::string(2000, 'x'));  // too big: cut off with 1009, not counted as received
  EXPECT_FALSE(a3.read());
  EXPECT_EQ(a3.server_close_code(), 1009);
  sent(fast, send_frame(a0.id(), "1"));  // the second within a second is over the rate
  sent(fast, send_frame(a0.id(), "2"));
  ASSERT_TRUE(got(a0));  // the first was delivered
  EXPECT_FALSE(fast.read());
  EXPECT_EQ(fast.server_close_code(), 1008);
  a0.close(1000);
  a1.drop();

  // The ends are counted once each session is over; a2 stays.
  TempDir dir;
  HttpReply r;
  Parsed p;
  ASSERT_TRUE(eventually(
      [&] {
        r = http_call(a, "GET", "/metrics");
        p = parse(r.body, dir);
        return p.samples[closed("client_close")] + p.samples[closed("read_error")] +
                   p.samples[closed("too_big")] + p.samples[closed("rate_limit")] ==
               4;
      },
      10s))
      << r.body;
  // Once all is counted, a scrape whose gauges (read before the counters) agree with them.
  r = http_call(a, "GET", "/metrics");
  p = parse(r.body, dir);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], kContentType);

  EXPECT_EQ(p.types["velto_connections"], "gauge");
  EXPECT_EQ(p.types["velto_connections_opened"], "counter");
  EXPECT_EQ(p.types["velto_redis_command_duration_seconds"], "histogram");
  const std::map<std::string, double> known = {
      {"velto_connections{}", 1},
      {"velto_connections_opened_total{}", 5},
      {closed("client_close"), 1},
      {closed("read_error"), 1},
      {closed("too_big"), 1},
      {closed("rate_limit"), 1},
      {closed("token_expired"), 0},
      {"velto_client_messages_received_total{}", 4},
      {"velto_deliveries_local_total{}", 3},
      {"velto_deliveries_forwarded_total{}", 1},
      {"velto_deliveries_from_channel_total{}", 1},
      {"velto_deliveries_dropped_total{reason=\"write_failed\"}", 0},
      {"velto_write_timeouts_total{}", 0},
      {"velto_received_bytes_total{}", static_cast<double>(bytesIn)},
      {"velto_build_info{version=\"" +
           std::string(
               shell(std::string(node_binary()) + " --version | cut -d' ' -f2 | tr -d '\\n'")) +
           "\"}",
       1},
  };
  for (const auto& [key, value] : known) EXPECT_EQ(p.at(key), value) << key;
  // Written: the welcomes and the frames read above.
  EXPECT_EQ(p.at("velto_sent_bytes_total{}"), static_cast<double>(bytesOut));

  // Each command's histogram: buckets that never fall, +Inf equal to the count; the binds and
  // the publish were timed.
  std::map<std::string, std::vector<double>> buckets;
  for (const auto& [key, value] : p.samples) {
    const std::string prefix = "velto_redis_command_duration_seconds_bucket{command=\"";
    if (key.rfind(prefix, 0) != 0) continue;
    buckets[key.substr(prefix.size(), key.find('"', prefix.size()) - prefix.size())].push_back(
        value);
  }
  ASSERT_GE(buckets.size(), 2u);
  for (const auto& [command, unordered] : buckets) {
    SCOPED_TRACE(command);
    const std::string labels = "{command=\"" + command + "\"}";
    double last = 0;
    for (const std::string le : {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
                                 "0.025", "0.05", "0.1", "0.25", "0.5", "1", "+Inf"}) {
      const double v = p.at("velto_redis_command_duration_seconds_bucket{command=\"" + command +
                            "\",le=\"" + le + "\"}");
      EXPECT_GE(v, last) << le;
      last = v;
    }
    EXPECT_EQ(unordered.size(), 14u);
    EXPECT_EQ(last, p.at("velto_redis_command_duration_seconds_count" + labels));
    EXPECT_GE(p.at("velto_redis_command_duration_seconds_sum" + labels), 0);
  }
  EXPECT_EQ(p.at("velto_redis_command_duration_seconds_count{command=\"publish\"}"), 1);
  // Nothing is waiting once all is delivered; Redis stayed up.
  EXPECT_EQ(p.at("velto_envelope_queue_depth{}"), 0);
  EXPECT_EQ(p.at("velto_redis_subscription_reconnects_total{}"), 0);
  EXPECT_EQ(p.at("velto_log_dropped_writes_total{}"), 0);
  EXPECT_GE(p.at("velto_log_queue_depth{}"), 0);
  EXPECT_GE(p.at("velto_redis_pool_connections{state=\"in_use\"}") +
                p.at("velto_redis_pool_connections{state=\"idle\"}"),
            1);
  EXPECT_GT(p.at("process_resident_memory_bytes{}"), 0);
  EXPECT_GT(p.at("process_open_fds{}"), 0);
  EXPECT_GT(p.at("process_cpu_seconds_total{}"), 0);
  // The request line is written as for any request.
  EXPECT_TRUE(eventually(
      [&] { return node(0).process().out().find("/metrics") != std::string::npos; }, 10s));
}

// A client that stops reading: the push that finds its socket full waits out the (shortened)
// write limit and fails, counted as a write time-out and as a delivery dropped for it.
TEST(MetricsWriteTimeout, IsCountedOnceAndAsADrop) {
  Node n({.node_id = "n-metrics-stall", .args = {"--test-write-timeout-ms=500"}});
  WsClient stalled(n.port());
  const std::string push = R"({"request_type":"send_message","target_client_id":")" + stalled.id() +
                           R"(","sender_user_id":"s","receiver_user_id":"r","message_content":")" +
                           std::string(256 * 1024, 'x') + R"("})";
  int status = 200;
  for (int i = 0; i < 400 && status == 200; ++i)
    status = http_call(n.port(), "POST", "/send", push).status;
  ASSERT_EQ(status, 500) << "the client's socket never filled";
  TempDir dir;
  const Parsed p = parse(http_call(n.port(), "GET", "/metrics").body, dir);
  EXPECT_EQ(p.at("velto_write_timeouts_total{}"), 1);
  EXPECT_EQ(p.at("velto_deliveries_dropped_total{reason=\"write_timeout\"}"), 1);
  EXPECT_EQ(p.at("velto_deliveries_dropped_total{reason=\"write_failed\"}"), 0);
}

// Who may read /metrics: with API_KEYS, a caller with a key (the push endpoints' 401 otherwise);
// with API_ADDR, only the API listener serves it.
const std::string kKey = "metrics-Kq7wX2";

class MetricsKeys : public NodeSuite<MetricsKeys> {
 public:
  static std::vector<NodeOptions> node_options() {
    return {{.node_id = "n-metrics-keys", .env = {{"API_KEYS", kKey}}}};
  }
};

TEST_F(MetricsKeys, NeedsAKey) {
  HttpReply none = http_call(node().port(), "GET", "/metrics");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"unauthorized"})");
  for (const auto& header : {std::pair<std::string, std::string>{"X-API-Key", kKey},
                             {"Authorization", "Bearer " + kKey}}) {
    HttpReply r = http_call(node().port(), "GET", "/metrics", "", {header});
    EXPECT_EQ(r.status, 200) << header.first;
    EXPECT_EQ(r.headers["content-type"], kContentType);
    EXPECT_NE(r.body.find("# TYPE velto_connections gauge\n"), std::string::npos);
  }
}

class MetricsListener : public NodeSuite<MetricsListener> {
 public:
  static std::vector<NodeOptions> node_options() {
    apiPort_ = free_port();
    return {{.node_id = "n-metrics-api",
             .env = {{"API_ADDR", "127.0.0.1:" + std::to_string(apiPort_)}}}};
  }

 protected:
  static inline unsigned short apiPort_ = 0;
};

TEST_F(MetricsListener, IsServedOnlyOnTheApiListener) {
  HttpReply api = http_call(apiPort_, "GET", "/metrics");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.headers["content-type"], kContentType);
  HttpReply port = http_call(node().port(), "GET", "/metrics");
  EXPECT_EQ(port.status, 404);
  EXPECT_EQ(port.body, "404 page not found");
}

}  // namespace
}  // namespace velto::test
