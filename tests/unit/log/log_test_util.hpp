#pragma once
// Helpers of the logging tests: fixed local time, calendar time points, bounded runs, and the
// entries that the concurrency tests write and check.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace velto::test {

// Local time is UTC in these tests, so calendar times, lines and file names are fixed.
inline const bool kLocalTimeIsUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// The time point of a local calendar time, plus `extra`.
inline std::chrono::system_clock::time_point at(int year, int month, int day, int hour, int minute,
                                                int second, std::chrono::nanoseconds extra = {}) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(extra);
}

// A folder of the test's own that is also the temporary directory while it exists. A death
// test's child runs the test again from the start, so its own folder lands inside the parent's
// and goes with it.
class OwnTempDir {
 public:
  OwnTempDir() {
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    ::mkdir(tmp().c_str(), 0755);
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~OwnTempDir() {
    if (saved_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_.c_str(), 1);
  }
  OwnTempDir(const OwnTempDir&) = delete;
  OwnTempDir& operator=(const OwnTempDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The temporary directory meanwhile.
  std::string tmp() const { return dir_.file("tmp"); }

 private:
  TempDir dir_;
  std::string saved_;
};

// Runs `fn` on a thread of its own and waits at most `limit`. A logger that deadlocks cannot be
// recovered from, so a run past the limit ends the whole test program with a message.
inline void run_bounded(std::chrono::seconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "still running after %llds: deadlock?\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  worker.join();
}

// The message number `seq` of thread `thread` in the concurrency tests: lengths from a few bytes
// to several kilobytes, some with a line feed inside, all telling whose they are.
inline std::string numbered_message(int thread, int seq) {
  std::size_t length =
      seq % 97 == 0 ? 5000 : static_cast<std::size_t>((seq * 131 + thread * 17) % 600);
  std::string body(length, static_cast<char>('a' + (seq + thread) % 26));
  if (seq % 7 == 0 && length > 2) body[length / 2] = '\n';
  return "t" + std::to_string(thread) + " n" + std::to_string(seq) + " " + body;
}

// Checks that `texts` together hold every entry `prefix` + numbered_message(t, n) + "\n" for
// t < threads and n < per_thread exactly once, each whole, and nothing else. Returns an empty
// text when they do, otherwise what is wrong.
inline std::string check_numbered_entries(const std::vector<std::string>& texts,
                                          const std::string& prefix, int threads, int per_thread) {
  std::set<std::pair<int, int>> seen;
  for (std::size_t which = 0; which < texts.size(); ++which) {
    const std::string& text = texts[which];
    std::size_t i = 0;
    while (i < text.size()) {
      auto where = [&] { return "text " + std::to_string(which) + " offset " + std::to_string(i); };
      if (text.compare(i, prefix.size() + 1, prefix + "t") != 0)
        return "no entry start at " + where();
      int thread = 0, seq = 0;
      if (std::sscanf(text.c_str() + i + prefix.size(), "t%d n%d ", &thread, &seq) != 2)
        return "no numbers at " + where();
      std::string entry = prefix + numbered_message(thread, seq) + "\n";
      if (text.compare(i, entry.size(), entry) != 0) return "cut or mixed entry at " + where();
      if (thread < 0 || thread >= threads || seq < 0 || seq >= per_thread)
        return "unknown entry at " + where();
      if (!seen.insert({thread, seq}).second) return "entry written twice at " + where();
      i += entry.size();
    }
  }
  std::size_t expected = static_cast<std::size_t>(threads) * static_cast<std::size_t>(per_thread);
  if (seen.size() != expected) return std::to_string(expected - seen.size()) + " entries missing";
  return "";
}

}  // namespace velto::test
