#pragma once
// A value made from one second of the wall clock (a time text, the local date fields), kept
// until the second changes. Log lines, HTTP answers and messages share their second with many
// others, and making the value again costs more than the rest of the work: glibc's
// localtime_r takes a process-wide lock. Kept per thread (thread_local) so a read takes no
// lock; making it anew whenever the second changes also picks up a new UTC offset at a DST
// switch.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace velto::log {

template <class T>
class PerSecond {
 public:
  // The value for `second` (seconds since the epoch): the kept one, or the one
  // `make(second, value)` leaves in `value` when the second is another.
  template <class Make>
  const T& get(std::int64_t second, Make&& make) {
    if (second != second_) {
      make(second, value_);
      second_ = second;
    }
    return value_;
  }

 private:
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  T value_{};
};

// A short text kept by PerSecond without an allocation.
template <std::size_t N>
struct ShortText {
  char data[N] = {};
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

}  // namespace velto::log
