// The Connection over real loopback sockets: reads with control frames handled inside, protocol
// checks, the read deadline, and writes that never overlap and are bounded in time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "integration/websocket/raw_client.hpp"

namespace velto::ws::test {
namespace {

constexpr std::uint8_t op_cont = 0x0, op_text = 0x1, op_binary = 0x2, op_close = 0x8, op_ping = 0x9,
                       op_pong = 0xA;

class ConnectionTest : public ::testing::Test {
 protected:
  Pair open(Options options = {}, int client_receive_buffer = 0, std::string extra = "") {
    return make_pair(loop_, options, client_receive_buffer, std::move(extra));
  }

  std::future<ReadResult> read(const ConnectionPtr& c) { return loop_.start(c->async_read()); }

  std::future<ErrorPtr> write(const ConnectionPtr& c, std::string text) {
    return loop_.start(c->async_write_text(std::make_shared<const std::string>(std::move(text))));
  }

  // The next message, which must arrive within the bound.
  ReadResult next(const ConnectionPtr& c) {
    auto f = read(c);
    if (!ready(f)) {
      c->close();  // unblocks the read so the test can end
      ADD_FAILURE() << "read() did not return in time";
      f.wait();
    }
    return f.get();
  }

  Loop loop_{3};
};

TEST_F(ConnectionTest, ReturnsDataMessagesWithTheirKindAndExactBytes) {
  struct Case {
    const char* name;
    std::vector<ClientFrame> frames;
    MessageKind kind;
    std::string data;
  };
  const std::string big(300000, 'x');  // longer than the read buffer: read straight through
  const std::vector<Case> cases = {
      {"text", {{.opcode = op_text, .payload = "hello"}}, MessageKind::kText, "hello"},
      {"binary",
       {{.opcode = op_binary, .payload = std::string("\0\1\2", 3)}},
       MessageKind::kBinary,
       std::string("\0\1\2", 3)},
      {"empty text", {{.opcode = op_text, .payload = ""}}, MessageKind::kText, ""},
      {"invalid UTF-8 passes unchanged",
       {{.opcode = op_text, .payload = "\xff\xfe\xc3(\xed\xa0\x80"}},
       MessageKind::kText,
       "\xff\xfe\xc3(\xed\xa0\x80"},
      {"16-bit length",
       {{.opcode = op_text, .payload = std::string(1000, 'a')}},
       MessageKind::kText,
       std::string(1000, 'a')},
      {"64-bit length", {{.opcode = op_binary, .payload = big}}, MessageKind::kBinary, big},
      {"fragments reassembled",
       {{.opcode = op_text, .payload = "frag", .fin = false},
        {.opcode = op_cont, .payload = "men", .fin = false},
        {.opcode = op_cont, .payload = "ted"}},
       MessageKind::kText,
       "fragmented"},
      {"binary fragments with an empty one",
       {{.opcode = op_binary, .payload = "ab", .fin = false},
        {.opcode = op_cont, .payload = "", .fin = false},
        {.opcode = op_cont, .payload = "cd"}},
       MessageKind::kBinary,
       "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open();
    for (const auto& f : c.frames) p.client->send(f);
    ReadResult r = next(p.server);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST_F(ConnectionTest, PipelinedFramesAndHandedOverBytesComeOutInOrder) {
  // The first message and half of the second arrive as bytes the HTTP server had read ahead.
  std::string second = frame_bytes({.opcode = op_text, .payload = "second"});
  std::string extra = frame_bytes({.opcode = op_text, .payload = "first"}) + second.substr(0, 4);
  Pair p = open({}, 0, extra);
  std::string rest = second.substr(4);
  for (int i = 0; i < 50; ++i)
    rest += frame_bytes({.opcode = op_text, .payload = std::to_string(i)});
  p.client->send_raw(rest);

  EXPECT_EQ(next(p.server).data, "first");
  EXPECT_EQ(next(p.server).data, "second");
  for (int i = 0; i < 50; ++i) {
    ReadResult r = next(p.server);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.data, std::to_string(i));
  }
}

// The read buffer is let go whenever it holds nothing unparsed and the socket has nothing more;
// what arrives afterwards, however it is cut, must come out exactly as sent.
TEST_F(ConnectionTest, MessagesArrivingInPiecesAfterAPauseComeOutWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause after each but the last
    std::vector<std::string> messages;
  };
  const std::string hello = frame_bytes({.opcode = op_text, .payload = "hello"});
  const std::string large(3000, 'L');  // longer than the read buffer: its rest is read directly
  const std::string large_frame = frame_bytes({.opcode = op_text, .payload = large});
  std::vector<std::string> bytewise;
  for (char c : hello) bytewise.emplace_back(1, c);
  const std::string two = hello + frame_bytes({.opcode = op_text, .payload = "world"});
  const std::vector<Case> cases = {
      {"header cut after its first byte", {hello.substr(0, 1), hello.substr(1)}, {"hello"}},
      {"header cut inside the mask", {hello.substr(0, 4), hello.substr(4)}, {"hello"}},
      {"payload cut in the middle", {hello.substr(0, 8), hello.substr(8)}, {"hello"}},
      {"one byte at a time", bytewise, {"hello"}},
      {"fragments with a pause between them",
       {frame_bytes({.opcode = op_text, .payload = "frag", .fin = false}),
        frame_bytes({.opcode = op_cont, .payload = "men", .fin = false}),
        frame_bytes({.opcode = op_cont, .payload = "ted"})},
       {"fragmented"}},
      {"large payload in pieces",
       {large_frame.substr(0, 2), large_frame.substr(2, 700), large_frame.substr(702, 1500),
        large_frame.substr(2202)},
       {large}},
      {"the end of one message with the whole next one",
       {two.substr(0, 8), two.substr(8)},
       {"hello", "world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open();
    // Some traffic first, so that the connection has had a read buffer and let it go again.
    p.client->send_text("warm-up");
    ASSERT_EQ(next(p.server).data, "warm-up");
    auto pending = read(p.server);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      p.client->send_raw(c.pieces[i]);
      if (i + 1 < c.pieces.size()) {
        ASSERT_EQ(pending.wait_for(30ms), std::future_status::timeout) << "after piece " << i;
      }
    }
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      ReadResult r;
      if (i == 0) {
        ASSERT_TRUE(ready(pending));
        r = pending.get();
      } else {
        r = next(p.server);
      }
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.data, c.messages[i]);
    }
  }
}

// Bursts that fill the read buffer many times over: each read that fills it is followed by
// another before the connection waits, and nothing is lost or reordered at the seams.
TEST_F(ConnectionTest, BurstsLargerThanTheReadBufferComeOutInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many(200, 100);
  std::vector<std::size_t> seams;
  for (std::size_t n = 1000; n < 1040; ++n) seams.push_back(n);
  const std::vector<Case> cases = {
      {"many small messages", many},
      {"messages around the buffer size", seams},
      {"small and large mixed", {10, 5000, 1, 1024, 70000, 3, 1023, 125, 126}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open();
    std::string burst;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      burst += frame_bytes(
          {.opcode = op_text, .payload = std::to_string(i) + std::string(c.sizes[i], 'b')});
    p.client->send_raw(burst);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ReadResult r = next(p.server);
      ASSERT_FALSE(r.error) << r.error->message();
      ASSERT_EQ(r.data, std::to_string(i) + std::string(c.sizes[i], 'b')) << "message " << i;
    }
  }
}

// What can happen to a connection that has been idle after some traffic, with no read buffer
// left: each ends the waiting read as it would on a busy connection.
TEST_F(ConnectionTest, EventsOnAnIdleConnection) {
  using clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<void(Pair&)> before;  // before the read starts, from the reading side
    std::function<void(Pair&)> act;
    // When set, the read must still be waiting after `act`, and this message ends it.
    std::string follow_up;
    std::function<void(Pair&, ReadResult&)> check;
  };
  const std::vector<Case> cases = {
      {"ping", nullptr, [](Pair& p) { p.client->send({.opcode = op_ping, .payload = "idle?"}); },
       "after the ping",
       [](Pair& p, ReadResult& r) {
         auto pong = p.client->read_frame();
         ASSERT_TRUE(pong);
         EXPECT_EQ(pong->opcode, op_pong);
         EXPECT_EQ(pong->payload, "idle?");
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.data, "after the ping");
       }},
      {"close frame", nullptr,
       [](Pair& p) { p.client->send({.opcode = op_close, .payload = close_payload(1000)}); }, "",
       [](Pair& p, ReadResult& r) {
         ASSERT_TRUE(r.error);
         EXPECT_EQ(r.close_code, 1000);
         auto echo = p.client->read_frame();
         ASSERT_TRUE(echo);
         EXPECT_EQ(echo->opcode, op_close);
         EXPECT_EQ(echo->close_code(), 1000);
       }},
      {"peer drops the connection", nullptr, [](Pair& p) { p.client->drop(); }, "",
       [](Pair&, ReadResult& r) {
         ASSERT_TRUE(r.error);
         EXPECT_EQ(r.close_code, 0);
         EXPECT_FALSE(r.timed_out);
       }},
      {"owner closes", nullptr, [](Pair& p) { p.server->close(); }, "",
       [](Pair& p, ReadResult& r) {
         ASSERT_TRUE(r.error);
         EXPECT_FALSE(r.timed_out);
         EXPECT_TRUE(p.client->wait_eof());
       }},
      {"read deadline passes", [](Pair& p) { p.server->set_read_deadline(clock::now() + 100ms); },
       [](Pair&) {}, "",
       [this](Pair& p, ReadResult& r) {
         ASSERT_TRUE(r.error);
         EXPECT_TRUE(r.timed_out);
         EXPECT_TRUE(next(p.server).timed_out) << "the failure is final";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open();
    p.client->send_text("before");
    ASSERT_EQ(next(p.server).data, "before");
    if (c.before) c.before(p);
    auto pending = read(p.server);
    ASSERT_EQ(pending.wait_for(30ms), std::future_status::timeout);
    c.act(p);
    if (!c.follow_up.empty()) {
      ASSERT_EQ(pending.wait_for(30ms), std::future_status::timeout);
      p.client->send_text(c.follow_up);
    }
    ASSERT_TRUE(ready(pending));
    ReadResult r = pending.get();
    c.check(p, r);
  }
}

// Reads and writes with callbacks give what awaited ones give: a result the buffered bytes hold
// comes back from try_read() at once, any other goes to the callback, on the connection's
// executor.
class CallbackReader {
 public:
  explicit CallbackReader(ConnectionPtr c) : conn_(std::move(c)) {}

