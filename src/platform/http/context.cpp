// A request's context: the client address rules, the buffered answer and connection take-over.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "platform/http/detail.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/trim.hpp"

namespace velto::http {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Address header entries are trimmed of every kind of white space.
std::string_view trim(std::string_view s) {
  return text::trim(s, " \t\r\n\v\f");
}

// The client's entry of a comma-separated address header when every entry is a valid address:
// the last one that is not in `proxies`, or the first when there are none (or all are in it).
std::optional<std::string_view> forwarded_client(std::string_view header,
                                                 const ip::RangeList* proxies) {
  if (header.empty()) return std::nullopt;
  std::string_view first, untrusted;
  bool at_first = true;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view entry = trim(header.substr(0, comma));
    if (!detail::valid_ip(entry)) return std::nullopt;
    if (at_first) first = entry;
    at_first = false;
    if (proxies && !proxies->contains(entry)) untrusted = entry;
    if (comma == std::string_view::npos) return untrusted.empty() ? first : untrusted;
    header.remove_prefix(comma + 1);
  }
}

std::string address_text(const net::ip::address& address) {
  net::ip::address_v4 v4;
  if (address.is_v4())
    v4 = address.to_v4();
  else if (address.to_v6().is_v4_mapped())
    v4 = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  else
    return address.to_string();
  // Dotted quad by hand: the library's text form goes through sprintf, once per request here.
  // At most 15 characters: the string keeps them in place.
  std::string text;
  auto bytes = v4.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += '.';
    char digits[3];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr);
  }
  return text;
}

}  // namespace

namespace detail {

bool valid_ip(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest IPv6 text is invalid.
  std::array<char, INET6_ADDRSTRLEN + 1> buf{};
  if (text.empty() || text.size() >= buf.size()) return false;
  std::memcpy(buf.data(), text.data(), text.size());
  unsigned char out[sizeof(in6_addr)];
  if (text.find(':') != std::string_view::npos) return ::inet_pton(AF_INET6, buf.data(), out) == 1;
  return ::inet_pton(AF_INET, buf.data(), out) == 1;
}

}  // namespace detail

Context::Context(Request& request, tcp::socket& socket, std::string& extra,
                 const tcp::endpoint& peer, const ip::RangeList* proxies, tls::Stream* tls)
    : request_(request),
      socket_(socket),
      extra_(extra),
      peer_(peer),
      proxies_(proxies),
      tls_(tls),
      start_(std::chrono::steady_clock::now()) {}

std::string_view Context::path() const {
  std::string_view target = request_.target();
  return target.substr(0, target.find('?'));
}

std::string Context::client_ip() const {
  if (hijacked_) return hijacked_client_ip_;
  if (proxies_ && !proxies_->contains(peer_.address())) return address_text(peer_.address());
  // One pass over the fields: looking each name up costs more than the few fields a request has.
  std::string_view forwarded, real;
  bool has_forwarded = false, has_real = false;
  for (const auto& field : request_) {
    std::string_view name = field.name_string();
    if (!has_forwarded && beast::iequals(name, "X-Forwarded-For")) {
      forwarded = field.value();
      has_forwarded = true;
    } else if (!has_real && beast::iequals(name, "X-Real-IP")) {
      real = field.value();
      has_real = true;
    }
  }
  if (auto client = forwarded_client(forwarded, proxies_)) return std::string(*client);
  if (auto client = forwarded_client(real, nullptr)) return std::string(*client);
  return address_text(peer_.address());
}

void Context::json(unsigned status, const json::Map& map) {
  text(status, kJsonType, json::write_map(map));
}

void Context::text(unsigned status, std::string_view content_type, std::string_view body) {
  if (hijacked_) {
    // The connection belongs to someone else now; the answer cannot go anywhere.
    log::standard().print(
        log::Level::warn,
        fmt::format("http: answer written on a taken-over connection (status {})", status));
    return;
  }
  Answer& answer = this->answer();
  if (status_ == 0) {
    status_ = status;
    // A Content-Type given through header() wins over the answer's own.
    if (answer.content_type.empty()) answer.content_type = content_type;
    answer.body.assign(body);
    return;
  }
  if (status != status_)
    detail::debug_print(fmt::format(
        "[WARNING] Headers were already written. Wanted to override status code {} with {}",
        status_, status));
  answer.body.append(body);
}

void Context::header(std::string_view name, std::string_view value) {
  if (status_ != 0 || hijacked_) return;
  if (beast::iequals(name, "Content-Type")) {
    answer().content_type.assign(value);
    return;
  }
  answer().headers.emplace_back(name, value);
}

Context::Answer& Context::answer() {
  if (!answer_) answer_ = std::make_unique<Answer>();
  return *answer_;
}

Hijacked Context::hijack() {
  // A recovery report and request_line() still show the client address, the method and the
  // path; the header fields and the body can go.
  hijacked_client_ip_ = client_ip();
  hijacked_ = true;
  Request kept;
  kept.method_string(request_.method_string());
  kept.target(request_.target());
  kept.version(request_.version());
  request_ = std::move(kept);
  // A moved-into string may keep its old buffer; a swap hands it to the temporary.
  std::string().swap(request_.body());
  answer_.reset();

  // The server's direct sends need a non-blocking socket; the new owner gets the usual one.
  beast::error_code ec;
  socket_.non_blocking(false, ec);
  return Hijacked{std::move(socket_), std::move(extra_), request_line(),
                  tls_ ? std::move(*tls_) : tls::Stream()};
}

RequestLine Context::request_line() const {
  return RequestLine{std::string(request_.method_string()), std::string(path()), client_ip(),
                     start_};
}

}  // namespace velto::http
