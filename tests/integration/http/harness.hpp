#pragma once
// What the HTTP server tests share: a served Engine on loopback, a raw TCP client with bounded
// waits, and a capture of standard output or error into a file.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "support/support.hpp"

namespace velto::http::test {

using namespace std::chrono_literals;

// An io_context on two threads and an Engine; routes are added before serve().
class Served {
 public:
  Served();
  ~Served();
  Engine& engine() { return *engine_; }
  // Starts listening on `host` with a port of the system's choice.
  void serve(Limits limits = {}, std::string host = "127.0.0.1");
  unsigned short port() const { return engine_->port(); }

 private:
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<Engine> engine_;
  std::vector<std::thread> threads_;
};

struct Response {
  std::string head;  // status line and headers, up to and with the blank line
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// A blocking loopback client; every read gives up after its time limit.
class Client {
 public:
  // With `connect_now` false the socket exists but connects only on connect().
  explicit Client(unsigned short port, const std::string& host = "127.0.0.1",
                  bool connect_now = true);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void connect();
  void send(const std::string& bytes);
  // One answer (headers and a Content-Length body); nullopt when none came in time.
  std::optional<Response> read_response(std::chrono::milliseconds limit = 5s);
  // Exactly `n` bytes, or what came before the time limit or the end of the stream.
  std::string read_bytes(std::size_t n, std::chrono::milliseconds limit = 5s);
  // True when the server closes the connection (end of stream or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit);
  // Bytes that arrived within `limit` (without waiting for more once the limit has passed).
  std::string read_for(std::chrono::milliseconds limit);

 private:
  // Reads what is there into pending_; false on end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  unsigned short port_;
  std::string host_;
  std::string pending_;
  bool eof_ = false;
};

// Sends `request` on a new connection and reads one answer.
std::optional<Response> exchange(unsigned short port, const std::string& request);
std::string get(const std::string& path, const std::string& more_headers = "");

// Redirects a file descriptor (1 or 2) into a temporary file while alive.
class Capture {
 public:
  explicit Capture(int fd);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() const;
  // Waits until the captured text contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5s) const;

 private:
  int fd_;
  int saved_;
  velto::test::TempDir dir_;
  std::string path_;
};

// The running test program, for tests that need a process of their own (it reads its settings
// once per process).
std::string self_path();

// Counts the occurrences of `needle` in `text`.
std::size_t count(const std::string& text, const std::string& needle);

}  // namespace velto::http::test