  // Reads on until `count` results have come or one has failed.
  void start(std::size_t count) {
    count_ = count;
    next();
  }

  // The results, each with whether it came back at once; false if they did not all come in time.
  bool wait(std::vector<std::pair<ReadResult, bool>>& out) {
    std::unique_lock lock(mu_);
    bool done = cv_.wait_for(lock, 5s, [&] { return finished_; });
    out = std::move(got_);
    return done;
  }

 private:
  void next() {
    for (;;) {
      std::optional<ReadResult> r = conn_->try_read();
      if (!r) {
        conn_->async_read([this](ReadResult later) {
          if (add(std::move(later), false)) next();
        });
        return;
      }
      if (!add(std::move(*r), true)) return;
    }
  }

  bool add(ReadResult r, bool at_once) {
    std::lock_guard lock(mu_);
    const bool failed = r.error != nullptr;
    got_.emplace_back(std::move(r), at_once);
    finished_ = failed || got_.size() == count_;
    if (finished_) cv_.notify_all();
    return !finished_;
  }

  ConnectionPtr conn_;
  std::size_t count_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<ReadResult, bool>> got_;
  bool finished_ = false;
};

TEST_F(ConnectionTest, CallbackReadsGiveWhatAwaitedReadsGive) {
  using clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::string extra;                  // bytes handed over with the connection
    std::function<void(Pair&)> before;  // before the reads start
    std::function<void(Pair&)> after;   // once they wait
    std::vector<std::string> messages;  // the data of the results before a failure
    int close_code;                     // of a last result that fails: -1 for none
    bool timed_out;
    std::vector<bool> at_once;  // for each result: returned by try_read()
  };
  const std::string three = frame_bytes({.opcode = op_text, .payload = "one"}) +
                            frame_bytes({.opcode = op_text, .payload = "two"}) +
                            frame_bytes({.opcode = op_binary, .payload = "three"});
  const std::vector<Case> cases = {
      {"messages in one burst",
       "",
       [&](Pair& p) { p.client->send_raw(three); },
       nullptr,
       {"one", "two", "three"},
       -1,
       false,
       {false, true, true}},
      {"messages handed over",
       three,
       nullptr,
       nullptr,
       {"one", "two", "three"},
       -1,
       false,
       {true, true, true}},
      {"a message after a wait",
       "",
       nullptr,
       [](Pair& p) { p.client->send_text("later"); },
       {"later"},
       -1,
       false,
       {false}},
      {"a ping, then a message",
       "",
       nullptr,
       [](Pair& p) {
         p.client->send({.opcode = op_ping, .payload = "pp"});
         auto pong = p.client->read_frame();
         ASSERT_TRUE(pong);
         EXPECT_EQ(pong->opcode, op_pong);
         EXPECT_EQ(pong->payload, "pp");
         p.client->send_text("after");
       },
       {"after"},
       -1,
       false,
       {false}},
      {"a close frame",
       "",
       nullptr,
       [](Pair& p) { p.client->send({.opcode = op_close, .payload = close_payload(4001)}); },
       {},
       4001,
       false,
       {false}},
      {"the peer drops", "", nullptr, [](Pair& p) { p.client->drop(); }, {}, 0, false, {false}},
      {"the read deadline passes",
       "",
       [](Pair& p) { p.server->set_read_deadline(clock::now() + 100ms); },
       nullptr,
       {},
       0,
       true,
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open({}, 0, c.extra);
    if (c.before) c.before(p);
    // Give bytes sent before the reads the time to arrive.
    std::this_thread::sleep_for(30ms);
    const std::size_t count = c.messages.size() + (c.close_code >= 0 ? 1 : 0);
    CallbackReader reader(p.server);
    reader.start(count);
    if (c.after) c.after(p);
    std::vector<std::pair<ReadResult, bool>> got;
    ASSERT_TRUE(reader.wait(got));
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const ReadResult& r = got[i].first;
      if (i < c.messages.size()) {
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.data, c.messages[i]);
      } else {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.close_code, c.close_code);
        EXPECT_EQ(r.timed_out, c.timed_out);
      }
      EXPECT_EQ(got[i].second, c.at_once[i]);
    }
  }
}

