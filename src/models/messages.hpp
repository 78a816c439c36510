#pragma once
// The five JSON records exchanged with clients, HTTP callers and other nodes.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace velto::models {

// Body of POST /bind.
struct BindRequest {
  std::string UserID;    // "user_id"
  std::string ClientID;  // "client_id"
};

// Body of POST /send, and the request form of a client's text frame.
struct SendMessagePayload {
  std::string RequestType;       // "request_type"
  std::string TargetClientID;    // "target_client_id"
  std::string SenderUserID;      // "sender_user_id"
  std::string ReceiverUserID;    // "receiver_user_id"
  std::int64_t MessageType = 0;  // "message_type"
  std::string MessageContent;    // "message_content"
};

// Body of POST /send-to-user.
struct SendToUserPayload {
  std::string SenderUserID;      // "sender_user_id"
  std::string ReceiverUserID;    // "receiver_user_id"
  std::int64_t MessageType = 0;  // "message_type"
  std::string MessageContent;    // "message_content"
};

// The delivery frame as a client receives it (also the direct form a client may send).
struct ClientReceivedMessage {
  std::string SenderID;          // "sender_id"
  std::string ReceiverID;        // "receiver_id"
  std::string SenderUserID;      // "sender_user_id"
  std::string ReceiverUserID;    // "receiver_user_id"
  std::int64_t MessageType = 0;  // "message_type"
  std::string Content;           // "content"
  std::string SendTime;          // "send_time"
};

// The envelope published on the cluster channel.
struct RedisMessage {
  std::string SenderNodeID;  // "sender_node_id"
  std::string ClientID;      // "client_id"
  std::string Message;       // "message": the complete delivery frame as text
};

// Compact encodings with every member, in the order above; no trailing line feed.
std::string encode(const ClientReceivedMessage& msg);
std::string encode(const RedisMessage& msg);
// Appends the encoding of `msg` to `out`, the same bytes as encode().
void append_frame(std::string& out, const ClientReceivedMessage& msg);
// Appends the encoding of the envelope with these members to `out`, the same bytes as encode().
void append_envelope(std::string& out, std::string_view senderNodeID, std::string_view clientID,
                     std::string_view message);

// {"clientId":"..."} followed by one line feed.
std::string welcome_frame(std::string_view client_id);

// Reads `text` into `out`. Returns null on success; otherwise the reader's error, and `out` is
// left as it was (a failed reading yields no record).
ErrorPtr decode(std::string_view text, json::Mode mode, BindRequest& out);
ErrorPtr decode(std::string_view text, json::Mode mode, SendMessagePayload& out);
ErrorPtr decode(std::string_view text, json::Mode mode, SendToUserPayload& out);
ErrorPtr decode(std::string_view text, json::Mode mode, ClientReceivedMessage& out);
ErrorPtr decode(std::string_view text, json::Mode mode, RedisMessage& out);
// The same, read straight into `out`, reusing the room its texts have: for a loop that reads
// one envelope after another. After a failed reading `out` holds whatever was read.
ErrorPtr decode_over(std::string_view text, json::Mode mode, RedisMessage& out);

}  // namespace velto::models
