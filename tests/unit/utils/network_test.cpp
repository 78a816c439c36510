// Outbound address probe: a dotted-decimal IPv4 text, the loopback fallback, no socket left open.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "utils/network.hpp"

namespace velto::utils {
namespace {

bool isIPv4(const std::string& text) {
  in_addr addr;
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(GetOutboundIP, GivesDottedDecimalAndClosesItsSocket) {
  std::size_t before = openFds();
  for (int i = 0; i < 50; ++i) {
    std::string ip = GetOutboundIP();
    EXPECT_TRUE(isIPv4(ip)) << ip;
  }
  EXPECT_EQ(openFds(), before);
}

// Runs in a child process: with no file descriptor left to open, the probe has no socket.
[[noreturn]] void probeWithoutDescriptors() {
  rlimit none{};
  ::setrlimit(RLIMIT_NOFILE, &none);
  std::_Exit(GetOutboundIP() == "127.0.0.1" ? 0 : 2);
}

TEST(GetOutboundIP, FallsBackToLoopbackWhenNoSocketOpens) {
  EXPECT_EXIT(probeWithoutDescriptors(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::utils