TEST_F(ConnectionTest, CallbackWritesGiveWhatAwaitedWritesGive) {
  Pair p = open();
  std::promise<ErrorPtr> written;
  p.server->async_write_text(std::make_shared<const std::string>("by callback"),
                             [&written](ErrorPtr err) { written.set_value(std::move(err)); });
  auto outcome = written.get_future();
  ASSERT_TRUE(ready(outcome));
  EXPECT_FALSE(outcome.get());
  auto f = p.client->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, op_text);
  EXPECT_EQ(f->payload, "by callback");

  p.server->close();
  std::promise<ErrorPtr> late;
  p.server->async_write_text(std::make_shared<const std::string>("after close"),
                             [&late](ErrorPtr err) { late.set_value(std::move(err)); });
  auto refused = late.get_future();
  ASSERT_TRUE(ready(refused));
  EXPECT_TRUE(refused.get());
}

TEST_F(ConnectionTest, PingIsAnsweredWithItsPayloadInsideRead) {
  for (const std::string& payload :
       {std::string(), std::string("are you there"), std::string(125, 'p')}) {
    SCOPED_TRACE(payload.size());
    Pair p = open();
    auto pending = read(p.server);
    p.client->send({.opcode = op_ping, .payload = payload});
    auto pong = p.client->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->opcode, op_pong);
    EXPECT_EQ(pong->payload, payload);
    // The ping is not a message: the read is still waiting.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    p.client->send_text("after");
    ASSERT_TRUE(ready(pending));
    EXPECT_EQ(pending.get().data, "after");
  }
}

