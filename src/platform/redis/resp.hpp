#pragma once
// RESP2 on the wire: commands are encoded here as arrays of bulk strings, and replies are parsed
// by hiredis's reader, which does no I/O of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/client.hpp"

struct redisReader;

namespace velto::redis {

// Appends `args` to `out` as one array of bulk strings, each word exactly as given.
void encode_command(std::string& out, const std::vector<std::string>& args);

// True for the error replies after which the same command may succeed on a later attempt: the
// server is loading, is a read-only replica, is in a cluster-down state, asks to try again, or has
// reached its client limit.
bool is_retryable_reply(std::string_view error_text);

// True for the refusal a server sends (and then closes the connection) when it has reached its
// client limit.
bool is_client_limit_reply(std::string_view error_text);

// Incremental reply parser: feed it whatever bytes arrived, then take replies until it has none.
class ReplyReader {
 public:
  enum class Status { reply, incomplete, protocol_error };

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Returns false when the reader has already met a protocol error.
  bool feed(const char* data, std::size_t size);
  // Takes the next complete reply into `out`.
  Status next(Reply& out);
  // The parser's description of its protocol error.
  std::string error_text() const;

 private:
  struct Free {
    void operator()(redisReader* reader) const;
  };
  // The reply being read, built in place by the reader (which points to it).
  Reply building_;
  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace velto::redis
