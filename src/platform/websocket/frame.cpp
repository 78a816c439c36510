/*
 * Decodes the header at the start of a client frame, encodes the headers of outgoing frames, and
 * holds the rules for masks and close codes. No state is kept between calls: a valid header cut
 * short gives kIncomplete with the header fields unset, and the caller parses again from the same
 * first byte once more has arrived. The mask of a complete header is what unmask() later needs for
 * that frame's payload.
 */
#include "platform/websocket/frame.hpp"

#include <cstring>

namespace velto::ws::detail {

ParseResult parse_client_header(const std::uint8_t* p, std::size_t n) {
  ParseResult r;
  if (n < 2) return r;
  auto violation = [&r](std::string_view what) {
    r.status = ParseStatus::kViolation;
    r.violation = what;
    return r;
  };

  const std::uint8_t b0 = p[0];
  const std::uint8_t b1 = p[1];
  // Checked before the length is complete, so a bad frame is refused as early as possible.
  if (b0 & 0x70) return violation("reserved bits set (no extension was negotiated)");
  const auto op = static_cast<Opcode>(b0 & 0x0F);
  switch (op) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      break;
    default:
      return violation("unknown opcode");
  }
  const bool fin = (b0 & 0x80) != 0;
  if (!(b1 & 0x80)) return violation("client frame is not masked");
  const std::uint8_t len7 = b1 & 0x7F;
  if (is_control(op)) {
    if (!fin) return violation("fragmented control frame");
    if (len7 > kMaxControlPayload) return violation("control frame longer than 125 bytes");
  }

  std::size_t size = 2;
  std::uint64_t length = len7;
  // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes, high byte
  // first. After 126, the bytes 0x01 0x2C give 300.
  if (len7 == 126) {
    if (n < size + 2) return r;
    length = (std::uint64_t{p[2]} << 8) | p[3];
    size += 2;
  } else if (len7 == 127) {
    if (n < size + 8) return r;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    if (length >> 63) return violation("frame length has its top bit set");
    size += 8;
  }
  // By now size is 2, 4 or 10, so with the mask a whole header takes 6, 8 or 14 bytes.
  if (n < size + 4) return r;

  r.status = ParseStatus::kComplete;
  r.header.fin = fin;
  r.header.op = op;
  r.header.length = length;
  std::memcpy(r.header.mask.data(), p + size, 4);
  r.header.size = size + 4;
  return r;
}

std::size_t write_server_header(std::uint8_t* out, Opcode op, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  // The shortest form that fits is chosen: 125 stays in one byte, while 300 becomes 126, 0x01,
  // 0x2C.
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

void unmask(char* p, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  // Rotate the key so that key[0] applies to p[0]; then whole 8-byte words can be XORed.
  std::uint8_t key[8];
  // Only the offset modulo 4 counts: at offset 5, key[0] is mask[1]. Eight is a multiple of the
  // mask's four bytes, so one word serves each step of the loop.
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // Copied because p may be unaligned; byte order is irrelevant, as key and data are loaded
    // alike.
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 7]);
}

bool valid_close_code(int code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

std::string_view close_code_name(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    // Refused by valid_close_code(), yet named, as it marks a close frame without a code.
    case 1005:
      return "no status code";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1014:
      return "bad gateway";
    default:
      return {};
  }
}

}  // namespace velto::ws::detail
