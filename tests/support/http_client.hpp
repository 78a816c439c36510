#pragma once
// A raw HTTP client over loopback for the tests: requests are sent as written, answers are read
// byte by byte (headers and a Content-Length body), and every read gives up after its limit.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace velto::test {

struct HttpReply {
  std::string head;  // status line and headers, up to and with the blank line
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// A blocking loopback client (IPv4, or IPv6 when `host` has a colon).
class HttpClient {
 public:
  // With `connect_now` false the socket exists but connects only on connect().
  explicit HttpClient(unsigned short port, const std::string& host = "127.0.0.1",
                      bool connect_now = true);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void connect();
  void send(const std::string& bytes);
  // One answer (headers and a Content-Length body); nullopt when none came in time.
  std::optional<HttpReply> read_response(std::chrono::milliseconds limit = 5s);
  // Sends `request` and reads one answer.
  std::optional<HttpReply> request(const std::string& request,
                                   std::chrono::milliseconds limit = 5s);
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

// Sends `request` (complete, as it goes on the wire) to 127.0.0.1:port on a new connection and
// reads one answer within `limit`.
std::optional<HttpReply> exchange(unsigned short port, const std::string& request,
                                  std::chrono::milliseconds limit = 5s);

// A request of `method` for `target` with `body` and `headers` on a connection that closes
// after it; an answer that does not come within 10 s is an empty reply (status 0).
HttpReply http_call(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace velto::test
