// The logger: standard logger, prefix and flag changes, output switches, entries under
// concurrency, re-entry from its own output, and fatal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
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
  WriteResult write(std::string_view bytes) override {
    switch (fault_) {
      case kFails:
        return {0, std::make_error_code(std::errc::io_error)};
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

// ---- the asynchronous mode ----

// Each thread's entries must come out in the order it printed them.
std::string check_thread_order(const std::string& text) {
  std::map<int, int> last;
  std::size_t i = 0;
  while ((i = text.find(" t", i)) != std::string::npos) {
    int thread = 0, seq = 0;
    if (std::sscanf(text.c_str() + i, " t%d n%d ", &thread, &seq) == 2) {
      auto [at, fresh] = last.emplace(thread, seq);
      if (!fresh && seq <= at->second)
        return "thread " + std::to_string(thread) + " entry " + std::to_string(seq) + " late";
      at->second = seq;
    }
    ++i;
  }
  return "";
}

TEST_F(LoggerTest, AsynchronousEntriesAreWholeInOrderAndOutAfterFlush) {
  LogFile file(dir_.file("log"));
  Logger logger(file.sink(), "[p] ", 0);
  logger.set_async(true);
  constexpr int kThreads = 8, kPerThread = 3000;
  test::run_bounded(120s, [&] {
    log_numbered(logger, kThreads, kPerThread);
    ASSERT_TRUE(logger.flush());
  });
  EXPECT_EQ(test::check_numbered_entries({file.text()}, "[p] ", kThreads, kPerThread), "");
  EXPECT_EQ(check_thread_order(file.text()), "");
}

// Holds every write until opened, counting what it was given.
class GateSink final : public Sink {
 public:
  WriteResult write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    bytes_ += bytes.size();
    if (text_.size() < 4096) text_.append(bytes.substr(0, 4096 - text_.size()));
    return {bytes.size(), {}};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_writer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  std::size_t bytes_ = 0;
  std::string text_;  // the first 4 KiB
};

TEST_F(LoggerTest, AsynchronousPrintDoesNotWaitForTheOutput) {
  GateSink gate;
  Logger logger(&gate, "", 0);
  logger.set_async(true);
  test::run_bounded(30s, [&] {
    logger.print("first");
    ASSERT_TRUE(gate.wait_for_writer(10s));  // the writer thread is stuck in the output now
    for (int n = 0; n < 1000; ++n) logger.print("more " + std::to_string(n));
    EXPECT_FALSE(logger.flush(50ms));  // nothing can get out while the output is held
    gate.open();
    ASSERT_TRUE(logger.flush());
  });
  EXPECT_EQ(gate.text().rfind("first\nmore 0\nmore 1\n", 0), 0u) << gate.text();
}

// Far more than the queue may hold piles up while the output is held: the callers are held up
// too, and all of them go on once the writer has caught up. A later entry must not find them
// still held (a writer that found the queue empty once used to leave the hold on for good).
TEST_F(LoggerTest, AsynchronousCallersHeldByAFullQueueGoOnWhenItEmpties) {
  GateSink gate;
  Logger logger(&gate, "", 0);
  logger.set_async(true);
  const std::string big(64 * 1024, 'x');
  constexpr int kThreads = 4, kPerThread = 160;  // 40 MiB
  test::run_bounded(60s, [&] {
    logger.print("first");
    ASSERT_TRUE(gate.wait_for_writer(10s));
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&] {
        for (int n = 0; n < kPerThread; ++n) logger.print(big);
      });
    // The writer is held, so nothing holds the callers up yet: all of it is queued.
    for (auto& w : workers) w.join();
    gate.open();
    // Not flush(): its marker would let the writer look at the hold again.
    const std::size_t queued = 6 + kThreads * kPerThread * (big.size() + 1);
    ASSERT_TRUE(test::eventually([&] { return gate.bytes() == queued; }, 30s));
    std::this_thread::sleep_for(50ms);  // the writer finds the queue empty and goes to sleep
    logger.print("after");
    ASSERT_TRUE(logger.flush());
  });
  EXPECT_EQ(gate.bytes(), 6 + kThreads * kPerThread * (big.size() + 1) + 6);
}

TEST_F(LoggerTest, AsynchronousSetOutputLeavesEarlierEntriesOnTheOldOutput) {
  LogFile first(dir_.file("first")), second(dir_.file("second"));
  Logger logger(first.sink(), "", 0);
  logger.set_async(true);
  std::string a, b;
  for (int n = 0; n < 500; ++n) {
    logger.print("a" + std::to_string(n));
    a += "a" + std::to_string(n) + "\n";
  }
  logger.set_output(second.sink());
  for (int n = 0; n < 500; ++n) {
    logger.print("b" + std::to_string(n));
    b += "b" + std::to_string(n) + "\n";
  }
  logger.set_async(false);  // writes out the rest
  EXPECT_EQ(first.text(), a);
  EXPECT_EQ(second.text(), b);
  logger.print("sync again");
  EXPECT_EQ(second.text(), b + "sync again\n");
}

TEST_F(LoggerTest, AsynchronousFatalWritesWhatIsQueuedAndItsOwnEntry) {
  EXPECT_EXIT(
      {
        alarm(10);
        Logger logger(&stderr_sink(), "", 0);
        logger.set_async(true);
        for (int n = 0; n < 100; ++n) logger.print("queued " + std::to_string(n));
        logger.fatal("the end");
      },
      ::testing::ExitedWithCode(1), "queued 99\nthe end\n$");
}

TEST_F(LoggerTest, AsynchronousEntriesRaisedInsideItsOwnOutputGoToStandardError) {
  LogFile file(dir_.file("log"));
  test::StderrToFile capture(dir_.file("stderr.txt"));
  Logger* self = nullptr;
  ReportingSink sink(file.sink(), self, /*fatal=*/false);
  Logger logger(&sink, "[p] ", 0);
  self = &logger;
  logger.set_async(true);
  test::run_bounded(30s, [&] {
    logger.print("outer");
    ASSERT_TRUE(logger.flush());
  });
  EXPECT_EQ(file.text(), "[p] outer\n");
  EXPECT_EQ(read_file(dir_.file("stderr.txt")), "[p] report from inside\n");
}

}  // namespace
}  // namespace velto::log
