#pragma once
// Word-at-a-time scanning shared by the reader and the writer: eight bytes are tested at once,
// and the lowest flagged byte is the first one that needs attention.

#include <bit>
#include <cstdint>
#include <cstring>

namespace velto::json::detail {

// Borrows can only flag bytes above a true hit, so the lowest flag is always exact.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// High bit set in each byte of `w` equal to `b` (plus possible flags above a hit).
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x;
}
// High bit set in each byte below 0x20 or at 0x80 and above.
inline std::uint64_t bytes_control_or_high(std::uint64_t w) {
  return (w - kOnes * 0x20) | w;
}

inline constexpr bool kWordScan = std::endian::native == std::endian::little;

}  // namespace velto::json::detail
