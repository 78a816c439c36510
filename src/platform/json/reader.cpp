// The record reader: one pass over the input, no tree. Members of the top-level object are
// decoded straight into their targets; everything else is only checked against the RFC 8259
// grammar. Nested values are skipped by a loop with an explicit stack of container kinds, so
// hostile nesting costs a bit per level instead of a stack frame.
// It is one file, and one class, on purpose: the scanners (strings, escapes, numbers), the
// skipper and the record filling all move the same cursor and set the same error, and the
// scanners run inside the member loop of every message, where they must stay inlinable. A split
// would only put a header of the cursor's internals between parts that no one uses apart.

#include <array>
#include <cstdint>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/text/utf8.hpp"

namespace velto::json {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that a string may hold as they are, with no special meaning to the scanner.
constexpr std::array<bool, 256> kStringPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

std::string_view member_name(const Member& m) {
  if (const auto* t = std::get_if<TextMember>(&m)) return t->name;
  return std::get<IntMember>(m).name;
}

// Name comparison under simple case folding. The records' names are ASCII, and the only
// characters outside ASCII whose simple case folding lands in ASCII are U+017F (long s, folds to
// s) and U+212A (Kelvin sign, folds to k); any other character must match byte for byte.
// `input` is decoded text and therefore well-formed UTF-8.
bool fold_equal(std::string_view input, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < input.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c < 0x80) {
      if (ascii_lower(input[i]) != ascii_lower(name[j])) return false;
      ++i, ++j;
    } else if (input.substr(i, 2) == "\xC5\xBF") {
      if (ascii_lower(name[j]) != 's') return false;
      i += 2, ++j;
    } else if (input.substr(i, 3) == "\xE2\x84\xAA") {
      if (ascii_lower(name[j]) != 'k') return false;
      i += 3, ++j;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(input.data());
      std::size_t n = text::utf8_sequence_length(u + i, u + input.size());
      if (n == 0) n = 1;
      if (input.substr(i, n) != name.substr(j, n)) return false;
      i += n, j += n;
    }
  }
  return i == input.size() && j == name.size();
}

