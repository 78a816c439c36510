// DailyFileWriter: file names, switches by day, hour and minute, directory and file
// fallbacks, the fatal cases, and its logger re-entering from inside a write.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/support.hpp"
#include "unit/log/log_test_util.hpp"
#include "utils/logger.hpp"

namespace velto::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::at;
using test::read_file;
using test::write_file;

std::string os_text(int err) {
  return std::strerror(err);
}

// Every test runs in a working directory of its own, with the temporary directory (and so the
// fallback folder) inside its own folder too.
class DailyFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    saved_cwd_ = fs::current_path();
    fs::create_directories(work());
    ASSERT_EQ(::chdir(work().c_str()), 0);
  }
  void TearDown() override { fs::current_path(saved_cwd_); }
  ~DailyFileWriterTest() override { ::close(diag_fd_); }

  std::string work() const { return root_.file("work"); }
  std::string tmp() const { return root_.tmp(); }
  std::string fallback(const std::string& name) const {
    return tmp() + "/velto-websocket-logs/" + name;
  }
  DailyFileWriter::Clock clock() {
    return [this] { return now_; };
  }
  // The names and contents of the files in `dir`.
  static std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      found[entry.path().filename().string()] = read_file(entry.path().string());
    return found;
  }
  void write(DailyFileWriter& writer, const std::string& text) {
    log::WriteResult r = writer.write(text);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.written, text.size());
  }

  test::OwnTempDir root_;
  fs::path saved_cwd_;
  system_clock::time_point now_;
  // Receives the writer's warnings, without date and time so they can be compared whole.
  int diag_fd_ =
      ::open(root_.file("diag").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  log::FdSink diag_sink_{diag_fd_};
  log::Logger diag_{&diag_sink_, "", 0};
  std::string diag() const { return read_file(root_.file("diag")); }
};

struct Step {
  system_clock::time_point when;
  std::string text;
};

struct SwitchCase {
  const char* name;
  const char* freq;
  system_clock::time_point made;
  std::vector<Step> steps;
  std::map<std::string, std::string> files;  // what the folder holds afterwards
};

// With a bound on the files, every switch deletes the oldest of the writer's own files beyond it
// (the current one counted), whatever their period; other names stay.
TEST_F(DailyFileWriterTest, KeepsAtMostMaxFilesOfItsOwn) {
  fs::create_directories("logs");
  for (const char* name : {"p-2025-03-06.log", "p-2025-03-07-13.log", "q-2025-03-01.log",
                           "p-2025-03-01.txt", "p-x-2025-03-01.log"})
    write_file(std::string("logs/") + name, "old");
  now_ = at(2025, 3, 7, 14, 5, 10);
  DailyFileWriter writer("logs", "minute", &diag_, "p", clock(), 3);
  auto own = [&] {
    std::vector<std::string> names;
    for (const auto& [name, text] : files_in("logs"))
      if (name.starts_with("p-2025") && name.ends_with(".log")) names.push_back(name);
    return names;
  };
  EXPECT_EQ(own(), (std::vector<std::string>{"p-2025-03-06.log", "p-2025-03-07-13.log",
                                             "p-2025-03-07-14-05.log"}));
  now_ = at(2025, 3, 7, 14, 6, 0);
  write(writer, "a");
  now_ = at(2025, 3, 7, 14, 7, 0);
  write(writer, "b");
  EXPECT_EQ(own(), (std::vector<std::string>{"p-2025-03-07-14-05.log", "p-2025-03-07-14-06.log",
                                             "p-2025-03-07-14-07.log"}));
  EXPECT_EQ(files_in("logs").size(), 6u);  // the three files of other names are left
  EXPECT_EQ(diag(), "");
}

