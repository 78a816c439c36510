// Duration text and entry layout from arbitrary input: the layout rules hold for any message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/log/logger.hpp"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::int64_t ns;
  std::memcpy(&ns, data, sizeof ns);
  std::string d = log::format_duration(std::chrono::nanoseconds(ns));
  if (d.empty() || (ns < 0) != (d[0] == '-')) std::abort();
  unsigned flags = data[8] & 7;
  std::string message(reinterpret_cast<const char*>(data) + 9, size - 9);
  std::string prefix = message.substr(0, message.size() % 7);
  std::string entry = log::format_entry(
      prefix, flags, std::chrono::system_clock::time_point(std::chrono::seconds(ns % 4000000000)),
      message);
  if (entry.compare(0, prefix.size(), prefix) != 0 || entry.back() != '\n') std::abort();
  if (entry.find(message) == std::string::npos) std::abort();
  // Exactly one line feed is added, and only when the message lacks its own.
  bool own = !message.empty() && message.back() == '\n';
  std::size_t extra = entry.size() - prefix.size() - message.size();
  std::size_t stamp = (flags & log::kDate ? 11 : 0) + (flags & log::kTime ? 9 : 0) +
                      ((flags & log::kTime) && (flags & log::kMicroseconds) ? 7 : 0);
  if (extra != stamp + (own ? 0 : 1)) std::abort();
  return 0;
}
