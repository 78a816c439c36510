// Which strand a connection serialises its work on, and the sockets it refuses.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/websocket/websocket.hpp"

namespace velto::ws::test {
namespace {

using io_strand = net::strand<net::io_context::executor_type>;

// Checks which strand make_connection() settles on when offered different executors. The fixture
// never runs its io_context, since accept and connect here are blocking calls.
class WebSocketExecutor : public ::testing::Test {
 protected:
  // The server side of a loopback connection, on `executor`. The client is connected before
  // the accept, which therefore returns at once.
  tcp::socket accept_on(const net::any_io_executor& executor) {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    clients_.emplace_back(io_);
    clients_.back().connect(acceptor.local_endpoint());
    // Only the accepted socket lives on the executor under test; acceptor and client stay on io_.
    tcp::socket socket(executor);
    acceptor.accept(socket);
    return socket;
  }

  net::io_context io_;
  // Keeps the client ends open after accept_on() returns.
  std::vector<tcp::socket> clients_;
};

TEST_F(WebSocketExecutor, ConnectionUsesTheBestStrandAtHand) {
  const io_strand handed_over(io_.get_executor());
  const io_strand socket_strand(io_.get_executor());
  // Requiring tracked work yields an executor of another C++ type than io_context::executor_type,
  // so a lookup for the plain type alone would not recognise it.
  const auto tracked = net::require(io_.get_executor(), net::execution::outstanding_work.tracked);
  struct Case {
    const char* name;
    net::any_io_executor socket_executor;
    net::any_io_executor given;
    const io_strand* expected;  // null: a new strand of io_
  };
  const Case cases[] = {
      {"the strand handed over", io_.get_executor(), handed_over, &handed_over},
      {"the socket's own strand", socket_strand, {}, &socket_strand},
      {"an executor that is no strand is ignored", socket_strand, io_.get_executor(),
       &socket_strand},
      {"a new one on a plain executor", io_.get_executor(), {}, nullptr},
      {"a new one on an executor that tracks work", tracked, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPtr conn = make_connection(accept_on(c.socket_executor), "", Options{}, c.given);
    const net::any_io_executor executor = conn->executor();
    // target() gives null unless the wrapper holds exactly an io_strand, so the assertion checks
    // the type and guards the dereference.
    const io_strand* used = executor.target<io_strand>();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(&used->context(), &io_);
    if (c.expected) {
      EXPECT_TRUE(*used == *c.expected);
    } else {
      // Strands compare equal only when they share one queue, so being on io_ does not make a new
      // strand equal to these two.
      EXPECT_FALSE(*used == handed_over);
      EXPECT_FALSE(*used == socket_strand);
    }
    conn->close();
  }
}

TEST_F(WebSocketExecutor, SocketOutsideAnIoContextIsRefused) {
  net::thread_pool pool(1);
  // The refused socket refers to the pool and is a temporary of this statement, so it is gone
  // before the pool is joined and destroyed.
  EXPECT_THROW(make_connection(accept_on(pool.get_executor()), "", Options{}),
               std::invalid_argument);
  pool.join();
}

}  // namespace
}  // namespace velto::ws::test
