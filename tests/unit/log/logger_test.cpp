// The logger, writing as it is called: standard logger, prefix and flag changes, output
// switches, entries under concurrency, misbehaving outputs, re-entry from its own output, and
// fatal. Its asynchronous mode has a file of its own (logger_async_test.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "unit/log/logger_fixture.hpp"

namespace velto::log {
namespace {

using namespace std::chrono_literals;
using namespace test_logger;

// Checks the logger by the bytes its sinks leave behind: most tests put a Logger on the sink of a
// LogFile in the fixture's temporary directory and read the file back. Sinks that delay, fail,
// shorten writes or log again sit between the two and forward to the file's sink. A sink is
// declared before the logger that writes to it, so it is destroyed after that logger. Load tests
// run log_numbered under a time limit and count the entries afterwards. The fatal tests run in a
// child process, where exit status and standard error are the evidence.
TEST_F(LoggerTest, StandardLoggerStartsOnStandardErrorWithDateAndTime) {
  Logger& logger = standard();
  EXPECT_EQ(logger.prefix(), "");
  EXPECT_EQ(logger.flags(), kDate | kTime);
  std::string captured;
  {
    test::Capture capture(STDERR_FILENO);
    logger.print("hello");
    logf("{} {}", "formatted", 42);
    // The text is copied out inside the block because the capture object ends with it.
    captured = capture.text();
  }
  // regex_match has to cover the whole text, so a third line or anything before the first date
  // fails too.
  EXPECT_TRUE(std::regex_match(
      captured, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} hello\n"
                           "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} formatted 42\n")))
      << captured;
}

TEST_F(LoggerTest, PrefixAndFlagsApplyFromTheNextEntryOn) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "a ", 0);
  logger.print("one");
  logger.set_prefix("b ");
  EXPECT_EQ(logger.prefix(), "b ");
  logger.print("two");
  // The time goes between prefix and message, so this entry reads like "b 12:34:56 three".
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
  // 1 means the first entry is written, 2 that the prefix has changed. Each side spins until the
  // other's step, so set_prefix falls strictly between the two prints and the expected text is
  // fixed.
  std::atomic<int> step{0};
  std::thread other([&] {
    logger.print("1");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // This thread has already logged with "old ", so a prefix remembered from that entry would
    // show up here.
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
  // Both loggers write to one file from one thread in turn, so a prefix kept per thread instead of
  // per logger would leak into the other's entry.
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
  // The file was opened for appending, so "d" lands after "a"; "c" must turn up in neither file.
  logger.set_output(first.sink());
  logger.print("d");
  EXPECT_EQ(first.text(), "a\nd\n");
  EXPECT_EQ(second.text(), "b\n");
}

TEST_F(LoggerTest, ConcurrentEntriesAreWholeAndWrittenOnce) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "[p] ", 0);
  constexpr int kThreads = 8, kPerThread = 3000;
  test::run_bounded(120s, [&] { log_numbered(logger, kThreads, kPerThread); });
  // An empty string is the checker's success value; here it stands for 8 * 3000 = 24000 entries
  // found.
  EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
}

// Takes its time before each write, so a writer told too early reads the file too early.
class SlowSink final : public Sink {
 public:
  explicit SlowSink(Sink* next) : next_(next) {}
  WriteResult write(std::string_view bytes) override {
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
  // Atomic because the four threads count into it; the single expectation is made after they are
  // joined.
  std::atomic<int> missing{0};
  test::run_bounded(120s, [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&, t] {
        for (int n = 0; n < 200; ++n) {
          // The closing " end" keeps one number from matching as the start of another: "t1 n1"
          // alone would also be found in "t1 n10 end".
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
      // Starts with the second file because the logger is already on the first.
      for (bool to_second = true; !done.load(); to_second = !to_second) {
        logger.set_output(to_second ? second.sink() : first.sink());
        std::this_thread::sleep_for(100us);
      }
    });
    log_numbered(logger, kThreads, kPerThread);
    // Set only once all entries are logged, so switching goes on for the whole load. The switcher
    // loops until it sees this, so the join must come after.
    done = true;
    switcher.join();
  });
  // Both files must hold something, or no switch took effect during the load and the test has
  // shown nothing.
  EXPECT_FALSE(first.text().empty());
  EXPECT_FALSE(second.text().empty());
  // An entry may be in either file but only in one, so the two texts are checked together.
  EXPECT_EQ(
      test::check_numbered_entries({first.text(), second.text()}, "[p] ", kThreads, kPerThread),
      "");
}

