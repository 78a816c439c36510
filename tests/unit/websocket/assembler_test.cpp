// The message assembler fed client bytes whole, one byte at a time and in uneven pieces: each
// way gives the same messages, control frames and ending.

#include "platform/websocket/assembler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "integration/websocket/raw_client.hpp"

namespace velto::ws::detail {
namespace {

using test::ClientFrame;
using test::close_payload;
using test::frame_bytes;

// Wire values for ClientFrame. Those from 0x8 up are control frames, which may arrive between the
// fragments of a message; kCont carries on the message begun by a kText or kBinary frame.
constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;

// What came of `bytes`, fed in pieces of `piece` bytes (0: all at once), as lines such as
// "text:hello", "ping:", "end:1002/0 <text>"; nothing is fed after the end.
std::vector<std::string> assemble(const std::string& bytes, std::size_t max_size, std::size_t piece,
                                  std::string& left) {
  // Two nested loops drive the assembler: the outer one delivers the next piece, the inner one
  // feeds `left` until nothing more can be made of it. `left` is handed back so that the caller
  // can see which bytes were not consumed.
  MessageAssembler a(max_size);
  std::vector<std::string> out;
  left.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and then 3.
    const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    left.append(bytes, at, n);
    at += n;
    // feed returns after a single event, and one piece may hold several frames, so it is called
    // again until it answers kNeedMore.
    for (;;) {
      std::size_t used = 0;
      const Event e = a.feed(left.data(), left.size(), used);
      EXPECT_LE(used, left.size());
      // The consumed bytes go before the event is looked at, because feed can consume some and
      // still answer kNeedMore. What stays is offered again in front of the next piece.
      left.erase(0, used);
      if (e == Event::kNeedMore) break;
      if (e == Event::kMessage) {
        AssembledMessage m = a.take_message();
        out.push_back((m.op == Opcode::kText ? "text:" : "binary:") + m.data);
      } else if (e == Event::kPing || e == Event::kPong) {
        out.push_back((e == Event::kPing ? "ping:" : "pong:") + a.take_control());
      } else {
        const Ending end = a.take_ending();
        out.push_back("end:" + std::to_string(end.reply_code) + "/" +
                      std::to_string(end.peer_code) + " " + end.text);
        // An ending is final: bytes behind it are neither fed nor reported, which is why a text
        // frame after a close leaves no event.
        return out;
      }
    }
  }
  return out;
}

TEST(MessageAssembler, FramesBecomeMessagesControlFramesAndEndings) {
  // `events` is the complete list expected, so an extra event fails a case just as a missing one
  // does. The rows leave out `max_size` and so run with the limit of 1000.
  struct Case {
    const char* name;
    std::vector<ClientFrame> frames;
    std::vector<std::string> events;
    std::size_t max_size = 1000;
  };
  const std::string at_limit(1000, 'x');
  // The limit covers the joined message: 600 + 400 bytes pass, 600 + 401 end with 1009. The row
  // with claimed_length 1001 sends no payload, so it can end only if the header alone is enough to
  // refuse it. In an ending the first number is the code to reply with and the second the peer's
  // own: a close without a code gives 0/1005, a protocol error 1002/0.
  const std::vector<Case> cases = {
      {"text", {{.opcode = kText, .payload = "hello"}}, {"text:hello"}},
      {"binary",
       {{.opcode = kBinary, .payload = std::string("\0\1", 2)}},
       {"binary:" + std::string("\0\1", 2)}},
      {"empty text", {{.opcode = kText, .payload = ""}}, {"text:"}},
      {"16-bit length",
       {{.opcode = kText, .payload = std::string(300, 'a')}},
       {"text:" + std::string(300, 'a')}},
      {"two messages back to back",
       {{.opcode = kText, .payload = "one"}, {.opcode = kBinary, .payload = "two"}},
       {"text:one", "binary:two"}},
      {"fragments joined",
       {{.opcode = kText, .payload = "frag", .fin = false},
        {.opcode = kCont, .payload = "", .fin = false},
        {.opcode = kCont, .payload = "mented"}},
       {"text:fragmented"}},
      {"control frames between fragments",
       {{.opcode = kText, .payload = "one ", .fin = false},
        {.opcode = kPing, .payload = "mid"},
        {.opcode = kPong, .payload = "beat"},
        {.opcode = kCont, .payload = "two"}},
       {"ping:mid", "pong:beat", "text:one two"}},
      {"empty ping", {{.opcode = kPing, .payload = ""}}, {"ping:"}},
      {"a message exactly at the limit",
       {{.opcode = kText, .payload = at_limit.substr(0, 600), .fin = false},
        {.opcode = kCont, .payload = at_limit.substr(600)}},
       {"text:" + at_limit}},
      {"close with a reason: its code is echoed",
       {{.opcode = kClose, .payload = close_payload(1000, "bye")}},
       {"end:1000/1000 websocket: the peer sent close 1000 (normal closure)"}},
      {"close with an application code",
       {{.opcode = kClose, .payload = close_payload(4000)}},
       {"end:4000/4000 websocket: the peer sent close 4000"}},
      {"close without a code",
       {{.opcode = kClose, .payload = ""}},
       {"end:0/1005 websocket: the peer sent a close frame without a status code (1005)"}},
      {"nothing is read after a close",
       {{.opcode = kClose, .payload = close_payload(1001)}, {.opcode = kText, .payload = "x"}},
       {"end:1001/1001 websocket: the peer sent close 1001 (going away)"}},
      {"close of one byte",
       {{.opcode = kClose, .payload = "\x03"}},
       {"end:1002/0 websocket: protocol error: close frame of one byte"}},
      {"invalid close code",
       {{.opcode = kClose, .payload = close_payload(1005)}},
       {"end:1002/0 websocket: protocol error: invalid close code 1005"}},
      {"unmasked frame",
       {{.opcode = kText, .payload = "hi", .masked = false}},
       {"end:1002/0 websocket: protocol error: client frame is not masked"}},
      {"continuation without a message",
       {{.opcode = kCont, .payload = "x"}},
       {"end:1002/0 websocket: protocol error: continuation frame without a message"}},
      {"new message inside a fragmented one",
       {{.opcode = kText, .payload = "a", .fin = false}, {.opcode = kText, .payload = "b"}},
       {"end:1002/0 websocket: protocol error: new message inside a fragmented message"}},
      {"a frame over the limit, refused by its header",
       {{.opcode = kText, .payload = "", .claimed_length = 1001}},
       {"end:1009/0 websocket: message larger than the limit of 1000 bytes"}},
      {"fragments over the limit",
       {{.opcode = kText, .payload = std::string(600, 'a'), .fin = false},
        {.opcode = kCont, .payload = std::string(401, 'b')}},
       {"end:1009/0 websocket: message larger than the limit of 1000 bytes"}},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (const ClientFrame& f : c.frames) bytes += frame_bytes(f);
    // Pieces of one byte break each header at every possible place, and pieces of 7 drift across
    // the frame borders. The expected events stay the same, so the result must not depend on how
    // the bytes were cut.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::string left;
      EXPECT_EQ(assemble(bytes, c.max_size, piece, left), c.events);
    }
  }
}