TEST_F(ConnectionTest, ControlFramesBetweenFragmentsAreHandled) {
  Pair p = open();
  std::vector<std::string> pongs;
  p.server->set_pong_handler(
      [&pongs](Connection&, std::string_view payload) { pongs.emplace_back(payload); });
  p.client->send({.opcode = op_text, .payload = "one ", .fin = false});
  p.client->send({.opcode = op_ping, .payload = "mid"});
  p.client->send({.opcode = op_pong, .payload = "heartbeat"});
  p.client->send({.opcode = op_cont, .payload = "two"});
  ReadResult r = next(p.server);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data, "one two");
  // The pong handler ran on the reading task before read() returned.
  EXPECT_EQ(pongs, std::vector<std::string>{"heartbeat"});
  auto pong = p.client->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op_pong);
  EXPECT_EQ(pong->payload, "mid");
}

TEST_F(ConnectionTest, CloseFrameIsEchoedAndEndsTheRead) {
  struct Case {
    const char* name;
    std::string payload;
    std::string echo;  // payload of the server's close frame
    int code;          // close_code of the failed read
  };
  const std::vector<Case> cases = {
      {"going away", close_payload(1001), close_payload(1001), 1001},
      {"normal, reason not echoed", close_payload(1000, "bye"), close_payload(1000), 1000},
      {"no status code", "", "", 1005},
      {"application code", close_payload(4000, "custom"), close_payload(4000), 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open();
    p.client->send({.opcode = op_close, .payload = c.payload});
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.close_code, c.code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.error->message().find(std::to_string(c.code)), std::string::npos)
        << r.error->message();
    auto echo = p.client->read_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, op_close);
    EXPECT_TRUE(echo->fin);
    EXPECT_FALSE(echo->masked);
    EXPECT_EQ(echo->payload, c.echo);

    // Reading is over for good, and nothing may follow the close frame.
    EXPECT_EQ(next(p.server).close_code, c.code);
    auto w = write(p.server, "late");
    ASSERT_TRUE(ready(w));
    EXPECT_TRUE(w.get());
  }
}

