// A stand-alone server for bench/http_health.sh: GET /health answers a constant JSON object
// through the HTTP engine with its default chain (request logger, recovery) plus the second
// recovery layer the node adds, on N I/O threads.
//
//   bench_http_health_server <port> <io-threads>
//
// The request log goes to standard output; the script sends it to a file.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"

int main(int argc, char** argv) {
  using namespace velto;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <io-threads>\n", argv[0]);
    return 2;
  }
  std::string port = argv[1];
  int threads = std::max(1, std::atoi(argv[2]));

  net::io_context io(threads);
  http::Engine engine;
  engine.use(http::recovery());
  const json::Map body = {
      {"node", "bench"}, {"port", port}, {"status", "ok"}, {"time", "2026-01-01T00:00:00Z"}};
  engine.GET(
      "/health",
      [&body](http::Context& ctx) -> net::awaitable<void> {
        ctx.json(200, body);
        co_return;
      },
      "HealthHandler");
  if (ErrorPtr err = engine.start(io.get_executor(), "127.0.0.1:" + port)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
