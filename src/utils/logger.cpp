// DailyFileWriter: appends log entries to a file named after the current day, hour or minute,
// with a directory fallback ("logs") and a file fallback in the temporary directory.

#include "utils/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/log/per_second.hpp"
#include "utils/dirs.hpp"

namespace velto::utils {

namespace {

using std::chrono::system_clock;

// The folder under the temporary directory that receives files the primary path refused.
constexpr const char* kFallbackFolder = "velto-websocket-logs";

struct LocalFields {
  int year, month, day, hour, minute;
};

// The rotation check converts two clock readings per write, and glibc's localtime_r takes a
// process-wide lock; the last two seconds converted on this thread are kept. Converting again
// when the second changes keeps the fields right across a DST switch.
LocalFields local_fields(system_clock::time_point when) {
  thread_local log::PerSecond<LocalFields> cache[2];
  std::int64_t second = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  return cache[second & 1].get(second, [](std::int64_t at, LocalFields& fields) {
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    fields = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
  });
}

std::string error_text(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::system_category().message(err));
}

// Joins path elements with '/' and removes repeated separators and "." elements, so "./logs"
// and "logs" give the same path.
std::string join_path(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  return std::filesystem::path(joined).lexically_normal().string();
}

// The temporary directory as the system reports it: TMPDIR, or /tmp. Read once, when the
// writer is made: nothing reads the environment while the node serves.
std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Opens for appending, creating the file when missing (0666); never truncates.
int open_append(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) *error = error_text("open", path, errno);
  return fd;
}

// The date fields of `name` when it is PREFIX-YYYY-MM-DD[-HH[-MM]].log (absent fields -1), the
// name of a file this writer made.
std::optional<std::array<int, 5>> logFileDate(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  std::array<int, 5> fields{-1, -1, -1, -1, -1};
  const std::size_t widths[] = {4, 2, 2, 2, 2};
  std::size_t n = 0;
  while (!rest.empty() && n < 5) {
    if (rest.front() != '-' || rest.size() < widths[n] + 1) return std::nullopt;
    int value = 0;
    for (char c : rest.substr(1, widths[n])) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    fields[n++] = value;
    rest.remove_prefix(widths[n - 1] + 1);
  }
  if (!rest.empty() || n < 3) return std::nullopt;
  return fields;
}

log::Logger& reporter(log::Logger* logger) {
  return logger ? *logger : log::standard();
}

}  // namespace

DailyFileWriter::DailyFileWriter(std::string dir, std::string freq, log::Logger* logger,
                                 std::string prefix, Clock clock, std::size_t maxFiles)
    : Dir(std::move(dir)),
      Freq(std::move(freq)),
      Prefix(std::move(prefix)),
      Logger(logger),
      maxFiles_(maxFiles),
      clock_(std::move(clock)),
      tempDir_(temp_dir()) {
  rotate();
}

DailyFileWriter::~DailyFileWriter() {
  if (File >= 0) ::close(File);
}

system_clock::time_point DailyFileWriter::now() const {
  return clock_ ? clock_() : system_clock::now();
}

std::string DailyFileWriter::getLogFileName() const {
  LocalFields f = local_fields(now());
  std::string name = Prefix;
  if (Freq == "daily")
    name += fmt::format("-{:04}-{:02}-{:02}", f.year, f.month, f.day);
  else if (Freq == "hourly")
    name += fmt::format("-{:04}-{:02}-{:02}-{:02}", f.year, f.month, f.day, f.hour);
  else
    name += fmt::format("-{:04}-{:02}-{:02}-{:02}-{:02}", f.year, f.month, f.day, f.hour, f.minute);
  return name + ".log";
}

log::WriteResult DailyFileWriter::write(std::string_view bytes) {
  // Each side of the comparison reads the clock on its own; daily and hourly writers thus
  // look for a new file only within the first second of a day or an hour.
  bool check;
  if (Freq == "daily")
    check = local_fields(now()).day != local_fields(now() - std::chrono::seconds(1)).day;
  else if (Freq == "hourly")
    check = local_fields(now()).hour != local_fields(now() - std::chrono::seconds(1)).hour;
  else
    check = true;
  if (check) rotate();
  ssize_t n = ::write(File, bytes.data(), bytes.size());
  if (n < 0) return {0, std::error_code(errno, std::system_category())};
  return {static_cast<std::size_t>(n), {}};
}

void DailyFileWriter::rotate() {
  std::string name = getLogFileName();
  std::string primary = join_path({Dir, name});
  if (primary == Current) return;

  if (File >= 0) {
    ::close(File);  // a close error changes nothing here
    File = -1;
  }

  // The texts here name the element of the path that could not be made.
  if (ErrorPtr err = makeDirs(Dir)) {
    if (Dir == "logs")
      reporter(Logger).fatal(fmt::format("❌ 无法创建日志目录: {}", err->message()));
    reporter(Logger).print(
        log::Level::warn,
        fmt::format("⚠️ 无法创建日志目录 {}，尝试使用备用目录: {}", Dir,
                    err->message()));
    // The new folder serves from the next file name on; this rotation still opens the path
    // in the old one.
    Dir = "logs";
    if (ErrorPtr again = makeDirs(Dir))
      reporter(Logger).fatal(fmt::format("❌ 无法创建备用日志目录: {}", again->message()));
  }

  std::string error;
  int fd = open_append(primary, &error);
  if (fd < 0) {
    std::string fallback = join_path({tempDir_, kFallbackFolder, name});
    reporter(Logger).print(
        log::Level::warn,
        fmt::format("⚠️ 无法打开日志文件 {}，尝试备选路径: {} ({})", primary,
                    fallback, error));
    std::string folder = std::filesystem::path(fallback).parent_path().string();
    if (ErrorPtr err = makeDirs(folder))
      reporter(Logger).fatal(fmt::format("❌ 无法创建备选日志目录: {}", err->message()));
    fd = open_append(fallback, &error);
    if (fd < 0) reporter(Logger).fatal(fmt::format("❌ 无法打开备选日志文件: {}", error));
  }

  File = fd;
  // The primary path, also after a fallback: later rotations of this period stop early.
  Current = primary;
  if (maxFiles_ > 0) removeOldFiles();
}

// Runs where rotations run: on the logger's writer thread once the log is asynchronous, never on
// an I/O thread. Only names of this writer's own pattern count; the newest are kept by the date
// in the name (a daily file sorts before the hourly files of its day).
void DailyFileWriter::removeOldFiles() {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::array<int, 5>, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(Dir.empty() ? "." : Dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (join_path({Dir, name}) == Current) continue;  // kept whatever its date
    if (auto when = logFileDate(name, Prefix)) found.emplace_back(*when, it->path());
  }
  if (found.size() < maxFiles_) return;
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i + maxFiles_ - 1 < found.size(); ++i) {
    if (!fs::remove(found[i].second, ec) && ec)
      reporter(Logger).print(log::Level::warn,
                             fmt::format("⚠️ 无法删除旧日志文件 {}: {}",
                                         found[i].second.string(), ec.message()));
  }
}

DailyFileWriter* NewDailyFileWriter(const std::string& dir, const std::string& freq,
                                    log::Logger* logger, const std::string& prefix,
                                    std::size_t maxFiles) {
  return new DailyFileWriter(dir, freq, logger, prefix, {}, maxFiles);
}

}  // namespace velto::utils
