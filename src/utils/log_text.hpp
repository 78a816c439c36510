#pragma once
// Text from outside (clients, HTTP callers, other nodes) as it goes into a log line.

#include <string_view>

#include <fmt/format.h>

#include "platform/log/outside.hpp"

namespace velto::utils {

// Formats as the text itself, except that line breaks and other control characters are written
// as escapes (\n, \r, \x1b): no input can start what would look like a log entry of its own. A
// text longer than log::kOutsideBytes is cut to that many bytes of escaped text, followed by
// "…(N bytes)" (see platform/log/outside.hpp).
struct Untrusted {
  std::string_view text;
};
inline Untrusted untrusted(std::string_view text) {
  return {text};
}

// The bytes that byte `c` takes in the line.
inline std::size_t escapedWidth(unsigned char c) {
  if (c >= 0x20 || c == '\t') return 1;
  return c == '\n' || c == '\r' ? 2 : 4;
}

}  // namespace velto::utils

template <>
struct fmt::formatter<velto::utils::Untrusted> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const velto::utils::Untrusted& u, Context& ctx) const -> decltype(ctx.out()) {
    auto out = ctx.out();
    std::string_view t =
        u.text.substr(0, velto::log::outside_shown_length(u.text, velto::utils::escapedWidth));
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
    out = std::copy(t.begin() + start, t.end(), out);
    if (t.size() == u.text.size()) return out;
    return velto::log::append_cut_note(out, u.text.size());
  }
};