TEST_F(ConnectionTest, BrokenRulesAreAnsweredWithACloseCode) {
  struct Case {
    const char* name;
    std::vector<ClientFrame> frames;
    int expected_close;
  };
  Options small;
  small.max_message_size = 1000;
  const std::vector<Case> cases = {
      {"unmasked frame", {{.opcode = op_text, .payload = "hi", .masked = false}}, 1002},
      {"reserved bit 1", {{.opcode = op_text, .payload = "hi", .rsv = 0x40}}, 1002},
      {"reserved bit 3", {{.opcode = op_binary, .payload = "hi", .rsv = 0x10}}, 1002},
      {"unknown data opcode", {{.opcode = 0x3, .payload = "hi"}}, 1002},
      {"unknown control opcode", {{.opcode = 0xB, .payload = "hi"}}, 1002},
      {"fragmented ping", {{.opcode = op_ping, .payload = "p", .fin = false}}, 1002},
      {"ping over 125 bytes", {{.opcode = op_ping, .payload = std::string(126, 'p')}}, 1002},
      {"continuation without a start", {{.opcode = op_cont, .payload = "x"}}, 1002},
      {"new message inside a fragmented one",
       {{.opcode = op_text, .payload = "a", .fin = false}, {.opcode = op_text, .payload = "b"}},
       1002},
      {"close of one byte", {{.opcode = op_close, .payload = "\x03"}}, 1002},
      {"close code 999", {{.opcode = op_close, .payload = close_payload(999)}}, 1002},
      {"close code 1004", {{.opcode = op_close, .payload = close_payload(1004)}}, 1002},
      {"close code 1005", {{.opcode = op_close, .payload = close_payload(1005)}}, 1002},
      {"close code 1006", {{.opcode = op_close, .payload = close_payload(1006)}}, 1002},
      {"close code 1015", {{.opcode = op_close, .payload = close_payload(1015)}}, 1002},
      {"close code 2999", {{.opcode = op_close, .payload = close_payload(2999)}}, 1002},
      {"close code 5000", {{.opcode = op_close, .payload = close_payload(5000)}}, 1002},
      {"length with the top bit set",
       {{.opcode = op_binary, .payload = "", .claimed_length = std::uint64_t{1} << 63}},
       1002},
      // Only the header is sent: the limit is applied before any payload is waited for.
      {"one frame over the limit",
       {{.opcode = op_text, .payload = "", .claimed_length = 1001}},
       1009},
      {"fragments over the limit",
       {{.opcode = op_text, .payload = std::string(600, 'a'), .fin = false},
        {.opcode = op_cont, .payload = std::string(401, 'b')}},
       1009},
      {"64-bit length far over the limit",
       {{.opcode = op_binary, .payload = "", .claimed_length = std::uint64_t{1} << 40}},
       1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = open(small);
    for (const auto& f : c.frames) p.client->send(f);
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.close_code, 0) << "only a peer's close frame sets close_code";
    EXPECT_FALSE(r.timed_out);
    auto answer = p.client->read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, op_close);
    EXPECT_EQ(answer->payload.size(), 2u);
    EXPECT_EQ(answer->close_code(), c.expected_close);
  }

  // A message exactly at the limit is fine.
  Pair p = open(small);
  p.client->send({.opcode = op_text, .payload = std::string(600, 'a'), .fin = false});
  p.client->send({.opcode = op_cont, .payload = std::string(400, 'b')});
  ReadResult r = next(p.server);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data.size(), 1000u);
}

