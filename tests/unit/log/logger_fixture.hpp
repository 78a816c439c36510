#pragma once
// What the logger's tests share: a log file to write to, the fixture, numbered entries from many
// threads, and an output that logs through the logger it serves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/support.hpp"
#include "unit/log/log_test_util.hpp"

namespace velto::log::test_logger {

using test::read_file;

// An append-only file with a sink on it.
class LogFile {
 public:
  explicit LogFile(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)),
        sink_(fd_) {}
  ~LogFile() { ::close(fd_); }
  Sink* sink() { return &sink_; }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int fd_;
  FdSink sink_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test::OwnTempDir dir_;
};

// Runs `threads` threads that log numbered_message(t, 0 .. per_thread-1) each.
inline void log_numbered(Logger& logger, int threads, int per_thread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&logger, t, per_thread] {
      for (int n = 0; n < per_thread; ++n) logger.print(test::numbered_message(t, n));
    });
  for (auto& w : workers) w.join();
}

// A sink that logs through `logger` before it forwards what it was given, as a file writer
// reporting on its rotation does.
class ReportingSink final : public Sink {
 public:
  ReportingSink(Sink* next, Logger*& logger, bool fatal = false)
      : next_(next), logger_(logger), fatal_(fatal) {}
  WriteResult write(std::string_view bytes) override {
    ++reports;
    if (fatal_) logger_->fatal("report from inside");
    logger_->print("report from inside");
    return next_->write(bytes);
  }
  std::atomic<int> reports{0};

 private:
  Sink* next_;
  Logger*& logger_;
  bool fatal_;
};

}  // namespace velto::log::test_logger
