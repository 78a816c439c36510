#pragma once
// Test helpers: temporary folders, free loopback ports, child processes and a private
// redis-server. Every wait here is bounded.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

using namespace std::chrono_literals;

// A fresh folder under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short free_port();
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool listening(unsigned short port);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Number of non-overlapping occurrences of `needle` in `hay`.
std::size_t count_of(const std::string& hay, const std::string& needle);
// Local date as YYYY-MM-DD, as the log file names carry it.
std::string today();
// Polls `cond` every 20 ms until it holds or `limit` passes; returns its last value.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 10s);

// A child process with its own working directory and environment additions. Standard output
// and error go to files in the working directory ("stdout.txt", "stderr.txt"). The destructor
// kills it.
class Process {
 public:
  // `env` adds to (or, with an empty optional, removes from) the parent's environment.
  Process(const std::vector<std::string>& argv, const std::string& cwd,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status (128+signal for a signal), or nullopt when it
  // did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s);
  void kill(int sig = 9);
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  std::string cwd_;
  std::optional<int> status_;
};

// A redis-server of the test's own on a free loopback port (or a Unix socket), persistence off.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra_args = {});
  ~RedisServer();
  unsigned short port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void stop();
  void start();  // again on the same port
  // Runs redis-cli with `args` against this server and returns its output.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  unsigned short port_;
  std::vector<std::string> extra_;
  std::optional<Process> proc_;
};

// The address of the redis-server that scripts/test started for the whole run.
std::string shared_redis_addr();

// Runs a command line through /bin/sh and returns its standard output.
std::string shell(const std::string& command);

// A compact JWS from tests/support/mint_token.py (Python's hmac, the openssl command line):
// `key` is the HMAC secret for HS*, "@FILE" for the bytes of FILE as the secret, or a private
// key PEM file for the others; `header` replaces the default {"alg":ALG,"typ":"JWT"}.
std::string mint_token(const std::string& alg, const std::string& key, const std::string& claims,
                       const std::string& header = "");

// Path of the built node and of the source tree.
const char* node_binary();
const char* source_dir();

}  // namespace velto::test

#include "support/support_impl.hpp"
