#pragma once
// Entry formatting shared by the logger and format_entry(): appends into a caller's buffer so a
// hot path can reuse one allocation.

#include <chrono>
#include <string>
#include <string_view>

namespace velto::log::detail {

// Appends the entry for `message` to `out`: prefix, date, time, message, closing line feed.
void append_entry(std::string& out, std::string_view prefix, unsigned flags,
                  std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace velto::log::detail
