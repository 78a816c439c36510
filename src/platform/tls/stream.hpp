#pragma once
// One server-side TLS connection on a nonblocking socket that its owner drives by readiness:
// reads, writes and the handshake either move bytes now or say what the socket must become
// (readable or writable) before they are tried again. OpenSSL does the cryptography and the
// socket calls; nothing here keeps a buffer of its own, so an idle connection holds no record
// buffers (see ServerContext). An empty Stream is a plain connection.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/net.hpp"
#include "platform/tls/context.hpp"

namespace velto::tls {

using boost::system::error_code;

// What an operation that would block waits for. A TLS 1.3 read may have to write (a key
// update's answer) and a write may have to read, so it is not always the operation's own.
enum class Wait : std::uint8_t { kRead, kWrite };

inline bool would_block(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

class Stream {
 public:
  Stream() = default;
  // The server's side of a connection on `fd` (which stays the caller's), with the context's
  // current pair; empty when OpenSSL cannot make one.
  Stream(const ServerContext& context, int fd);
  Stream(Stream&& other) noexcept : ssl_(std::exchange(other.ssl_, nullptr)) {}
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const { return ssl_ != nullptr; }

  // One step of the handshake: no error when it is done, would_block (see wait()) when it
  // needs the socket again, any other error when it failed.
  error_code handshake();
  // Decrypted bytes into `buffer`: what the records at hand hold, at least one byte unless
  // the error says why not (would_block, eof once the peer has ended its side).
  std::size_t read_some(net::mutable_buffer buffer, error_code& ec);
  // Encrypts and sends from `buffers`: a record at a time, until the socket takes no more.
  // After would_block the same bytes must be offered again first (from any address).
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec);
  // What the last operation that would block waits for.
  Wait wait() const;
  // Bytes OpenSSL has read from the socket but not handed out yet: the socket's readiness no
  // longer tells whether there is something to read.
  bool pending() const;
  // Gives OpenSSL's record buffers (some 17 KiB each) back, unless they hold bytes still to be
  // used: SSL_MODE_RELEASE_BUFFERS alone leaves a read buffer with a connection whose last
  // read found nothing, or whose handshake ended in it.
  void release_buffers();
  // Sends close_notify if the socket takes it now; the connection is not waited on.
  void shutdown();

 private:
  // At most one record's worth of bytes from the front of `buffers`; small buffers are
  // gathered into `stage` so that a batch of frames goes out as one record.
  std::size_t write_record(const char* data, std::size_t size, error_code& ec);

  struct ssl_st* ssl_ = nullptr;
};

// The largest TLS record's plaintext (RFC 8446 §5.1).
inline constexpr std::size_t kMaxRecord = 16 * 1024;

template <class ConstBuffers>
std::size_t Stream::write_some(const ConstBuffers& buffers, error_code& ec) {
  ec = {};
  std::size_t total = 0;
  beast::buffers_suffix<ConstBuffers> rest(buffers);
  for (;;) {
    // The record's bytes are a function of `rest` alone, so a retry after would_block, which
    // starts from where this call stopped, offers the very same ones.
    auto it = net::buffer_sequence_begin(rest);
    const auto end = net::buffer_sequence_end(rest);
    while (it != end && net::const_buffer(*it).size() == 0) ++it;
    if (it == end) return total;
    net::const_buffer first(*it);
    std::size_t n = 0;
    if (first.size() >= kMaxRecord || std::next(it) == end) {
      n = write_record(static_cast<const char*>(first.data()), std::min(first.size(), kMaxRecord),
                       ec);
    } else {
      char stage[kMaxRecord];
      const std::size_t size = net::buffer_copy(net::buffer(stage), rest);
      n = write_record(stage, size, ec);
    }
    if (ec) {
      if (total > 0 && would_block(ec)) ec = {};
      return total;
    }
    total += n;
    rest.consume(n);
  }
}

namespace detail {

// The shape of the three operations below: try now; when the stream would block, wait for
// what it waits for and try again. A result that is ready at once is posted, as Asio never
// runs a completion handler inside the call that starts its operation.
template <class Socket, class Step, class... Result>
struct ReadinessOp {
  Socket& socket;
  Stream& stream;
  Step step;  // error_code(Result&...): one try
  enum class State : std::uint8_t { kStart, kWaiting, kPosted } state = State::kStart;
  error_code result = {};
  std::tuple<Result...> values = {};

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (state == State::kPosted) return complete(self, result);
    if (state == State::kWaiting && ec) return complete(self, ec);
    ec = std::apply([this](Result&... v) { return step(stream, v...); }, values);
    if (would_block(ec)) {
      state = State::kWaiting;
      return socket.async_wait(
          stream.wait() == Wait::kRead ? Socket::wait_read : Socket::wait_write, std::move(self));
    }
    if (state == State::kStart) {
      state = State::kPosted;
      result = ec;
      return net::post(socket.get_executor(), std::move(self));
    }
    complete(self, ec);
  }

  template <class Self>
  void complete(Self& self, const error_code& ec) {
    std::apply([&](Result&... v) { self.complete(ec, v...); }, values);
  }
};

template <class Socket, class Step, class... Result>
ReadinessOp<Socket, Step, Result...> readiness_op(Socket& socket, Stream& stream, Step step,
                                                  std::type_identity<Result>...) {
  return {socket, stream, std::move(step)};
}

}  // namespace detail

// The handshake, completing with error_code. A time limit is the caller's (shutting the
// socket down, or cancelling the operation through its slot).
template <class Socket, class Token>
auto async_handshake(Socket& socket, Stream& stream, Token&& token) {
  auto op = detail::readiness_op(socket, stream, [](Stream& s) { return s.handshake(); });
  return net::async_compose<Token, void(error_code)>(std::move(op), token, socket);
}

// Reads at least one byte into `buffer` (or fails): completes with (error_code, size_t).
template <class Socket, class Token>
auto async_read_some(Socket& socket, Stream& stream, net::mutable_buffer buffer, Token&& token) {
  auto op = detail::readiness_op(
      socket, stream,
      [buffer](Stream& s, std::size_t& n) {
        error_code ec;
        n = s.read_some(buffer, ec);
        return ec;
      },
      std::type_identity<std::size_t>{});
  return net::async_compose<Token, void(error_code, std::size_t)>(std::move(op), token, socket);
}

// Writes all of `buffers` (or fails): completes with (error_code, bytes written).
template <class Socket, class ConstBuffers, class Token>
auto async_write(Socket& socket, Stream& stream, const ConstBuffers& buffers, Token&& token) {
  auto op = detail::readiness_op(
      socket, stream,
      [rest = beast::buffers_suffix<ConstBuffers>(buffers)](Stream& s, std::size_t& total) mutable {
        for (;;) {
          if (net::buffer_size(rest) == 0) return error_code();
          error_code ec;
          const std::size_t n = s.write_some(rest, ec);
          total += n;
          rest.consume(n);
          if (ec) return ec;
          if (n == 0) return error_code(net::error::would_block);
        }
      },
      std::type_identity<std::size_t>{});
  return net::async_compose<Token, void(error_code, std::size_t)>(std::move(op), token, socket);
}

}  // namespace velto::tls
