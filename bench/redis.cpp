// Redis client benchmarks beside redis-benchmark on the same private redis-server in the same
// run: PUBLISH throughput with 64 concurrent tasks, and the round-trip latency of one task
// sending PINGs one after another. Prints one table; goals: throughput at least 1.0x the tool's,
// median latency at most 1.25x the tool's.
//
//   bench_redis [rounds=5] [io_threads=1]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/net.hpp"
#include "platform/redis/client.hpp"

namespace {

using namespace velto;
using clock_type = std::chrono::steady_clock;

// publish_total must stay a multiple of this: each task sends publish_total / publish_tasks
// commands, here 400000 / 64 = 6250, while the rate is computed from publish_total itself. A
// remainder would be counted without having been sent.
constexpr int publish_tasks = 64;
constexpr int publish_total = 400000;
constexpr int ping_total = 100000;

// A typical cluster envelope: a delivery frame of a short text message, wrapped.
std::string envelope() {
  // The frame sits inside a JSON string of the outer object, so its quotes reach the wire as
  // backslash-quote and its line end as the two characters backslash and n, not as a real newline.
  std::string frame =
      "{\\\"message_id\\\":\\\"6f1c2a9e-3b4d-4e8f-9a0b-1c2d3e4f5a6b\\\",\\\"sender_user_id\\\":"
      "\\\"user-1001\\\",\\\"receiver_id\\\":\\\"user-2002\\\",\\\"message_type\\\":0,"
      "\\\"content\\\":"
      "\\\"Hello, are you free for the follow-up call tomorrow at ten?\\\",\\\"send_time\\\":"
      "\\\"2026-12-30T10:15:42+08:00\\\"}\\n";
  return "{\"sender_node_id\":\"node-a\",\"client_id\":\"node-b-8d3f5c1e-2a7b-4c9d-b1e0-"
         "5f6a7b8c9d0e\",\"message\":\"" +
         frame + "\"}";
}

// Lets the kernel pick a loopback port, reads the number back with getsockname, and closes the
// socket before returning so that redis-server can bind the port itself.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The zeroed sin_port stays as it is: binding to port 0 is what asks the kernel for an unused
  // one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Readiness probe for Server: a completed TCP connect means that something listens on the port.
// The connection is dropped at once and no Redis command is sent.
bool can_connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A redis-server of the benchmark's own, persistence off, killed with the object.
class Server {
 public:
  Server() : port_(free_port()) {
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    // In the child, both output streams go to /dev/null so that the server's log does not mix with
    // the table. execlp returns only on failure; _exit then ends the child without running exit
    // handlers or flushing stdio buffers copied from the parent.
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls up to 500 times with 10 ms pauses, so about 5 s at most. A failed exec is noticed only
    // here, as a port that does not open.
    for (int i = 0; i < 500 && !can_connect(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!can_connect(port_)) throw std::runtime_error("redis-server did not start");
  }
  // SIGKILL is enough because persistence is off and there is no data to save; waitpid then reaps
  // the child so that no zombie remains.
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs redis-benchmark and returns {rps, p50 in ms} from its CSV line.
std::pair<double, double> redis_benchmark(unsigned short port, const std::string& args) {
  // args goes into a shell command unchanged, so callers must quote whatever the shell would
  // interpret.
  std::string cmd =
      fmt::format("redis-benchmark -h 127.0.0.1 -p {} --csv --precision 3 {}", port, args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("redis-benchmark did not start");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // The last line: "name","rps","avg","min","p50","p95","p99","max".
  std::size_t last = out.rfind("\n\"", out.size() - 2);
  // The search started at size - 2 to step over the final newline. With a single line, or no
  // output at all, nothing is found and the whole text is taken; empty output then fails the field
  // count below.
  std::string line = out.substr(last == std::string::npos ? 0 : last + 1);
  std::vector<std::string> fields;
  // Walks backwards from closing quote to opening quote, inserting at the front to keep the fields
  // in their printed order. Setting i to the opening quote makes the next step continue just
  // before it, past the comma.
  for (std::size_t i = line.size(); i-- > 0;) {
    if (line[i] != '"') continue;
    std::size_t open = line.rfind('"', i - 1);
    fields.insert(fields.begin(), line.substr(open + 1, i - open - 1));
    i = open;
  }
  // Counted from the end: the test's name may itself hold quotes.
  if (fields.size() < 8) throw std::runtime_error("unexpected redis-benchmark output: " + out);
  // With exactly 8 fields, n - 7 is index 1 (rps) and n - 4 is index 4 (p50). If quotes in the
  // name split it into 5 pieces, n is 12 and the indexes become 5 and 8, still the same columns.
  const std::size_t n = fields.size();
  return {std::stod(fields[n - 7]), std::stod(fields[n - 4])};
}

// Runs an io_context on its own threads for the length of one measurement. The work guard keeps
// run() from returning while no coroutine is pending, such as between warm-up and the timed part.
// The destructor stops the context and joins the threads before the members are destroyed.
class Loop {
 public:
  explicit Loop(int threads) : guard_(net::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Loop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& context() { return ctx_; }

 private:
  net::io_context ctx_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Sends one command at a time and awaits its reply, so the number of publishers bounds the
// commands in flight. The client and payload are held by reference and must outlive the coroutine;
// our_publish ensures this by waiting on the futures.
net::awaitable<int> publisher(redis::Client& client, int count, const std::string& payload) {
  int errors = 0;
  for (int i = 0; i < count; ++i) {
    // Built apart from the co_await: g++ 12 rejects a braced list of mixed literals inside one.
    std::vector<std::string> cmd{"publish", "ws_messages", payload};
    redis::Result r = co_await client.command(std::move(cmd));
    // An error is counted instead of thrown, so the remaining commands are still sent and the
    // total stays fixed.
    if (r.error) ++errors;
  }
  co_return errors;
}

// Commands per second of 64 tasks publishing the envelope through one client.
double our_publish(unsigned short port, int io_threads, const std::string& payload) {
  Loop loop(io_threads);
  redis::Options options;
  options.addr = "127.0.0.1:" + std::to_string(port);
  redis::Client client(loop.context().get_executor(), options);
  // Connections are opened before the clock starts, as redis-benchmark does.
  {
    // 64 tasks of 50 commands run concurrently, as in the timed part. All are spawned before the
    // first get(), which would otherwise run them one by one. Their error counts are dropped.
    std::vector<std::future<int>> warm;
    for (int t = 0; t < publish_tasks; ++t)
      warm.push_back(
          net::co_spawn(loop.context(), publisher(client, 50, payload), net::use_future));
    for (auto& f : warm) f.get();
  }
  std::vector<std::future<int>> tasks;
  const auto start = clock_type::now();
  for (int t = 0; t < publish_tasks; ++t)
    tasks.push_back(net::co_spawn(loop.context(),
                                  publisher(client, publish_total / publish_tasks, payload),
                                  net::use_future));
  int errors = 0;
  // The futures are collected in spawn order, but the loop ends only when the slowest task has
  // finished, so the time covers all of them.
  for (auto& f : tasks) errors += f.get();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (errors) fmt::print(stderr, "{} publish errors\n", errors);
  return publish_total / seconds;
}

net::awaitable<std::vector<double>> pinger(redis::Client& client, int count) {
  std::vector<double> micros;
  micros.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> cmd{"ping"};
    // The clock starts after the command vector is built, so only the client call and its reply
    // are measured. Likewise, the reserve above keeps reallocation out of the loop.
    const auto start = clock_type::now();
    redis::Result r = co_await client.command(std::move(cmd));
    micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    // The exception travels through the future and is rethrown by get() in our_ping_median, so a
    // failed PING ends the measurement instead of adding a sample.
    if (r.error) throw std::runtime_error(r.error->message());
  }
  co_return micros;
}

// Median round trip of one task's sequential PINGs, in microseconds.
double our_ping_median(unsigned short port, int io_threads) {
  Loop loop(io_threads);
  redis::Options options;
  options.addr = "127.0.0.1:" + std::to_string(port);
  redis::Client client(loop.context().get_executor(), options);
  // 1000 untimed PINGs open the connection and warm the path up; their samples are discarded.
  net::co_spawn(loop.context(), pinger(client, 1000), net::use_future).get();
  std::vector<double> micros =
      net::co_spawn(loop.context(), pinger(client, ping_total), net::use_future).get();
  // Only the middle element has to be in place, so a full sort of the 100000 samples is avoided;
  // the result is the one at index 50000.
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  return micros[micros.size() / 2];
}

// Takes a copy because it sorts, leaving the caller's per-round order intact. The input must not
// be empty; an even count gives the upper middle, so 4 values yield the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises that to 1, so at least one round runs
  // and the medians have input.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int io_threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::string payload = envelope();
  Server server;

  std::vector<double> ours_rps, tool_rps, ours_p50, tool_p50;
  // The tool gets the same connection-level concurrency figure, command total and payload as
  // our_publish. The payload holds quotes and spaces, hence the shell quoting.
  const std::string publish_args = fmt::format("-c {} --threads 4 -n {} PUBLISH ws_messages {}",
                                               publish_tasks, publish_total, shell_quote(payload));
  const std::string ping_args = fmt::format("-c 1 -n {} PING", ping_total);
  for (int r = 0; r < rounds; ++r) {
    ours_rps.push_back(our_publish(server.port(), io_threads, payload));
    tool_rps.push_back(redis_benchmark(server.port(), publish_args).first);
    ours_p50.push_back(our_ping_median(server.port(), io_threads));
    // The tool reports milliseconds while our_ping_median returns microseconds: 0.031 ms becomes
    // 31 us.
    tool_p50.push_back(redis_benchmark(server.port(), ping_args).second * 1000.0);
  }

  fmt::print("redis client benchmark: {} rounds, {} I/O thread(s), payload {} bytes\n", rounds,
             io_threads, payload.size());
  fmt::print("{:<44} {:>14} {:>16} {:>8}\n", "round", "ours", "redis-benchmark", "ratio");
  std::vector<double> rps_ratio, lat_ratio;
  for (int r = 0; r < rounds; ++r) {
    // Both ratios are ours over the tool's, so above 1 is better for throughput and worse for
    // latency.
    rps_ratio.push_back(ours_rps[r] / tool_rps[r]);
    lat_ratio.push_back(ours_p50[r] / tool_p50[r]);
    fmt::print("{:<44} {:>14.0f} {:>16.0f} {:>8.2f}\n", fmt::format("{}: PUBLISH (cmd/s)", r + 1),
               ours_rps[r], tool_rps[r], rps_ratio.back());
    fmt::print("{:<44} {:>14.1f} {:>16.1f} {:>8.2f}\n",
               fmt::format("{}: PING median round trip (us)", r + 1), ours_p50[r], tool_p50[r],
               lat_ratio.back());
  }
  // Medians of the per-round ratios: each pair ran back to back, under the same machine load.
  fmt::print("\n{:<44} {:>14} {:>16} {:>8} {:>8}\n", "measure (medians)", "ours", "redis-benchmark",
             "ratio", "goal");
  // The ratio column is not the quotient of the two medians beside it and may differ from it. The
  // task and command counts in the label are literal text, to be kept in step with the constants.
  fmt::print("{:<44} {:>14.0f} {:>16.0f} {:>8.2f} {:>8}\n",
             "PUBLISH, 64 tasks, 400000 commands (cmd/s)", median(ours_rps), median(tool_rps),
             median(rps_ratio), ">= 1.00");
  fmt::print("{:<44} {:>14.1f} {:>16.1f} {:>8.2f} {:>8}\n", "PING round trip, 1 task, median (us)",
             median(ours_p50), median(tool_p50), median(lat_ratio), "<= 1.25");
  // The goals are only printed for comparison; missing one does not change the exit status.
  return 0;
}
