/*
 * Runs the proxy script as a child process and steers it with signals, taking each line it prints
 * as the sign that the change is in force.
 */
#include "support/stall_proxy.hpp"

#include <signal.h>

#include <stdexcept>

namespace velto::test {

StallProxy::StallProxy(unsigned short target_port) : port_(free_port()) {
  proc_.emplace(
      std::vector<std::string>{"python3",
                               std::string(source_dir()) + "/tests/support/stall_proxy.py",
                               std::to_string(port_), std::to_string(target_port)},
      dir_.path());
  if (!eventually([&] { return proc_->out().find("listening\n") != std::string::npos; }, 10s))
    throw std::runtime_error("stall_proxy.py did not start: " + proc_->err());
}

void StallProxy::change(int sig, const std::string& confirmation) {
  // The output only grows, so an earlier confirmation is still in it: for a second stop() the
  // count is already 1 and must reach 2. Counting comes before the signal, or a quick answer would
  // be missed.
  const std::size_t before = count_of(proc_->out(), confirmation);
  proc_->kill(sig);
  if (!eventually([&] { return count_of(proc_->out(), confirmation) > before; }, 5s))
    throw std::runtime_error("stall_proxy.py did not confirm " + confirmation + proc_->err());
}

void StallProxy::stop() {
  change(SIGUSR1, "stopped\n");
}

void StallProxy::resume() {
  change(SIGUSR2, "passing\n");
}

}  // namespace velto::test
