// The logger: standard logger, prefix and flag changes, output switches, group commit under
// concurrency, re-entry from its own output, and fatal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/support.hpp"
#include "unit/log/log_test_util.hpp"

namespace velto::log {
namespace {

using namespace std::chrono_literals;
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

TEST_F(LoggerTest, StandardLoggerStartsOnStandardErrorWithDateAndTime) {
  Logger& logger = standard();
  EXPECT_EQ(logger.prefix(), "");
  EXPECT_EQ(logger.flags(), kDate | kTime);
  {
    test::StderrToFile capture(dir_.file("stderr.txt"));
    logger.print("hello");
    logf("{} {}", "formatted", 42);
  }
  EXPECT_TRUE(
      std::regex_match(read_file(dir_.file("stderr.txt")),
                       std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} hello\n"
                                  "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} formatted 42\n")))
      << read_file(dir_.file("stderr.txt"));
}

TEST_F(LoggerTest, PrefixAndFlagsApplyFromTheNextEntryOn) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "a ", 0);
  logger.print("one");
  logger.set_prefix("b ");
  EXPECT_EQ(logger.prefix(), "b ");
  logger.print("two");
  logger.set_flags(kTime);
  EXPECT_EQ(logger.flags(), static_cast<unsigned>(kTime));
  logger.print("three");
  logger.set_flags(0);
  logger.set_prefix("");
  logger.print("four");
  logger.set_prefix("b ");  // a value seen before
  logger.print("five");
  EXPECT_TRUE(std::regex_match(file.text(), std::regex("a one\nb two\nb \\d\\d:\\d\\d:\\d\\d "
                                                       "three\nfour\nb five\n")))
      << file.text();
}

TEST_F(LoggerTest, PrefixSetOnOneThreadReachesEntriesOfAnother) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "old ", 0);
  std::atomic<int> step{0};
  std::thread other([&] {
    logger.print("1");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    logger.print("2");
  });
  test::run_bounded(10s, [&] {
    while (step.load() != 1) std::this_thread::yield();
    logger.set_prefix("new ");
    step = 2;
  });
  other.join();
  EXPECT_EQ(file.text(), "old 1\nnew 2\n");
}

TEST_F(LoggerTest, TwoLoggersKeepTheirOwnPrefixes) {
  LogFile file(dir_.file("log"));
  Logger a(file.sink(), "A ", 0), b(file.sink(), "B ", 0);
  for (int i = 0; i < 3; ++i) {
    a.print("x");
    b.print("y");
  }
  EXPECT_EQ(file.text(), "A x\nB y\nA x\nB y\nA x\nB y\n");
}

TEST_F(LoggerTest, SetOutputMovesTheFollowingEntries) {
  LogFile first(dir_.file("first")), second(dir_.file("second"));
  Logger logger(first.sink(), "", 0);
  logger.print("a");
  logger.set_output(second.sink());
  logger.print("b");
  logger.set_output(nullptr);  // no output: entries are dropped
  logger.print("c");
  logger.set_output(first.sink());
  logger.print("d");
  EXPECT_EQ(first.text(), "a\nd\n");
  EXPECT_EQ(second.text(), "b\n");
}

// Runs `threads` threads that log numbered_message(t, 0 .. per_thread-1) each.
void log_numbered(Logger& logger, int threads, int per_thread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&logger, t, per_thread] {
      for (int n = 0; n < per_thread; ++n) logger.print(test::numbered_message(t, n));
    });
  for (auto& w : workers) w.join();
}

TEST_F(LoggerTest, ConcurrentEntriesAreWholeAndWrittenOnce) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "[p] ", 0);
  constexpr int kThreads = 8, kPerThread = 3000;
  test::run_bounded(120s, [&] { log_numbered(logger, kThreads, kPerThread); });
  EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
}

// Takes its time before each write, so a writer told too early reads the file too early.
class SlowSink final : public Sink {
 public:
  explicit SlowSink(Sink* next) : next_(next) {}
  std::ptrdiff_t write(std::string_view bytes) override {
    std::this_thread::sleep_for(200us);
    return next_->write(bytes);
  }

 private:
  Sink* next_;
};

TEST_F(LoggerTest, EveryEntryIsInTheOutputWhenItsPrintReturns) {
  // Each thread reads the file right after its own print() returned: its entry must be there
  // already, whatever batch carried it.
  LogFile file(dir_.file("log"));
  SlowSink slow(file.sink());
  Logger logger(&slow, "", 0);
  std::atomic<int> missing{0};
  test::run_bounded(120s, [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&, t] {
        for (int n = 0; n < 200; ++n) {
          std::string message = "t" + std::to_string(t) + " n" + std::to_string(n) + " end";
          logger.print(message);
          if (file.text().find(message + "\n") == std::string::npos) ++missing;
        }
      });
    for (auto& w : workers) w.join();
  });
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(LoggerTest, SwitchingOutputUnderLoadNeverCutsAnEntry) {
  LogFile first(dir_.file("first")), second(dir_.file("second"));
  Logger logger(first.sink(), "[p] ", 0);
  constexpr int kThreads = 6, kPerThread = 2000;
  std::atomic<bool> done{false};
  test::run_bounded(120s, [&] {
    std::thread switcher([&] {
      for (bool to_second = true; !done.load(); to_second = !to_second) {
        logger.set_output(to_second ? second.sink() : first.sink());
        std::this_thread::sleep_for(100us);
      }
    });
    log_numbered(logger, kThreads, kPerThread);
    done = true;
    switcher.join();
  });
  EXPECT_FALSE(first.text().empty());
  EXPECT_FALSE(second.text().empty());
  EXPECT_EQ(
      test::check_numbered_entries({first.text(), second.text()}, "[p] ", kThreads, kPerThread),
      "");
}