TEST_F(ConnectionTest, CloseReplyReachesAClientStillSendingWhenTheOwnerClosesAtOnce) {
  // The owner closes as soon as read() fails, while the rest of the client's message is still
  // arriving; the client must still get to read the close frame.
  Options small;
  small.max_message_size = 1000;
  for (std::size_t size : {5000u, 300000u}) {
    SCOPED_TRACE(size);
    Pair p = open(small);
    p.client->send({.opcode = op_text, .payload = std::string(size, 'x')});
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    p.server->close();
    auto answer = p.client->read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, op_close);
    EXPECT_EQ(answer->close_code(), 1009);
    // The client answers the close and waits for the end: an orderly one, not a reset that
    // could have destroyed the close frame before a slower client read it.
    p.client->send({.opcode = op_close, .payload = close_payload(1009)});
    auto rest = p.client->read_to_eof();
    ASSERT_TRUE(rest);
    EXPECT_FALSE(p.client->was_reset());
  }
}

TEST_F(ConnectionTest, DroppedConnectionFailsTheReadWithoutCloseCode) {
  for (bool mid_frame : {false, true}) {
    SCOPED_TRACE(mid_frame ? "inside a frame" : "between frames");
    Pair p = open();
    auto pending = read(p.server);
    if (mid_frame)
      p.client->send_raw(frame_bytes({.opcode = op_text, .payload = "cut"}).substr(0, 4));
    p.client->drop();
    ASSERT_TRUE(ready(pending));
    ReadResult r = pending.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.close_code, 0);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(ConnectionTest, ReadDeadline) {
  using clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("passes while waiting");
    Pair p = open();
    p.server->set_read_deadline(clock::now() + 150ms);
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.close_code, 0);
    // The failure is final.
    EXPECT_TRUE(next(p.server).timed_out);
  }
  {
    SCOPED_TRACE("already past");
    Pair p = open();
    p.client->send_text("too late");
    p.server->set_read_deadline(clock::now() - 1ms);
    ReadResult r = next(p.server);
    EXPECT_TRUE(r.timed_out);
  }
  {
    SCOPED_TRACE("applies to the whole wait, not to each frame");
    Pair p = open();
    p.server->set_read_deadline(clock::now() + 400ms);
    auto pending = read(p.server);
    // Fragments and pings keep arriving, but the message is never finished.
    p.client->send({.opcode = op_text, .payload = "a", .fin = false});
    for (int i = 0; i < 6 && pending.wait_for(100ms) != std::future_status::ready; ++i)
      p.client->send({.opcode = op_ping, .payload = "p"});
    ASSERT_TRUE(ready(pending));
    EXPECT_TRUE(pending.get().timed_out);
  }
  {
    SCOPED_TRACE("messages before the deadline, then the deadline cleared");
    Pair p = open();
    p.server->set_read_deadline(clock::now() + 5s);
    p.client->send_text("in time");
    ReadResult r = next(p.server);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.data, "in time");
    p.server->set_read_deadline(clock::now() + 100ms);
    p.server->set_read_deadline({});
    auto pending = read(p.server);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    p.client->send_text("no deadline");
    ASSERT_TRUE(ready(pending));
    EXPECT_EQ(pending.get().data, "no deadline");
  }
  {
    SCOPED_TRACE("moved later by the pong handler, as the endpoint does");
    Pair p = open();
    p.server->set_pong_handler(
        [](Connection& c, std::string_view) { c.set_read_deadline(clock::now() + 250ms); });
    p.server->set_read_deadline(clock::now() + 250ms);
    auto pending = read(p.server);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      p.client->send({.opcode = op_pong, .payload = ""});
    }
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "pongs keep it alive";
    ASSERT_TRUE(ready(pending));
    EXPECT_TRUE(pending.get().timed_out);
  }
}

