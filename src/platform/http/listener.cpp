// The listener: the listen address, the listening socket and the accept loop with its back-off.

#include "platform/http/listener.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/endpoint/listen_address.hpp"
#include "platform/http/session.hpp"
#include "platform/log/logger.hpp"

namespace velto::http::detail {

namespace {

// A failing accept (out of descriptors, say) is retried after a pause that doubles up to 1 s.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);

// Opens, binds and listens; returns the failed step and its error.
std::pair<std::string_view, beast::error_code> open_listener(tcp::acceptor& acceptor,
                                                             const tcp::endpoint& endpoint,
                                                             bool dual_stack) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return {"socket", ec};
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) {
    auto v6 = endpoint.address().to_v6();
    if (dual_stack || v6.is_v4_mapped()) acceptor.set_option(net::ip::v6_only(false), ec);
  }
  ec = {};
  acceptor.bind(endpoint, ec);
  if (ec) return {"bind", ec};
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {{}, {}};
}

// The plain io_context executor when it is one: cheaper to hand around than the type-erased one.
net::any_io_executor connection_executor(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<net::io_context::executor_type>()) return *io;
  return ex;
}

}  // namespace

std::pair<std::shared_ptr<Listener>, ErrorPtr> Listener::open(
    const net::any_io_executor& ex, std::string_view address, std::shared_ptr<const Router> router,
    const Limits& limits, std::shared_ptr<const tls::ServerContext> tls) {
  auto parsed = endpoint::parse_listen_address(address);
  if (auto* err = std::get_if<ErrorPtr>(&parsed)) return {nullptr, *err};
  const endpoint::ListenAddress& where = std::get<endpoint::ListenAddress>(parsed);

  tcp::acceptor acceptor(net::make_strand(ex));
  auto [step, ec] = open_listener(acceptor, tcp::endpoint(where.host, where.port), where.wildcard);
  if (ec && where.wildcard && step == "socket") {
    // No IPv6 on this system: IPv4 only.
    acceptor = tcp::acceptor(net::make_strand(ex));
    std::tie(step, ec) =
        open_listener(acceptor, tcp::endpoint(net::ip::address_v4::any(), where.port), false);
  }
  if (ec)
    return {nullptr, endpoint::listen_error(address, fmt::format("{}: {}", step, ec.message()))};
  return {std::make_shared<Listener>(std::move(acceptor), ex, std::move(router), limits,
                                     std::move(tls)),
          nullptr};
}

Listener::Listener(tcp::acceptor acceptor, net::any_io_executor ex,
                   std::shared_ptr<const Router> router, const Limits& limits,
                   std::shared_ptr<const tls::ServerContext> tls)
    : acceptor_(std::move(acceptor)),
      executor_(connection_executor(ex)),
      router_(std::move(router)),
      limits_(limits),
      tls_(std::move(tls)) {
  beast::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
}

void Listener::start() {
  net::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), net::detached);
}

void Listener::close() {
  // On the acceptor's strand, so that it never races the accept loop.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

net::awaitable<void> Listener::accept_loop([[maybe_unused]] std::shared_ptr<Listener> self) {
  auto pause = std::chrono::milliseconds(kAcceptPauseFirst);
  for (;;) {
    tcp::socket socket(executor_);
    tcp::endpoint peer;
    auto [ec] = co_await acceptor_.async_accept(socket, peer, use_tuple);
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      log::stderr_sink().write(fmt::format("http: accept failed: {}; retrying in {}\n",
                                           ec.message(), log::format_duration(pause)));
      net::steady_timer timer(acceptor_.get_executor(), pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptPauseMax);
      continue;
    }
    pause = kAcceptPauseFirst;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    // A TLS connection's handshake is the session's first step, bounded by its watchdog.
    tls::Stream stream;
    if (tls_) {
      stream = tls::Stream(*tls_, socket.native_handle());
      if (!stream) continue;  // OpenSSL out of memory: the socket closes
    }
    serve_connection(router_, limits_, std::move(socket), peer, std::move(stream));
  }
}

}  // namespace velto::http::detail