// An output that misbehaves in one way.
class FaultySink final : public Sink {
 public:
  enum Fault { kFails, kThrows, kShortWrites };
  FaultySink(Sink* next, Fault fault) : next_(next), fault_(fault) {}
  std::ptrdiff_t write(std::string_view bytes) override {
    switch (fault_) {
      case kFails:
        return -EIO;
      case kThrows:
        throw std::runtime_error("disk on fire");
      case kShortWrites:
        break;
    }
    return next_->write(bytes.substr(0, 7));
  }

 private:
  Sink* next_;
  Fault fault_;
};

TEST_F(LoggerTest, MisbehavingOutputsLoseEntriesButNeverTheLogger) {
  struct Case {
    const char* name;
    FaultySink::Fault fault;
    bool entries_arrive;  // short writes are continued until the entry is whole
  };
  const Case cases[] = {
      {"failing writes", FaultySink::kFails, false},
      {"throwing writes", FaultySink::kThrows, false},
      {"short writes", FaultySink::kShortWrites, true},
  };
  constexpr int kThreads = 4, kPerThread = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile file(dir_.file(std::string("log-") + std::to_string(c.fault)));
    FaultySink faulty(file.sink(), c.fault);
    Logger logger(&faulty, "[p] ", 0);
    test::run_bounded(60s, [&] { log_numbered(logger, kThreads, kPerThread); });
    if (c.entries_arrive) {
      EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
    } else {
      EXPECT_EQ(file.text(), "");
      logger.set_output(file.sink());
      logger.print("still here");
      EXPECT_EQ(file.text(), "[p] still here\n");
    }
  }
}

// A sink that logs through `logger` before it forwards what it was given, as a file writer
// reporting on its rotation does.
class ReportingSink final : public Sink {
 public:
  ReportingSink(Sink* next, Logger*& logger, bool fatal = false)
      : next_(next), logger_(logger), fatal_(fatal) {}
  std::ptrdiff_t write(std::string_view bytes) override {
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

TEST_F(LoggerTest, EntriesRaisedInsideItsOwnOutputGoToStandardError) {
  LogFile file(dir_.file("log"));
  Logger* self = nullptr;
  ReportingSink sink(file.sink(), self);
  Logger logger(&sink, "[p] ", 0);
  self = &logger;
  constexpr int kThreads = 4, kPerThread = 300;
  {
    test::StderrToFile capture(dir_.file("stderr.txt"));
    test::run_bounded(60s, [&] { log_numbered(logger, kThreads, kPerThread); });
  }
  EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
  std::string expected;
  for (int i = 0; i < sink.reports.load(); ++i) expected += "[p] report from inside\n";
  EXPECT_EQ(read_file(dir_.file("stderr.txt")), expected);
}

TEST_F(LoggerTest, AnOutputMayLogToAnotherLogger) {
  // The inner entry is formatted while the outer one still waits in its buffer: neither may
  // damage the other.
  LogFile outer_file(dir_.file("outer")), inner_file(dir_.file("inner"));
  Logger inner(inner_file.sink(), "[in] ", 0);
  Logger* inner_ptr = &inner;
  ReportingSink sink(outer_file.sink(), inner_ptr);
  Logger outer(&sink, "[p] ", 0);
  constexpr int kThreads = 4, kPerThread = 300;
  test::run_bounded(60s, [&] { log_numbered(outer, kThreads, kPerThread); });
  EXPECT_EQ(test::check_numbered_entries({outer_file.text()}, "[p] ", kThreads, kPerThread), "");
  std::string expected;
  for (int i = 0; i < sink.reports.load(); ++i) expected += "[in] report from inside\n";
  EXPECT_EQ(inner_file.text(), expected);
}

TEST_F(LoggerTest, FatalWritesTheEntryThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger(&stderr_sink(), "[p] ", 0);
        logger.fatal("the end");
      },
      ::testing::ExitedWithCode(1), "^\\[p\\] the end\n$");
  EXPECT_EXIT(fatalf("❌ 无法创建日志目录: {}", "mkdir x: reason"), ::testing::ExitedWithCode(1),
              "❌ 无法创建日志目录: mkdir x: reason\n$");
}

TEST_F(LoggerTest, FatalAmongBusyThreadsStillWritesItsEntry) {
  EXPECT_EXIT(
      {
        alarm(10);
        Logger logger(&stderr_sink(), "", 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
          workers.emplace_back([&] {
            for (;;) logger.print("busy");
          });
        std::this_thread::sleep_for(10ms);
        logger.fatal("the end");
      },
      ::testing::ExitedWithCode(1), "\nthe end\n");
}

TEST_F(LoggerTest, FatalRaisedInsideItsOwnOutputGoesToStandardErrorAndExits) {
  EXPECT_EXIT(
      {
        alarm(10);
        LogFile file(dir_.file("log"));
        Logger* self = nullptr;
        ReportingSink sink(file.sink(), self, /*fatal=*/true);
        Logger logger(&sink, "[p] ", 0);
        self = &logger;
        logger.print("outer");
      },
      ::testing::ExitedWithCode(1), "^\\[p\\] report from inside\n$");
}

}  // namespace
}  // namespace velto::log
