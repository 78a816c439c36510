#pragma once
// What the HTTP server tests share: a served Engine on loopback, the raw client of
// support/http_client.hpp, and the capture of standard output or error of support/capture.hpp.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "support/capture.hpp"
#include "support/http_client.hpp"
#include "support/loop.hpp"
#include "support/support.hpp"

namespace velto::http::test {

using namespace std::chrono_literals;

// An io_context on two threads and an Engine; routes are added before serve().
class Served {
 public:
  Engine& engine() { return engine_; }
  // Starts listening on `host` with a port of the system's choice.
  void serve(Limits limits = {}, std::string host = "127.0.0.1");
  unsigned short port() const { return engine_.port(); }

 private:
  velto::test::Loop loop_;
  Engine engine_;  // declared after the loop: destroyed while its threads still run
};

// The shared raw client; the HTTP tests name it plainly.
using Client = velto::test::HttpClient;
using velto::test::Capture;
using velto::test::count_of;
using velto::test::exchange;

std::string get(const std::string& path, const std::string& more_headers = "");

// The running test program, for tests that need a process of their own (it reads its settings
// once per process).
std::string self_path();

}  // namespace velto::http::test
