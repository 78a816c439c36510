/*
 * Hands out slot numbers to counters and histograms, collects their updates in one block per
 * thread, and adds the blocks up when the values are read. An update finds its block through a
 * thread-local cache and takes the registry's mutex just once, when the thread first meets the
 * registry. Declarations, block registration and reading all hold that mutex, while callbacks run
 * without it. The handles given to callers point back into the registry, so it must outlive them
 * and the threads that use them.
 */
#include "platform/metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velto::metrics {

namespace {
// Each registry gets a number of its own, so that a thread's cached block can never be taken
// for one of a later registry at the same address.
std::atomic<std::uint64_t> next_generation{1};

// Generation 0 matches no registry, as numbering starts at 1, so a new thread's first update
// always registers a block.
struct ThreadCache {
  std::uint64_t generation = 0;
  detail::Block* block = nullptr;
};
thread_local ThreadCache cache;

// A label value's escapes in the text format: backslash, double quote and line feed.
void append_escaped(std::string& out, const std::string& value) {
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// `{a="x",b="y"}` with `extra` (a histogram's le) last; nothing when there are no labels.
void append_labels(std::string& out, const Labels& labels, const std::string* le = nullptr) {
  if (labels.empty() && !le) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  }
  // The bound goes out unescaped: its text comes from number() or is "+Inf", neither of which
  // holds a character that needs an escape.
  if (le) {
    if (!first) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

// Infinity and NaN are spelled out because fmt would write "inf" and "nan"; other values get the
// shortest text that reads back as the same double.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}
}  // namespace

namespace detail {
Block& thread_block(Registry& registry) {
  if (cache.generation != registry.generation_) {
    // The block is set before the generation: if add_block() throws, the cache still mismatches
    // and the next update tries again.
    cache.block = &registry.add_block();
    cache.generation = registry.generation_;
  }
  return *cache.block;
}
}  // namespace detail

// Does nothing on a default-constructed handle. A negative duration counts as 0, since the sum is
// unsigned.
void Histogram::observe(std::chrono::nanoseconds took) const {
  if (!registry_) return;
  detail::Block& block = detail::thread_block(*registry_);
  const std::int64_t ns = std::max<std::int64_t>(0, took.count());
  const auto& bounds = *bounds_ns_;
  // The first bound not below the value picks the bucket, so bounds are inclusive and must be
  // rising. With bounds of 1 ms and 5 ms, 5 ms falls in bucket 1 and 7 ms in bucket 2, the +Inf
  // one; the sum is then at slot_ + 3.
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), ns) - bounds.begin());
  detail::bump(block.slots[slot_ + bucket], 1);
  detail::bump(block.slots[slot_ + bounds.size() + 1], static_cast<std::uint64_t>(ns));
}

Registry::Registry() : generation_(next_generation.fetch_add(1)) {}
Registry::~Registry() = default;

// Blocks are held by pointer so that the address a thread has cached stays good when the vector
// grows. They stay until the registry goes, so the counts of ended threads remain in the totals.
detail::Block& Registry::add_block() {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::make_unique<detail::Block>());
  return *blocks_.back();
}

// Called with mutex_ held. The returned reference is good only until the next family is added,
// which may move the vector's elements.
Registry::Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  for (Family& f : families_)
    if (f.name == name) {
      if (f.type != type) throw std::logic_error("metrics: " + name + " declared twice");
      return f;
    }
  families_.push_back(Family{name, help, type, {}});
  return families_.back();
}

// Called with mutex_ held. The check comes before the advance, so a refused request takes nothing:
// with 510 slots used, a request for 3 throws and 2 are still free.
std::size_t Registry::take_slots(std::size_t n) {
  if (next_slot_ + n > detail::kSlots) throw std::logic_error("metrics: out of slots");
  const std::size_t slot = next_slot_;
  next_slot_ += n;
  return slot;
}

Counter Registry::counter(const std::string& name, const std::string& help, Labels labels) {
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::kCounter);
  const std::size_t slot = take_slots(1);
  f.series.push_back(Series{std::move(labels), slot, {}, 0});
  return Counter(this, slot);
}

