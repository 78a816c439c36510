#pragma once
// RFC 6455 frame codec, free of I/O: parses client frame headers, writes server frame headers,
// unmasks payloads and knows the close status codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velto::ws::detail {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// A client frame header is at most 2 bytes, an 8-byte length and a 4-byte mask.
inline constexpr std::size_t kMaxClientHeader = 14;
// A server frame header is at most 2 bytes and an 8-byte length (server frames are unmasked).
inline constexpr std::size_t kMaxServerHeader = 10;
// Control frames carry at most 125 payload bytes and are never fragmented.
inline constexpr std::size_t kMaxControlPayload = 125;

// Status codes of close frames that the protocol itself uses.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;  // never on the wire: "the frame had no code"
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;

inline bool is_control(Opcode op) {
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// Kept by every connection for the frame it is reading, so laid out without padding.
struct FrameHeader {
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  bool fin = false;
  Opcode op = Opcode::kContinuation;
  std::uint8_t size = 0;  // bytes the header occupies on the wire (at most kMaxClientHeader)
};

enum class ParseStatus { kIncomplete, kComplete, kViolation };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  FrameHeader header;
  // For a violation: what was wrong, for the error message.
  std::string_view violation;
};

// Parses the header of a frame sent by a client from the `n` bytes at `p`. Rejects what a
// server must not accept: reserved bits, unknown opcodes, unmasked frames, fragmented or long
// control frames and lengths with the top bit set.
ParseResult parse_client_header(const std::uint8_t* p, std::size_t n);

// Writes the header of a final, unmasked server frame into `out` (at least kMaxServerHeader
// bytes) and returns its size.
std::size_t write_server_header(std::uint8_t* out, Opcode op, std::uint64_t length);

// XORs `n` bytes at `p` with `mask`; `offset` is the position of p[0] within the frame's
// payload, so a payload can be unmasked piece by piece.
void unmask(char* p, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// Whether a peer may send `code` in a close frame: the codes defined for use on the wire
// (1000-1003, 1007-1014) and the ranges left to libraries and applications (3000-4999).
bool valid_close_code(int code);

// A short English name of a close code ("normal closure"), empty when it has none.
std::string_view close_code_name(int code);

}  // namespace velto::ws::detail
