// Fuzzes the JSON reader through the five records, in both reading modes, and the writer
// through the string escaper. Besides crashes and sanitizer reports it checks what the
// codec promises: a failed reading leaves the record alone, a frame that reads also reads as a
// body, whatever was read writes back to text that reads to the same record, and escaped text
// is valid UTF-8 holding none of the characters that must be escaped.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "models/messages.hpp"

namespace {

using namespace velto;
using json::Mode;

void check(bool ok) {
  if (!ok) std::abort();
}

auto fields(const models::BindRequest& r) {
  return std::tie(r.UserID, r.ClientID);
}
auto fields(const models::SendMessagePayload& r) {
  return std::tie(r.RequestType, r.TargetClientID, r.SenderUserID, r.ReceiverUserID, r.MessageType,
                  r.MessageContent);
}
auto fields(const models::SendToUserPayload& r) {
  return std::tie(r.SenderUserID, r.ReceiverUserID, r.MessageType, r.MessageContent);
}
auto fields(const models::ClientReceivedMessage& r) {
  return std::tie(r.SenderID, r.ReceiverID, r.SenderUserID, r.ReceiverUserID, r.MessageType,
                  r.Content, r.SendTime);
}
auto fields(const models::RedisMessage& r) {
  return std::tie(r.SenderNodeID, r.ClientID, r.Message);
}

// The writing of each record: the real encoding where there is one, else a map of its names.
std::string write(const models::ClientReceivedMessage& r) {
  return models::encode(r);
}
std::string write(const models::RedisMessage& r) {
  return models::encode(r);
}
std::string write(const models::BindRequest& r) {
  return json::write_map({{"user_id", r.UserID}, {"client_id", r.ClientID}});
}
std::string write(const models::SendMessagePayload& r) {
  return json::write_map({{"request_type", r.RequestType},
                          {"target_client_id", r.TargetClientID},
                          {"sender_user_id", r.SenderUserID},
                          {"receiver_user_id", r.ReceiverUserID},
                          {"message_type", r.MessageType},
                          {"message_content", r.MessageContent}});
}
std::string write(const models::SendToUserPayload& r) {
  return json::write_map({{"sender_user_id", r.SenderUserID},
                          {"receiver_user_id", r.ReceiverUserID},
                          {"message_type", r.MessageType},
                          {"message_content", r.MessageContent}});
}

// A record filled with values no reading of a fuzz input is likely to produce.
template <class R>
R sentinel() {
  const std::string s = "\x01sentinel";
  const std::int64_t n = 0x5EE;
  if constexpr (std::is_same_v<R, models::BindRequest>) {
    return {s, s};
  } else if constexpr (std::is_same_v<R, models::SendMessagePayload>) {
    return {s, s, s, s, n, s};
  } else if constexpr (std::is_same_v<R, models::SendToUserPayload>) {
    return {s, s, n, s};
  } else if constexpr (std::is_same_v<R, models::ClientReceivedMessage>) {
    return {s, s, s, s, n, s, s};
  } else {
    return {s, s, s};
  }
}

template <class R>
void fuzz_record(std::string_view input) {
  R frame = sentinel<R>();
  const ErrorPtr frame_err = models::decode(input, Mode::frame, frame);
  R body = sentinel<R>();
  const ErrorPtr body_err = models::decode(input, Mode::body, body);
  // A failure always says what went wrong.
  if (frame_err) check(!frame_err->message().empty());
  if (body_err) check(!body_err->message().empty());
  const bool frame_ok = !frame_err;
  const bool body_ok = !body_err;

  if (!frame_ok) check(fields(frame) == fields(sentinel<R>()));
  if (!body_ok) check(fields(body) == fields(sentinel<R>()));
  if (frame_ok) {
    check(body_ok);
    check(fields(frame) == fields(body));
    // The same bytes are valid JSON for a reader that wants no members at all.
    check(!json::read_object(input, Mode::frame, {}));
  }
  if (body_ok) {
    const std::string text = write(body);
    R again;
    check(!models::decode(text, Mode::frame, again));
    check(fields(again) == fields(body));
    check(write(again) == text);
  }
}

bool valid_utf8(std::string_view s) {
  // Escaped text read back must hold the same bytes; a reader replaces any invalid byte.
  std::string doc = "{\"v\":";
  json::append_string(doc, s);
  doc += '}';
  std::string back;
  const json::Member members[] = {json::TextMember{"v", &back}};
  return !json::read_object(doc, Mode::frame, members) && back == s;
}

void fuzz_escaper(std::string_view input) {
  std::string out;
  json::append_string(out, input);
  check(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    check(c >= 0x20 && c != '<' && c != '>' && c != '&');
    check(out.compare(i, 3, "\u2028") != 0 && out.compare(i, 3, "\u2029") != 0);
  }
  // What the escaper wrote reads back to text that escapes to the very same bytes.
  std::string back;
  const json::Member members[] = {json::TextMember{"v", &back}};
  check(!json::read_object("{\"v\":" + out + "}", Mode::frame, members));
  check(valid_utf8(back));
  std::string again;
  json::append_string(again, back);
  if (valid_utf8(input)) check(again == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_record<models::BindRequest>(input);
  fuzz_record<models::SendMessagePayload>(input);
  fuzz_record<models::SendToUserPayload>(input);
  fuzz_record<models::ClientReceivedMessage>(input);
  fuzz_record<models::RedisMessage>(input);
  fuzz_escaper(input);
  return 0;
}
