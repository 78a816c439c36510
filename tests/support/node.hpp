#pragma once
// A WebSocket client over loopback (the raw HTTP one is in http_client.hpp) and a node process
// started from the built binary in a temporary working directory.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/support.hpp"

namespace velto::test {

// The send_message request a client sends to `target` from user "su" to user "ru", with
// `message_type` when there is one.
std::string send_frame(const std::string& target, const std::string& content,
                       std::optional<int> message_type = std::nullopt);
// A keep-alive POST /send of that request, as it goes on the wire.
std::string push_request(const std::string& target, const std::string& content);

// A WebSocket client with bounded waits (every read gives up after its limit).
class WsClient {
 public:
  // Connects and performs the handshake for `target`; throws on failure.
  explicit WsClient(unsigned short port,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& target = "/ws");
  ~WsClient();
  // The client identifier from the welcome frame (read by the constructor).
  const std::string& id() const { return id_; }
  const std::string& welcome() const { return welcome_; }
  void send(const std::string& text);
  void send_binary(const std::string& data);
  void ping(const std::string& payload);
  void pong(const std::string& payload);
  // The next data message, or nullopt when none arrives within `limit` or the read fails.
  std::optional<std::string> read(std::chrono::milliseconds limit = 5s);
  // Sends a close frame with `code` (none when 0) and reads until the server's close arrives.
  void close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void drop();
  // The last pong payload seen by read().
  std::optional<std::string> last_pong() const { return last_pong_; }
  // Close code the server sent, after a read failed on a close frame.
  int server_close_code() const { return server_close_code_; }
  const std::string& server_close_reason() const { return server_close_reason_; }

 private:
  // Runs the io_context until `done` or `limit`; true when done.
  bool run_until(const bool& done, std::chrono::milliseconds limit);

  struct PendingRead {
    bool done = false;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
  };

  boost::asio::io_context io_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  // A read that outlived its limit stays pending; the next read() goes on waiting for it.
  std::shared_ptr<PendingRead> pending_;
  std::string id_, welcome_;
  std::optional<std::string> last_pong_;
  int server_close_code_ = 0;
  std::string server_close_reason_;
};

struct NodeOptions {
  std::string node_id = "node";
  std::string env_file;  // content of .env ("" writes an empty file)
  bool write_env = true;
  std::map<std::string, std::optional<std::string>> env;  // extra process environment
  std::vector<std::string> args;  // command-line arguments: the test hooks (utils::TestHooks)
  bool wait_ready = true;         // wait until GET /health answers
  std::string binary;             // another build of the node (empty: the one built here)
  // Its working directory (empty: the node's temporary folder, where the logs go either way).
  std::string cwd;
  bool tls = false;  // the node speaks HTTPS: readiness is asked over TLS
  // A command that runs the node in its own place (as `taskset -c 0` does), its arguments
  // before the node's.
  std::vector<std::string> launcher;
};

// tests/support/tls_client.py with `args` (see there), bounded; its standard output and error.
std::string tls_client(const std::string& args);

// A node process in its own temporary working directory, listening on a free port and using
// the shared test Redis unless the options say otherwise.
class Node {
 public:
  explicit Node(NodeOptions options = {});
  ~Node();
  unsigned short port() const { return port_; }
  const std::string& id() const { return opts_.node_id; }
  const std::string& dir() const { return dir_.path(); }
  Process& process() { return *proc_; }
  // The node's own log file of today, and the first-stage file.
  std::string log() const;
  std::string first_log() const;
  // Waits until the node's log contains `text` (counting from the start of the file).
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  // Number of occurrences of `text` in the node's log.
  std::size_t count_log(const std::string& text) const;
  bool wait_ready(std::chrono::milliseconds limit = 15s);

 private:
  NodeOptions opts_;
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace velto::test
