#pragma once
// Opening a connection to the server (TCP or a Unix-domain socket) with the time-outs, socket
// options and AUTH of the options, and the timed reads and writes that connection set-up needs.

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/resp.hpp"

namespace velto::redis {

using StreamSocket = net::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// `ex`, preferring to run what is posted to it on the posting thread, after the current
// handler, rather than waking another thread of the pool: a command's hops from caller to writer
// and from reader back to caller then cost no thread switch (measured: about a third less
// round-trip time with two I/O threads).
inline net::any_io_executor same_thread(const net::any_io_executor& ex) {
  return net::prefer(ex, net::execution::relationship.continuation);
}

// Where the server listens: a Unix-domain socket when the address begins with "/", otherwise a
// host and port over TCP ("host:port", "[v6]:port"; a missing port means 6379).
struct Address {
  std::string text;  // as configured; error messages name it
  bool local = false;
  std::string host;
  std::string port;
};

Address parse_address(const std::string& addr);

// The client's own failure codes; socket and resolver errors keep their system codes.
enum class Errc {
  timed_out = 1,  // connect, read or write took longer than its time-out
  protocol,       // bytes that are not RESP, or a reply without a command
  server,         // an error reply that ends the connection (the client limit, AUTH)
  refused,        // the same, but no other connection would fare better (a wrong password)
  closed,         // the connection was closed by the pool (idle)
  client_closed,  // the client was shut down
  pool_timeout,   // no connection had room within the pool time-out
};

}  // namespace velto::redis

template <>
struct std::is_error_code_enum<velto::redis::Errc> : std::true_type {};

namespace velto::redis {

const std::error_category& error_category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), error_category()};
}

// A failed step of a connection travels as an ErrorPtr (null: success). Whether the commands
// it carried may be sent again on another connection follows from its code.
bool retryable(const Error& failure);

// "read 127.0.0.1:6379: Connection reset by peer"; end of stream reads "connection closed".
ErrorPtr io_error(std::string_view what, const Address& addr, const boost::system::error_code& ec);
// "read 127.0.0.1:6379: timed out".
ErrorPtr timeout_error(std::string_view what, const Address& addr);

// Connects `sock` within the connect time-out, turns on TCP keep-alive with the options' period
// and turns off Nagle's delay (requests are already coalesced by the writers), then sends AUTH
// with the password when there is one. `reader` receives the AUTH reply and must be fresh.
net::awaitable<ErrorPtr> open_connection(StreamSocket& sock, const Address& addr,
                                         const Options& options, ReplyReader& reader);

// Reads until `reader` holds one reply, within `timeout`.
net::awaitable<ErrorPtr> read_reply(StreamSocket& sock, ReplyReader& reader, Reply& reply,
                                    std::chrono::milliseconds timeout, const Address& addr);

// Writes all of `data` within `timeout`.
net::awaitable<ErrorPtr> write_all(StreamSocket& sock, std::string_view data,
                                   std::chrono::milliseconds timeout, const Address& addr);

}  // namespace velto::redis
