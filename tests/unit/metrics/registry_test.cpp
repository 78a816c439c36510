// The per-thread registry: counts of many threads summed at the scrape, histogram buckets that
// include their bound, label values escaped, and two registries kept apart.

#include "platform/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velto::metrics {
namespace {

using namespace std::chrono_literals;

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsRegistry, SumsTheBlocksOfEveryThreadIncludingEndedOnes) {
  Registry r;
  Counter c = r.counter("t_events_total", "Events.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([c] {
      for (int i = 0; i < 1000; ++i) c.add();
    });
  for (auto& t : threads) t.join();
  c.add(5);
  EXPECT_EQ(r.total(c), 8005u);
  const std::string text = r.scrape();
  EXPECT_TRUE(has_line(text, "# HELP t_events_total Events.")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE t_events_total counter")) << text;
  EXPECT_TRUE(has_line(text, "t_events_total 8005")) << text;
}

TEST(MetricsRegistry, TwoRegistriesOnOneThreadKeepTheirOwnCounts) {
  auto first = std::make_unique<Registry>();
  first->counter("t_a_total", "A.").add(3);
  first.reset();
  // A later registry, perhaps at the same address, starts from nothing on this thread too.
  Registry second;
  Counter c = second.counter("t_a_total", "A.");
  c.add();
  EXPECT_EQ(second.total(c), 1u);
}

TEST(MetricsRegistry, AHistogramCountsAValueAtABoundInThatBucket) {
  Registry r;
  Histogram h = r.histogram("t_seconds", "Durations.", {0.001, 0.01}, {{"op", "x"}});
  h.observe(1ms);  // at the first bound: le="0.001"
  h.observe(5ms);  // le="0.01"
  h.observe(2s);   // +Inf only
  const std::string text = r.scrape();
  for (const std::string line :
       {"# TYPE t_seconds histogram", "t_seconds_bucket{op=\"x\",le=\"0.001\"} 1",
        "t_seconds_bucket{op=\"x\",le=\"0.01\"} 2", "t_seconds_bucket{op=\"x\",le=\"+Inf\"} 3",
        "t_seconds_sum{op=\"x\"} 2.006", "t_seconds_count{op=\"x\"} 3"})
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

TEST(MetricsRegistry, SeriesOfOneNameShareAFamilyAndLabelValuesAreEscaped) {
  Registry r;
  r.counter("t_closed_total", "Closes.", {{"reason", "a"}}).add();
  r.gauge("t_level", "Level.", [] { return 2.5; }, {{"path", "C:\\dir \"x\"\nnext"}});
  r.counter("t_closed_total", "Closes.", {{"reason", "b"}}).add(2);
  const std::string text = r.scrape();
  EXPECT_EQ(text,
            "# HELP t_closed_total Closes.\n# TYPE t_closed_total counter\n"
            "t_closed_total{reason=\"a\"} 1\nt_closed_total{reason=\"b\"} 2\n"
            "# HELP t_level Level.\n# TYPE t_level gauge\n"
            "t_level{path=\"C:\\\\dir \\\"x\\\"\\nnext\"} 2.5\n");
}

TEST(MetricsRegistry, ProcessFiguresAreThere) {
  Registry r;
  add_process_metrics(r);
  const std::string text = r.scrape();
  for (const std::string name :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_cpu_seconds_total "}) {
    const auto at = text.find("\n" + name);
    ASSERT_NE(at, std::string::npos) << name << text;
    // A process this young may not have used a whole clock tick of CPU yet.
    const double value = std::stod(text.substr(at + 1 + name.size()));
    if (name == "process_cpu_seconds_total ")
      EXPECT_GE(value, 0);
    else
      EXPECT_GT(value, 0) << name;
  }
}

}  // namespace
}  // namespace velto::metrics