// An output that misbehaves in one way.
class FaultySink final : public Sink {
 public:
  enum Fault { kFails, kThrows, kShortWrites };
  FaultySink(Sink* next, Fault fault) : next_(next), fault_(fault) {}
  WriteResult write(std::string_view bytes) override {
    switch (fault_) {
      case kFails:
        return {0, std::make_error_code(std::errc::io_error)};
      case kThrows:
        throw std::runtime_error("disk on fire");
      case kShortWrites:
        break;
    }
    // Passes on at most 7 bytes and returns the inner result, so the caller learns how much was
    // taken. A 15-byte entry continued from there needs three calls, of 7, 7 and 1 bytes.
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
    // The fault's number gives each case a file of its own, log-0 to log-2; in a shared one,
    // appended entries of one case would show in the next.
    LogFile file(dir_.file(std::string("log-") + std::to_string(c.fault)));
    FaultySink faulty(file.sink(), c.fault);
    Logger logger(&faulty, "[p] ", 0);
    test::run_bounded(60s, [&] { log_numbered(logger, kThreads, kPerThread); });
    if (c.entries_arrive) {
      EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
    } else {
      // Getting here also shows that print() let no exception out: one leaving a worker's function
      // would have ended the process.
      EXPECT_EQ(file.text(), "");
      logger.set_output(file.sink());
      logger.print("still here");
      // Only the new entry is there, so the lost ones are not written late once the output works
      // again.
      EXPECT_EQ(file.text(), "[p] still here\n");
    }
  }
}

TEST_F(LoggerTest, EntriesRaisedInsideItsOwnOutputGoToStandardError) {
  LogFile file(dir_.file("log"));
  // Sink and logger need each other. The sink holds a reference to this pointer, so it can be
  // built first and sees the logger once self is set, which must happen before the first print.
  Logger* self = nullptr;
  ReportingSink sink(file.sink(), self);
  Logger logger(&sink, "[p] ", 0);
  self = &logger;
  constexpr int kThreads = 4, kPerThread = 300;
  std::string captured;
  {
    test::Capture capture(STDERR_FILENO);
    test::run_bounded(60s, [&] { log_numbered(logger, kThreads, kPerThread); });
    captured = capture.text();
  }
  EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
  std::string expected;
  // One report is due per write call. The number of calls is not fixed, as a write may carry
  // several entries, so the sink's own count sets the expectation.
  for (int i = 0; i < sink.reports.load(); ++i) expected += "[p] report from inside\n";
  EXPECT_EQ(captured, expected);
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
  // Anchored only at the end, so text ahead of the message, such as a date and time, is accepted.
  EXPECT_EXIT(fatalf("❌ 无法创建日志目录: {}", "mkdir x: reason"), ::testing::ExitedWithCode(1),
              "❌ 无法创建日志目录: mkdir x: reason\n$");
}

TEST_F(LoggerTest, FatalAmongBusyThreadsStillWritesItsEntry) {
  // The workers never stop, so only fatal can end this process. If it hangs, alarm kills the child
  // by a signal, which does not count as exit status 1. The line feed before "the end" demands
  // that the entry start a line of its own after other output.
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
  // print("outer") enters the sink, which calls fatal on the same logger while that write is still
  // under way. The pattern is anchored at both ends, so the report must be all that standard error
  // holds. A deadlock ends in the alarm's signal and fails the test.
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
