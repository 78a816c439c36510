// The process metrics, read from /proc at scrape time.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/registry.hpp"

namespace velto::metrics {

namespace {
// The second field of statm counts resident pages, so it is multiplied by the page size: 2500
// pages of 4096 bytes give 10240000. A failed read reports 0.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd, skipping the names "." and "..", which are no descriptors.
// Reports 0 when the directory cannot be opened.
double open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return static_cast<double>(n - 1);  // less the one opendir holds
}

// utime and stime, fields 14 and 15 of /proc/self/stat, counted after the command's ')' (the
// command may hold spaces).
double cpu_seconds() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the ')' and the space after it, so the first word read is field 3, which is where the
  // loop's numbering starts.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 ticks per second give 3
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
}  // namespace

void add_process_metrics(Registry& registry) {
  registry.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", resident_bytes);
  registry.gauge("process_open_fds", "Number of open file descriptors.", open_fds);
  registry.counter_callback("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", cpu_seconds);
}

}  // namespace velto::metrics
