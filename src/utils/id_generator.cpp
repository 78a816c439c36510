#include "utils/id_generator.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velto::utils {
namespace {

// Fills `buf` from the kernel's cryptographic random source. Requests of up to 256 bytes are
// never cut short once the pool is initialised, but a signal may still interrupt the call.
void fillRandom(std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid NewUuid() {
  Uuid b;
  fillRandom(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  return b;
}

std::string FormatClientID(const std::string& nodeID, const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(nodeID.size() + 37);
  id += nodeID;
  id += '-';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[uuid[i] >> 4];
    id += kHex[uuid[i] & 0x0F];
  }
  return id;
}

std::string GenerateClientID(const std::string& nodeID) {
  return FormatClientID(nodeID, NewUuid());
}

}  // namespace velto::utils