TEST(MessageAssembler, APartialFrameIsKeptForTheNextFeed) {
  const std::string bytes = frame_bytes({.opcode = kText, .payload = "hello"});
  // The header of this frame is 2 bytes plus a 4-byte mask key, 6 in all. Cuts at 1, 2 and 5 leave
  // everything in `left`; at 6 the header is taken, and at 8 two payload bytes go with it.
  for (std::size_t cut : {1u, 2u, 5u, 6u, 8u}) {
    SCOPED_TRACE(cut);
    std::string left;
    EXPECT_TRUE(assemble(bytes.substr(0, cut), 1000, 0, left).empty());
    // A header is taken only whole; payload bytes as they come.
    EXPECT_EQ(left.size(), cut < 6 ? cut : 0u);
  }
}

// Follows the path on which a caller receives straight into the message's own storage instead of
// passing a buffer to feed. It starts only after feed has taken the header.
TEST(MessageAssembler, TheRestOfALargePayloadCanBeReadIntoTheMessage) {
  const std::string payload(200000, 'p');
  const std::string bytes = frame_bytes({.opcode = kBinary, .payload = payload});
  MessageAssembler a(1 << 20);
  std::size_t used = 0;
  // The header takes 14 bytes here: 2, then 8 for the length and 4 for the mask key. So 86 payload
  // bytes go in through feed and 199914 are left for the direct path.
  ASSERT_EQ(a.feed(bytes.data(), 100, used), Event::kNeedMore);
  EXPECT_EQ(used, 100u);
  std::size_t at = used;
  EXPECT_TRUE(a.wants_direct(1024));
  // With a threshold of 1 the loop runs until no payload byte is outstanding. The target is asked
  // for again each time, since direct_received moves it on.
  while (a.wants_direct(1)) {
    const std::span<char> room = a.direct_target();
    ASSERT_FALSE(room.empty());
    // Half of each piece arrives at a time.
    const std::size_t n = std::max<std::size_t>(1, room.size() / 2);
    std::copy_n(bytes.data() + at, n, room.data());
    a.direct_received(n);
    at += n;
  }
  EXPECT_EQ(at, bytes.size());
  // direct_received reports no event, so an empty feed is needed to collect the finished message;
  // with a length of 0 the null pointer is not read.
  ASSERT_EQ(a.feed(nullptr, 0, used), Event::kMessage);
  EXPECT_EQ(a.take_message().data, payload);
}

