// velto-forwarder: the ceiling of our own stack for the message benchmark. Built only from the
// platform HTTP and WebSocket layers: the same welcome frame as a node, and every text message
// forwarded as it is to the connection named by its "target_client_id". No JSON codec, no
// logging, no Redis: the registry is a local map.
//
//   velto-forwarder PORT [THREADS]     (THREADS defaults to one per logical processor)

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/net.hpp"
#include "platform/websocket/websocket.hpp"

using namespace velto;

namespace {

// Open connections by client identifier; the one lock guards only the map, and writers copy
// the handle out before writing.
class Registry {
 public:
  void add(const std::string& id, ws::ConnectionPtr conn) {
    std::unique_lock lock(mutex_);
    clients_.emplace(id, std::move(conn));
  }
  void remove(const std::string& id) {
    std::unique_lock lock(mutex_);
    clients_.erase(id);
  }
  ws::ConnectionPtr find(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = clients_.find(std::string(id));
    return it == clients_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ws::ConnectionPtr> clients_;
};

// A random identifier shaped like a node's: a prefix and 36 hexadecimal characters and hyphens.
std::string new_client_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "fwd-";
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      id.push_back('-');
    else
      id.push_back(kHex[rng() & 15]);
  }
  return id;
}

// The target of a request frame, found by a plain substring search.
std::string_view target_of(std::string_view frame) {
  static constexpr std::string_view kKey = "\"target_client_id\":\"";
  std::size_t at = frame.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string_view rest = frame.substr(at + kKey.size());
  return rest.substr(0, rest.find('"'));
}

net::awaitable<void> forward(std::shared_ptr<Registry> registry, std::string frame) {
  ws::ConnectionPtr target = registry->find(target_of(frame));
  if (!target) co_return;
  co_await target->async_write_text(std::make_shared<const std::string>(std::move(frame)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velto-forwarder PORT [THREADS]\n");
    return 2;
  }
  std::string port = argv[1];
  unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : 0;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  net::io_context io{int(threads)};
  auto registry = std::make_shared<Registry>();
  ws::Options options{.check_origin = [](const http::Request&) { return true; }};

  http::Engine engine;
  engine.GET(
      "/ws",
      [registry, &io, options](http::Context& ctx) -> net::awaitable<void> {
        auto [conn, err] = co_await ws::upgrade(ctx, options, net::use_awaitable);
        // A taken-over request's line is its new owner's to write, at the end.
        if (err) {
          if (ctx.hijacked()) http::log_taken_over(ctx.request_line());
          co_return;
        }
        std::string id = new_client_id();
        registry->add(id, conn);
        auto welcome = std::make_shared<const std::string>("{\"clientId\":\"" + id + "\"}\n");
        if (!co_await conn->async_write_text(welcome)) {
          for (;;) {
            // What the bytes already read hold is taken without a trip through the scheduler.
            std::optional<ws::ReadResult> r = conn->try_read();
            if (!r) r = co_await conn->async_read();
            if (r->error) break;
            if (r->kind != ws::MessageKind::kText) continue;
            // One task per message, never awaited, as the node does.
            net::co_spawn(io, forward(registry, std::move(r->data)), net::detached);
          }
        }
        registry->remove(id);
        conn->close();
        http::log_taken_over(ctx.request_line());
      },
      "forward");
  if (ErrorPtr err = engine.start(io.get_executor(), "127.0.0.1:" + port)) {
    std::fprintf(stderr, "velto-forwarder: %s\n", err->message().c_str());
    return 1;
  }
  std::printf("velto-forwarder listening on 127.0.0.1:%u with %u threads\n", engine.port(),
              threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
