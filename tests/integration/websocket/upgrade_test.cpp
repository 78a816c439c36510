// The opening handshake through a real HTTP Engine on loopback: every refusal with its exact
// answer, the 101 answer, the take-over of the connection; plus the handshake's pure pieces and
// the origin allow-list as tables.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "integration/websocket/raw_client.hpp"
#include "platform/http/server.hpp"
#include "platform/websocket/handshake.hpp"
#include "support/support.hpp"

namespace velto::ws::test {
namespace {

namespace bhttp = http::bhttp;

// This key and rfc_accept belong together: upgrade_request() sends the key by default and
// switching_answer contains the accept value, so changing one without the other breaks each test
// that expects a 101.
constexpr const char* rfc_key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* rfc_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An Engine whose GET and POST /ws upgrade the connection and echo every text message back.
class UpgradeServer {
 public:
  // Registers the routes first and starts the engine last, so no request can arrive before its
  // handler and options_ are in place. The handlers capture this and therefore need the object to
  // stay where it is.
  explicit UpgradeServer(std::string_view allowed_origins, http::Limits limits = {}) {
    options_.check_origin = origin_allow_list(allowed_origins);
    auto handler = [this](http::Context& ctx) { return serve(ctx); };
    engine_.GET("/ws", handler, "upgrade");
    // POST is routed as well so that such a request reaches upgrade() and the 405 under test is
    // the one produced there.
    engine_.POST("/ws", handler, "upgrade");
    // The same with a callback as the completion token.
    engine_.GET(
        "/ws-callback",
        [this](http::Context& ctx) -> net::awaitable<void> {
          // Filled by the callback below, which holds a reference into this coroutine's frame. It
          // stays empty until the callback has run, which is how the check after the call tells
          // whether the outcome came at once.
          std::optional<std::pair<ConnectionPtr, ErrorPtr>> got;
          upgrade(ctx, options_,
                  [&got](std::exception_ptr, UpgradeResult r) { got = std::move(r); });
          // A fresh connection's send buffer takes the 101 answer whole: the outcome is there.
          if (!got) {
            // This text differs from what /ws records for the same request, so the test comparing
            // both routes fails if the callback form did not complete immediately.
            record("no outcome at once");
            co_return;
          }
          co_await echo(std::move(got->first), got->second);
        },
        "upgrade-callback");
    // Takes the connection itself first, so the upgrade finds nothing left to take.
    engine_.GET(
        "/taken",
        [this](http::Context& ctx) -> net::awaitable<void> {
          // Held until the handler ends, so upgrade() runs while the connection already has
          // another owner.
          http::Hijacked taken = ctx.hijack();
          auto [conn, err] = co_await upgrade(ctx, options_, net::use_awaitable);
          // Neither a connection nor an error gives "no error", which lacks the "websocket: "
          // prefix the test looks for, just as the empty text of a success does.
          record(conn ? "" : err ? err->message() : "no error");
        },
        "taken");
    // Port 0 lets the system pick a free port, which port() reports afterwards. A failed start
    // throws because gtest's fatal assertions cannot be used in a constructor.
    if (ErrorPtr err = engine_.start(loop_.io().get_executor(), "127.0.0.1:0", limits))
      throw std::runtime_error(err->message());
  }

  unsigned short port() const { return engine_.port(); }

  // The errors upgrade() returned, in order ("" for a success).
  std::vector<std::string> outcomes() {
    // Returns a copy taken under the lock, so a test can walk through it while handlers are still
    // adding entries.
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  net::awaitable<void> serve(http::Context& ctx) {
    auto [conn, err] = co_await upgrade(ctx, options_, net::use_awaitable);
    co_await echo(std::move(conn), err);
  }

  // Shared end of /ws and /ws-callback. The outcome is recorded before the first read, so an
  // echoed message implies that its entry is already in outcomes_. A refusal arrives with a null
  // connection and stops after the record.
  net::awaitable<void> echo(ConnectionPtr conn, ErrorPtr err) {
    record(err ? err->message() : "");
    if (!conn) co_return;
    for (;;) {
      // Each write is awaited before the next read, so messages go back one at a time and in
      // order. Any read error, including the client going away, ends the loop.
      ReadResult r = co_await conn->async_read();
      if (r.error) break;
      co_await conn->async_write_text(std::make_shared<const std::string>(std::move(r.data)));
    }
    conn->close();
  }

  void record(std::string outcome) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(outcome));
  }