// Incomplete messages hold what has arrived of them, never what their headers claim, and share one
// budget: a message whose received part would pass it ends reading with 1009; a complete message,
// and an assembler that goes, give their part back.
TEST(MessageAssembler, IncompleteMessagesShareTheBudget) {
  // The budget is shared by pointer among the three assemblers below and counts bytes, 100 for all
  // of them together.
  auto budget = std::make_shared<PendingBudget>(100);
  // Builds a frame whose header announces `claimed` bytes while only `payload` follows, which
  // leaves the assembler waiting for the rest.
  const auto claims = [](std::string payload, std::uint64_t claimed, bool fin = true) {
    return frame_bytes(
        {.opcode = kText, .payload = std::move(payload), .fin = fin, .claimed_length = claimed});
  };
  struct Step {
    const char* name;
    int who;  // which assembler is fed
    std::string bytes;
    Event event;
    std::size_t held;  // by all of them afterwards
  };
  // The sums run 60, then 60 + 30 = 90. Another 20 would make 110, above 100, so the third
  // assembler ends and adds nothing. When the second completes its message of 31 bytes, its 30 are
  // released and 60 remain.
  const std::vector<Step> steps = {
      {"a header claiming a megabyte holds what came", 0, claims(std::string(60, 'a'), 1 << 20),
       Event::kNeedMore, 60},
      {"a fragment waiting for its continuation holds it", 1,
       frame_bytes({.opcode = kText, .payload = std::string(30, 'b'), .fin = false}),
       Event::kNeedMore, 90},
      {"more than the rest of the budget ends reading with 1009", 2,
       claims(std::string(20, 'c'), 1000), Event::kEnd, 90},
      {"the fragment completed gives its part back", 1,
       frame_bytes({.opcode = kCont, .payload = "b"}), Event::kMessage, 60},
  };
  std::vector<std::unique_ptr<MessageAssembler>> parts;
  // The size limit of 1 << 20 equals the largest length claimed, so it refuses none of these
  // frames; the 1009 below comes from the budget.
  for (int i = 0; i < 3; ++i) parts.push_back(std::make_unique<MessageAssembler>(1 << 20, budget));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::size_t used = 0;
    MessageAssembler& a = *parts[step.who];
    EXPECT_EQ(a.feed(step.bytes.data(), step.bytes.size(), used), step.event);
    if (step.event == Event::kEnd) {
      EXPECT_EQ(a.take_ending().reply_code, kCloseTooBig);
    } else if (step.event == Event::kMessage) {
      EXPECT_EQ(a.take_message().data, std::string(31, 'b'));
    }
    EXPECT_EQ(budget->held(), step.held);
  }
  // The first assembler still waits for the rest of its megabyte; destroying it releases the last
  // 60 bytes.
  parts[0].reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(MessageAssembler, AnIncompleteMessageHasOneDeadlineFromTheFirstAsking) {
  using namespace std::chrono_literals;
  MessageAssembler a(1000);
  const std::string first = frame_bytes({.opcode = kText, .payload = "par", .fin = false});
  std::size_t used = 0;
  // Before the first fragment there is no message under way, so there is nothing to set a deadline
  // for.
  EXPECT_FALSE(a.incomplete());
  ASSERT_EQ(a.feed(first.data(), first.size(), used), Event::kNeedMore);
  ASSERT_TRUE(a.incomplete());
  const MessageAssembler::TimePoint t0{100s};
  EXPECT_EQ(a.incomplete_deadline(t0, 30s), t0 + 30s);
  // Asked 5 s later, the deadline is still t0 + 30s and not t0 + 35s. A client that sends its
  // fragments slowly gains no time by it.
  EXPECT_EQ(a.incomplete_deadline(t0 + 5s, 30s), t0 + 30s);
  // The caller watches the clock and calls expire once the deadline has passed; the assembler then
  // ends as it does after an error, with a reply code to send.
  EXPECT_EQ(a.expire(30s), Event::kEnd);
  EXPECT_EQ(a.take_ending().reply_code, kClosePolicyViolation);

  // The next message's clock starts anew.
  MessageAssembler b(1000);
  const std::string whole = frame_bytes({.opcode = kCont, .payload = "t"});
  ASSERT_EQ(b.feed(first.data(), first.size(), used), Event::kNeedMore);
  // The result is not needed; the call itself starts the clock at t0.
  b.incomplete_deadline(t0, 30s);
  ASSERT_EQ(b.feed(whole.data(), whole.size(), used), Event::kMessage);
  b.take_message();
  ASSERT_EQ(b.feed(first.data(), first.size(), used), Event::kNeedMore);
  // Had the first message's clock gone on, this would be t0 + 30s. Completing that message cleared
  // it, so the count starts at the new asking: 60 + 30 = 90.
  EXPECT_EQ(b.incomplete_deadline(t0 + 60s, 30s), t0 + 90s);
}

}  // namespace
}  // namespace velto::ws::detail
