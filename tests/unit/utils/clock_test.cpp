// RFC 3339 texts of messages: offsets of several zones, UTC as Z, and the per-second reuse of a
// text never handing out the text of another second.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "utils/clock.hpp"

namespace velto::utils {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Sets TZ for one test and puts the old value back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

system_clock::time_point at(std::time_t t) {
  return system_clock::from_time_t(t);
}

TEST(FormatRFC3339, ZonesAndOffsets) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* text;
  };
  // 1741356309 is 2025-03-07T14:05:09Z.
  const Case cases[] = {
      {"UTC0", 1741356309, "2025-03-07T14:05:09Z"},
      {"CST-8", 1741356310, "2025-03-07T22:05:10+08:00"},
      {"IST-5:30", 1741356311, "2025-03-07T19:35:11+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", 1741356312, "2025-03-07T09:05:12-05:00"},
      // Past the spring change: the offset follows the zone's rules.
      {"EST5EDT,M3.2.0,M11.1.0", 1741356312 + 7 * 86400, "2025-03-14T10:05:12-04:00"},
      {"NPT-5:45", 0, "1970-01-01T05:45:00+05:45"},
  };
  for (const Case& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(at(c.when)), c.text) << c.tz;
  }
}

TEST(FormatRFC3339, EachSecondGetsItsOwnText) {
  Zone zone("UTC0");
  const auto base = at(1741356309);
  EXPECT_EQ(FormatRFC3339(base), "2025-03-07T14:05:09Z");
  EXPECT_EQ(FormatRFC3339(base + std::chrono::milliseconds(999)), "2025-03-07T14:05:09Z");
  EXPECT_EQ(FormatRFC3339(base + seconds(1)), "2025-03-07T14:05:10Z");
  EXPECT_EQ(FormatRFC3339(base), "2025-03-07T14:05:09Z");
  EXPECT_EQ(FormatRFC3339(base - seconds(86400)), "2025-03-06T14:05:09Z");
}

}  // namespace
}  // namespace velto::utils
