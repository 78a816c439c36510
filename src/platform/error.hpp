#pragma once
// Error values: expected failures travel as values with a message and an optional cause.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

class Error;
// A null pointer means "no error".
using ErrorPtr = std::shared_ptr<const Error>;

class Error {
 public:
  explicit Error(std::string message, ErrorPtr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~Error() = default;

  const std::string& message() const noexcept { return message_; }
  // The wrapped error, or null.
  const ErrorPtr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  ErrorPtr cause_;
};

inline ErrorPtr make_error(std::string message) {
  return std::make_shared<const Error>(std::move(message));
}

// Wraps `cause`: the message is `prefix` followed by the cause's message, and the cause stays
// retrievable through cause().
inline ErrorPtr wrap_error(std::string_view prefix, ErrorPtr cause) {
  std::string message(prefix);
  if (cause) message += cause->message();
  return std::make_shared<const Error>(std::move(message), std::move(cause));
}

// True when `target` is `err` or any error in its chain of causes.
inline bool error_is(const ErrorPtr& err, const ErrorPtr& target) {
  for (const Error* e = err.get(); e; e = e->cause().get())
    if (e == target.get()) return true;
  return false;
}

}  // namespace velto
