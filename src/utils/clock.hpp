#pragma once
// Local-time texts used in messages, answers and the banner.

#include <chrono>
#include <string>

namespace velto::utils {

// RFC 3339 with whole seconds and a numeric offset, Z for UTC: 2025-03-07T14:05:09+08:00.
std::string FormatRFC3339(std::chrono::system_clock::time_point when);
std::string NowRFC3339();
// YYYY-MM-DD HH:MM:SS, 24-hour clock.
std::string NowDateTime();

}  // namespace velto::utils
