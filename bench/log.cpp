// The logger against bare write(2) calls of the same entry bytes to a file on the same file
// system, side by side in one run. Goals: (a) one thread: a logged entry costs at most 1.5
// bare writes; (b) eight threads logging at once: at least as many entries per second as one
// thread makes with bare writes. The summary after the table gives both ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>

#include "platform/log/logger.hpp"
#include "utils/logger.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

// Entries per thread in one timed round: long enough to dwarf starting the threads.
constexpr int kEntriesPerThread = 20000;

// A node line of the usual length.
const std::string kPrefix = "[Node:local] ";
const std::string kMessage =
    "✅ 消息已发送到客户端 local-0b6f3c1e-3f1d-4c1a-9a57-5d2f0c7d9e11 (用户 user-42)";
constexpr unsigned kFlags = log::kDate | log::kTime | log::kMicroseconds;

// The log file, in a fresh folder under the temporary directory; emptied between rounds so
// the file does not grow through the run.
class Target {
 public:
  Target() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-bench-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fd_ = ::open((dir_ + "/bench.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  ~Target() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int fd_;
};

void empty_file(int fd) {
  [[maybe_unused]] int rc = ::ftruncate(fd, 0);
}

// Runs `work` on `threads` threads at once; returns the wall time from the common start to
// the end of the last one.
template <class Work>
double timed_round(int threads, Work&& work) {
  std::latch start(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      start.wait();
      work();
    });
  auto begin = Clock::now();
  start.count_down();
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Timed rounds of `work`; `empty` runs between them, outside the timing.
template <class Empty, class Work>
void run_rounds(benchmark::State& state, Empty&& empty, Work&& work) {
  int threads = static_cast<int>(state.range(0));
  double seconds = 0;
  double entries = 0;
  for (auto _ : state) {
    double round = timed_round(threads, work);
    state.SetIterationTime(round);
    seconds += round;
    entries += static_cast<double>(threads) * kEntriesPerThread;
    empty();
  }
  state.counters["ns_per_entry"] = seconds * 1e9 / entries;
  state.counters["entries_per_s"] = entries / seconds;
}

void BM_BareWrite(benchmark::State& state) {
  Target target;
  const std::string entry =
      log::format_entry(kPrefix, kFlags, std::chrono::system_clock::now(), kMessage);
  run_rounds(
      state, [&] { empty_file(target.fd()); },
      [&] {
        for (int i = 0; i < kEntriesPerThread; ++i)
          benchmark::DoNotOptimize(::write(target.fd(), entry.data(), entry.size()));
      });
}

void BM_Logger(benchmark::State& state) {
  Target target;
  log::FdSink sink(target.fd());
  log::Logger logger(&sink, kPrefix, kFlags);
  run_rounds(
      state, [&] { empty_file(target.fd()); },
      [&] {
        for (int i = 0; i < kEntriesPerThread; ++i) logger.print(kMessage);
      });
}

// The node's mode once started: callers only queue, the logger's thread writes. Timed: the
// callers; the writer catches up (flush) between rounds.
void BM_LoggerAsync(benchmark::State& state) {
  Target target;
  log::FdSink sink(target.fd());
  log::Logger logger(&sink, kPrefix, kFlags);
  logger.set_async(true);
  run_rounds(
      state,
      [&] {
        logger.flush();
        empty_file(target.fd());
      },
      [&] {
        for (int i = 0; i < kEntriesPerThread; ++i) logger.print(kMessage);
      });
}

// The node's own arrangement, for information: the logger writing into a daily file writer.
void BM_LoggerIntoDailyFile(benchmark::State& state) {
  Target target;
  log::Logger logger(&log::stderr_sink(), kPrefix, kFlags);
  utils::DailyFileWriter writer(target.dir(), "daily", &logger, "bench");
  logger.set_output(&writer);
  run_rounds(
      state, [&] { empty_file(writer.File); },
      [&] {
        for (int i = 0; i < kEntriesPerThread; ++i) logger.print(kMessage);
      });
  logger.set_output(&log::stderr_sink());
}

BENCHMARK(BM_BareWrite)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Logger)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrite)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Logger)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerAsync)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerIntoDailyFile)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's counters (the median when repetitions are asked for) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        std::string key = run.run_name.function_name + "/" + run.run_name.args;
        if (median || !medians_.count(key)) {
          ns_per_entry_[key] = run.counters.at("ns_per_entry");
          entries_per_s_[key] = run.counters.at("entries_per_s");
        }
        if (median) medians_[key] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void summarise() const {
    // Each goal is a ratio of a counter of the logger's run to the same counter of a bare write.
    struct Goal {
      const char* format;  // of the logger's value, the bare write's, the ratio, met or MISSED
      const std::map<std::string, double>& counter;
      const char* logger;
      const char* bare;
      bool at_most;  // the ratio must stay at or below `bound`, else at or above it
      double bound;
    };
    const Goal goals[] = {
        {"(a) one thread: logger %.0f ns/entry, bare write %.0f ns/entry: %.2fx (goal <= 1.5x) "
         "%s\n",
         ns_per_entry_, "BM_Logger/1", "BM_BareWrite/1", true, 1.5},
        {"(b) eight threads: logger %.0f entries/s, one-thread bare write %.0f writes/s: %.2fx "
         "(goal >= 1.0x) %s\n",
         entries_per_s_, "BM_Logger/8", "BM_BareWrite/1", false, 1.0},
    };
    auto have = [&](const char* key) { return ns_per_entry_.count(key) > 0; };
    for (const Goal& g : goals) {
      if (!have(g.bare) || !have(g.logger)) continue;
      double logger = g.counter.at(g.logger), bare = g.counter.at(g.bare), ratio = logger / bare;
      bool met = g.at_most ? ratio <= g.bound : ratio >= g.bound;
      std::printf(g.format, logger, bare, ratio, met ? "met" : "MISSED");
    }
    if (have("BM_BareWrite/1") && have("BM_LoggerAsync/1") && have("BM_LoggerAsync/8")) {
      std::printf(
          "asynchronous mode (the node's once started): one thread %.0f ns/entry (%.2fx a bare "
          "write), eight threads %.0f entries/s (%.2fx one-thread bare writes)\n",
          ns_per_entry_.at("BM_LoggerAsync/1"),
          ns_per_entry_.at("BM_LoggerAsync/1") / ns_per_entry_.at("BM_BareWrite/1"),
          entries_per_s_.at("BM_LoggerAsync/8"),
          entries_per_s_.at("BM_LoggerAsync/8") / entries_per_s_.at("BM_BareWrite/1"));
    }
  }

 private:
  std::map<std::string, double> ns_per_entry_, entries_per_s_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summarise();
  benchmark::Shutdown();
  return 0;
}