TEST_F(ConnectionTest, ConcurrentWritersNeverInterleave) {
  Pair p = open();
  constexpr int writers = 8, per_writer = 60;
  // Sizes cross the 7-bit, 16-bit and 64-bit length forms.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 1000, 65535, 65536, 200000};
  auto payload = [&](int w, int i) {
    std::string s = "w" + std::to_string(w) + "#" + std::to_string(i) + "|";
    s.append(sizes[static_cast<std::size_t>(w + i) % sizes.size()],
             static_cast<char>('a' + (w * 7 + i) % 26));
    return s;
  };
  std::vector<std::future<int>> done;
  std::vector<std::thread> starters;
  std::mutex mu;
  for (int w = 0; w < writers; ++w) {
    // Each writer is started from a thread of its own and runs on the loop's threads.
    starters.emplace_back([&, w] {
      auto f = loop_.start([](ConnectionPtr conn, int writer, auto text_of) -> net::awaitable<int> {
        int failures = 0;
        for (int i = 0; i < per_writer; ++i)
          if (co_await conn->async_write_text(
                  std::make_shared<const std::string>(text_of(writer, i))))
            ++failures;
        co_return failures;
      }(p.server, w, payload));
      std::lock_guard lock(mu);
      done.push_back(std::move(f));
    });
  }
  for (auto& t : starters) t.join();

  std::map<int, int> next_index;
  for (int n = 0; n < writers * per_writer; ++n) {
    auto f = p.client->read_frame(10s);
    ASSERT_TRUE(f) << "frame " << n;
    ASSERT_EQ(f->opcode, op_text);
    ASSERT_TRUE(f->fin);
    ASSERT_FALSE(f->masked);
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(f->payload.c_str(), "w%d#%d|", &w, &i), 2) << f->payload.substr(0, 40);
    ASSERT_EQ(f->payload, payload(w, i)) << "frame of writer " << w << " #" << i << " damaged";
    ASSERT_EQ(i, next_index[w]++) << "one writer's messages keep their order";
  }
  for (auto& f : done) {
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get(), 0);
  }
}

