#pragma once
// Trimming the blanks around a field of a header, a list or a setting.

#include <string_view>

namespace velto::text {

// Spaces and tabs: the blanks of HTTP fields and of comma-separated settings.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the characters of `blanks` at either end.
inline std::string_view trim(std::string_view s, std::string_view blanks = kBlanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace velto::text
