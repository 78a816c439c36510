#pragma once
// A log sink that keeps what a logger writes to it, for tests that read the entries back.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/logger.hpp"

namespace velto::test {

class LogSink final : public log::Sink {
 public:
  log::WriteResult write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_.append(bytes);
    return {bytes.size(), {}};
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace velto::test