  Loop loop_{3};
  // Written only by the constructor before the engine starts and merely passed to upgrade()
  // afterwards, so it needs no lock, unlike outcomes_.
  Options options_;
  http::Engine engine_;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A valid upgrade request with `changes` applied: a value replaces the header's, nullopt
// removes it, a new name is added.
std::string upgrade_request(unsigned short port, const Headers& changes,
                            std::string_view method = "GET", std::string_view target = "/ws") {
  Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", rfc_key}};
  for (const auto& [name, value] : changes) {
    // Names are compared exactly, letter case included: a change for "Upgrade" replaces the
    // default, while one for "upgrade" would add a second header line. {"Origin", x} matches no
    // default and is appended.
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (it == headers.end())
      headers.emplace_back(name, value);
    else
      it->second = value;
  }
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  // A removed header is still in the vector but has no value, so it is skipped here.
  for (const auto& [name, value] : headers)
    if (value) out += name + ": " + *value + "\r\n";
  return out + "\r\n";
}

// Compared with the whole answer, so one additional header, another order or another spelling
// makes the tests fail. The explicit std::string makes the + operators concatenate instead of
// adding pointers.
const std::string switching_answer = std::string(
                                         "HTTP/1.1 101 Switching Protocols\r\n"
                                         "Upgrade: websocket\r\n"
                                         "Connection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: ") +
                                     rfc_accept + "\r\n\r\n";

// Sends one faulty request per case, each on a connection of its own, and checks the complete
// shape of the refusal. Cases with two faults pin the order of the checks through the status: a
// wrong Upgrade header on a POST gives 400 and not 405, an old version with a foreign origin gives
// 400 and not 403, and a foreign origin with a short key gives 403 and not 400.
TEST(Upgrade, RefusalsAreAnsweredWithStatusHeadersAndReasonPhrase) {
  struct Case {
    const char* name;
    Headers changes;
    std::string method;
    unsigned status;
    std::string reason;
  };
  const std::string bad = "Bad Request", forbidden = "Forbidden";
  const std::vector<Case> cases = {
      {"plain GET without upgrade headers",
       {{"Connection", std::nullopt}, {"Upgrade", std::nullopt}},
       "GET",
       400,
       bad},
      {"Connection without the upgrade token", {{"Connection", "keep-alive"}}, "GET", 400, bad},
      {"upgrade only inside another token", {{"Connection", "upgraded, close"}}, "GET", 400, bad},
      {"Upgrade header missing", {{"Upgrade", std::nullopt}}, "GET", 400, bad},
      {"Upgrade to another protocol", {{"Upgrade", "h2c"}}, "GET", 400, bad},
      {"method other than GET", {}, "POST", 405, "Method Not Allowed"},
      {"the Upgrade header is checked before the method", {{"Upgrade", "h2c"}}, "POST", 400, bad},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, "GET", 400, bad},
      {"version missing", {{"Sec-WebSocket-Version", std::nullopt}}, "GET", 400, bad},
      {"version 13 only as part of a token", {{"Sec-WebSocket-Version", "130"}}, "GET", 400, bad},
      {"origin not on the list", {{"Origin", "http://evil.example"}}, "GET", 403, forbidden},
      {"origin differing only in port",
       {{"Origin", "http://allowed.example:81"}},
       "GET",
       403,
       forbidden},
      {"the version is checked before the origin",
       {{"Sec-WebSocket-Version", "8"}, {"Origin", "http://evil.example"}},
       "GET",
       400,
       bad},
      {"the origin is checked before the key",
       {{"Origin", "http://evil.example"}, {"Sec-WebSocket-Key", "short"}},
       "GET",
       403,
       forbidden},
      {"key missing", {{"Sec-WebSocket-Key", std::nullopt}}, "GET", 400, bad},
      {"key not Base64", {{"Sec-WebSocket-Key", "not base64 at all!!!!!=="}}, "GET", 400, bad},
      {"key of 15 bytes", {{"Sec-WebSocket-Key", "MTIzNDU2Nzg5MDEyMzQ1"}}, "GET", 400, bad},
      {"key of 17 bytes", {{"Sec-WebSocket-Key", "MTIzNDU2Nzg5MDEyMzQ1Njc="}}, "GET", 400, bad},
  };
  UpgradeServer server("http://allowed.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send_raw(upgrade_request(server.port(), c.changes, c.method));
    auto answer = client.read_http();
    ASSERT_TRUE(answer);
    const std::string status_line =
        "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason + "\r\n";
    EXPECT_EQ(answer->substr(0, status_line.size()), status_line) << *answer;
    // The line breaks on both sides make each search match a complete header line. The search is
    // case-sensitive, so the spelling "Sec-Websocket-Version" is part of what is expected.
    for (const char* line :
         {"\r\nSec-Websocket-Version: 13\r\n", "\r\nContent-Type: text/plain; charset=utf-8\r\n",
          "\r\nX-Content-Type-Options: nosniff\r\n"})
      EXPECT_NE(answer->find(line), std::string::npos) << "missing " << line << " in " << *answer;
    EXPECT_EQ(answer->find("Sec-WebSocket-Accept"), std::string::npos);
    // Skips the four characters of the blank line to reach the body. For a 400 the body is "Bad
    // Request" and a newline, 12 bytes in all.
    const std::size_t body = answer->find("\r\n\r\n") + 4;
    EXPECT_EQ(answer->substr(body), c.reason + "\n");
  }
  // Each refusal came back from upgrade() as an error of the library's own.
  auto outcomes = server.outcomes();
  // Equal counts show that every request, the POST included, got as far as upgrade() and was
  // recorded once.
  ASSERT_EQ(outcomes.size(), cases.size());
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  for (const auto& o : outcomes) EXPECT_EQ(o.rfind("websocket: ", 0), 0u) << o;
}

TEST(Upgrade, AcceptedRequestsGetTheSwitchingAnswerAndAWorkingConnection) {
  struct Case {
    const char* name;
    Headers changes;
  };
  const std::vector<Case> cases = {
      {"no Origin header (not a browser)", {}},
      {"Origin on the list", {{"Origin", "http://allowed.example"}}},
      {"Origin on the list in other letter case", {{"Origin", "HTTP://Allowed.EXAMPLE"}}},
      {"second origin of the list", {{"Origin", "https://second.example:8443"}}},
      {"tokens in lists and in other letter case",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}},
      {"several versions offered", {{"Sec-WebSocket-Version", "8, 13"}}},
      {"subprotocols and extensions asked for but not granted",
       {{"Sec-WebSocket-Protocol", "chat"},
        {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}},
  };
  // The spaces around the entries are deliberate: the origins in the cases match only if the list
  // is split at commas and trimmed.
  UpgradeServer server(" http://allowed.example , https://second.example:8443 ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send_raw(upgrade_request(server.port(), c.changes));
    auto answer = client.read_http();
    ASSERT_TRUE(answer);
    // Comparing the whole text also proves that a requested subprotocol or extension is not
    // confirmed, as either would need a header line here.
    EXPECT_EQ(*answer, switching_answer);
    // The round trip shows that the connection works after the 101 and not just that the answer
    // was right.
    client.send_text("echo me");
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0x1);
    EXPECT_EQ(f->payload, "echo me");
  }
}

