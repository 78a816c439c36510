// What the Connection's read does besides data over real loopback sockets: control frames
// answered inside it, the close handshake, broken protocol rules answered with a close code, a
// dropped connection, and the read deadline.

#include <thread>

#include "integration/websocket/connection_fixture.hpp"

namespace velto::ws::test {
namespace {

// Each test opens a fresh loopback pair, lets the raw client send frames, and checks both sides:
// the ReadResult that the server's read gives and the frames that come back to the client. Where
// timing matters, the read is started first and its future polled, so a test can show that a read
// is still waiting as well as how it ends. Otherwise next() starts the read after the frames are
// sent and waits for it within a bound. Tests that cover several inputs open a new pair for each,
// since a failed read leaves a connection that cannot be read again.
TEST_F(ConnectionTest, PingIsAnsweredWithItsPayloadInsideRead) {
  // The payloads run from empty to 125 bytes, the most a control frame may carry; the 126-byte
  // ping is among the refused frames further down.
  for (const std::string& payload :
       {std::string(), std::string("are you there"), std::string(125, 'p')}) {
    SCOPED_TRACE(payload.size());
    Pair p = open();
    // The read has to be running before the ping goes out, because it is the read that answers it;
    // without one, the client would wait for a pong in vain.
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
  // Needs no lock: the handler appends during the read, and the vector is looked at only after
  // next() has taken that read's result.
  std::vector<std::string> pongs;
  p.server->set_pong_handler(
      [&pongs](Connection&, std::string_view payload) { pongs.emplace_back(payload); });
  // All four frames are sent before the read starts. Only the text and continuation payloads may
  // end up in the message, "one " + "two", with neither "mid" nor "heartbeat" mixed in.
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
  // 1005 stands for "no status code received" and may not be sent in a frame, so the empty close
  // is reported to the reader as 1005 while the echo stays empty.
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
    // The result is an ErrorPtr, so a true value below means the write was refused; ready() also
    // requires it to fail promptly instead of hanging.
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
  // The fragment cases sit on either side of this limit: 600 + 401 = 1001 bytes is refused, 600 +
  // 400 = 1000 is accepted.
  small.max_message_size = 1000;
  // 1002 is a protocol error and 1009 a message that is too big. claimed_length puts a length in
  // the header that the payload doesn't match. A length of 1 << 63 is malformed and must give 1002
  // although it also exceeds the limit, so that check has to come before the size check; 1 << 40
  // is well formed and gives 1009.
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
    // In the cases with two frames the first is legal by itself, and only the second breaks the
    // rule.
    for (const auto& f : c.frames) p.client->send(f);
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.close_code, 0) << "only a peer's close frame sets close_code";
    EXPECT_FALSE(r.timed_out);
    auto answer = p.client->read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, op_close);
    // Two bytes are the status code alone, with no reason text after it.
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
  // Both sizes exceed the limit of 1000, so the read fails with payload still unread.
  for (std::size_t size : {5000u, 300000u}) {
    SCOPED_TRACE(size);
    Pair p = open(small);
    p.client->send({.opcode = op_text, .payload = std::string(size, 'x')});
    ReadResult r = next(p.server);
    ASSERT_TRUE(r.error);
    // Closing a TCP socket that holds unread data usually sends a reset, which can discard what
    // the peer has not read yet, here the close frame. close() must avoid that.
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
    // The whole frame would be 2 header bytes, 4 mask bytes and 3 of payload; the first 4 bytes
    // end inside the mask.
    if (mid_frame)
      p.client->send_raw(frame_bytes({.opcode = op_text, .payload = "cut"}).substr(0, 4));
    p.client->drop();
    ASSERT_TRUE(ready(pending));
    ReadResult r = pending.get();
    ASSERT_TRUE(r.error);
    // No close frame came, so the code stays 0, unlike the 1005 reported for a close frame without
    // a status.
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
    // The message has already been sent, yet a deadline in the past must win over it.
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
    // Sends up to six pings about 100 ms apart, some 600 ms in all and so past the 400 ms
    // deadline, and stops as soon as the read has ended.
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
    // A default time_point means no deadline, not one long past. It replaces the 100 ms deadline
    // before that passes, and the 300 ms wait below would expose it if it were still in force.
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
    // Pongs go out at about 100, 200, 300 and 400 ms. By the last one this first deadline is 150
    // ms gone, so a read that still waits shows that the handler's new deadline reaches a read
    // already in progress.
    p.server->set_read_deadline(clock::now() + 250ms);
    auto pending = read(p.server);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      p.client->send({.opcode = op_pong, .payload = ""});
    }
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "pongs keep it alive";
    // With no more pongs, the deadline set by the last one runs out about 250 ms later and ends
    // the read.
    ASSERT_TRUE(ready(pending));
    EXPECT_TRUE(pending.get().timed_out);
  }
}

}  // namespace
}  // namespace velto::ws::test
