#include "platform/redis/resp.hpp"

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

// The reader builds our replies directly: no reply object of its own per value, and no copy of
// every string when handing a reply over. Each value is written in place: the root into the
// reader's reply, an element into its slot of the parent array (sized when the array began).
Reply* place(const redisReadTask* task) {
  return task->parent ? &static_cast<Reply*>(task->parent->obj)->elements[task->idx]
                      : static_cast<Reply*>(task->privdata);
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  Reply* r = place(task);
  r->type = task->type == REDIS_REPLY_STATUS  ? Reply::Type::status
            : task->type == REDIS_REPLY_ERROR ? Reply::Type::error
                                              : Reply::Type::string;
  r->str.assign(str, len);
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  Reply* r = place(task);
  r->type = Reply::Type::array;
  r->elements.resize(static_cast<std::size_t>(elements));
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = place(task);
  r->type = Reply::Type::integer;
  r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  Reply* r = place(task);
  r->type = Reply::Type::nil;
  return r;
}

// The values live in the reader's reply, which next() resets.
void free_object(void*) {}

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer,
                                             create_nil, free_object};

}  // namespace

namespace {
template <class Words>
void encode_all(std::string& out, const Words& words) {
  std::size_t size = 16;
  for (const auto& w : words) size += w.size() + 16;
  out.reserve(out.size() + size);
  append_length(out, '*', words.size());
  for (const auto& w : words) {
    append_length(out, '$', w.size());
    out += w;
    out += "\r\n";
  }
}
}  // namespace

void encode_command(std::string& out, const std::vector<std::string>& args) {
  encode_all(out, args);
}

void encode_words(std::string& out, std::initializer_list<std::string_view> words) {
  encode_all(out, words);
}

bool is_retryable_reply(std::string_view text) {
  // Error codes are the first word of the text; the client limit shares the generic "ERR".
  constexpr std::string_view kRetryableCodes[] = {"LOADING", "READONLY", "CLUSTERDOWN", "TRYAGAIN"};
  std::string_view code = text.substr(0, text.find(' '));
  for (std::string_view c : kRetryableCodes)
    if (code == c) return true;
  return is_client_limit_reply(text);
}

bool is_client_limit_reply(std::string_view text) {
  return text.starts_with("ERR max number of clients reached");
}

void ReplyReader::Free::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&reply_functions)) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = &building_;
}

ReplyReader::~ReplyReader() = default;

bool ReplyReader::feed(const char* data, std::size_t size) {
  return redisReaderFeed(reader_.get(), data, size) == REDIS_OK;
}

ReplyReader::Status ReplyReader::next(Reply& out) {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    building_ = Reply();
    return Status::protocol_error;
  }
  if (!raw) return Status::incomplete;
  out = std::move(building_);
  building_ = Reply();
  return Status::reply;
}

std::string ReplyReader::error_text() const {
  return reader_->errstr;
}

}  // namespace velto::redis
