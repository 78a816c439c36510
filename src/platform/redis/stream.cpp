/*
 * Coroutines that open a connection, authenticate it, write bytes and read one reply, plus the
 * address parsing and error values they need. Network waits other than the name lookup race
 * against a timer. Failures come back as an ErrorPtr, null meaning success, and the error code
 * chosen here decides whether a caller may retry. The reader belongs to the caller and should stay
 * with its socket, because it can hold bytes received beyond the reply just taken.
 */
#include "platform/redis/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iterator>

#include <fmt/core.h>

namespace velto::redis {

using namespace net::experimental::awaitable_operators;

namespace {

void set_int_option(int fd, int level, int name, int value) {
  // A refused option only costs the feature; the connection itself still works.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// For TCP only; connect_socket() does not call it for a Unix socket. The period is raised to at
// least 1 because the kernel refuses 0. TCP_NODELAY sends small commands at once instead of
// holding them back to be merged.
void tune_tcp(StreamSocket& sock, const Options& options) {
  int fd = sock.native_handle();
  int period = static_cast<int>(std::max<std::int64_t>(1, options.keepalive.count()));
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, period);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, period);
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// One connect attempt bounded by `deadline`.
net::awaitable<boost::system::error_code> connect_until(StreamSocket& sock,
                                                        const StreamSocket::endpoint_type& ep,
                                                        Clock::time_point deadline,
                                                        bool& timed_out) {
  boost::system::error_code ec;
  // async_connect opens a closed socket with the endpoint's own protocol, so closing first lets an
  // IPv4 attempt follow a failed IPv6 one on the same object.
  sock.close(ec);
  net::steady_timer timer(sock.get_executor(), deadline);
  // The first to finish wins and the other is cancelled. With use_tuple an error is a plain
  // result, not an exception, so a refused connect also ends the race at once. Index 0 is the
  // operation, index 1 the timer; the read and write below use the same pattern.
  auto result = co_await (sock.async_connect(ep, use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) {
    timed_out = true;
    sock.close(ec);
    co_return net::error::timed_out;
  }
  co_return std::get<0>(std::get<0>(result));
}

net::awaitable<ErrorPtr> connect_socket(StreamSocket& sock, const Address& addr,
                                        const Options& options) {
  // One deadline for the whole call: time spent on the lookup and on earlier addresses is taken
  // from what later addresses get.
  const Clock::time_point deadline = Clock::now() + options.connect_timeout;
  bool timed_out = false;
  if (addr.local) {
    StreamSocket::endpoint_type ep{net::local::stream_protocol::endpoint(addr.host)};
    boost::system::error_code ec = co_await connect_until(sock, ep, deadline, timed_out);
    if (timed_out) co_return timeout_error("connect", addr);
    if (ec) co_return io_error("connect", addr, ec);
    co_return nullptr;
  }
  // The resolver runs the lookup on a thread of its own, so no I/O thread waits for it.
  tcp::resolver resolver(sock.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(addr.host, addr.port,
                                                        tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return make_error(rec, fmt::format("resolve {}: {}", addr.host, rec.message()));
  // What is reported if the lookup succeeds with an empty list.
  boost::system::error_code last = net::error::host_not_found;
  for (const auto& entry : results) {
    last = co_await connect_until(sock, StreamSocket::endpoint_type{entry.endpoint()}, deadline,
                                  timed_out);
    // The deadline is shared, so the remaining addresses would have no time left either.
    if (timed_out) co_return timeout_error("connect", addr);
    if (!last) {
      tune_tcp(sock, options);
      co_return nullptr;
    }
  }
  co_return io_error("connect", addr, last);
}

}  // namespace

// The time-out covers the whole reply, not each read, so a server that trickles bytes cannot
// extend it. After a time-out the connection should be dropped: the late reply would otherwise be
// taken for the answer to the next command.
net::awaitable<ErrorPtr> read_reply(StreamSocket& sock, ReplyReader& reader, Reply& reply,
                                    std::chrono::milliseconds timeout, const Address& addr) {
  net::steady_timer timer(sock.get_executor(), Clock::now() + timeout);
  std::array<char, 512> buf;
  for (;;) {
    // The reader is asked before the socket, since an earlier read may already have delivered this
    // reply in full; waiting for more bytes would then time out.
    switch (reader.next(reply)) {
      case ReplyReader::Status::reply:
        co_return nullptr;
      case ReplyReader::Status::protocol_error:
        co_return make_error(Errc::protocol,
                             fmt::format("read {}: {}", addr.text, reader.error_text()));
      case ReplyReader::Status::incomplete:
        // Leaves the switch, not the loop, and goes on to read more.
        break;
    }
    auto result =
        co_await (sock.async_read_some(net::buffer(buf), use_tuple) || timer.async_wait(use_tuple));
    if (result.index() == 1) co_return timeout_error("read", addr);
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return io_error("read", addr, ec);
    // The result can be ignored: a reader in a failed state reports it through next() on the
    // following round.
    reader.feed(buf.data(), n);
  }
}

// Splits an address into host and port, keeping the original text for messages. "[::1]:6380" gives
// "::1" and "6380", "db1" gets port 6379, and ":6380" gets host localhost. An IPv6 address needs
// its brackets, because otherwise its last colon is taken as the start of the port. A leading "/"
// marks a Unix socket path, which is kept whole in `host` with no port.
Address parse_address(const std::string& text) {
  Address a;
  a.text = text;
  if (text.starts_with("/")) {
    a.local = true;
    a.host = text;
    return a;
  }
  std::string_view rest = text;
  if (rest.starts_with("[")) {
    std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      a.host = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      a.port = rest.starts_with(":") ? std::string(rest.substr(1)) : "";
    } else {
      a.host = std::string(rest);
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(rest.substr(0, colon));
    a.port = std::string(rest.substr(colon + 1));
  } else {
    a.host = std::string(rest);
  }
  if (a.host.empty()) a.host = "localhost";
  if (a.port.empty()) a.port = "6379";
  return a;
}

// Gives a closed connection a plainer text; the code itself is passed on unchanged.
ErrorPtr io_error(std::string_view what, const Address& addr, const boost::system::error_code& ec) {
  if (ec == net::error::eof)
    return make_error(ec, fmt::format("{} {}: connection closed", what, addr.text));
  return make_error(ec, fmt::format("{} {}: {}", what, addr.text, ec.message()));
}

ErrorPtr timeout_error(std::string_view what, const Address& addr) {
  return make_error(Errc::timed_out, fmt::format("{} {}: timed out", what, addr.text));
}

const std::error_category& error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "redis"; }
    std::string message(int code) const override {
      // Indexed by Errc.
      static constexpr const char* kTexts[] = {"unknown redis error",   "timed out",
                                               "protocol error",        "server error",
                                               "refused by the server", "connection closed",
                                               "client closed",         "connection pool timeout"};
      // Stops the build if a code is added before pool_timeout without a text here.
      static_assert(std::size(kTexts) == static_cast<std::size_t>(Errc::pool_timeout) + 1);
      constexpr int kCount = static_cast<int>(std::size(kTexts));
      // Zero, negative and unknown codes all fall back to the first text.
      return kTexts[code > 0 && code < kCount ? code : 0];
    }
  };
  // Categories are compared by address, so there must be exactly one instance.
  static const Category category;
  return category;
}

// Everything is retryable except the three codes listed, so system errors from io_error() are, as
// are time-outs.
bool retryable(const Error& failure) {
  const std::error_code& code = failure.code();
  return code != Errc::refused && code != Errc::client_closed && code != Errc::pool_timeout;
}

// `data` is not copied and must stay valid until this completes. After a failure part of it may
// have been sent, so the connection cannot carry another command.
net::awaitable<ErrorPtr> write_all(StreamSocket& sock, std::string_view data,
                                   std::chrono::milliseconds timeout, const Address& addr) {
  net::steady_timer timer(sock.get_executor(), Clock::now() + timeout);
  auto result = co_await (net::async_write(sock, net::buffer(data), use_tuple) ||
                          timer.async_wait(use_tuple));
  if (result.index() == 1) co_return timeout_error("write", addr);
  auto [ec, n] = std::get<0>(result);
  if (ec) co_return io_error("write", addr, ec);
  co_return nullptr;
}

net::awaitable<ErrorPtr> open_connection(StreamSocket& sock, const Address& addr,
                                         const Options& options, ReplyReader& reader) {
  if (ErrorPtr f = co_await connect_socket(sock, addr, options)) co_return f;
  // Without a password the connection is ready as soon as it is connected.
  if (options.password.empty()) co_return nullptr;
  std::string auth;
  encode_command(auth, {"auth", options.password});
  if (ErrorPtr f = co_await write_all(sock, auth, options.write_timeout, addr)) co_return f;
  Reply reply;
  if (ErrorPtr f = co_await read_reply(sock, reader, reply, options.read_timeout, addr))
    co_return f;
  // Separates a passing condition from a real refusal: a "LOADING" reply becomes Errc::server,
  // which retryable() accepts, while a rejected password becomes Errc::refused, which it does not.
  if (reply.type == Reply::Type::error)
    co_return make_error(is_retryable_reply(reply.str) ? Errc::server : Errc::refused, reply.str);
  co_return nullptr;
}

}  // namespace velto::redis
