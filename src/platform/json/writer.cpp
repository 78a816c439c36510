// The compact writer. Strings are escaped so that the text is safe to embed in HTML and in
// JavaScript source, and so that no invalid UTF-8 ever leaves the node.

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/text/utf8.hpp"

namespace velto::json {
namespace {

// True for the ASCII bytes that are written as themselves.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// Index of the first byte of the word that is not plain ASCII, or 8.
inline unsigned first_special(std::uint64_t w) {
  using namespace detail;
  const std::uint64_t hits =
      (bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_equal(w, '<') | bytes_equal(w, '>') |
       bytes_equal(w, '&') | bytes_control_or_high(w)) &
      kHighs;
  return hits ? static_cast<unsigned>(std::countr_zero(hits)) / 8 : 8;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // The remaining controls and < > &: always as \u00xx.
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    if constexpr (detail::kWordScan) {
      if (end - p >= 8) {
        const unsigned i = first_special(detail::load_word(p));
        p += i;
        if (i == 8) continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t n =
          text::utf8_sequence_length(u, reinterpret_cast<const unsigned char*>(end));
      // U+2028 and U+2029 end a line in JavaScript source, so they are escaped too.
      const bool separator = n == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] | 1) == 0xA9;
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      out.append(run, p);
      if (separator) {
        out += u[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out += "\\ufffd";
        ++p;
      }
      run = p;
      continue;
    }
    out.append(run, p);
    append_escape(out, c);
    run = ++p;
  }
  out.append(run, p);
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string write_map(const Map& map) {
  std::vector<const Map::value_type*> order;
  order.reserve(map.size());
  for (const auto& entry : map) order.push_back(&entry);
  // std::string compares as unsigned bytes; stable, so that among equal names the last inserted
  // one comes last and wins, as an assignment into a map would.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string out;
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    if (!first) out.push_back(',');
    first = false;
    append_string(out, order[i]->first);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&order[i]->second)) {
      append_string(out, *s);
    } else {
      append_int(out, std::get<std::int64_t>(order[i]->second));
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace velto::json
