/*
 * Learns this machine's own address by connecting a datagram socket and reading back the local end
 * the kernel chose; every failing step returns loopback instead of reporting an error.
 */
#include "utils/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::utils {
namespace {

constexpr const char* kFallbackIP = "127.0.0.1";

// Closes the probe socket on every way out.
struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

}  // namespace

std::string GetOutboundIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallbackIP;
  // Made only after the check above, so close() never gets -1; the later returns need no cleanup.
  SocketCloser closer{fd};

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kOutboundProbePort);
  if (::inet_pton(AF_INET, kOutboundProbeAddress, &target.sin_addr) != 1) return kFallbackIP;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return kFallbackIP;
  }

  sockaddr_in local{};
  // getsockname reads this as the buffer's capacity, so it must be set before the call.
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return kFallbackIP;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return kFallbackIP;
  return text;
}

}  // namespace velto::utils
