#pragma once
// A TCP proxy in front of a loopback server that can stop passing bytes, both ways, while its
// connections stay open (tests/support/stall_proxy.py).

#include <optional>
#include <string>

#include "support/support.hpp"

namespace velto::test {

class StallProxy {
 public:
  // Listens on a free loopback port and passes each connection on to 127.0.0.1:`target_port`.
  explicit StallProxy(unsigned short target_port);
  unsigned short port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each returns once the proxy has confirmed it; throws when it does not within 5 s.
  void stop();
  void resume();

 private:
  void change(int sig, const std::string& confirmation);

  TempDir dir_;
  unsigned short port_;
  std::optional<Process> proc_;
};

}  // namespace velto::test
