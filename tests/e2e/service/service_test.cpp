// The node as a system service: the .deb that scripts/package builds, its systemd unit, and the
// readiness message a unit of Type=notify waits for.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/http_client.hpp"
#include "support/node.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

std::string last_line(const std::string& text) {
  std::string line, last;
  std::istringstream in(text);
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// KEY=VALUE lines without the comments and blank lines, as systemd reads an EnvironmentFile
// and a [Service] section (the values used here hold no quotes).
std::map<std::string, std::string> assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The unit as this build tree configured it; the package carries the same file.
const std::string kUnit = std::string(VELTO_BUILD_DIR) + "/packaging/velto-websocket.service";

// The .deb that scripts/package makes of this build tree, unpacked into a temporary root as
// `dpkg-deb -x` does it, holds what its unit names, and its binary, started where the unit starts
// it (its working directory and arguments) with the installed example settings, serves against the
// test Redis. The paths come from the unit.
TEST(Package, TheUnpackedDebServesWithTheExampleSettings) {
  TempDir dir;
  Process package({"bash", std::string(source_dir()) + "/scripts/package"}, dir.path(),
                  {{"PACKAGE_BUILD_DIR", VELTO_BUILD_DIR},
                   {"PACKAGE_OUT_DIR", dir.file("out")},
                   {"PACKAGE_SKIP_SETUP", "1"},
                   {"PACKAGE_SKIP_BUILD", "1"}});
  ASSERT_EQ(package.wait(240s), 0) << package.err() << package.out();
  const std::string deb = last_line(package.out());
  ASSERT_TRUE(fs::exists(deb)) << package.out();

  // Depends names the libraries the binary links, so that apt brings them along.
  const std::string depends = shell("timeout 60 dpkg-deb -f '" + deb + "' Depends");
  for (const char* lib : {"libssl3", "libhiredis0.14", "libsystemd0", "libfmt9", "libstdc++6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;

  const std::string root = dir.file("root");
  shell("timeout 60 dpkg-deb -x '" + deb + "' '" + root + "' 2>&1");
  std::string unit_path;
  for (auto& f : fs::recursive_directory_iterator(root))
    if (f.path().filename() == "velto-websocket.service") unit_path = f.path().string();
  ASSERT_FALSE(unit_path.empty()) << "no unit in " << deb;
  EXPECT_TRUE(unit_path.ends_with("/lib/systemd/system/velto-websocket.service")) << unit_path;
  const std::string unit_text = read_file(unit_path);
  EXPECT_EQ(unit_text, read_file(kUnit));
  auto unit = assignments(unit_text);
  std::istringstream command(unit["ExecStart"]);
  std::string binary;
  command >> binary;
  binary = root + binary;
  std::vector<std::string> args;
  for (std::string arg; command >> arg;) args.push_back(arg);
  const std::string cwd = root + unit["WorkingDirectory"];
  const std::string settings = root + unit["EnvironmentFile"];
  ASSERT_TRUE(fs::exists(binary)) << binary;
  ASSERT_TRUE(fs::exists(settings)) << settings;
  EXPECT_EQ(read_file(cwd + "/velto-websocket.env.example"), read_file(settings));
  // The unit reads no .env: the settings file is all there is.
  EXPECT_EQ(args, (std::vector<std::string>{"--env-file", "none"}));
  EXPECT_FALSE(fs::exists(cwd + "/.env")) << cwd;

  NodeOptions opts{
      .node_id = "packaged", .write_env = false, .args = args, .binary = binary, .cwd = cwd};
  // The example's settings, less the node id, port and Redis address that the test chooses.
  for (auto& [key, value] : assignments(read_file(settings)))
    if (key != "NODE_ID" && key != "PORT" && key != "REDIS_ADDR") opts.env[key] = value;
  ASSERT_TRUE(opts.env.count("WS_MAX_MESSAGE_BYTES")) << read_file(settings);
  Node node(opts);
  auto reply = exchange(node.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find(R"("node":"packaged")"), std::string::npos) << reply->body;
}

// systemd's own reading of the unit: no unknown key, no value it cannot parse. It also wants
// the binary to exist, so it reads a copy that starts the one built here.
TEST(Unit, PassesSystemdAnalyzeVerify) {
  if (shell("command -v systemd-analyze").empty())
    GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  std::string text = read_file(kUnit);
  const std::string key = "\nExecStart=";
  auto at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  auto end = text.find(' ', at + 1);  // the binary, then its arguments
  text.replace(at + key.size(), end - at - key.size(), node_binary());
  const std::string copy = dir.file("velto-websocket.service");
  write_file(copy, text);
  const std::string out =
      shell("timeout 60 systemd-analyze verify --man=no '" + copy + "' 2>&1; echo \"status=$?\"");
  EXPECT_EQ(out, "status=0\n");
}

// A Unix datagram socket standing in for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next datagram, or nullopt when none comes within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// READY=1 comes once, and only when the port already answers: a unit ordered after the node
// finds it serving; STOPPING=1 comes as a drain begins.
TEST(Notify, ReadyArrivesOnceThePortAnswersAndStoppingWithTheDrain) {
  TempDir dir;
  NotifySocket sock(dir.file("notify"));
  // A node that lost its free port to another test before listening exits without READY=1;
  // then it starts again on another port, as Node does while it waits for /health.
  for (int attempt = 1;; ++attempt) {
    Node node({.node_id = "notified",
               .env = {{"NOTIFY_SOCKET", dir.file("notify")}},
               .wait_ready = false});
    auto message = sock.receive(20s);
    if (!message && attempt < 3 &&
        node.log().find("bind: Address already in use") != std::string::npos)
      continue;
    ASSERT_TRUE(message) << "no READY=1; stderr: " << node.process().err()
                         << "\nlog: " << node.log();
    EXPECT_EQ(*message, "READY=1");
    auto reply = exchange(node.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    node.process().kill(SIGTERM);
    EXPECT_EQ(sock.receive(20s), "STOPPING=1");
    return;
  }
}

}  // namespace
}  // namespace velto::test
