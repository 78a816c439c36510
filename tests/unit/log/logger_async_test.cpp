// The logger in its asynchronous mode: entries whole and in order after a flush, printing that
// never waits for the output, callers held by a full queue and let go, output switches, fatal,
// and re-entry from its own output.

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "support/capture.hpp"
#include "unit/log/logger_fixture.hpp"

namespace velto::log {
namespace {

using namespace std::chrono_literals;
using namespace test_logger;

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
  test::Capture capture(STDERR_FILENO);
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
  EXPECT_EQ(capture.text(), "[p] report from inside\n");
}

}  // namespace
}  // namespace velto::log
