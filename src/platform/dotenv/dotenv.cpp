#include "platform/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>

#include "platform/dotenv/quote.hpp"

namespace velto::dotenv {
namespace {

constexpr std::string_view kExport = "export";

// Whitespace inside a line. A line feed is not part of it: it ends unquoted values and is an
// error inside a key.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}
bool is_space(char c) {
  return is_blank(c) || c == '\n';
}
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_separator(char c) {
  return c == '=' || c == ':';
}

// The whole character at the start of `s`: one UTF-8 sequence when it is one, else one byte.
std::string_view first_char(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len > s.size()) return s.substr(0, 1);
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, 1);
  }
  return s.substr(0, len);
}

// The closing quote of the quoted value that opens at `open` (a quote not preceded by a
// backslash), or npos when there is none.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  for (std::size_t close = open + 1;; ++close) {
    close = text.find(text[open], close);
    if (close == std::string_view::npos || text[close - 1] != '\\') return close;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  Parser(std::string_view text, std::span<const std::string_view> secret_keys)
      : text_(text), secret_keys_(secret_keys) {}

  ParseResult run() {
    ParseResult result;
    while (next_statement()) {
      std::string key;
      std::string value;
      std::string error;
      if (!read_key(key, error) || !read_value(key, value, error)) {
        result.error = make_error(std::move(error));
        return result;
      }
      // What follows a secret on its own line (a misplaced quote, say) may be part of it.
      if (is_secret(key)) hidden_until_ = std::min(text_.find('\n', pos_), text_.size());
      auto [it, added] = index_.try_emplace(key, vars_.size());
      if (added) {
        vars_.emplace_back(std::move(key), std::move(value));
      } else {
        vars_[it->second].second = std::move(value);
      }
    }
    result.vars = std::move(vars_);
    return result;
  }

 private:
  // Skips whitespace and comment statements. Returns false at the end of the text.
  bool next_statement() {
    for (;;) {
      while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
      if (pos_ == text_.size()) return false;
      if (text_[pos_] != '#') return true;
      std::size_t eol = text_.find('\n', pos_);
      if (eol == std::string_view::npos) return false;
      pos_ = eol;
    }
  }

  bool read_key(std::string& key, std::string& error) {
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with(kExport)) {
      std::string_view after = rest.substr(kExport.size());
      std::size_t n = 0;
      while (n < after.size() && is_space(after[n])) ++n;
      if (n == after.size()) {
        error = "zero length string";
        return false;
      }
      // "export" is a prefix only before blanks and a key; otherwise it is the key itself
      // (export=1), or a key missing its separator (export on a line of its own).
      std::size_t blanks = 0;
      while (blanks < after.size() && is_blank(after[blanks])) ++blanks;
      if (blanks > 0 && blanks < after.size() && is_key_char(after[blanks])) {
        pos_ += kExport.size() + blanks;
        rest = text_.substr(pos_);
      }
    }
    std::size_t end = 0;
    while (end < rest.size() && is_key_char(rest[end])) ++end;
    std::size_t sep = end;
    // A key with no characters is refused like any other character in front of the separator.
    if (end > 0) {
      while (sep < rest.size() && is_blank(rest[sep])) ++sep;
    }
    if (sep == rest.size()) {
      error = "unexpected end of file in variable name near " + near(rest);
      return false;
    }
    if (end == 0 || !is_separator(rest[sep])) {
      // The character may be the first of a secret value that lacks its separator.
      error = is_secret(rest.substr(0, end)) || hides(rest)
                  ? "unexpected character in variable name near " + near(rest)
                  : "unexpected character " + quote(first_char(rest.substr(sep))) +
                        " in variable name near " + near(rest);
      return false;
    }
    key.assign(rest.substr(0, end));
    pos_ += sep + 1;
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    return true;
  }

  bool read_value(std::string_view key, std::string& value, std::string& error) {
    std::string_view rest = text_.substr(pos_);
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) return read_quoted(key, value, error);

    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The comment starts at the last # that follows whitespace; the whitespace after the
    // separator counts, so "KEY= # note" is an empty value.
    std::size_t cut = line.size();
    for (std::size_t i = line.size(); i-- > 0;) {
      char before = i > 0 ? line[i - 1] : text_[pos_ - 1];
      if (line[i] == '#' && is_blank(before)) {
        cut = i;
        break;
      }
    }
    value = expand(trim_blanks(line.substr(0, cut)));
    pos_ += line.size();
    return true;
  }

  bool read_quoted(std::string_view key, std::string& value, std::string& error) {
    char q = text_[pos_];
    std::size_t close = closing_quote(text_, pos_);
    if (close == std::string_view::npos) {
      if (is_secret(key)) {
        error = "unterminated quoted value of " + std::string(key);
        return false;
      }
      std::size_t eol = text_.find('\n', pos_);
      error = "unterminated quoted value ";
      error.append(text_.substr(pos_, eol == std::string_view::npos ? eol : eol - pos_));
      return false;
    }
    std::string_view inner = text_.substr(pos_ + 1, close - pos_ - 1);
    value = q == '\'' ? std::string(inner) : expand(unescape(inner));
    pos_ = close + 1;
    return true;
  }

  // \n and \r become a line feed and a carriage return; a backslash before any other character
  // is dropped, except before $, which expansion handles.
  static std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 == s.size()) {
        out += s[i];
        continue;
      }
      char c = s[++i];
      if (c == 'n') {
        out += '\n';
      } else if (c == 'r') {
        out += '\r';
      } else if (c == '$') {
        out += "\\$";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Replaces $NAME and ${NAME} by the value NAME got earlier in this file (nothing when none).
  // \$ and $( lose their first character and are not expanded.
  std::string expand(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        out += '$';
        i += 2;
        continue;
      }
      if (c != '$' || i + 1 == s.size()) {
        out += c;
        ++i;
        continue;
      }
      if (s[i + 1] == '(') {
        out += '(';
        i += 2;
        continue;
      }
      bool braced = s[i + 1] == '{';
      std::size_t start = i + 1 + (braced ? 1 : 0);
      std::size_t end = start;
      while (end < s.size() && is_name_char(s[end])) ++end;
      if (end == start || (braced && (end == s.size() || s[end] != '}'))) {
        out += c;
        ++i;
        continue;
      }
      auto it = index_.find(std::string(s.substr(start, end - start)));
      if (it != index_.end()) out += vars_[it->second].second;
      i = braced ? end + 1 : end;
    }
    return out;
  }

  bool is_secret(std::string_view key) const {
    return std::find(secret_keys_.begin(), secret_keys_.end(), key) != secret_keys_.end();
  }

  // True when `rest` (a part of the text) starts on the line of a secret value read before.
  bool hides(std::string_view rest) const {
    return static_cast<std::size_t>(rest.data() - text_.data()) < hidden_until_;
  }

  // Where the shown part of `line` ends when it is a statement of a secret key (after the key,
  // and after its separator when one follows), or npos for any other line.
  std::size_t secret_key_end(std::string_view line) const {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (line.substr(i).starts_with(kExport)) {
      std::size_t j = i + kExport.size();
      while (j < line.size() && is_blank(line[j])) ++j;
      if (j > i + kExport.size() && j < line.size() && is_key_char(line[j])) i = j;
    }
    std::size_t end = i;
    while (end < line.size() && is_key_char(line[end])) ++end;
    if (end == i || !is_secret(line.substr(i, end - i))) return std::string_view::npos;
    std::size_t sep = end;
    while (sep < line.size() && is_blank(line[sep])) ++sep;
    return sep < line.size() && is_separator(line[sep]) ? sep + 1 : end;
  }

  // `rest` (the text from a statement on) as an error text shows it, quoted: the value of every
  // statement of a secret key is left out, a quoted one up to its closing quote, and so is the
  // rest of a secret value's line.
  std::string near(std::string_view rest) const {
    if (secret_keys_.empty()) return quote(rest);
    std::string shown;
    if (hides(rest)) {
      std::size_t eol = rest.find('\n');
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol);
    }
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      std::size_t next = line.size();
      std::size_t kept = secret_key_end(line);
      shown.append(line.substr(0, kept));
      if (kept != std::string_view::npos) {
        std::size_t v = kept;
        while (v < line.size() && is_blank(line[v])) ++v;
        if (v < line.size() && (line[v] == '\'' || line[v] == '"')) {
          std::size_t close = closing_quote(rest, v);
          next = close == std::string_view::npos ? rest.size() : rest.find('\n', close);
          if (next == std::string_view::npos) next = rest.size();
        }
      }
      rest.remove_prefix(next);
      if (!rest.empty()) {
        shown += '\n';
        rest.remove_prefix(1);
      }
    }
    return quote(shown);
  }

  std::string_view text_;
  std::span<const std::string_view> secret_keys_;
  // The end of the line of the last secret value read (0: none yet).
  std::size_t hidden_until_ = 0;
  std::size_t pos_ = 0;
  std::vector<std::pair<std::string, std::string>> vars_;
  std::unordered_map<std::string, std::size_t> index_;
};

ErrorPtr errno_error(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return make_error(std::error_code(err, std::system_category()),
                    std::string(op) + " " + path + ": " + text);
}

// Reads the whole file; returns the open or read error, or null.
ErrorPtr read_file(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path, errno);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return errno_error("read", path, err);
    }
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

ParseResult parse(std::string_view text, std::span<const std::string_view> secret_keys) {
  if (text.find("\r\n") == std::string_view::npos) return Parser(text, secret_keys).run();
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return Parser(lf, secret_keys).run();
}

ErrorPtr load(const std::string& path, std::span<const std::string_view> secret_keys) {
  std::string content;
  if (ErrorPtr error = read_file(path, content)) return error;
  ParseResult parsed = parse(content, secret_keys);
  if (parsed.error) return parsed.error;
  for (const auto& [key, value] : parsed.vars) {
    // Never replaces a variable that exists, even one set to an empty text.
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
  return nullptr;
}

}  // namespace velto::dotenv
