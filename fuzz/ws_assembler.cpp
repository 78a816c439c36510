// The message assembler from arbitrary client bytes: never takes more than it is given, keeps
// to the message and control frame limits, and gives the same events however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/websocket/assembler.hpp"

using namespace velto::ws::detail;

namespace {

constexpr std::size_t kMaxMessage = 4096;

// The events of `bytes` fed in pieces of `piece` bytes, as text.
std::vector<std::string> events(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  MessageAssembler a(kMaxMessage);
  std::vector<std::string> out;
  std::string left;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(piece, size - at);
    left.append(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    for (;;) {
      std::size_t used = 0;
      const Event e = a.feed(left.data(), left.size(), used);
      if (used > left.size()) std::abort();
      left.erase(0, used);
      if (e == Event::kNeedMore) break;
      if (e == Event::kMessage) {
        AssembledMessage m = a.take_message();
        if (m.data.size() > kMaxMessage) std::abort();
        out.push_back(std::to_string(static_cast<int>(m.op)) + m.data);
      } else if (e == Event::kEnd) {
        const Ending end = a.take_ending();
        if (end.text.empty() || (end.reply_code == 0 && end.peer_code != kCloseNoStatus))
          std::abort();
        out.push_back("end" + std::to_string(end.reply_code) + end.text);
        return out;
      } else {
        const std::string payload = a.take_control();
        if (payload.size() > kMaxControlPayload) std::abort();
        out.push_back(std::to_string(static_cast<int>(e)) + payload);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  if (events(data + 1, size - 1, size) != events(data + 1, size - 1, piece)) std::abort();
  return 0;
}
