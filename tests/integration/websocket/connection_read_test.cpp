// The Connection's reads of data over real loopback sockets: messages whole and in order however
// they arrive, on a busy connection and an idle one, awaited and by callback.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "integration/websocket/connection_fixture.hpp"

namespace velto::ws::test {
namespace {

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

// Reads with callbacks give what awaited ones give: a result the buffered bytes hold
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

}  // namespace
}  // namespace velto::ws::test
