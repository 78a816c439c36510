#pragma once
// Text from outside (clients, HTTP callers, other nodes) as it goes into a log line.

#include <string_view>

#include <fmt/format.h>

namespace velto::utils {

// Formats as the text itself, except that line breaks and other control characters are written
// as escapes (\n, \r, \x1b): no input can start what would look like a log entry of its own.
struct Untrusted {
  std::string_view text;
};
inline Untrusted untrusted(std::string_view text) {
  return {text};
}

}  // namespace velto::utils

template <>
struct fmt::formatter<velto::utils::Untrusted> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const velto::utils::Untrusted& u, Context& ctx) const -> decltype(ctx.out()) {
    auto out = ctx.out();
    std::string_view t = u.text;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c >= 0x20 || c == '\t') continue;
      out = std::copy(t.begin() + start, t.begin() + i, out);
      if (c == '\n')
        out = fmt::format_to(out, "\\n");
      else if (c == '\r')
        out = fmt::format_to(out, "\\r");
      else
        out = fmt::format_to(out, "\\x{:02x}", c);
      start = i + 1;
    }
    return std::copy(t.begin() + start, t.end(), out);
  }
};
