// Client frame headers from arbitrary bytes: never read past the input, and a complete header
// is consistent with what the bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/websocket/frame.hpp"

using namespace velto::ws::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ParseResult r = parse_client_header(data, size);
  if (r.status == ParseStatus::kComplete) {
    const FrameHeader& h = r.header;
    if (h.size < 6 || h.size > kMaxClientHeader || h.size > size) std::abort();
    if (is_control(h.op) && (!h.fin || h.length > kMaxControlPayload)) std::abort();
    // Unmasking twice gives the payload back.
    std::string payload(reinterpret_cast<const char*>(data) + h.size, size - h.size);
    std::string copy = payload;
    unmask(copy.data(), copy.size(), h.mask, 0);
    unmask(copy.data(), copy.size(), h.mask, 0);
    if (copy != payload) std::abort();
  }
  if (r.status == ParseStatus::kViolation && r.violation.empty()) std::abort();
  // A server header for any length is written within its bound.
  std::uint8_t out[kMaxServerHeader];
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) length = (length << 8) | data[i];
  if (write_server_header(out, Opcode::kText, length) > kMaxServerHeader) std::abort();
  return 0;
}
