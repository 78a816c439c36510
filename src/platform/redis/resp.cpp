#include "platform/redis/resp.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <array>
#include <charconv>
#include <new>

namespace velto::redis {

namespace {

void append_length(std::string& out, char marker, std::size_t n) {
  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  (void)ec;
  out += marker;
  out.append(digits.data(), end);
  out += "\r\n";
}

struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};
using ReplyHandle = std::unique_ptr<void, ReplyFree>;

void convert(const redisReply* in, Reply& out) {
  out.str.clear();
  out.elements.clear();
  out.integer = 0;
  switch (in->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::string;
      out.str.assign(in->str, in->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::status;
      out.str.assign(in->str, in->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::error;
      out.str.assign(in->str, in->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      out.integer = in->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      out.elements.resize(in->elements);
      for (std::size_t i = 0; i < in->elements; ++i) convert(in->element[i], out.elements[i]);
      break;
    default:  // nil bulk string or nil array
      out.type = Reply::Type::nil;
      break;
  }
}

}  // namespace

void encode_command(std::string& out, const std::vector<std::string>& args) {
  std::size_t size = 16;
  for (const std::string& a : args) size += a.size() + 16;
  out.reserve(out.size() + size);
  append_length(out, '*', args.size());
  for (const std::string& a : args) {
    append_length(out, '$', a.size());
    out += a;
    out += "\r\n";
  }
}

bool is_retryable_reply(std::string_view text) {
  // Error codes are the first word of the text; the client limit shares the generic "ERR".
  constexpr std::string_view codes[] = {"LOADING", "READONLY", "CLUSTERDOWN", "TRYAGAIN"};
  std::string_view code = text.substr(0, text.find(' '));
  for (std::string_view c : codes)
    if (code == c) return true;
  return is_client_limit_reply(text);
}

bool is_client_limit_reply(std::string_view text) {
  return text.starts_with("ERR max number of clients reached");
}

void ReplyReader::Free::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() = default;

bool ReplyReader::feed(const char* data, std::size_t size) {
  return redisReaderFeed(reader_.get(), data, size) == REDIS_OK;
}

ReplyReader::Status ReplyReader::next(Reply& out) {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return Status::protocol_error;
  if (!raw) return Status::incomplete;
  ReplyHandle reply(raw);
  convert(static_cast<const redisReply*>(raw), out);
  return Status::reply;
}

std::string ReplyReader::error_text() const {
  return reader_->errstr;
}

}  // namespace velto::redis
