/*
 * Converts message records to JSON text and back, using the json helpers for escaping and parsing.
 * Encoding appends hand-written keys and escaped values to a string in a fixed order, and the
 * encode overloads are thin wrappers that start from an empty one. Decoding pairs each key with a
 * pointer to a record field and lets json::read_object fill the fields through that table. A
 * RedisMessage carries its message as a JSON string, so a frame placed there is encoded twice and
 * has to be decoded twice.
 */
#include "models/messages.hpp"

#include <array>
#include <utility>

namespace velto::models {
namespace {

using json::IntMember;
using json::Member;
using json::TextMember;

// Reads into a fresh record and hands it over only on success, so a failed reading leaves the
// caller's record as it was and a successful one carries no members from before.
template <class Record, class Table>
ErrorPtr read_record(std::string_view text, json::Mode mode, Record& out, Table table) {
  Record scratch;
  // The table holds pointers into scratch, so it must be built from this very object and used
  // while scratch is alive. Pointing it at out instead would let a text that fails halfway
  // overwrite the caller's fields.
  const auto members = table(scratch);
  ErrorPtr err = json::read_object(text, mode, members);
  if (!err) out = std::move(scratch);
  return err;
}

// Room for the member names and punctuation of an encoding, so one allocation usually serves.
constexpr std::size_t kFrameOverhead = 128;

}  // namespace

std::string encode(const ClientReceivedMessage& msg) {
  std::string out;
  append_frame(out, msg);
  return out;
}

// Appends after whatever out already holds, so a caller can put text before the frame. The keys
// must stay the same as those in the ClientReceivedMessage decode below, or a frame written here
// no longer reads back in full.
void append_frame(std::string& out, const ClientReceivedMessage& msg) {
  // Content gets an eighth more for escapes: 800 bytes reserve 100 extra. This is only an
  // estimate, as the string still grows if escaping needs more.
  out.reserve(out.size() + kFrameOverhead + msg.SenderID.size() + msg.ReceiverID.size() +
              msg.SenderUserID.size() + msg.ReceiverUserID.size() + msg.Content.size() +
              msg.Content.size() / 8 + msg.SendTime.size());
  out += "{\"sender_id\":";
  // append_string writes the surrounding quotation marks as well, which is why the literals here
  // have none around the values.
  json::append_string(out, msg.SenderID);
  out += ",\"receiver_id\":";
  json::append_string(out, msg.ReceiverID);
  out += ",\"sender_user_id\":";
  json::append_string(out, msg.SenderUserID);
  out += ",\"receiver_user_id\":";
  json::append_string(out, msg.ReceiverUserID);
  out += ",\"message_type\":";
  json::append_int(out, msg.MessageType);
  out += ",\"content\":";
  json::append_string(out, msg.Content);
  out += ",\"send_time\":";
  json::append_string(out, msg.SendTime);
  out += '}';
}

std::string encode(const RedisMessage& msg) {
  std::string out;
  append_envelope(out, msg.SenderNodeID, msg.ClientID, msg.Message);
  return out;
}

// Takes the three parts as views, so an envelope can be written without first filling a
// RedisMessage.
void append_envelope(std::string& out, std::string_view senderNodeID, std::string_view clientID,
                     std::string_view message) {
  // The frame's quotation marks come back escaped, hence the extra room for the message.
  out.reserve(out.size() + kFrameOverhead + senderNodeID.size() + clientID.size() + message.size() +
              message.size() / 4);
  out += "{\"sender_node_id\":";
  json::append_string(out, senderNodeID);
  out += ",\"client_id\":";
  json::append_string(out, clientID);
  out += ",\"message\":";
  json::append_string(out, message);
  out += '}';
}

std::string welcome_frame(std::string_view client_id) {
  std::string out;
  // Exact when the id needs no escaping: 12 bytes for the key part, 2 quotation marks, then the
  // brace and the newline.
  out.reserve(16 + client_id.size());
  out += "{\"clientId\":";
  json::append_string(out, client_id);
  out += "}\n";
  return out;
}

ErrorPtr decode(std::string_view text, json::Mode mode, BindRequest& out) {
  return read_record(text, mode, out, [](BindRequest& r) {
    // The element type is spelled out because text and integer members must share one array type.
    // The count has to be raised with each added field.
    return std::array<Member, 2>{TextMember{"user_id", &r.UserID},
                                 TextMember{"client_id", &r.ClientID}};
  });
}

ErrorPtr decode(std::string_view text, json::Mode mode, SendMessagePayload& out) {
  return read_record(text, mode, out, [](SendMessagePayload& r) {
    return std::array<Member, 6>{TextMember{"request_type", &r.RequestType},
                                 TextMember{"target_client_id", &r.TargetClientID},
                                 TextMember{"sender_user_id", &r.SenderUserID},
                                 TextMember{"receiver_user_id", &r.ReceiverUserID},
                                 IntMember{"message_type", &r.MessageType},
                                 TextMember{"message_content", &r.MessageContent}};
  });
}

ErrorPtr decode(std::string_view text, json::Mode mode, SendToUserPayload& out) {
  return read_record(text, mode, out, [](SendToUserPayload& r) {
    return std::array<Member, 4>{TextMember{"sender_user_id", &r.SenderUserID},
                                 TextMember{"receiver_user_id", &r.ReceiverUserID},
                                 IntMember{"message_type", &r.MessageType},
                                 TextMember{"message_content", &r.MessageContent}};
  });
}

ErrorPtr decode(std::string_view text, json::Mode mode, ClientReceivedMessage& out) {
  return read_record(text, mode, out, [](ClientReceivedMessage& r) {
    return std::array<Member, 7>{TextMember{"sender_id", &r.SenderID},
                                 TextMember{"receiver_id", &r.ReceiverID},
                                 TextMember{"sender_user_id", &r.SenderUserID},
                                 TextMember{"receiver_user_id", &r.ReceiverUserID},
                                 IntMember{"message_type", &r.MessageType},
                                 TextMember{"content", &r.Content},
                                 TextMember{"send_time", &r.SendTime}};
  });
}

namespace {
std::array<Member, 3> envelope_members(RedisMessage& r) {
  return {TextMember{"sender_node_id", &r.SenderNodeID}, TextMember{"client_id", &r.ClientID},
          TextMember{"message", &r.Message}};
}
}  // namespace

ErrorPtr decode(std::string_view text, json::Mode mode, RedisMessage& out) {
  return read_record(text, mode, out, envelope_members);
}

// Reads straight into out, with no scratch record, so the strings can reuse the storage they
// already have. The price is that a failed reading loses the old values and may leave some fields
// filled, so out must not be used after an error.
ErrorPtr decode_over(std::string_view text, json::Mode mode, RedisMessage& out) {
  // Cleared first because a key absent from the text would otherwise leave the previous message's
  // value in place.
  out.SenderNodeID.clear();
  out.ClientID.clear();
  out.Message.clear();
  return json::read_object(text, mode, envelope_members(out));
}

}  // namespace velto::models
