// Taking a connection over: the handler owns the socket and the bytes read beyond the request.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "harness.hpp"

namespace velto::http::test {
namespace {

TEST(HttpHijack, HandlerOwnsTheSocketAndTheServerStepsBack) {
  Capture out(1);
  Capture err(2);
  Served s;
  struct Seen {
    bool no_delay = false;
    bool keep_alive = false;
  };
  auto seen = std::make_shared<Seen>();
  s.engine().GET(
      "/take",
      [seen](Context& ctx) -> net::awaitable<void> {
        Hijacked h = ctx.hijack();
        tcp::no_delay nd;
        net::socket_base::keep_alive ka;
        h.socket.get_option(nd);
        h.socket.get_option(ka);
        seen->no_delay = nd.value();
        seen->keep_alive = ka.value();
        // Beyond the server's time limits (1 s here) before writing anything.
        net::steady_timer timer(co_await net::this_coro::executor, 2500ms);
        co_await timer.async_wait(use_tuple);
        std::string raw = "RAW[" + h.extra + "]";
        co_await net::async_write(h.socket, net::buffer(raw), use_tuple);
        // Nothing goes out for these; each leaves a line on the standard logger.
        ctx.json(400, {{"error", "late"}});
        ctx.text(500, "text/plain", "later");
        h.socket.shutdown(tcp::socket::shutdown_send);
        // The request logger and the recovery layer write nothing for a taken-over request once
        // its handler has returned: its new owner does, with the same texts.
        report_failure(h.line, std::make_exception_ptr(std::runtime_error("ended late")));
        log_taken_over(h.line);
      },
      "Take");
  Limits limits;
  limits.request_read = std::chrono::seconds(1);
  limits.keep_alive_idle = std::chrono::seconds(1);
  s.serve(limits);

  Client c(s.port());
  // The bytes after the request belong to whoever took the connection.
  c.send(get("/take") + "FRAME");
  // No answer and no log line while the handler still holds the connection.
  EXPECT_EQ(c.read_for(1500ms), "");
  EXPECT_EQ(out.text().find("/take\n"), std::string::npos);
  EXPECT_EQ(c.read_bytes(std::string("RAW[FRAME]").size(), 8s), "RAW[FRAME]");
  EXPECT_TRUE(c.closed_within(5s));
  EXPECT_TRUE(seen->no_delay);
  EXPECT_TRUE(seen->keep_alive);

  ASSERT_TRUE(out.wait_for("/take\n"));
  std::regex line(R"(\[HTTP\] [^|]+\| 200 \| +([0-9.]+)s \| +127\.0\.0\.1 \| GET +/take\n)");
  std::smatch m;
  std::string text = out.text();
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  EXPECT_GE(std::stod(m[1]), 2.4);  // the whole life of the handler
  EXPECT_EQ(count_of(text, "/take\n"), 1u) << text;

  std::string logged = err.text();
  EXPECT_TRUE(std::regex_search(
      logged, std::regex(R"(\[Recovery\] [^\n]+ failure while serving GET /take: ended late\n)"
                         R"(stack:\n  #0 )")))
      << logged;
  EXPECT_NE(logged.find("http: answer written on a taken-over connection (status 400)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("http: answer written on a taken-over connection (status 500)"),
            std::string::npos)
      << logged;
}

TEST(HttpHijack, RefusalBeforeTakeOverIsAnsweredNormally) {
  Served s;
  s.engine().GET(
      "/maybe",
      [](Context& ctx) -> net::awaitable<void> {
        if (ctx.request()["Upgrade"] != "yes") {
          ctx.header("X-Why", "no upgrade");
          ctx.text(400, "text/plain; charset=utf-8", "Bad Request\n");
          co_return;
        }
        Hijacked h = ctx.hijack();
        co_await net::async_write(h.socket, net::buffer(std::string("taken")), use_tuple);
      },
      "Maybe");
  s.serve();
  Client c(s.port());
  auto r = c.request(get("/maybe"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->header("x-why"), "no upgrade");
  // The connection stays an HTTP one and can be taken over by a later request.
  c.send(get("/maybe", "Upgrade: yes\r\n"));
  EXPECT_EQ(c.read_bytes(5), "taken");
  EXPECT_TRUE(c.closed_within(5s));
}

}  // namespace
}  // namespace velto::http::test
