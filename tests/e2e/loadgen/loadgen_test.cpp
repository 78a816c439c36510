// The load generator against a real node: connections bound to several loopback source
// addresses, a script's ready and release files, and why connections failed to open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/node.hpp"

namespace velto::test {
namespace {

#ifdef VELTO_LOADGEN
constexpr const char* kLoadgen = VELTO_LOADGEN;
#else
constexpr const char* kLoadgen = nullptr;
#endif

// Established connections to `port` on this machine, by their remote IPv4 address, as the
// kernel shows them in /proc/net/tcp and tcp6 (an IPv4-mapped address there): hexadecimal, in
// the machine's byte order.
std::map<std::string, int> peers_of(unsigned short port) {
  std::map<std::string, int> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      std::size_t colon = local.find(':');
      if (state != "01" || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string addr = remote.substr(0, remote.find(':'));
      if (addr.size() == 32) {
        if (!addr.starts_with("0000000000000000FFFF0000")) continue;
        addr = addr.substr(24);
      }
      unsigned long a = std::stoul(addr, nullptr, 16);
      out[std::to_string(a & 255) + "." + std::to_string(a >> 8 & 255) + "." +
          std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 24 & 255)]++;
    }
  }
  return out;
}

class Loadgen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kLoadgen) GTEST_SKIP() << "the load generator is built with VELTO_BENCH=ON";
  }
  // Each run in a folder of its own, where its standard output and error go.
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kLoadgen};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string cwd = dir_.path() + "/run-" + std::to_string(runs_++);
    std::filesystem::create_directories(cwd);
    return std::make_unique<Process>(argv, cwd);
  }
  TempDir dir_;
  int runs_ = 0;
};

TEST_F(Loadgen, SpreadsConnectionsOverItsSourcesAndHoldsThemUntilReleased) {
  Node node;
  std::string ready = dir_.path() + "/ready", release = dir_.path() + "/release";
  auto gen = start({"--node", "ws://127.0.0.1:" + std::to_string(node.port()) + "/ws",
                    "--connections", "20", "--messages", "0", "--threads", "2", "--source-addrs",
                    "127.0.0.2-127.0.0.3", "--idle-seconds", "60", "--max-seconds", "90",
                    "--ready-file", ready, "--release-file", release});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 30s)) << gen->err();
  EXPECT_NE(read_file(ready).find(R"("connected":20,"failed":0)"), std::string::npos)
      << read_file(ready);
  // While held: ten from each source, none from the targets' own 127.0.0.1. At least ten: the
  // kernel's table once listed one connection more than the generator held, on a loaded machine.
  auto peers = peers_of(node.port());
  EXPECT_GE(peers["127.0.0.2"], 10);
  EXPECT_GE(peers["127.0.0.3"], 10);
  EXPECT_EQ(peers.count("127.0.0.1"), 0u);
  write_file(release, "");
  ASSERT_EQ(gen->wait(30s), 0) << gen->out() << gen->err();
  EXPECT_NE(gen->out().find(R"("sources":2,)"), std::string::npos) << gen->out();
  EXPECT_NE(gen->out().find(R"("open_errors":"")"), std::string::npos) << gen->out();
}

TEST_F(Loadgen, DeliversEveryMessageFromBoundSources) {
  Node node;
  auto gen =
      start({"--node", "ws://127.0.0.1:" + std::to_string(node.port()) + "/ws", "--connections",
             "20", "--messages", "50", "--source-addrs", "3", "--max-seconds", "60"});
  ASSERT_EQ(gen->wait(70s), 0) << gen->out() << gen->err();
  EXPECT_NE(gen->out().find(R"("delivered":500,"lost":0,"duplicated":0,)"), std::string::npos)
      << gen->out();
}

TEST_F(Loadgen, NamesWhyConnectionsFailedToOpen) {
  unsigned short closed = free_port();
  auto gen = start({"--node", "ws://127.0.0.1:" + std::to_string(closed) + "/ws", "--connections",
                    "4", "--messages", "0", "--source-addrs", "2", "--max-seconds", "30"});
  ASSERT_EQ(gen->wait(40s), 1) << gen->out() << gen->err();
  // Each failed pair stops at its first connection.
  EXPECT_NE(gen->out().find(R"("open_errors":"connect:ECONNREFUSED=2")"), std::string::npos)
      << gen->out();
}

TEST_F(Loadgen, RefusesSourcesOutsideLoopback) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--source-addrs", "10.0.0.1-10.0.0.2"}, "only loopback sources"},
      {{"--source-addrs", "127.0.0.9-127.0.0.3"}, "empty range"},
      {{"--source-addrs", "127.0.0.2-127.0.0.300"}, "not an IPv4 address"},
      {{"--source-addrs", "0"}, "bad count"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--node", "ws://127.0.0.1:1/ws"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto gen = start(args);
    EXPECT_EQ(gen->wait(10s), 2) << c.args.back();
    EXPECT_NE(gen->err().find(c.says), std::string::npos) << gen->err();
  }
  auto v6 = start({"--node", "ws://[::1]:1/ws", "--source-addrs", "2"});
  EXPECT_EQ(v6->wait(10s), 2);
  EXPECT_NE(v6->err().find("needs IPv4 targets"), std::string::npos) << v6->err();
}

}  // namespace
}  // namespace velto::test