// Exact-length ASCII comparison, the common case of a plain member name.
bool ascii_iequal(std::string_view input, std::string_view name) {
  if (input.size() != name.size()) return false;
  for (std::size_t i = 0; i < input.size(); ++i)
    if (ascii_lower(input[i]) != ascii_lower(name[i])) return false;
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  // Null on success: the reading of every message passes here, and only a failure allocates.
  ErrorPtr run(Mode mode, std::span<const Member> members) {
    skip_ws();
    if (p_ == end_) return make_error("no JSON value in the input");
    bool ok;
    if (*p_ == '{') {
      ok = read_object(members);
    } else if (*p_ == 'n') {
      ok = skip_literal("null");  // a top-level null leaves the record as it is
    } else {
      const char* start = p_;
      ok = skip_value(0);
      if (ok) return make_error(std::string("a record cannot be read from ") + kind_of(*start));
    }
    if (!ok) return make_error(std::move(error_));
    if (mode == Mode::frame) {
      skip_ws();
      if (p_ != end_) return make_error(syntax("the end of the input after the value"));
    }
    if (!type_error_.empty()) return make_error(std::move(type_error_));
    return nullptr;
  }

 private:
  static const char* kind_of(char c) {
    switch (c) {
      case '"':
        return "a string";
      case '{':
        return "an object";
      case '[':
        return "an array";
      case 't':
      case 'f':
        return "a boolean";
      case 'n':
        return "null";
      default:
        return "a number";
    }
  }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // Records a syntax error at the current position and returns false.
  bool fail(const char* expected) {
    error_ = syntax(expected);
    return false;
  }

  std::string syntax(const char* expected) const {
    if (p_ == end_) return "unexpected end of JSON input";
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(*p_);
    std::string msg = "unexpected ";
    if (c >= 0x20 && c < 0x7F) {
      msg += '\'';
      msg += static_cast<char>(c);
      msg += '\'';
    } else {
      msg += "byte 0x";
      msg += kHex[c >> 4];
      msg += kHex[c & 0xF];
    }
    msg += " at offset ";
    msg += std::to_string(p_ - begin_);
    msg += ", expected ";
    msg += expected;
    return msg;
  }

  // Keeps the first wrong-typed member; reading goes on so that a later syntax error, which
  // says more about the input, can still take its place.
  void note_type_error(std::string_view name, const char* wanted, const char* got) {
    if (!type_error_.empty()) return;
    type_error_ = "member \"";
    type_error_ += name;
    type_error_ += "\" takes ";
    type_error_ += wanted;
    type_error_ += ", got ";
    type_error_ += got;
  }

  bool skip_literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_ || *p_ != c) return fail("a literal true, false or null");
      ++p_;
    }
    return true;
  }

  bool read_object(std::span<const Member> members) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail("a member name in double quotes");
      std::string_view name;
      bool plain;
      if (!read_name(name, plain)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail("':' after a member name");
      ++p_;
      skip_ws();
      if (!read_member_value(find_member(name, plain, members))) return false;
      skip_ws();
      if (p_ == end_) return fail("',' or '}'");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("',' or '}' after a member value");
    }
  }

  // A member name: a view of the input when it holds only plain ASCII, otherwise its decoded
  // text in a scratch buffer.
  bool read_name(std::string_view& name, bool& plain) {
    const char* start = p_ + 1;
    const char* q = scan_plain(start);
    if (q != end_ && *q == '"') {
      name = std::string_view(start, static_cast<std::size_t>(q - start));
      plain = true;
      p_ = q + 1;
      return true;
    }
    if (!read_string(&name_)) return false;
    name = name_;
    plain = false;
    return true;
  }

  static const Member* find_member(std::string_view name, bool plain,
                                   std::span<const Member> members) {
    // Peers nearly always write the names exactly as the record does.
    for (const Member& m : members) {
      if (name == member_name(m)) return &m;
    }
    for (const Member& m : members) {
      if (plain ? ascii_iequal(name, member_name(m)) : fold_equal(name, member_name(m))) return &m;
    }
    return nullptr;
  }

  bool read_member_value(const Member* m) {
    if (m == nullptr || p_ == end_) return skip_value(1);
    const char c = *p_;
    if (c == 'n') return skip_literal("null");  // null keeps what the target holds
    if (const auto* t = std::get_if<TextMember>(m)) {
      if (c == '"') return read_string(t->target);
      note_type_error(t->name, "a string", kind_of(c));
      return skip_value(1);
    }
    const auto& i = std::get<IntMember>(*m);
    if (c == '-' || is_digit(c)) return read_int(i);
    note_type_error(i.name, "an integer", kind_of(c));
    return skip_value(1);
  }

  // An integer literal within the signed 64-bit range; any other number is a valid value of
  // the wrong type.
  bool read_int(const IntMember& m) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      return fail("a digit");
    }
    const char* int_end = p_;
    if (!skip_fraction_exponent()) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (p_ != int_end) {
      note_type_error(m.name, "an integer", "a number with a fraction or an exponent");
    } else if (overflow || magnitude > limit) {
      note_type_error(m.name, "an integer", "a number beyond the signed 64-bit range");
    } else {
      *m.target = negative ? static_cast<std::int64_t>(0 - magnitude)
                           : static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  bool skip_digits() {
    if (p_ == end_ || !is_digit(*p_)) return fail("a digit");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool skip_fraction_exponent() {
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!skip_digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!skip_digits()) return false;
    }
    return true;
  }

  bool skip_number() {
    if (*p_ == '-') ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!skip_digits()) {
      return false;
    }
    return skip_fraction_exponent();
  }

  // The first byte at or after `q` that is not plain ASCII string content.
  const char* scan_plain(const char* q) const {
    if constexpr (detail::kWordScan) {
      using namespace detail;
      while (end_ - q >= 8) {
        const std::uint64_t w = load_word(q);
        const std::uint64_t hits =
            (bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_control_or_high(w)) & kHighs;
        if (hits) return q + std::countr_zero(hits) / 8;
        q += 8;
      }
    }
    while (q != end_ && kStringPlain[static_cast<unsigned char>(*q)]) ++q;
    return q;
  }

  // A string at p_ (its opening quote). With `out`, the decoded text replaces out's content;
  // without, the string is only checked.
  bool read_string(std::string* out) {
    if (out) out->clear();
    ++p_;
    const char* run = p_;
    bool reserved = false;
    for (;;) {
      p_ = scan_plain(p_);
      if (p_ == end_) return fail("a closing '\"'");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out && !reserved) {
          // Text with escapes is decoded piece by piece: make room for the rest of it at once
          // (the raw length bounds it but for the rare replacement characters).
          reserved = true;
          out->reserve(static_cast<std::size_t>(raw_string_end(p_) - run));
        }
        if (out) out->append(run, p_);
        if (!read_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail("an escape instead of a raw control character in a string");
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t n =
          text::utf8_sequence_length(u, reinterpret_cast<const unsigned char*>(end_));
      if (n != 0) {
        p_ += n;
        continue;
      }
      if (out) {
        out->append(run, p_);
        out->append(text::kUtf8Replacement, 3);
      }
      run = ++p_;
    }
  }

  // Where the string around `q` (inside it, at or before its closing quote) ends in the input,
  // or the end of the input.
  const char* raw_string_end(const char* q) const {
    while (q != end_ && *q != '"') q += (*q == '\\' && end_ - q > 1) ? 2 : 1;
    return q;
  }

  // Four hex digits at `q`, or -1.
  long hex4(const char* q) const {
    if (end_ - q < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(q[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // An escape at p_ (its backslash).
  bool read_escape(std::string* out) {
    ++p_;
    if (p_ == end_) return fail("an escape");
    char c;
    switch (*p_) {
      case '"':
        c = '"';
        break;
      case '\\':
        c = '\\';
        break;
      case '/':
        c = '/';
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u':
        return read_unicode_escape(out);
      default:
        return fail("one of \" \\ / b f n r t u after '\\'");
    }
    ++p_;
    if (out) out->push_back(c);
    return true;
  }

  // \uXXXX, with p_ at the 'u'. A high surrogate joins a directly following low surrogate
  // escape; any surrogate left unpaired becomes U+FFFD, and an escape after it is read on its own.
  bool read_unicode_escape(std::string* out) {
    ++p_;
    long cp = hex4(p_);
    if (cp < 0) {
      while (p_ != end_ && hex_value(*p_) >= 0) ++p_;
      return fail("four hex digits after \\u");
    }
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      long low = -1;
      if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    if (out) text::append_utf8(*out, static_cast<std::uint32_t>(cp));
    return true;
  }

  // One value of any kind, only checked. `depth` counts the containers around it.
  bool skip_value(int depth) {
    if (p_ == end_) return fail("a value");
    char c = *p_;
    if (c != '{' && c != '[') return skip_scalar();

    // Kind of each open container, one bit per level (1 = object).
    std::array<std::uint64_t, kMaxDepth / 64 + 1> kinds;
    int level = 0;
    auto top_is_object = [&] {
      const int l = level - 1;
      return (kinds[static_cast<std::size_t>(l / 64)] >> (l % 64)) & 1;
    };
    for (;;) {
      // At the start of a value.
      c = p_ == end_ ? '\0' : *p_;
      if (c == '{' || c == '[') {
        if (depth + level + 1 > kMaxDepth) return fail_depth();
        const bool object = c == '{';
        auto& word = kinds[static_cast<std::size_t>(level / 64)];
        const std::uint64_t bit = std::uint64_t{1} << (level % 64);
        if (level % 64 == 0) word = 0;  // a fresh word: never read before it is written
        word = object ? word | bit : word & ~bit;
        ++level;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          --level;
        } else if (object) {
          if (!skip_member_name()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // After a value: close as many containers as the input closes.
      for (;;) {
        if (level == 0) return true;
        skip_ws();
        if (p_ == end_) return fail("',' or a closing bracket");
        const bool object = top_is_object();
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (object && !skip_member_name()) return false;
          break;
        }
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          --level;
          continue;
        }
        return fail(object ? "',' or '}' after a member value" : "',' or ']' after an element");
      }
    }
  }

  // `"name"` and `:` inside a skipped object, leaving p_ at the member's value.
  bool skip_member_name() {
    if (p_ == end_ || *p_ != '"') return fail("a member name in double quotes");
    if (!read_string(nullptr)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return fail("':' after a member name");
    ++p_;
    skip_ws();
    return true;
  }

  bool skip_scalar() {
    if (p_ == end_) return fail("a value");
    switch (*p_) {
      case '"':
        return read_string(nullptr);
      case 't':
        return skip_literal("true");
      case 'f':
        return skip_literal("false");
      case 'n':
        return skip_literal("null");
      default:
        if (*p_ == '-' || is_digit(*p_)) return skip_number();
        return fail("a value");
    }
  }

  bool fail_depth() {
    error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
             std::to_string(p_ - begin_);
    return false;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string error_;       // the syntax error that stopped the reading
  std::string type_error_;  // the first member of the wrong type
  std::string name_;        // decoded text of a member name with escapes or non-ASCII
};

}  // namespace

ErrorPtr read_object(std::string_view input, Mode mode, std::span<const Member> members) {
  return Reader(input).run(mode, members);
}

}  // namespace velto::json
