#pragma once
// Error values: expected failures travel as values. An error has a code, which callers may
// test (a system error, or a part's own codes), and the message that is shown or logged.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velto {

class Error;
// A null pointer means "no error".
using ErrorPtr = std::shared_ptr<const Error>;

class Error {
 public:
  Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}
  // An error known only by its message (the code is empty).
  explicit Error(std::string message) : message_(std::move(message)) {}
  virtual ~Error() = default;

  const std::error_code& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::error_code code_;
  std::string message_;
};

inline ErrorPtr make_error(std::error_code code, std::string message) {
  return std::make_shared<const Error>(code, std::move(message));
}

inline ErrorPtr make_error(std::string message) {
  return std::make_shared<const Error>(std::move(message));
}

// `cause` with `prefix` put before its message; the code stays the cause's.
inline ErrorPtr wrap_error(std::string_view prefix, const ErrorPtr& cause) {
  std::string message(prefix);
  if (!cause) return make_error(std::move(message));
  message += cause->message();
  return make_error(cause->code(), std::move(message));
}

}  // namespace velto
