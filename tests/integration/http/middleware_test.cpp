// The middleware chain: recovery from failing handlers, the request log line, custom layers,
// and answers that several calls build together.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "harness.hpp"

namespace velto::http::test {
namespace {

Handler throwing(std::function<void()> fail) {
  return [fail = std::move(fail)](Context&) -> net::awaitable<void> {
    fail();
    co_return;
  };
}

Handler ok_text(std::string body) {
  return [body = std::move(body)](Context& ctx) -> net::awaitable<void> {
    ctx.text(200, "text/plain", body);
    co_return;
  };
}

struct RecoveryCase {
  const char* name;
  int extra_recovery_layers;
  std::function<void()> fail;
  std::string report_text;
};

class HttpRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(HttpRecovery, FailingHandlerGives500AndTheServerGoesOn) {
  const RecoveryCase& c = GetParam();
  Capture err(2);
  Served s;
  for (int i = 0; i < c.extra_recovery_layers; ++i) s.engine().use(recovery());
  s.engine().GET("/boom", throwing(c.fail), "Boom");
  s.engine().GET("/fine", ok_text("fine"), "Fine");
  s.serve();

  Client client(s.port());
  auto r = client.request(get("/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_EQ(r->header("content-type"), "");

  // The same connection and a new one are both served.
  auto again = client.request(get("/fine"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "fine");
  auto fresh = exchange(s.port(), get("/fine"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "fine");

  std::string report = err.text();
  EXPECT_EQ(count_of(report, "[Recovery]"), 1u) << report;
  EXPECT_NE(report.find(c.report_text), std::string::npos) << report;
  EXPECT_NE(report.find("GET /boom"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})")))
      << report;
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(stack:\n  #0 )"))) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Layers, HttpRecovery,
    ::testing::Values(
        RecoveryCase{"engine_default", 0, [] { throw std::runtime_error("disk on fire"); },
                     "disk on fire"},
        RecoveryCase{"second_recovery_layer", 1,
                     [] { throw std::logic_error("inner layer caught it"); },
                     "inner layer caught it"},
        RecoveryCase{"not_a_std_exception", 1, [] { throw 42; }, "not a std::exception"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HttpRecoveryAnswer, AnswerWrittenBeforeTheFailureIsKept) {
  Capture err(2);
  Served s;
  s.engine().GET(
      "/half",
      [](Context& ctx) -> net::awaitable<void> {
        ctx.text(202, "text/plain", "started");
        throw std::runtime_error("after the answer");
        co_return;
      },
      "Half");
  s.serve();
  auto r = exchange(s.port(), get("/half"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202u);
  EXPECT_EQ(r->body, "started");
  EXPECT_TRUE(err.wait_for("after the answer"));
}

TEST(HttpRequestLogger, OneLinePerRequestIncluding404s) {
  Capture out(1);
  Served s;
  s.engine().GET("/fine", ok_text("fine"), "Fine");
  s.serve();
  ASSERT_TRUE(exchange(s.port(), get("/fine")));
  ASSERT_TRUE(
      exchange(s.port(), "POST /missing?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(exchange(s.port(), get("/fine", "X-Real-IP: 10.1.2.3\r\n")));
  std::string text = out.text();
  std::string stamp = R"(\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )";
  std::string latency = R"( \| +[0-9.]+(ns|µs|ms|s) \| +)";
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + "200" + latency + R"(127\.0\.0\.1 \| GET +/fine\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + "404" + latency + R"(127\.0\.0\.1 \| POST +/missing\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + "200" + latency + R"(10\.1\.2\.3 \| GET +/fine\n)")))
      << text;
  EXPECT_EQ(count_of(text, "[HTTP] "), 3u) << text;
}

TEST(HttpMiddleware, LayersRunInOrderAroundTheHandler) {
  Served s;
  auto trace = std::make_shared<std::string>();
  auto layer = [trace](std::string name) -> Middleware {
    return [trace, name](Context& ctx, const Next& next) -> net::awaitable<void> {
      *trace += name + "<";
      if (ctx.request()["X-Stop"] == name) {
        ctx.text(403, "text/plain", "stopped by " + name);
        co_return;
      }
      co_await next();
      *trace += ">" + name;
    };
  };
  s.engine().use(layer("a"));
  s.engine().use(layer("b"));
  s.engine().GET(
      "/x",
      [trace](Context& ctx) -> net::awaitable<void> {
        *trace += "h";
        ctx.text(200, "text/plain", "x");
        co_return;
      },
      "X");
  s.serve();
  auto r = exchange(s.port(), get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*trace, "a<b<h>b>a");

  trace->clear();
  r = exchange(s.port(), get("/x", "X-Stop: b\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(r->body, "stopped by b");
  EXPECT_EQ(*trace, "a<b<>a");

  // Engine layers wrap unknown paths too.
  trace->clear();
  r = exchange(s.port(), get("/unknown"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(*trace, "a<b<>b>a");
}

TEST(HttpAnswer, LaterCallsAppendToTheFirstAnswer) {
  Capture out(1);
  Served s;
  s.engine().GET(
      "/refused",
      [](Context& ctx) -> net::awaitable<void> {
        ctx.header("X-Content-Type-Options", "nosniff");
        ctx.text(403, "text/plain; charset=utf-8", "Forbidden\n");
        ctx.header("X-Too-Late", "1");
        ctx.json(400, {{"error", "no"}});
        co_return;
      },
      "Refused");
  s.engine().GET(
      "/same",
      [](Context& ctx) -> net::awaitable<void> {
        ctx.json(200, {{"a", "1"}});
        ctx.text(200, "text/html", "<tail>");
        co_return;
      },
      "Same");
  s.serve();

  auto r = exchange(s.port(), get("/refused"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->header("x-too-late"), "");
  EXPECT_EQ(r->body, "Forbidden\n{\"error\":\"no\"}");
  EXPECT_TRUE(out.wait_for(
      "[HTTP-debug] [WARNING] Headers were already written. Wanted to override status code 403 "
      "with 400\n"));

  r = exchange(s.port(), get("/same"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\"a\":\"1\"}<tail>");
  EXPECT_EQ(count_of(out.text(), "Headers were already written"), 1u);
}

TEST(HttpAnswer, HandlerThatWritesNothingGivesAnEmpty200) {
  Served s;
  s.engine().GET(
      "/quiet", [](Context&) -> net::awaitable<void> { co_return; }, "Quiet");
  s.serve();
  auto r = exchange(s.port(), get("/quiet"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_EQ(r->body, "");
}

}  // namespace
}  // namespace velto::http::test
