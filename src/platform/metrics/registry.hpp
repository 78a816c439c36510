#pragma once
// A registry of metrics served in the Prometheus text format (0.0.4).
//
// Counters and histograms are kept per thread: each thread that updates one gets a block of
// slots of its own, registered once, and updates its slots with relaxed loads and stores that no
// other thread writes, so the per-message path shares no cache line with other threads. A scrape
// sums the blocks of all threads under a mutex that only registration and scraping take. Gauges
// are read by callbacks at scrape time.
//
// Metrics are declared before the threads that update them start, and live as long as the
// registry.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velto::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry;

namespace detail {
// Slots per thread block: enough for every series a node declares (a histogram takes its
// buckets + 2).
constexpr std::size_t kSlots = 512;

struct alignas(64) Block {
  std::atomic<std::uint64_t> slots[kSlots] = {};
};

// The calling thread's block of `registry`, registered on first use.
Block& thread_block(Registry& registry);

inline void bump(std::atomic<std::uint64_t>& slot, std::uint64_t n) {
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace detail

// A monotonic counter: one series of a counter family. Cheap to copy.
class Counter {
 public:
  Counter() = default;
  void add(std::uint64_t n = 1) const {
    if (registry_) detail::bump(detail::thread_block(*registry_).slots[slot_], n);
  }

 private:
  friend class Registry;
  Counter(Registry* registry, std::size_t slot) : registry_(registry), slot_(slot) {}
  Registry* registry_ = nullptr;
  std::size_t slot_ = 0;
};

// A histogram of durations in seconds: one series of a histogram family. Cheap to copy.
class Histogram {
 public:
  Histogram() = default;
  void observe(std::chrono::nanoseconds took) const;

 private:
  friend class Registry;
  Histogram(Registry* registry, std::size_t slot, const std::vector<std::int64_t>* bounds_ns)
      : registry_(registry), slot_(slot), bounds_ns_(bounds_ns) {}
  Registry* registry_ = nullptr;
  std::size_t slot_ = 0;  // bucket counts (one per bound, then +Inf), then the sum in ns
  const std::vector<std::int64_t>* bounds_ns_ = nullptr;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Series of one name share one family (HELP and TYPE are those of the first declaration).
  // Names end in _total for counters, by the caller's choice.
  Counter counter(const std::string& name, const std::string& help, Labels labels = {});
  // `bounds`: the upper bounds of the buckets in seconds, rising; +Inf is added.
  Histogram histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                      Labels labels = {});
  // `read` runs at every scrape on the scraping thread: it must be quick and thread-safe.
  void gauge(const std::string& name, const std::string& help, std::function<double()> read,
             Labels labels = {});
  // A counter whose value is read at scrape time (say, CPU seconds from /proc).
  void counter_callback(const std::string& name, const std::string& help,
                        std::function<double()> read, Labels labels = {});

  // The sum over all threads of a counter.
  std::uint64_t total(const Counter& counter) const;

  // Every family in the text format 0.0.4, in the order of declaration.
  std::string scrape() const;

 private:
  friend detail::Block& detail::thread_block(Registry&);
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    Labels labels;
    std::size_t slot = 0;          // counters and histograms; callbacks: their number
    std::function<double()> read;  // callbacks
    std::size_t bounds = 0;        // histograms: index into bounds_
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Series> series;
  };
  Family& family(const std::string& name, const std::string& help, Type type);
  std::size_t take_slots(std::size_t n);
  detail::Block& add_block();
  std::uint64_t sum(std::size_t slot) const;  // under mutex_

  const std::uint64_t generation_;
  mutable std::mutex mutex_;
  std::vector<Family> families_;
  std::vector<std::unique_ptr<std::vector<std::int64_t>>> bounds_;  // stable addresses
  std::vector<std::unique_ptr<detail::Block>> blocks_;
  std::size_t next_slot_ = 0;
  std::size_t next_callback_ = 0;
};

// process_resident_memory_bytes, process_open_fds and process_cpu_seconds_total from /proc.
void add_process_metrics(Registry& registry);

}  // namespace velto::metrics
