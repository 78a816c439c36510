#pragma once
// Short names for Asio and Beast, so nobody spells boost:: twice.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velto {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// Expected failures of awaited operations come back as values: auto [ec, n] = co_await ...
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
}  // namespace velto
