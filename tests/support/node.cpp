/*
 * Builds the JSON requests, drives a WebSocket client and runs a node as a child process with its
 * own port, folder and environment. The client makes asynchronous operations bounded: a call
 * starts one, then run_until() runs handlers until a flag is set or time is up. Its io_context
 * runs only inside such calls, so the server's pongs and close frames go unnoticed between them.
 * The node's constructor settles the environment, launches, polls for readiness and moves to
 * another port when it lost the first.
 */
#include "support/node.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace velto::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string send_frame(const std::string& target, const std::string& content,
                       std::optional<int> message_type) {
  std::string type;
  if (message_type) type = R"("message_type":)" + std::to_string(*message_type) + ",";
  // The strings go in without JSON escaping, so quotes or backslashes in them must already be
  // escaped.
  return R"({"request_type":"send_message","target_client_id":")" + target +
         R"(","sender_user_id":"su","receiver_user_id":"ru",)" + type + R"("message_content":")" +
         content + R"("})";
}

std::string push_request(const std::string& target, const std::string& content) {
  const std::string body = send_frame(target, content);
  return "POST /send HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string tls_client(const std::string& args) {
  return shell("timeout 30 python3 " + std::string(source_dir()) + "/tests/support/tls_client.py " +
               args + " 2>&1");
}

WsClient::WsClient(unsigned short port,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& target) {
  tcp::socket sock(io_);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
  // The decorator runs while the handshake request is built, so it has to be set before
  // async_handshake. It holds its own copy of the headers.
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  // Each message then goes out as a single frame, whatever its size, instead of being split at the
  // write buffer's size.
  ws_->auto_fragment(false);
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) last_pong_ = std::string(payload);
  });
  bool done = false;
  boost::system::error_code hs_ec;
  ws_->async_handshake("127.0.0.1:" + std::to_string(port), target,
                       [&](boost::system::error_code ec) {
                         hs_ec = ec;
                         done = true;
                       });
  if (!run_until(done, 5s) || hs_ec)
    throw std::runtime_error("handshake failed: " + hs_ec.message());
  auto first = read(5s);
  if (!first) throw std::runtime_error("no welcome frame");
  welcome_ = *first;
  // The searched key is 12 characters long: in {"clientId":"abc"} it is found at 1, the value
  // starts at 13 and ends before the next quote. Without the key id_ stays empty.
  auto start = welcome_.find("\"clientId\":\"");
  if (start != std::string::npos) {
    start += 12;
    id_ = welcome_.substr(start, welcome_.find('"', start) - start);
  }
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  ws_->next_layer().close(ec);
}

// Takes done by reference because the handlers run here are what change it. A flag that is already
// set returns true even with a limit of zero.
bool WsClient::run_until(const bool& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // An io_context that ran out of work counts as stopped, and its run functions return at once
  // until it is restarted.
  io_.restart();
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Runs at most one handler, then the flag and the remaining time are looked at again.
    io_.run_one_for(end - now);
  }
  return true;
}

namespace {
// The run callback stands in for the private run_until(), which a free function cannot call.
// net::buffer only refers to data, so the string has to outlive the write.
void write_message(websocket::stream<tcp::socket>& ws, bool text, const std::string& data,
                   const std::function<bool(const bool&)>& run) {
  ws.text(text);
  bool done = false;
  boost::system::error_code err;
  ws.async_write(net::buffer(data), [&](boost::system::error_code ec, std::size_t) {
    err = ec;
    done = true;
  });
  if (!run(done) || err) throw std::runtime_error("write failed: " + err.message());
}
}  // namespace

void WsClient::send(const std::string& text) {
  write_message(*ws_, true, text, [this](const bool& d) { return run_until(d, 5s); });
}

void WsClient::send_binary(const std::string& data) {
  write_message(*ws_, false, data, [this](const bool& d) { return run_until(d, 5s); });
}

// The outcome of the write is ignored; a broken connection shows in the next read() or send().
void WsClient::ping(const std::string& payload) {
  bool done = false;
  ws_->async_ping(websocket::ping_data(payload), [&](boost::system::error_code) { done = true; });
  run_until(done, 5s);
}

void WsClient::pong(const std::string& payload) {
  bool done = false;
  ws_->async_pong(websocket::ping_data(payload), [&](boost::system::error_code) { done = true; });
  run_until(done, 5s);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
  // A stream allows one outstanding read at a time, so a read that timed out is picked up again
  // rather than started anew. Its message is then returned by a later call, not lost.
  if (!pending_) {
    pending_ = std::make_shared<PendingRead>();
    auto p = pending_;
    // The handler shares ownership of the PendingRead, so the buffer lives as long as the
    // operation that fills it.
    ws_->async_read(p->buffer, [p](boost::system::error_code ec, std::size_t) {
      p->ec = ec;
      p->done = true;
    });
  }
  if (!run_until(pending_->done, limit)) return std::nullopt;
  auto p = std::move(pending_);
  pending_.reset();
  if (p->ec) {
    // Only a close handshake records code and reason; a connection that simply breaks leaves both
    // as they were.
    if (p->ec == websocket::error::closed) {
      server_close_code_ = ws_->reason().code;
      server_close_reason_.assign(ws_->reason().reason.data(), ws_->reason().reason.size());
    }
    return std::nullopt;
  }
  return beast::buffers_to_string(p->buffer.data());
}