TEST_F(ConnectionTest, StalledClientFailsDataWritesWhileOthersGoOn) {
  Options options;
  options.data_write_timeout = 300ms;
  Pair stalled = open(options, 4096);
  Pair healthy = open(options);

  // The stalled client reads nothing, so this write cannot finish.
  auto stuck = write(stalled.server, std::string(8 << 20, 's'));
  auto other = write(healthy.server, "still served");
  ASSERT_TRUE(ready(other));
  EXPECT_FALSE(other.get());
  auto f = healthy.client->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still served");

  ASSERT_TRUE(ready(stuck));
  ErrorPtr err = stuck.get();
  ASSERT_TRUE(err);

  // The sending side was shut down: after the partial frame the client sees the end.
  EXPECT_TRUE(stalled.client->wait_eof(10s));

  // Half a frame went out, so nothing can follow it, even now that the client reads again.
  auto later = write(stalled.server, "after");
  ASSERT_TRUE(ready(later, 1s));
  EXPECT_TRUE(later.get());

  // The read side still works.
  stalled.client->send_text("reading goes on");
  ReadResult r = next(stalled.server);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data, "reading goes on");
}

TEST_F(ConnectionTest, EveryStalledWriterLearnsItsOutcome) {
  Options options;
  options.data_write_timeout = 300ms;
  Pair p = open(options, 4096);
  // Whichever is queued first goes out and stalls; the other waits behind it. Both fail.
  auto a = write(p.server, std::string(8 << 20, 'a'));
  auto b = write(p.server, std::string(8 << 20, 'b'));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(ConnectionTest, ControlReplyIsDroppedWhenTheWriteSideIsStuck) {
  Options options;
  options.data_write_timeout = 60s;  // the stuck data write outlives the test
  options.control_write_timeout = 200ms;
  Pair p = open(options, 4096);
  auto stuck = write(p.server, std::string(8 << 20, 'z'));

  auto pending = read(p.server);
  p.client->send({.opcode = op_ping, .payload = "ping"});
  p.client->send_text("next message");
  // The pong cannot get its turn; it is dropped and reading goes on long before the data
  // write's own limit.
  ASSERT_TRUE(ready(pending, 10s));
  ReadResult r = pending.get();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data, "next message");

  p.server->close();
  ASSERT_TRUE(ready(stuck));
  EXPECT_TRUE(stuck.get()) << "closing fails the write in flight";
}

TEST_F(ConnectionTest, CloseEndsPendingReadsAndLaterWrites) {
  Pair p = open();
  auto pending = read(p.server);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  // close() from a thread that is not the reader's.
  std::thread([c = p.server] { c->close(); }).join();
  ASSERT_TRUE(ready(pending));
  ReadResult r = pending.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.close_code, 0);
  EXPECT_FALSE(r.timed_out);

  auto w = write(p.server, "after close");
  ASSERT_TRUE(ready(w, 1s));
  EXPECT_TRUE(w.get());
  // No closing handshake: the client just sees the end of the stream.
  EXPECT_TRUE(p.client->wait_eof());
  EXPECT_TRUE(p.client->pending().empty());
}

TEST_F(ConnectionTest, WrittenFramesAreSingleUnmaskedTextFrames) {
  Pair p = open();
  const std::vector<std::string> texts = {"", "short", std::string(126, 'm'),
                                          std::string(70000, 'l'), "\xff not utf-8"};
  for (const auto& t : texts) {
    auto w = write(p.server, t);
    ASSERT_TRUE(ready(w));
    EXPECT_FALSE(w.get());
    auto f = p.client->read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->opcode, op_text);
    EXPECT_EQ(f->payload, t);
  }
}

}  // namespace
}  // namespace velto::ws::test
