// Router and answers: exact JSON bytes, 404 for unknown paths and methods, trailing-slash
// redirects, and the route lines of verbose mode.

#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace velto::http::test {
namespace {

Handler answer_json(json::Map map) {
  return [map = std::move(map)](Context& ctx) -> net::awaitable<void> {
    ctx.json(200, map);
    co_return;
  };
}

Handler answer_text(std::string body) {
  return [body = std::move(body)](Context& ctx) -> net::awaitable<void> {
    ctx.text(200, "text/plain", body);
    co_return;
  };
}

TEST(HttpRouting, JsonAnswerHasExactBytes) {
  Served s;
  // Inserted out of order: the answer lists members by name.
  s.engine().GET("/health", answer_json({{"status", "ok"}, {"node", "n1"}, {"port", "12080"}}),
                 "HealthHandler");
  s.serve();
  auto r = exchange(s.port(), get("/health"));
  ASSERT_TRUE(r);
  std::string expected_body = R"({"node":"n1","port":"12080","status":"ok"})";
  std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(r->head, date)) << r->head;
  EXPECT_EQ(std::regex_replace(r->head, date, ""),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(expected_body.size()) + "\r\n\r\n");
  EXPECT_EQ(r->body, expected_body);
  EXPECT_EQ(r->header("server"), "");
}

TEST(HttpRouting, UnknownPathsAndMethodsAre404) {
  Served s;
  s.engine().GET("/health", answer_text("health"), "Health");
  s.engine().POST("/send", answer_text("send"), "Send");
  s.engine().POST("/bind", answer_text("bind"), "Bind");
  s.serve();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"POST to a GET route", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
      {"GET to a POST route", get("/send")},
      {"DELETE", "DELETE /bind HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"unknown path", get("/nothing-here")},
      {"prefix of a path", get("/heal")},
      {"longer than a path", get("/health/more")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(s.port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(r->header("content-type"), "text/plain");
    EXPECT_EQ(r->body, "404 page not found");
  }
}

TEST(HttpRouting, QueryStringIsIgnoredForMatching) {
  Served s;
  s.engine().GET("/health", answer_text("health"), "Health");
  s.serve();
  auto r = exchange(s.port(), get("/health?verbose=1&x=/y"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "health");
}

TEST(HttpRouting, TrailingSlashRedirects) {
  Served s;
  s.engine().GET("/health", answer_text("health"), "Health");
  s.engine().POST("/bind", answer_text("bind"), "Bind");
  s.engine().GET("/dir/", answer_text("dir"), "Dir");
  s.serve();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string location;
  };
  const Case cases[] = {
      {"GET with a slash appended", get("/health/"), 301, "/health"},
      {"POST with a slash appended",
       "POST /bind/ HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 307, "/bind"},
      {"PUT has no route either way", "PUT /bind/ HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
      {"GET without the registered slash", get("/dir"), 301, "/dir/"},
      {"query string kept", get("/health/?a=1"), 301, "/health?a=1"},
      {"other method than the registered one", get("/bind/"), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(s.port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("location"), c.location);
  }
}

TEST(HttpRouting, VerboseModeListsEveryRouteWithItsChainLength) {
  Capture out(1);
  {
    Served s;
    s.engine().GET("/health", answer_text("h"), "HealthHandler");
    s.engine().use(recovery());
    s.engine().POST("/send-to-user", answer_text("s"), "SendToUserHandler");
    s.engine().handle("DELETE", "/bind", answer_text("b"), "Unbind");
    s.serve();
  }
  std::string text = out.text();
  ASSERT_TRUE(verbose());
  EXPECT_EQ(count_of(text, "[HTTP-debug] [WARNING]"), 3u) << text;  // two at creation, one at start
  EXPECT_NE(text.find("VELTO_HTTP_MODE=release"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\[HTTP-debug\] GET +/health +--> HealthHandler \(3 handlers\)\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\[HTTP-debug\] POST +/send-to-user +--> SendToUserHandler \(4 handlers\)\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\[HTTP-debug\] DELETE +/bind +--> Unbind \(4 handlers\)\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[HTTP-debug\] .*127\.0\.0\.1:0\n)"))) << text;
}

}  // namespace
}  // namespace velto::http::test