TEST_F(DailyFileWriterTest, SwitchesFilesAsTimePasses) {
  const SwitchCase cases[] = {
      {"made at ten opens the file of that day at once",
       "daily",
       at(2025, 3, 7, 10, 0, 0),
       {},
       {{"p-2025-03-07.log", ""}}},
      {"daily: a write in the first second of a day opens the new day's file",
       "daily",
       at(2025, 3, 7, 23, 59, 58),
       {{at(2025, 3, 7, 23, 59, 58), "a"}, {at(2025, 3, 8, 0, 0, 0, 400ms), "b"}},
       {{"p-2025-03-07.log", "a"}, {"p-2025-03-08.log", "b"}}},
      {"daily: a first write at 00:00:05 stays in the old file until a later first second",
       "daily",
       at(2025, 3, 7, 10, 0, 0),
       {{at(2025, 3, 8, 0, 0, 5), "a"},
        {at(2025, 3, 8, 12, 0, 0), "b"},
        {at(2025, 3, 9, 0, 0, 0, 999ms), "c"},
        {at(2025, 3, 9, 0, 0, 1), "d"}},
       {{"p-2025-03-07.log", "ab"}, {"p-2025-03-09.log", "cd"}}},
      {"daily: across a month and a year",
       "daily",
       at(2025, 12, 31, 23, 0, 0),
       {{at(2026, 1, 1, 0, 0, 0, 1ms), "a"}},
       {{"p-2025-12-31.log", ""}, {"p-2026-01-01.log", "a"}}},
      {"hourly: the same at every full hour",
       "hourly",
       at(2025, 3, 7, 14, 59, 59),
       {{at(2025, 3, 7, 14, 59, 59, 500ms), "a"},
        {at(2025, 3, 7, 15, 0, 0, 500ms), "b"},
        {at(2025, 3, 7, 15, 0, 3), "c"},
        {at(2025, 3, 7, 16, 0, 2), "d"},
        {at(2025, 3, 8, 0, 0, 0), "e"}},
       {{"p-2025-03-07-14.log", "a"},
        {"p-2025-03-07-15.log", "bcd"},
        {"p-2025-03-08-00.log", "e"}}},
      {"per minute: the first write of each minute opens that minute's file",
       "minute",
       at(2025, 3, 7, 14, 5, 10),
       {{at(2025, 3, 7, 14, 5, 10), "a"},
        {at(2025, 3, 7, 14, 5, 59, 900ms), "b"},
        {at(2025, 3, 7, 14, 6, 30), "c"},
        {at(2025, 3, 7, 14, 8, 1), "d"}},
       {{"p-2025-03-07-14-05.log", "ab"},
        {"p-2025-03-07-14-06.log", "c"},
        {"p-2025-03-07-14-08.log", "d"}}},
      {"\"Daily\" with a capital is per minute",
       "Daily",
       at(2025, 3, 7, 14, 5, 10),
       {{at(2025, 3, 7, 14, 6, 0), "a"}},
       {{"p-2025-03-07-14-05.log", ""}, {"p-2025-03-07-14-06.log", "a"}}},
      {"\"HOURLY\" is per minute",
       "HOURLY",
       at(2025, 3, 7, 9, 5, 10),
       {{at(2025, 3, 7, 9, 5, 20), "a"}, {at(2025, 3, 7, 9, 7, 0), "b"}},
       {{"p-2025-03-07-09-05.log", "a"}, {"p-2025-03-07-09-07.log", "b"}}},
      {"an empty frequency is per minute",
       "",
       at(2025, 3, 7, 9, 5, 10),
       {},
       {{"p-2025-03-07-09-05.log", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work() + "/logs");
    now_ = c.made;
    DailyFileWriter writer("logs", c.freq, &diag_, "p", clock());
    for (const auto& step : c.steps) {
      now_ = step.when;
      write(writer, step.text);
    }
    EXPECT_EQ(files_in(work() + "/logs"), c.files);
  }
  EXPECT_EQ(diag(), "");
}

TEST_F(DailyFileWriterTest, TwoWritesInTheSameFirstSecondOpenOneFile) {
  now_ = at(2025, 3, 7, 23, 0, 0);
  DailyFileWriter writer("logs", "daily", &diag_, "p", clock());
  now_ = at(2025, 3, 8, 0, 0, 0, 100ms);
  write(writer, "a");
  EXPECT_EQ(writer.Current, "logs/p-2025-03-08.log");
  // Had the second write opened the file again, it would create it anew.
  fs::remove(work() + "/logs/p-2025-03-08.log");
  now_ = at(2025, 3, 8, 0, 0, 0, 900ms);
  write(writer, "b");
  EXPECT_FALSE(fs::exists(work() + "/logs/p-2025-03-08.log"));
}

TEST_F(DailyFileWriterTest, FieldsAndTheNameOfTheCurrentTime) {
  now_ = at(2025, 3, 7, 14, 5, 9);
  DailyFileWriter writer("logs", "hourly", &diag_, "node1", clock());
  EXPECT_EQ(writer.Dir, "logs");
  EXPECT_EQ(writer.Freq, "hourly");
  EXPECT_EQ(writer.Prefix, "node1");
  EXPECT_EQ(writer.Logger, &diag_);
  EXPECT_GE(writer.File, 0);
  EXPECT_EQ(writer.Current, "logs/node1-2025-03-07-14.log");
  EXPECT_EQ(writer.getLogFileName(), "node1-2025-03-07-14.log");
  now_ = at(2025, 11, 30, 3, 45, 0);
  EXPECT_EQ(writer.getLogFileName(), "node1-2025-11-30-03.log");
  writer.Freq = "daily";
  EXPECT_EQ(writer.getLogFileName(), "node1-2025-11-30.log");
  writer.Freq = "minute";
  EXPECT_EQ(writer.getLogFileName(), "node1-2025-11-30-03-45.log");
}

TEST_F(DailyFileWriterTest, PrimaryPathIsNormalised) {
  const std::string abs = work() + "/abs";
  const std::pair<std::string, std::string> cases[] = {
      {"logs", "logs/p-2025-03-07.log"},    {"./logs", "logs/p-2025-03-07.log"},
      {"logs/", "logs/p-2025-03-07.log"},   {".//logs/./", "logs/p-2025-03-07.log"},
      {"a/b/../c", "a/c/p-2025-03-07.log"}, {abs + "//./x", abs + "/x/p-2025-03-07.log"},
  };
  now_ = at(2025, 3, 7, 10, 0, 0);
  for (const auto& [dir, current] : cases) {
    DailyFileWriter writer(dir, "daily", &diag_, "p", clock());
    EXPECT_EQ(writer.Current, current) << dir;
    EXPECT_TRUE(fs::is_regular_file(current)) << dir;
  }
  EXPECT_EQ(diag(), "");
}

TEST_F(DailyFileWriterTest, CreatesMissingParentsWithModes) {
  now_ = at(2025, 3, 7, 10, 0, 0);
  mode_t old_mask = ::umask(0);
  { DailyFileWriter writer("deep/er/logs", "daily", &diag_, "p", clock()); }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat("deep/er/logs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat("deep", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat("deep/er/logs/p-2025-03-07.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(DailyFileWriterTest, RestartAppendsToTheFileOfThePeriod) {
  fs::create_directories("logs");
  write_file("logs/p-2025-03-07.log", "before\n");
  now_ = at(2025, 3, 7, 10, 0, 0);
  {
    DailyFileWriter writer("logs", "daily", &diag_, "p", clock());
    write(writer, "first\n");
  }
  now_ = at(2025, 3, 7, 18, 0, 0);
  DailyFileWriter writer("logs", "daily", &diag_, "p", clock());
  write(writer, "second\n");
  EXPECT_EQ(read_file("logs/p-2025-03-07.log"), "before\nfirst\nsecond\n");
}

TEST_F(DailyFileWriterTest, UncreatableDirFallsBackToLogsFromTheNextNameOn) {
  write_file(root_.file("blocker"), "a file, not a folder");
  const std::string dir = root_.file("blocker") + "/sub";
  const std::string primary = dir + "/p-2025-03-07.log";
  now_ = at(2025, 3, 7, 10, 0, 0);
  DailyFileWriter writer(dir, "daily", &diag_, "p", clock());
  EXPECT_EQ(diag(), "⚠️ 无法创建日志目录 " + dir + "，尝试使用备用目录: mkdir " +
                        root_.file("blocker") + ": " + os_text(ENOTDIR) + "\n" +
                        "⚠️ 无法打开日志文件 " + primary +
                        "，尝试备选路径: " + fallback("p-2025-03-07.log") + " (open " + primary +
                        ": " + os_text(ENOTDIR) + ")\n");
  EXPECT_EQ(writer.Dir, "logs");
  EXPECT_EQ(writer.Current, primary);
  now_ = at(2025, 3, 7, 12, 0, 0);
  write(writer, "a");
  EXPECT_EQ(read_file(fallback("p-2025-03-07.log")), "a");
  now_ = at(2025, 3, 8, 0, 0, 0, 500ms);
  write(writer, "b");
  EXPECT_EQ(writer.Current, "logs/p-2025-03-08.log");
  EXPECT_EQ(files_in("logs"), (std::map<std::string, std::string>{{"p-2025-03-08.log", "b"}}));
  EXPECT_EQ(read_file(fallback("p-2025-03-07.log")), "a");
}

TEST_F(DailyFileWriterTest, PrimaryPathThatIsAFolderUsesTheFallbackUntilThePeriodEnds) {
  fs::create_directories("logs/p-2025-03-07-14-05.log");
  now_ = at(2025, 3, 7, 14, 5, 10);
  DailyFileWriter writer("logs", "minute", &diag_, "p", clock());
  EXPECT_EQ(diag(),
            "⚠️ 无法打开日志文件 logs/p-2025-03-07-14-05.log，尝试备选路径: " +
                fallback("p-2025-03-07-14-05.log") +
                " (open logs/p-2025-03-07-14-05.log: " + os_text(EISDIR) + ")\n");
  for (auto when : {at(2025, 3, 7, 14, 5, 20), at(2025, 3, 7, 14, 5, 40)}) {
    now_ = when;
    write(writer, "x");
  }
  EXPECT_EQ(read_file(fallback("p-2025-03-07-14-05.log")), "xx");
  now_ = at(2025, 3, 7, 14, 6, 1);
  write(writer, "y");
  EXPECT_EQ(read_file("logs/p-2025-03-07-14-06.log"), "y");
  // One warning in all: the later writes of that minute stopped at the unchanged path.
  const std::string warnings = diag();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

TEST_F(DailyFileWriterTest, FailuresOfTheFirstRotationEndTheProcess) {
  struct FatalCase {
    const char* name;
    const char* dir;
    std::function<void()> arrange;
    const char* output;  // a pattern of what reaches standard error
  };
  const FatalCase cases[] = {
      {"\"logs\" cannot be created", "logs", [] { write_file("logs", ""); },
       "^❌ 无法创建日志目录: mkdir logs: Not a directory\n$"},
      {"\"./logs\" cannot be created: one warning, then \"logs\", the same folder", "./logs",
       [] { write_file("logs", ""); },
       "^⚠️ 无法创建日志目录 \\./logs，尝试使用备用目录: mkdir \\./logs: Not "
       "a "
       "directory\n"
       "❌ 无法创建备用日志目录: mkdir logs: Not a directory\n$"},
      {"the fallback folder cannot be created", "logs",
       [this] {
         fs::create_directories("logs/p-2025-03-07.log");
         write_file(tmp() + "/velto-websocket-logs", "");
       },
       "^⚠️ 无法打开日志文件 logs/p-2025-03-07\\.log，尝试备选路径: .*\n"
       "❌ 无法创建备选日志目录: mkdir .*/velto-websocket-logs: Not a directory\n$"},
      {"the fallback file cannot be opened", "logs",
       [this] {
         fs::create_directories("logs/p-2025-03-07.log");
         fs::create_directories(fallback("p-2025-03-07.log"));
       },
       "^⚠️ 无法打开日志文件 .*\n"
       "❌ 无法打开备选日志文件: open .*/velto-websocket-logs/p-2025-03-07\\.log: Is a "
       "directory\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.arrange();
          log::Logger logger(&log::stderr_sink(), "", 0);
          now_ = at(2025, 3, 7, 10, 0, 0);
          DailyFileWriter writer(c.dir, "daily", &logger, "p", clock());
        },
        ::testing::ExitedWithCode(1), c.output);
  }
}

TEST_F(DailyFileWriterTest, NewDailyFileWriterOpensTheFileOfNow) {
  std::string before = test::today();
  DailyFileWriter* writer = NewDailyFileWriter("./logs", "daily", &diag_, "velto-websocket");
  std::string after = test::today();  // the two differ only right at midnight
  EXPECT_THAT(writer->Current, ::testing::AnyOf("logs/velto-websocket-" + before + ".log",
                                                "logs/velto-websocket-" + after + ".log"));
  EXPECT_TRUE(fs::is_regular_file(writer->Current));
  delete writer;
}

// The writer's logger is the very logger whose output the writer is: its reports from inside
// a write must go to standard error, without waiting for the lock that write holds.
TEST_F(DailyFileWriterTest, ReportsFromInsideItsOwnLoggersWriteGoToStandardError) {
  EXPECT_EXIT(
      {
        alarm(10);  // a deadlock ends the child, and the test fails
        log::Logger logger(&log::stderr_sink(), "[p] ", 0);
        now_ = at(2025, 3, 7, 14, 5, 10);
        DailyFileWriter writer("logs", "minute", &logger, "p", clock());
        logger.set_output(&writer);
        logger.print("before");
        fs::create_directories("logs/p-2025-03-07-14-06.log");
        now_ = at(2025, 3, 7, 14, 6, 1);
        logger.print("after");
        bool right = read_file("logs/p-2025-03-07-14-05.log") == "[p] before\n" &&
                     read_file(fallback("p-2025-03-07-14-06.log")) == "[p] after\n";
        std::fprintf(stderr, "%s\n", right ? "files right" : "files wrong");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[p\\] ⚠️ 无法打开日志文件 "
      "logs/p-2025-03-07-14-06\\.log，尝试备选路径: "
      ".*\nfiles "
      "right\n$");
}

TEST_F(DailyFileWriterTest, FatalFromInsideItsOwnLoggersWriteGoesToStandardErrorAndExits) {
  EXPECT_EXIT(
      {
        alarm(10);
        log::Logger logger(&log::stderr_sink(), "[p] ", 0);
        now_ = at(2025, 3, 7, 14, 5, 10);
        DailyFileWriter writer("logs", "minute", &logger, "p", clock());
        logger.set_output(&writer);
        fs::create_directories("logs/p-2025-03-07-14-06.log");
        write_file(tmp() + "/velto-websocket-logs", "");
        now_ = at(2025, 3, 7, 14, 6, 1);
        logger.print("after");
      },
      ::testing::ExitedWithCode(1),
      "^\\[p\\] ⚠️ 无法打开日志文件 .*\n\\[p\\] ❌ 无法创建备选日志目录: "
      ".*\n$");
}

TEST_F(DailyFileWriterTest, ConcurrentEntriesStayWholeAcrossFileSwitches) {
  // Per-minute files, and a clock that moves a minute on every hundredth call: entries from
  // many threads spread over many files, each whole and written once.
  std::atomic<int> calls{0};
  auto start = at(2025, 3, 7, 14, 0, 0);
  log::Logger logger(&log::stderr_sink(), "[p] ", 0);
  DailyFileWriter writer("logs", "minute", &logger, "p",
                         [&] { return start + std::chrono::minutes(calls++ / 100); });
  logger.set_output(&writer);
  constexpr int kThreads = 8, kPerThread = 1000;
  test::run_bounded(120s, [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&, t] {
        for (int n = 0; n < kPerThread; ++n) logger.print(test::numbered_message(t, n));
      });
    for (auto& w : workers) w.join();
  });
  std::vector<std::string> texts;
  for (const auto& [name, text] : files_in("logs")) texts.push_back(text);
  EXPECT_GT(texts.size(), 1u);
  EXPECT_EQ(test::check_numbered_entries(texts, "[p] ", kThreads, kPerThread), "");
}

}  // namespace
}  // namespace velto::utils