void WsClient::close(int code) {
  bool done = false;
  auto reason = code == 0 ? websocket::close_reason()
                          : websocket::close_reason(static_cast<std::uint16_t>(code));
  ws_->async_close(reason, [&](boost::system::error_code) { done = true; });
  // The server's close frame arrives through a read.
  read(5s);
  run_until(done, 5s);
  // Also picks up a close code that read() did not record; a zero code leaves the earlier value
  // alone.
  if (ws_->reason().code) server_close_code_ = ws_->reason().code;
}

void WsClient::drop() {
  boost::system::error_code ec;
  ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_->next_layer().close(ec);
}

Node::Node(NodeOptions options) : opts_(std::move(options)), port_(free_port()) {
  if (opts_.write_env) write_file(dir_.file(".env"), opts_.env_file);
  std::map<std::string, std::optional<std::string>> env = {
      {"NODE_ID", opts_.node_id},          {"PORT", std::to_string(port_)},
      {"REDIS_ADDR", shared_redis_addr()}, {"LOG_DIR", std::nullopt},
      {"LOG_ROTATE_FREQ", std::nullopt},   {"REDIS_PASSWORD", std::nullopt},
      {"VELTO_HTTP_MODE", std::nullopt},   {"WS_ALLOWED_ORIGINS", std::nullopt},
  };
  // Run from another folder, the node still logs into its own.
  if (!opts_.cwd.empty()) env["LOG_DIR"] = dir_.file("logs");
  // Applied last, so a test's values win over every default above, PORT and LOG_DIR included.
  for (auto& [k, v] : opts_.env) env[k] = v;
  // Only a port picked here may be exchanged on a retry; one set by the test is kept.
  const bool own_port = opts_.env.count("PORT") == 0;
  if (auto p = env.find("PORT"); p != env.end() && p->second) {
    try {
      // port_ follows the PORT value the node gets. Text that does not start with a number makes
      // stoi throw and leaves the free port in place, so a test can still launch a node with a
      // malformed PORT.
      port_ = static_cast<unsigned short>(std::stoi(*p->second));
    } catch (...) {
    }
  }
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> argv = opts_.launcher;
    argv.push_back(opts_.binary.empty() ? node_binary() : opts_.binary);
    argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
    // A run of the tests repeated with other flags for every node (tests/CMakeLists.txt).
    if (const char* more = std::getenv("VELTO_TEST_NODE_ARGS")) {
      std::istringstream words(more);
      for (std::string w; words >> w;) argv.push_back(w);
    }
    proc_ = std::make_unique<Process>(argv, opts_.cwd.empty() ? dir_.path() : opts_.cwd, env);
    // With opts_.wait_ready false the loop ends after one launch, without a check or a retry.
    if (!opts_.wait_ready || wait_ready()) break;
    // The free port can be taken by another test's process before the node listens on it;
    // then the node exits, and it starts again on another port with a clean log folder.
    const bool lost_port = log().find("bind: Address already in use") != std::string::npos;
    // Attempts 1 and 2 may move to a new port, the third gives up. A failure for another reason
    // throws at once with the node's own output.
    if (!own_port || !lost_port || attempt == 3)
      throw std::runtime_error("node did not become ready; stderr: " + proc_->err() +
                               "\nlog: " + log());
    // Gives the old process time to end before its log folder is removed.
    proc_->wait(5s);
    std::error_code ec;
    // An old bind message left in the log would make a later, unrelated failure look like another
    // lost port.
    std::filesystem::remove_all(dir_.path() + "/logs", ec);
    port_ = free_port();
    env["PORT"] = std::to_string(port_);
  }
}

Node::~Node() {
  // A node that died on its own leaves its last words in the test output.
  if (!proc_->running()) {
    std::string err = proc_->err();
    // Keeps the tail, where the reason for an exit usually stands: of 10000 bytes the last 6000
    // remain.
    if (err.size() > 6000) err = err.substr(err.size() - 6000);
    std::string own = log();
    if (own.size() > 2000) own = own.substr(own.size() - 2000);
    std::fprintf(stderr,
                 "node %s (port %u) had exited early (status %d); its standard error:\n%s\n"
                 "the end of its log:\n%s\n",
                 opts_.node_id.c_str(), port_, proc_->wait(0ms).value_or(-1), err.c_str(),
                 own.c_str());
  }
  // Signal 9 cannot be caught, so a hanging node ends too. The wait comes before the members are
  // destroyed, dir_ with the node's working files among them.
  proc_->kill(9);
  proc_->wait(5s);
}

std::string Node::log() const {
  return read_file(dir_.path() + "/logs/" + opts_.node_id + "-" + today() + ".log");
}

std::string Node::first_log() const {
  return read_file(dir_.path() + "/logs/velto-websocket-" + today() + ".log");
}

bool Node::wait_log(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

std::size_t Node::count_log(const std::string& text) const {
  return count_of(log(), text);
}

bool Node::wait_ready(std::chrono::milliseconds limit) {
  return eventually(
             [&] {
               // An exited node ends the polling at once instead of using up the limit; the
               // running() check after eventually() then turns that into false.
               if (!proc_->running()) return true;
               try {
                 if (opts_.tls) {
                   const std::string answer =
                       tls_client("https " + std::to_string(port_) + " GET /health");
                   // rfind with position 0 matches only at the start, so a 200 further down in the
                   // script's output does not count.
                   if (answer.rfind("HTTP/1.1 200", 0) != 0) return false;
                 } else if (http_call(port_, "GET", "/health").status != 200) {
                   return false;
                 }
               } catch (...) {
                 return false;
               }
               // Answered by this node, not by a process that had the port first.
               return proc_->out().find("/health") != std::string::npos;
             },
             limit) &&
         proc_->running();
}

}  // namespace velto::test
