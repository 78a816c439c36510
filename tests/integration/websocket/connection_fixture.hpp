#pragma once
// What the Connection's tests over real loopback sockets share: a fresh pair of connected ends
// per test and bounded reads and writes on the server's end.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "integration/websocket/raw_client.hpp"

namespace velto::ws::test {

inline constexpr std::uint8_t op_cont = 0x0, op_text = 0x1, op_binary = 0x2, op_close = 0x8,
                              op_ping = 0x9, op_pong = 0xA;

class ConnectionTest : public ::testing::Test {
 protected:
  Pair open(Options options = {}, int client_receive_buffer = 0, std::string extra = "") {
    return make_pair(loop_, options, client_receive_buffer, std::move(extra));
  }

  std::future<ReadResult> read(const ConnectionPtr& c) { return loop_.start(c->async_read()); }

  std::future<ErrorPtr> write(const ConnectionPtr& c, std::string text) {
    return loop_.start(c->async_write_text(std::make_shared<const std::string>(std::move(text))));
  }

  // The next message, which must arrive within the bound.
  ReadResult next(const ConnectionPtr& c) {
    auto f = read(c);
    if (!ready(f)) {
      c->close();  // unblocks the read so the test can end
      ADD_FAILURE() << "read() did not return in time";
      f.wait();
    }
    return f.get();
  }

  Loop loop_{3};
};

}  // namespace velto::ws::test
