// The engine's own layers (request logger, recovery) mixed with layers of the program's own, and
// what a request keeps once its connection has been taken over.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "harness.hpp"

namespace velto::http::test {
namespace {

enum class Fail { nowhere, handler, layer_before_next, layer_after_next };

struct ChainCase {
  const char* name;
  // Added after the engine's own two: 'c' the custom layer, 'r' recovery(), 'l' request_logger().
  std::string added;
  Fail fail;
  unsigned status;
  std::string body;
  std::string trace;  // what the custom layer saw
  std::size_t reports;
  std::size_t log_lines;
};

class HttpOwnLayers : public ::testing::TestWithParam<ChainCase> {};

TEST_P(HttpOwnLayers, FailureIsCaughtByTheNearestRecoveryOutsideIt) {
  const ChainCase& c = GetParam();
  Capture out(1);
  Capture err(2);
  Served s;
  auto trace = std::make_shared<std::string>();
  for (char layer : c.added) {
    if (layer == 'r') s.engine().use(recovery());
    if (layer == 'l') s.engine().use(request_logger());
    if (layer != 'c') continue;
    s.engine().use([trace, fail = c.fail](Context&, const Next& next) -> net::awaitable<void> {
      *trace += "c<";
      if (fail == Fail::layer_before_next) throw std::runtime_error("layer failed first");
      co_await next();
      if (fail == Fail::layer_after_next) throw std::runtime_error("layer failed after");
      *trace += ">c";
    });
  }
  s.engine().GET(
      "/x",
      [fail = c.fail](Context& ctx) -> net::awaitable<void> {
        if (fail == Fail::handler) throw std::runtime_error("handler failed");
        ctx.text(200, "text/plain", "ok");
        co_return;
      },
      "X");
  s.serve();

  auto r = exchange(s.port(), get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  EXPECT_EQ(*trace, c.trace);
  // Lines and reports are written before the answer is sent.
  std::string lines = out.text();
  EXPECT_EQ(count_of(lines, "[HTTP] "), c.log_lines) << lines;
  EXPECT_EQ(count_of(lines, fmt::format("| {} |", c.status)), c.log_lines) << lines;
  std::string reports = err.text();
  EXPECT_EQ(count_of(reports, "[Recovery]"), c.reports) << reports;
  if (c.reports > 0) {
    EXPECT_NE(reports.find("GET /x: "), std::string::npos) << reports;
    EXPECT_TRUE(std::regex_search(reports, std::regex(R"(stack:\n  #0 )"))) << reports;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, HttpOwnLayers,
    ::testing::Values(
        ChainCase{"plain", "c", Fail::nowhere, 200, "ok", "c<>c", 0, 1},
        ChainCase{"layer_fails_before_next", "c", Fail::layer_before_next, 500, "", "c<", 1, 1},
        ChainCase{"handler_fails_inside_an_inner_recovery", "cr", Fail::handler, 500, "", "c<>c", 1,
                  1},
        ChainCase{"layer_fails_after_the_answer", "cr", Fail::layer_after_next, 200, "ok", "c<", 1,
                  1},
        ChainCase{"logger_reached_through_a_layer", "cl", Fail::nowhere, 200, "ok", "c<>c", 0, 2},
        ChainCase{"failure_passes_an_inner_logger", "cl", Fail::handler, 500, "", "c<", 1, 1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HttpHijack, KeepsMethodTargetAndClientAddressAndHandsOverTheRequestLine) {
  Capture out(1);
  Served s;
  s.engine().GET(
      "/take",
      [](Context& ctx) -> net::awaitable<void> {
        Hijacked h = ctx.hijack();
        const Request& req = ctx.request();
        // What the request line needs comes with the connection, for the new owner to write it.
        std::string seen =
            fmt::format("{}|{}|{}|{}|{}|{}|{}|{} {} {}", std::string_view(req.method_string()),
                        std::string_view(req.target()), req.version(),
                        std::distance(req.begin(), req.end()), req.body().size(), ctx.path(),
                        ctx.client_ip(), h.line.method, h.line.path, h.line.client_ip);
        co_await net::async_write(h.socket, net::buffer(seen), use_tuple);
        h.socket.shutdown(tcp::socket::shutdown_send);
        log_taken_over(h.line);
      },
      "Take");
  s.serve();

  Client c(s.port());
  c.send(
      "GET /take?q=1 HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 10.9.8.7, 127.0.0.1\r\n"
      "X-Other: 1\r\nContent-Length: 4\r\n\r\nbody");
  std::string expected = "GET|/take?q=1|11|0|0|/take|10.9.8.7|GET /take 10.9.8.7";
  EXPECT_EQ(c.read_bytes(expected.size()), expected);
  EXPECT_TRUE(c.closed_within(5s));
  ASSERT_TRUE(out.wait_for("/take\n"));
  EXPECT_TRUE(std::regex_search(
      out.text(), std::regex(R"(\| 200 \| +[0-9.]+\S+ \| +10\.9\.8\.7 \| GET +/take\n)")))
      << out.text();
}

}  // namespace
}  // namespace velto::http::test
