#pragma once
// A deliberately plain WebSocket client for the tests: blocking POSIX socket on loopback,
// frames built and parsed byte by byte here (not with the library's codec), every wait bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.hpp"
#include "platform/websocket/websocket.hpp"
#include "support/loop.hpp"

namespace velto::ws::test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using velto::test::Loop;
using velto::test::ready;

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;

  // The status code of a close frame; 0 when it carries none.
  int close_code() const {
    if (payload.size() < 2) return 0;
    return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
  }
};

struct ClientFrame {
  std::uint8_t opcode = 0x1;
  std::string payload;
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // bits 0x70 of the first byte
  // When set, the length field claims this instead of payload.size() (the payload is still
  // what is sent).
  std::optional<std::uint64_t> claimed_length = std::nullopt;
};

// The bytes of a client frame, masked with a random key unless told otherwise.
inline std::string frame_bytes(const ClientFrame& f) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | (f.opcode & 0x0F)));
  const std::uint64_t len = f.claimed_length.value_or(f.payload.size());
  const std::uint8_t mask_bit = f.masked ? 0x80 : 0;
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  }
  if (!f.masked) return out + f.payload;
  char key[4];
  for (char& k : key) k = static_cast<char>(rng());
  out.append(key, 4);
  for (std::size_t i = 0; i < f.payload.size(); ++i) out.push_back(f.payload[i] ^ key[i % 4]);
  return out;
}

inline std::string close_payload(int code, std::string_view reason = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p.append(reason);
}

class RawClient {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer (set before connecting, so the
  // advertised window stays small): a client that stops reading then stalls the server fast.
  explicit RawClient(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { drop(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const ClientFrame& f) { send_raw(frame_bytes(f)); }
  void send_text(std::string payload) { send({.opcode = 0x1, .payload = std::move(payload)}); }

  // The next server frame, or nullopt when none is complete within `limit` or the stream ended.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = 5s) {
    const auto deadline = steady_clock::now() + limit;
    if (!want(2, deadline)) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<std::uint8_t>(buf_[0]);
    const auto b1 = static_cast<std::uint8_t>(buf_[1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0F;
    f.masked = b1 & 0x80;
    std::size_t pos = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
      if (!want(4, deadline)) return std::nullopt;
      len = (static_cast<std::uint8_t>(buf_[2]) << 8) | static_cast<std::uint8_t>(buf_[3]);
      pos = 4;
    } else if (len == 127) {
      if (!want(10, deadline)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf_[2 + i]);
      pos = 10;
    }
    if (f.masked) pos += 4;  // servers must not mask; the tests check f.masked
    if (!want(pos + len, deadline)) return std::nullopt;
    f.payload = buf_.substr(pos, len);
    if (f.masked)
      for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= buf_[pos - 4 + i % 4];
    buf_.erase(0, pos + len);
    return f;
  }

  // One HTTP answer (headers and a Content-Length body) as received, or nullopt when it is
  // not complete within `limit`. Bytes after it stay for read_frame().
  std::optional<std::string> read_http(std::chrono::milliseconds limit = 5s) {
    const auto deadline = steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (receive(deadline) <= 0) return std::nullopt;
    end += 4;
    std::size_t body = 0;
    std::string head = buf_.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      body = std::stoul(head.substr(at + 17));
    if (!want(end + body, deadline)) return std::nullopt;
    std::string answer = buf_.substr(0, end + body);
    buf_.erase(0, end + body);
    return answer;
  }

  // Reads and discards everything until the server ends the stream; false if it does not
  // within `limit`.
  bool wait_eof(std::chrono::milliseconds limit = 5s) {
    const auto deadline = steady_clock::now() + limit;
    buf_.clear();
    while (true) {
      int got = receive(deadline);
      if (got == 0) return true;
      if (got < 0) return false;
      buf_.clear();
    }
  }

  // Everything until the server ends the stream, or nullopt if it does not within `limit`.
  std::optional<std::string> read_to_eof(std::chrono::milliseconds limit = 5s) {
    const auto deadline = steady_clock::now() + limit;
    while (true) {
      int got = receive(deadline);
      if (got == 0) return std::exchange(buf_, std::string());
      if (got < 0) return std::nullopt;
    }
  }

  // Whether the stream ended with a reset rather than an orderly end.
  bool was_reset() const { return reset_; }

  // Bytes received so far that no frame has consumed.
  const std::string& pending() const { return buf_; }

  // Ends the TCP connection without a close frame.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // 1 when bytes arrived, 0 at the end of the stream, -1 when the deadline passed first.
  int receive(steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return 0;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return 1;
  }

  bool want(std::size_t n, steady_clock::time_point deadline) {
    while (buf_.size() < n)
      if (receive(deadline) <= 0) return false;
    return true;
  }

  int fd_ = -1;
  bool reset_ = false;
  std::string buf_;
};

// A connection pair over loopback: the library's Connection on the server side, a RawClient on
// the other. `extra` plays the bytes the HTTP server had read beyond the handshake.
struct Pair {
  std::unique_ptr<RawClient> client;
  ConnectionPtr server;
};

inline Pair make_pair(Loop& loop, const Options& options, int client_receive_buffer = 0,
                      std::string extra = "") {
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  Pair p;
  p.client = std::make_unique<RawClient>(acceptor.local_endpoint().port(), client_receive_buffer);
  tcp::socket socket(net::make_strand(loop.io()));
  acceptor.accept(socket);  // the client is already connected: this returns at once
  if (client_receive_buffer > 0) {
    // A small send buffer too, so a stalled client blocks the server's writes quickly.
    socket.set_option(net::socket_base::send_buffer_size(client_receive_buffer));
  }
  p.server = make_connection(std::move(socket), std::move(extra), options);
  return p;
}

}  // namespace velto::ws::test