Histogram Registry::histogram(const std::string& name, const std::string& help,
                              std::vector<double> bounds, Labels labels) {
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::kHistogram);
  auto ns = std::make_unique<std::vector<std::int64_t>>();
  // Rounds to whole nanoseconds, so 0.005 becomes 5000000 even if the product lands a hair below
  // it.
  for (double b : bounds) ns->push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
  // Two bounds take four slots: three buckets, counting +Inf, and the sum.
  const std::size_t slot = take_slots(ns->size() + 2);
  bounds_.push_back(std::move(ns));
  f.series.push_back(Series{std::move(labels), slot, {}, bounds_.size() - 1});
  return Histogram(this, slot, bounds_.back().get());
}

// The series' slot is a callback number here, counted apart from the block slots, so callbacks use
// up none of those.
void Registry::gauge(const std::string& name, const std::string& help, std::function<double()> read,
                     Labels labels) {
  std::lock_guard lock(mutex_);
  family(name, help, Type::kGauge)
      .series.push_back(Series{std::move(labels), next_callback_++, std::move(read), 0});
}

void Registry::counter_callback(const std::string& name, const std::string& help,
                                std::function<double()> read, Labels labels) {
  std::lock_guard lock(mutex_);
  family(name, help, Type::kCounter)
      .series.push_back(Series{std::move(labels), next_callback_++, std::move(read), 0});
}

// Called with mutex_ held, which keeps blocks_ from growing during the walk. Threads may go on
// updating meanwhile, so the result can miss their latest additions.
std::uint64_t Registry::sum(std::size_t slot) const {
  std::uint64_t total = 0;
  for (const auto& block : blocks_) total += block->slots[slot].load(std::memory_order_relaxed);
  return total;
}

std::uint64_t Registry::total(const Counter& counter) const {
  std::lock_guard lock(mutex_);
  return sum(counter.slot_);
}

std::string Registry::scrape() const {
  // The callbacks run outside the mutex, on copies (a gauge may be declared meanwhile): one of
  // them may read a counter through total().
  std::vector<std::function<double()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Callback numbers run from 0 without gaps, so each one indexes its own place here and later
    // in read_values.
    callbacks.resize(next_callback_);
    for (const Family& f : families_)
      for (const Series& s : f.series)
        if (s.read) callbacks[s.slot] = s.read;
  }
  std::vector<double> read_values;
  for (const auto& read : callbacks) read_values.push_back(read());

  std::string out;
  std::lock_guard lock(mutex_);
  for (const Family& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name,
                       f.type == Type::kCounter ? "counter"
                       : f.type == Type::kGauge ? "gauge"
                                                : "histogram");
    for (const Series& s : f.series) {
      // Tested before the type, because a counter family can also hold callback series, whose slot
      // must not be looked up in the blocks.
      if (s.read) {
        if (s.slot >= read_values.size()) continue;  // declared after the callbacks ran
        out += f.name;
        append_labels(out, s.labels);
        out += ' ';
        out += number(read_values[s.slot]);
        out += '\n';
        continue;
      }
      if (f.type == Type::kCounter) {
        out += f.name;
        append_labels(out, s.labels);
        out += fmt::format(" {}\n", sum(s.slot));
        continue;
      }
      const auto& bounds = *bounds_[s.bounds];
      std::uint64_t cumulative = 0;
      // Buckets are stored apart but shown cumulatively: stored counts of 2, 3 and 1 are written
      // as 2, 5 and 6.
      for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += sum(s.slot + i);
        const std::string le =
            i < bounds.size() ? number(static_cast<double>(bounds[i]) / 1e9) : "+Inf";
        out += f.name + "_bucket";
        append_labels(out, s.labels, &le);
        out += fmt::format(" {}\n", cumulative);
      }
      out += f.name + "_sum";
      append_labels(out, s.labels);
      out += ' ' + number(static_cast<double>(sum(s.slot + bounds.size() + 1)) / 1e9) + '\n';
      out += f.name + "_count";
      append_labels(out, s.labels);
      // Reuses the running total instead of summing again, so the count equals the +Inf bucket
      // even while other threads are observing.
      out += fmt::format(" {}\n", cumulative);
    }
  }
  return out;
}

}  // namespace velto::metrics