// Sends each request to both routes and expects the same answer and the same recorded outcome, so
// the callback form of upgrade() cannot drift from the awaitable one.
TEST(Upgrade, TheFormForCallersThatAreNotCoroutinesAnswersAlike) {
  struct Case {
    const char* name;
    Headers changes;
  };
  const std::vector<Case> cases = {
      {"accepted", {}},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}},
      {"origin not on the list", {{"Origin", "http://evil.example"}}},
      {"key missing", {{"Sec-WebSocket-Key", std::nullopt}}},
  };
  UpgradeServer server("http://allowed.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> answers[2];
    const char* targets[2] = {"/ws", "/ws-callback"};
    for (int i = 0; i < 2; ++i) {
      RawClient client(server.port());
      client.send_raw(upgrade_request(server.port(), c.changes, "GET", targets[i]));
      answers[i] = client.read_http();
      ASSERT_TRUE(answers[i]);
      // Only an accepted request leaves a WebSocket behind; for a refusal the HTTP answer is all
      // there is to compare.
      if (answers[i]->rfind("HTTP/1.1 101 ", 0) == 0) {
        client.send_text("echo me");
        auto f = client.read_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "echo me");
      }
    }
    // The Date header may differ by a second.
    auto without_date = [](std::string a) {
      // Removes the header together with the line break before it. The second search starts at at
      // + 2 to step over that break and find the one ending the Date line, so "A\r\nDate: x\r\nB"
      // becomes "A\r\nB".
      const std::size_t at = a.find("\r\nDate: ");
      if (at != std::string::npos) a.erase(at, a.find("\r\n", at + 2) - at);
      return a;
    };
    EXPECT_EQ(without_date(*answers[1]), without_date(*answers[0]));
  }
  auto outcomes = server.outcomes();
  ASSERT_EQ(outcomes.size(), 2 * cases.size());
  // Each case contributes two neighbouring entries, /ws first and /ws-callback second, so 0 pairs
  // with 1 and 2 with 3. The size assertion above keeps i + 1 in range.
  for (std::size_t i = 0; i < outcomes.size(); i += 2) EXPECT_EQ(outcomes[i + 1], outcomes[i]);
}

