#pragma once
// Values from outside (frames, request paths and fields, user ids, other nodes' messages) as a
// log line shows them: a long one is cut, so that no input can fill the disk through the log.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace velto::log {

// The most bytes of a value from outside that a line shows. A longer value is cut to at most
// this many and followed by "…(N bytes)", N being its full length; a value of this size or less
// is shown whole.
inline constexpr std::size_t kOutsideBytes = 4096;

// How many leading bytes of `text` a line shows: all of them when `text` is at most
// kOutsideBytes long; else the longest prefix whose shown size (byte b counts width(b) bytes,
// more than one when it is written as an escape) is at most kOutsideBytes, never ending inside a
// UTF-8 sequence.
template <class Width>
std::size_t outside_shown_length(std::string_view text, Width width) {
  if (text.size() <= kOutsideBytes) return text.size();
  std::size_t shown = 0, end = 0;
  for (; end < text.size(); ++end) {
    std::size_t w = width(static_cast<unsigned char>(text[end]));
    if (shown + w > kOutsideBytes) break;
    shown += w;
  }
  // Back over the continuation bytes of a sequence that the cut would split (at most three); a
  // longer run of them is no sequence, and the cut stays.
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t cut = end;
  for (int i = 0; i < 3 && cut > 0 && continuation(cut); ++i) --cut;
  return continuation(cut) ? end : cut;
}

// Writes the note that follows a cut value of `size` bytes.
template <class Out>
Out append_cut_note(Out out, std::size_t size) {
  return fmt::format_to(out, "…({} bytes)", size);
}

// Formats as the text itself, cut when longer than kOutsideBytes (no escaping: for values whose
// syntax already rules out control characters, such as parsed request targets and fields).
struct Outside {
  std::string_view text;
};
inline Outside outside(std::string_view text) {
  return {text};
}

}  // namespace velto::log

template <>
struct fmt::formatter<velto::log::Outside> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const velto::log::Outside& o, Context& ctx) const -> decltype(ctx.out()) {
    std::size_t shown = velto::log::outside_shown_length(o.text, [](unsigned char) { return 1; });
    auto out =
        std::copy(o.text.begin(), o.text.begin() + static_cast<std::ptrdiff_t>(shown), ctx.out());
    if (shown == o.text.size()) return out;
    return velto::log::append_cut_note(out, o.text.size());
  }
};
