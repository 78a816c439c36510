// The five records on the wire: exact encodings, the welcome frame, the envelope round trip and
// reading in both modes.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "models/messages.hpp"
#include "support/error_text.hpp"

namespace velto::models {
namespace {

using json::Mode;
using test::error_text;

// Holds the records against exact JSON texts in one direction and against expected field values in
// the other. The encoding tests fix member order, escaping and the last byte. The decoding tests
// look at two things after each call: the error text, empty on success, and the record itself.
// Frame mode refuses anything after the first JSON value, while body mode ignores it. A failed
// decode must leave the record as it was, and a successful one must leave nothing of its earlier
// contents.
auto fields(const BindRequest& r) {
  return std::tie(r.UserID, r.ClientID);
}
auto fields(const SendMessagePayload& r) {
  // Comparison sees only what is listed here, so a member missing from a tuple could differ
  // without failing a test.
  return std::tie(r.RequestType, r.TargetClientID, r.SenderUserID, r.ReceiverUserID, r.MessageType,
                  r.MessageContent);
}
auto fields(const SendToUserPayload& r) {
  return std::tie(r.SenderUserID, r.ReceiverUserID, r.MessageType, r.MessageContent);
}
auto fields(const ClientReceivedMessage& r) {
  return std::tie(r.SenderID, r.ReceiverID, r.SenderUserID, r.ReceiverUserID, r.MessageType,
                  r.Content, r.SendTime);
}
auto fields(const RedisMessage& r) {
  return std::tie(r.SenderNodeID, r.ClientID, r.Message);
}

// R comes from the first argument alone, so callers can give the wanted record as a braced list.
// The tuples hold references, which is fine for such a temporary because it lives until the whole
// call expression ends.
template <class R>
testing::AssertionResult same(const R& got, const R& want) {
  if (fields(got) == fields(want)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << testing::PrintToString(fields(got)) << " instead of "
                                     << testing::PrintToString(fields(want));
}

struct FrameCase {
  const char* what;
  // Filled by position: sender and receiver ids, their user ids, kind, content, time. Swapping two
  // string members of the record would still compile and shift the values.
  ClientReceivedMessage msg;
  std::string expected;
};

TEST(Encode, DeliveryFrameWritesEveryMemberInOrder) {
  const FrameCase cases[] = {
      {"empty record",
       {},
       R"({"sender_id":"","receiver_id":"","sender_user_id":"","receiver_user_id":"",)"
       R"("message_type":0,"content":"","send_time":""})"},
      {"typical message",
       {"n1-abc", "n2-def", "u1", "u2", 1, "hello", "2024-05-01T12:00:00+08:00"},
       R"({"sender_id":"n1-abc","receiver_id":"n2-def","sender_user_id":"u1",)"
       R"("receiver_user_id":"u2","message_type":1,"content":"hello",)"
       R"("send_time":"2024-05-01T12:00:00+08:00"})"},
      {"HTML characters, line feed and quotes in the content",
       {"system", "c", "", "", 0, "<b>a&b</b>\n\"q\"", "2024-05-01T04:00:00Z"},
       R"({"sender_id":"system","receiver_id":"c","sender_user_id":"","receiver_user_id":"",)"
       R"("message_type":0,"content":"\u003cb\u003ea\u0026b\u003c/b\u003e\n\"q\"",)"
       R"("send_time":"2024-05-01T04:00:00Z"})"},
      {"Chinese and emoji raw",
       {"", "", "张三", "李四", 6, "你好\U0001F600", ""},
       "{\"sender_id\":\"\",\"receiver_id\":\"\",\"sender_user_id\":\"张三\","
       "\"receiver_user_id\":\"李四\",\"message_type\":6,\"content\":\"你好\U0001F600\","
       "\"send_time\":\"\"}"},
      {"negative and extreme kinds",
       {"", "", "", "", std::numeric_limits<std::int64_t>::min(), "", ""},
       R"({"sender_id":"","receiver_id":"","sender_user_id":"","receiver_user_id":"",)"
       R"("message_type":-9223372036854775808,"content":"","send_time":""})"},
      {"invalid UTF-8 replaced",
       {"", "", "", "", -5, "a\xFF", ""},
       R"({"sender_id":"","receiver_id":"","sender_user_id":"","receiver_user_id":"",)"
       R"("message_type":-5,"content":"a\ufffd","send_time":""})"},
  };
  for (const auto& c : cases) {
    const std::string frame = encode(c.msg);
    EXPECT_EQ(frame, c.expected) << c.what;
    // No line feed follows the frame, unlike the welcome frame.
    EXPECT_EQ(frame.back(), '}') << c.what;
  }
}

TEST(Encode, EnvelopeCarriesTheFrameAsAString) {
  const ClientReceivedMessage msg{"n1-a", "n2-b", "u1", "u2", 0, "x<y", "t"};
  const RedisMessage env{"node-1", "n2-b", encode(msg)};
  EXPECT_EQ(encode(env),
            R"({"sender_node_id":"node-1","client_id":"n2-b","message":"{\"sender_id\":\"n1-a\",)"
            R"(\"receiver_id\":\"n2-b\",\"sender_user_id\":\"u1\",\"receiver_user_id\":\"u2\",)"
            R"(\"message_type\":0,\"content\":\"x\\u003cy\",\"send_time\":\"t\"}"})");
  EXPECT_EQ(encode(RedisMessage{}), R"({"sender_node_id":"","client_id":"","message":""})");
}

TEST(Encode, WelcomeFrameEndsWithALineFeed) {
  EXPECT_EQ(welcome_frame("node-1-0b1c2d3e-0000-4000-8000-000000000000"),
            "{\"clientId\":\"node-1-0b1c2d3e-0000-4000-8000-000000000000\"}\n");
  EXPECT_EQ(welcome_frame(""), "{\"clientId\":\"\"}\n");
  // The id goes through the same HTML escaping as the content of other frames.
  EXPECT_EQ(welcome_frame("a<b"), "{\"clientId\":\"a\\u003cb\"}\n");
}

// A client on another node must receive exactly the bytes the building node would have sent.
TEST(Decode, EnvelopeGivesBackTheFrameByteForByte) {
  // Chosen for what double escaping could damage: HTML characters, control characters, a
  // backslash, a quote, U+2028 and invalid UTF-8. The invalid bytes are replaced when the frame is
  // built, so the envelope only ever carries the replacement.
  const ClientReceivedMessage messages[] = {
      {},
      {"n1-a", "n2-b", "u1", "u2", 3, "<script>alert('&')</script>", "2024-05-01T12:00:00Z"},
      {"n1-a", "", "u1", "u2", -5, "line\nbreak\ttab\\back\"quote\x01\u2028", ""},
      {"n1-a", "n2-b", "张三", "李四", 0, "你好\U0001F600 \xFF\xC0", "t"},
  };
  for (const auto& msg : messages) {
    const std::string frame = encode(msg);
    const std::string envelope = encode(RedisMessage{"node-1", msg.ReceiverID, frame});
    // A single complete object must read the same in both modes, which differ only in what may
    // follow it.
    for (Mode mode : {Mode::frame, Mode::body}) {
      RedisMessage back;
      ASSERT_EQ(error_text(decode(envelope, mode, back)), "") << envelope;
      EXPECT_EQ(back.Message, frame);
      EXPECT_EQ(back.SenderNodeID, "node-1");
      EXPECT_EQ(back.ClientID, msg.ReceiverID);
    }
  }
}

TEST(Decode, DeliveryFrameRoundTrips) {
  // All text here is valid UTF-8, since a replaced byte could not compare equal to the original.
  // The largest 64-bit integer would lose its last digits if it were read through a double.
  const ClientReceivedMessage messages[] = {
      {},
      {"n1-a", "n2-b", "u1", "u2", 42, "a<b>&c\n\"d\"\\", "2024-05-01T12:00:00-03:30"},
      {"s", "r", "张三", "李四", std::numeric_limits<std::int64_t>::max(), "\U0001F600\u2029", ""},
  };
  for (const auto& msg : messages) {
    ClientReceivedMessage back;
    ASSERT_EQ(error_text(decode(encode(msg), Mode::frame, back)), "");
    EXPECT_TRUE(same(back, msg));
  }
}

struct PayloadCase {
  const char* what;
  std::string input;
  Mode mode;
  bool ok;
  // Looked at only when ok is true; a failing case is compared with the record from before the
  // call.
  SendMessagePayload expected;
};

TEST(Decode, SendMessagePayload) {
  // Names match without regard to case, even for the bytes C5 BF, the long s U+017F, which counts
  // as "s". Of repeated members the last wins, so a, b, c gives "c". A null member reads as the
  // empty value. The kind takes plain integers only: 1.0 and 1e2 are refused although whole, and
  // 9223372036854775808 is one past the largest 64-bit value. Body mode forgives what follows the
  // first object, but not an error inside it, such as a trailing comma.
  const PayloadCase cases[] = {
      {"request form",
       R"({"request_type":"send_message","target_client_id":"n2-b","sender_user_id":"u1",)"
       R"("receiver_user_id":"u2","message_type":1,"message_content":"hi"})",
       Mode::frame,
       true,
       {"send_message", "n2-b", "u1", "u2", 1, "hi"}},
      {"names in capitals",
       R"({"REQUEST_TYPE":"bind","SENDER_USER_ID":"u1","Message_Type":2})",
       Mode::frame,
       true,
       {"bind", "", "u1", "", 2, ""}},
      {"long s in a name",
       "{\"request_type\":\"bind\",\"\xC5\xBF"
       "ender_user_id\":\"u1\"}",
       Mode::frame,
       true,
       {"bind", "", "u1", "", 0, ""}},
      {"duplicates in mixed case",
       R"({"message_content":"a","MESSAGE_CONTENT":"b","Message_Content":"c"})",
       Mode::frame,
       true,
       {"", "", "", "", 0, "c"}},
      {"null members", R"({"request_type":null,"message_type":null})", Mode::frame, true, {}},
      {"negative kind", R"({"message_type":-5})", Mode::frame, true, {"", "", "", "", -5, ""}},
      {"kind in quotes", R"({"message_type":"1"})", Mode::frame, false, {}},
      {"kind with zero fraction", R"({"message_type":1.0})", Mode::frame, false, {}},
      {"kind with exponent", R"({"message_type":1e2})", Mode::frame, false, {}},
      {"kind beyond the range", R"({"message_type":9223372036854775808})", Mode::frame, false, {}},
      {"kind given true", R"({"message_type":true})", Mode::body, false, {}},
      {"content given a number", R"({"message_content":5})", Mode::body, false, {}},
      {"two objects as a frame",
       R"({"request_type":"a"}{"request_type":"b"})",
       Mode::frame,
       false,
       {}},
      {"two objects as a body",
       R"({"request_type":"a"}{"request_type":"b"})",
       Mode::body,
       true,
       {"a", "", "", "", 0, ""}},
      {"garbage after the body",
       R"({"message_type":3} <-- not JSON)",
       Mode::body,
       true,
       {"", "", "", "", 3, ""}},
      {"top-level null", "null", Mode::frame, true, {}},
      {"top-level array", "[]", Mode::frame, false, {}},
      {"empty body", "", Mode::body, false, {}},
      {"blank body", " \r\n", Mode::body, false, {}},
      {"malformed", R"({"request_type":"a",})", Mode::body, false, {}},
  };
  for (const auto& c : cases) {
    // Members from before must never survive: a failure keeps them all, a success none.
    const SendMessagePayload before{"old", "old", "old", "old", 99, "old"};
    // No expected record contains "old" or 99, so any member left over is visible. This is also
    // what gives the top-level null case its point: it succeeds and must clear everything.
    SendMessagePayload out = before;
    const std::string err = error_text(decode(c.input, c.mode, out));
    EXPECT_EQ(err.empty(), c.ok) << c.what << ": " << err;
    // Checked for failures too, so a decoder that fills members before it meets the error is
    // caught.
    EXPECT_TRUE(same(out, c.ok ? c.expected : before)) << c.what;
  }
}

// The other records: their names, their one integer where they have one, and the untouched
// record after a failed reading.
TEST(Decode, OtherRecords) {
  {
    BindRequest r{"old", "old"};
    // The unknown member "extra" is skipped together with its array.
    EXPECT_EQ(
        error_text(decode(R"({"user_id":"u1","client_id":"n1-a","extra":[1]})", Mode::body, r)),
        "");
    EXPECT_TRUE(same(r, {"u1", "n1-a"}));
    EXPECT_EQ(error_text(decode(R"({"USER_ID":"u2"} trailing)", Mode::body, r)), "");
    // client_id was absent from this input, so the "n1-a" of the reading before must be gone.
    EXPECT_TRUE(same(r, {"u2", ""}));
    // The client_id here is valid, yet it must not get in, because user_id is a number and the
    // whole reading fails.
    EXPECT_NE(error_text(decode(R"({"user_id":1,"client_id":"c"})", Mode::body, r)), "");
    EXPECT_TRUE(same(r, {"u2", ""}));
  }
  {
    SendToUserPayload r;
    EXPECT_EQ(
        error_text(decode(R"({"sender_user_id":"u1","receiver_user_id":"u2","message_type":5,)"
                          R"("message_content":"病例"})",
                          Mode::body, r)),
        "");
    EXPECT_TRUE(same(r, {"u1", "u2", 5, "病例"}));
    // The same rule with the fault in the kind: 1.5 is no integer, so the good content "x" is
    // dropped as well.
    EXPECT_NE(error_text(decode(R"({"message_type":1.5,"message_content":"x"})", Mode::body, r)),
              "");
    EXPECT_TRUE(same(r, {"u1", "u2", 5, "病例"}));
  }
  {
    ClientReceivedMessage r;
    // The direct form: exactly what the client wrote, even a send_time that is not a time.
    EXPECT_EQ(error_text(decode(
                  R"({"receiver_id":"n2-b","content":"hi","send_time":"soon","SENDER_ID":"x"})",
                  Mode::frame, r)),
              "");
    EXPECT_TRUE(same(r, {"x", "n2-b", "", "", 0, "hi", "soon"}));
    // The second object makes this fail in frame mode, although the first is complete and would
    // have changed the record.
    EXPECT_NE(error_text(decode(R"({"receiver_id":"n2-b"} {})", Mode::frame, r)), "");
    EXPECT_TRUE(same(r, {"x", "n2-b", "", "", 0, "hi", "soon"}));
  }
  {
    RedisMessage r;
    EXPECT_EQ(error_text(decode(R"({"Sender_Node_ID":"node-2","client_id":"c","message":"{}"})",
                                Mode::frame, r)),
              "");
    EXPECT_TRUE(same(r, {"node-2", "c", "{}"}));
    // message has to be a string holding JSON text; a nested object is refused.
    EXPECT_NE(error_text(decode(R"({"message":{}})", Mode::frame, r)), "");
    EXPECT_TRUE(same(r, {"node-2", "c", "{}"}));
  }
}

// A reused envelope reads like a fresh one: nothing of the one before shows through, null or
// missing members included.
TEST(Decode, EnvelopeReadOverAnotherIsAsFresh) {
  // The order matters, since each text is read over the one before. The first fills all three
  // members. The second has a null client_id and no message, so "node-2-abc" and the old message
  // must both vanish. The third then leaves out both ids, and the last fills everything again.
  const char* envelopes[] = {
      R"({"sender_node_id":"node-1","client_id":"node-2-abc","message":"{\"a\":\"\u00e9\"}"})",
      R"({"sender_node_id":"node-3","client_id":null})",
      R"({"message":"x"})",
      R"({"sender_node_id":"node-1","client_id":"c","message":"{}"})",
  };
  RedisMessage reused;
  for (const char* text : envelopes) {
    // A new record in each round gives the reference: decode into it and decode_over into the
    // reused one must agree in every field.
    RedisMessage fresh;
    ASSERT_EQ(error_text(decode(text, Mode::frame, fresh)), "") << text;
    ASSERT_EQ(error_text(decode_over(text, Mode::frame, reused)), "") << text;
    EXPECT_EQ(fields(reused), fields(fresh)) << text;
  }
  // Only the error is checked here, not what the reused record holds after a failure.
  EXPECT_NE(error_text(decode_over(R"({"message":{}})", Mode::frame, reused)), "");
}

}  // namespace
}  // namespace velto::models