TEST(Upgrade, SameOriginOnlyWhenTheListIsEmpty) {
  UpgradeServer server("");
  struct Case {
    std::string origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(server.port()), true},
      {"https://127.0.0.1:" + std::to_string(server.port()), true},
      {"http://127.0.0.1:1", false},
      {"http://localhost:" + std::to_string(server.port()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    RawClient client(server.port());
    client.send_raw(upgrade_request(server.port(), {{"Origin", c.origin}}));
    auto answer = client.read_http();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind(c.admitted ? "HTTP/1.1 101 " : "HTTP/1.1 403 ", 0), 0u) << *answer;
  }
}

// Here the client must see the stream end with nothing sent. read_to_eof() gives an empty string
// for that and nullopt on a timeout, so the two checks tell silence apart from a connection left
// open. A reset counts as an end too.
TEST(Upgrade, ConnectionsThatCannotBeUpgradedAreClosedWithoutAnswer) {
  UpgradeServer server("*");
  {
    SCOPED_TRACE("data before the answer");
    RawClient client(server.port());
    // The frame travels in the same write as the request, before any answer could arrive.
    client.send_raw(upgrade_request(server.port(), {}) +
                    frame_bytes({.opcode = 0x1, .payload = "early"}));
    auto rest = client.read_to_eof();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
  {
    SCOPED_TRACE("connection already taken over");
    RawClient client(server.port());
    client.send_raw(upgrade_request(server.port(), {}, "GET", "/taken"));
    auto rest = client.read_to_eof();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
  // The client may see the end of the stream before the handler has recorded its outcome, so the
  // count is polled instead of read once.
  ASSERT_TRUE(::velto::test::eventually([&] { return server.outcomes().size() == 2; }, 5s));
  for (const auto& o : server.outcomes()) EXPECT_EQ(o.rfind("websocket: ", 0), 0u) << o;
}

TEST(Upgrade, NoTimeLimitRemainsAfterTheUpgrade) {
  http::Limits limits;
  // The pause below lasts 2.5 seconds, longer than both one-second limits together, so a timer
  // left armed by the HTTP server would have fired before the next message.
  limits.request_read = std::chrono::seconds(1);
  limits.keep_alive_idle = std::chrono::seconds(1);
  UpgradeServer server("*", limits);
  RawClient client(server.port());
  client.send_raw(upgrade_request(server.port(), {}));
  auto answer = client.read_http();
  ASSERT_TRUE(answer);
  ASSERT_EQ(*answer, switching_answer);
  // Idle for longer than any limit the HTTP server had on the connection.
  std::this_thread::sleep_for(2500ms);
  client.send_text("still here");
  auto f = client.read_frame();
  // An empty result would mean that the connection was closed during the pause.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
}

TEST(Handshake, HeaderTokens) {
  struct Case {
    std::vector<std::string> values;  // one Connection header per value
    bool found;
  };
  // A token must match as a whole once spaces and tabs around it are dropped: "keep-alive,upgrade"
  // holds it, "upgrades" and "up grade" do not. It may also stand in a later header of the same
  // name.
  const std::vector<Case> cases = {
      {{"Upgrade"}, true},
      {{"upgrade"}, true},
      {{"UPGRADE"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,upgrade"}, true},
      {{" \tupgrade\t "}, true},
      {{"keep-alive", "Upgrade"}, true},
      {{"keep-alive"}, false},
      {{"upgrades"}, false},
      {{"up grade"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    http::Request request;
    // insert() adds another header line where set() would replace the previous one, which the case
    // with two values depends on.
    for (const auto& v : c.values) request.insert(bhttp::field::connection, v);
    // front() must not be called on an empty vector, hence the placeholder for the case without a
    // header.
    SCOPED_TRACE(c.values.empty() ? "<none>" : c.values.front());
    EXPECT_EQ(detail::header_has_token(request, "Connection", "upgrade"), c.found);
  }
}

TEST(Handshake, ClientKeys) {
  struct Case {
    std::string key;
    bool valid;
  };
  // A valid key encodes exactly 16 bytes, which takes 24 characters ending in "==". Length alone
  // does not decide: 17 bytes also take 24 characters but end in a single '=', and so does not the
  // alphabet, as the case with a stray '=' shows.
  const std::vector<Case> cases = {
      {rfc_key, true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},    // padding cut
      {"dGhlIHNhbXBsZSBub25jZQ", false},     // no padding
      {"dGhlIHNhbXBsZSBub25jZQ===", false},  // too long
      {"dGhlIHNhbXBsZSBub25j*Q==", false},   // not Base64
      {"dGhlIHNhbXBsZSBub25jZ===", false},   // 15 bytes and a stray '='
      {"MTIzNDU2Nzg5MDEyMzQ1Njc=", false},   // 17 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(detail::valid_client_key(c.key), c.valid);
  }
}

TEST(Handshake, AcceptKeyOfTheRfcExample) {
  // Checks the calculation without a server. If this fails, the 101 comparisons fail for the same
  // reason.
  EXPECT_EQ(detail::accept_key(rfc_key), rfc_accept);
}

TEST(OriginAllowList, Table) {
  struct Case {
    std::string setting;
    // Without a value the request has no Host header. A "*" entry still admits it, but an empty
    // list then has nothing to compare the origin with and refuses.
    std::optional<std::string> host;
    std::string origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"*", "node:8080", "http://anything.example", true},
      {" * ", "node:8080", "null", true},
      {"http://a.example, *", std::nullopt, "https://b.example", true},
      {"https://a.example", "node:8080", "https://a.example", true},
      {"https://a.example", "node:8080", "HTTPS://A.Example", true},
      {"HTTPS://A.EXAMPLE", "node:8080", "https://a.example", true},
      {"https://a.example", "node:8080", "http://a.example", false},
      {"https://a.example", "node:8080", "https://a.example.evil", false},
      {"https://a.example", "node:8080", "https://a.example:443", false},  // texts as written
      {"https://a.example:443", "node:8080", "https://a.example", false},
      {" https://a.example ,http://b.example:3000 ", "node", "http://b.example:3000", true},
      {"https://a.example,http://b.example:3000", "node", "http://b.example", false},
      {"https://a.example", "a.example", "null", false},
      // Empty list: same origin only, the Origin's host[:port] against the Host header.
      {"", "node.example:8080", "http://node.example:8080", true},
      {"", "NODE.example:8080", "https://node.EXAMPLE:8080", true},
      {"", "node.example:8080", "http://node.example:8081", false},
      {"", "node.example:8080", "http://node.example", false},
      {"", "node.example", "http://other.example", false},
      {"", "node.example", "null", false},
      {"", std::nullopt, "http://node.example", false},
      {" , ,", "node.example", "http://node.example", true},  // no entries: same origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting '" + c.setting + "' origin '" + c.origin + "'");
    http::Request request;
    if (c.host) request.set(bhttp::field::host, *c.host);
    request.set(bhttp::field::origin, c.origin);
    // The setting is turned into a predicate over the request, the same kind of object
    // UpgradeServer stores in check_origin, so the rules can be tested without a connection.
    EXPECT_EQ(origin_allow_list(c.setting)(request), c.admitted);
  }
}

}  // namespace
}  // namespace velto::ws::test
