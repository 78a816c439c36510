// The opening handshake: the checks of an upgrade request, the refusal answer, the take-over of
// the connection and the 101 answer; and the origin allow-list.

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/text/trim.hpp"
#include "platform/websocket/handshake.hpp"
#include "platform/websocket/websocket.hpp"

namespace velto::ws {

namespace detail {
namespace {

using text::trim;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

bool header_has_token(const http::Request& request, std::string_view name, std::string_view token) {
  const auto range = request.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view list = it->value();
    while (true) {
      const std::size_t comma = list.find(',');
      if (beast::iequals(trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool valid_client_key(std::string_view key) {
  // 16 bytes are 22 Base64 digits and two padding characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, is_base64_char);
}

std::string accept_key(std::string_view client_key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, client_key.data(), client_key.size());
  beast::detail::update(ctx, guid.data(), guid.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

}  // namespace detail

namespace {

using detail::header_has_token;
namespace bhttp = http::bhttp;

// The Origin's host[:port] equals the Host header: the page was served by this very server.
bool same_origin(const http::Request& request) {
  std::string_view origin = request[bhttp::field::origin];
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = request[bhttp::field::host];
  return !authority.empty() && beast::iequals(detail::trim(authority), detail::trim(host));
}

struct Refusal {
  unsigned status;
  std::string_view message;
};

// The checks that are answered with a status, in the order they are made.
std::optional<Refusal> check_request(const http::Request& request, const Options& options) {
  if (!header_has_token(request, "Connection", "upgrade"))
    return Refusal{400,
                   "websocket: the client is not using the websocket protocol: no 'upgrade' token "
                   "in the 'Connection' header"};
  if (!header_has_token(request, "Upgrade", "websocket"))
    return Refusal{400,
                   "websocket: the client is not using the websocket protocol: no 'websocket' "
                   "token in the 'Upgrade' header"};
  if (request.method() != bhttp::verb::get)
    return Refusal{405, "websocket: the upgrade request method is not GET"};
  if (!header_has_token(request, "Sec-WebSocket-Version", "13"))
    return Refusal{400,
                   "websocket: unsupported version: '13' not found in 'Sec-WebSocket-Version'"};
  if (request.find(bhttp::field::origin) != request.end()) {
    const bool admitted =
        options.check_origin ? options.check_origin(request) : same_origin(request);
    if (!admitted) return Refusal{403, "websocket: request origin not allowed by the origin check"};
  }
  if (!detail::valid_client_key(request[bhttp::field::sec_websocket_key]))
    return Refusal{400, "websocket: 'Sec-WebSocket-Key' is not the Base64 text of 16 bytes"};
  return std::nullopt;
}

void answer_refusal(http::Context& ctx, unsigned status) {
  ctx.header("Sec-Websocket-Version", "13");
  ctx.header("X-Content-Type-Options", "nosniff");
  std::string body(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  body += '\n';
  ctx.text(status, "text/plain; charset=utf-8", body);
}

}  // namespace

void refuse_upgrade(http::Context& ctx, unsigned status) {
  answer_refusal(ctx, status);
}

std::function<bool(const http::Request&)> origin_allow_list(std::string_view setting) {
  std::vector<std::string> allowed;
  bool any = false;
  std::string_view rest = setting;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = detail::trim(rest.substr(0, comma));
    if (item == "*") any = true;
    if (!item.empty()) allowed.push_back(detail::lower(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (any) return [](const http::Request&) { return true; };
  if (allowed.empty()) return same_origin;
  return [allowed = std::move(allowed)](const http::Request& request) {
    const std::string origin = detail::lower(detail::trim(request[bhttp::field::origin]));
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
  };
}

namespace {

// What the synchronous part of an upgrade leaves to the asynchronous one.
struct TakeOver {
  ErrorPtr error;  // set when the upgrade has failed
  std::optional<tcp::socket> socket = {};
  std::string unsent = {};  // the end of the 101 answer that the direct send left, normally none
  tls::Stream tls = {};
};

// The checks, the take-over and a direct send of the 101 answer, which a fresh connection's send
// buffer takes whole; no coroutine frame of the upgrade's own is needed then.
TakeOver take_over(http::Context& ctx, const Options& options, ErrorPtr unauthorized) {
  const http::Request& request = ctx.request();
  if (auto refused = check_request(request, options)) {
    answer_refusal(ctx, refused->status);
    return {make_error(std::string(refused->message))};
  }
  if (unauthorized) {
    answer_refusal(ctx, 401);
    return {std::move(unauthorized)};
  }
  if (ctx.hijacked()) {
    answer_refusal(ctx, 500);
    return {make_error("websocket: the connection cannot be taken over from the server")};
  }
  const std::string accept = detail::accept_key(request[bhttp::field::sec_websocket_key]);
  http::Hijacked taken = ctx.hijack();
  boost::system::error_code ec;
  if (!taken.socket.is_open())
    return {make_error("websocket: the connection cannot be taken over from the server")};
  if (!taken.extra.empty()) {
    // The client did not wait for the handshake answer; its bytes cannot be frames yet.
    taken.socket.close(ec);
    return {make_error("websocket: the client sent data before the handshake was done")};
  }

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  // Non-blocking, as the connection's own writes are: an I/O thread never waits for the peer.
  taken.socket.non_blocking(true, ec);
  std::size_t sent = taken.tls ? taken.tls.write_some(net::buffer(answer), ec)
                               : taken.socket.write_some(net::buffer(answer), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) {
    boost::system::error_code ignored;
    taken.socket.close(ignored);
    return {make_error("websocket: writing the handshake answer failed: " + ec.message())};
  }
  answer.erase(0, sent);
  return {nullptr, std::move(taken.socket), std::move(answer), std::move(taken.tls)};
}

UpgradeResult finish(TakeOver taken, const Options& options) {
  if (taken.error) return {nullptr, std::move(taken.error)};
  boost::system::error_code ec;
  // A peer that vanished without a FIN is then found by the operating system.
  taken.socket->set_option(tcp::socket::keep_alive(true), ec);
  // Frames are written whole in one go; waiting to merge them only adds latency.
  taken.socket->set_option(tcp::no_delay(true), ec);
  return {
      make_connection(std::move(*taken.socket), std::string(), options, {}, std::move(taken.tls)),
      nullptr};
}

// The rare upgrade whose 101 answer did not fit the send buffer at once.
net::awaitable<UpgradeResult> finish_writing(TakeOver taken, const Options& options) {
  auto [ec, written] =
      taken.tls ? co_await tls::async_write(*taken.socket, taken.tls, net::buffer(taken.unsent),
                                            use_tuple)
                : co_await net::async_write(*taken.socket, net::buffer(taken.unsent), use_tuple);
  (void)written;
  if (ec) {
    boost::system::error_code ignored;
    taken.socket->close(ignored);
    taken.error = make_error("websocket: writing the handshake answer failed: " + ec.message());
  }
  co_return finish(std::move(taken), options);
}

}  // namespace

void detail::start_upgrade(http::Context& ctx, const Options& options, ErrorPtr unauthorized,
                           net::any_completion_handler<UpgradeSignature> done) {
  std::exception_ptr failure;
  UpgradeResult result;
  try {
    TakeOver taken = take_over(ctx, options, std::move(unauthorized));
    if (!taken.error && !taken.unsent.empty()) {
      auto ex = taken.socket->get_executor();
      net::co_spawn(ex, finish_writing(std::move(taken), options), std::move(done));
      return;
    }
    result = finish(std::move(taken), options);
  } catch (...) {
    failure = std::current_exception();
  }
  std::move(done)(failure, std::move(result));
}

}  // namespace velto::ws
