/*
 * Every read goes through fill(), which moves arrived bytes into pending_, and the readers cut
 * what they need from its front. Bytes beyond one answer stay there, so successive answers on a
 * keep-alive connection come out in order. Each call fixes its deadline once and passes it down,
 * so a slow trickle of bytes cannot stretch the limit. Once eof_ is set it stays set, and only
 * buffered bytes can still be returned.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace velto::test {

std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(unsigned short port, const std::string& host, bool connect_now)
    : port_(port), host_(host) {
  fd_ = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (connect_now) connect();
}

void HttpClient::connect() {
  int rc;
  if (host_.find(':') != std::string::npos) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port_);
    ::inet_pton(AF_INET6, host_.c_str(), &addr.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) throw std::runtime_error("connect failed");
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE could
    // end the whole test program. A short write is normal, hence the loop over off.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server has gone; the reads will show it
    off += static_cast<std::size_t>(n);
  }
}

bool HttpClient::fill(std::chrono::steady_clock::time_point until) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Zero milliseconds left still polls once without waiting, so bytes that are already there are
  // picked up at the deadline.
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is an orderly end and a negative value an error such as a reset. Both set eof_, which is
  // how closed_within() tells a closed connection from a time-out.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpClient::read_response(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  // A time-out here or in the body loop leaves pending_ untouched, so a later call can resume with
  // the same partial answer.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(until)) return std::nullopt;
  HttpReply r;
  r.head = pending_.substr(0, end + 4);
  std::size_t line_end = r.head.find("\r\n");
  std::string status_line = r.head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long, so 12 is the
  // shortest line that holds it.
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end + 2;
  // end marks the CRLF that closes the last header line. After that line pos becomes end + 2 and
  // the loop stops before the blank line.
  while (pos < end) {
    std::size_t eol = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header name keeps its last value.
    r.headers[name] = value;
    pos = eol + 2;
  }
  std::size_t length = 0;
  if (!r.header("content-length").empty()) length = std::stoul(r.header("content-length"));
  // With end at 96 and a length of 5 the answer takes 96 + 4 + 5 = 105 bytes; exactly those are
  // erased below, and the rest belongs to the next answer.
  while (pending_.size() < end + 4 + length)
    if (!fill(until)) return std::nullopt;
  r.body = pending_.substr(end + 4, length);
  pending_.erase(0, end + 4 + length);
  return r;
}

std::optional<HttpReply> HttpClient::request(const std::string& request,
                                             std::chrono::milliseconds limit) {
  send(request);
  return read_response(limit);
}

std::string HttpClient::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < n && fill(until)) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

bool HttpClient::closed_within(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!eof_ && std::chrono::steady_clock::now() < until) fill(until);
  return eof_;
}

std::string HttpClient::read_for(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Keeps collecting until the deadline or the end of the stream, so an open connection costs the
  // full limit even when bytes came early.
  while (fill(until)) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

std::optional<HttpReply> exchange(unsigned short port, const std::string& request,
                                  std::chrono::milliseconds limit) {
  return HttpClient(port).request(request, limit);
}

HttpReply http_call(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST states its length even when the body is empty, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return exchange(port, req, 10s).value_or(HttpReply{});
}

}  // namespace velto::test
