// The bytes in flight of clients' deliveries, and memory given back after a burst.

#include "controller/inflight.hpp"

#include <malloc.h>

#include <chrono>
#include <utility>

namespace velto::controller {

namespace {

// The node's total moves in steps of this much of one client's count; see NodeInFlight::moved.
constexpr std::size_t kChunkBytes = 256 * 1024;

// After a burst glibc keeps the freed memory in its arenas (one per thread that allocated),
// and the process stays as large as at its peak. Once the total has been past kTrimHigh and is
// back under kTrimLow, the trimmer hands the free pages back: a few times, kTrimSpacing apart,
// as what a burst held (queued frames, Redis replies) goes over some time after its last
// delivery. It looks every kTrimPoll, on a thread of its own, as a trim of gigabytes takes
// tens of milliseconds that no I/O thread may lose.
constexpr std::int64_t kTrimHigh = 32 * 1024 * 1024;
constexpr std::int64_t kTrimLow = 4 * 1024 * 1024;
constexpr int kTrimsAfterBurst = 3;
constexpr std::chrono::milliseconds kTrimPoll{250};
constexpr std::chrono::seconds kTrimSpacing{1};

// glibc raises its mmap threshold to the size of each large block freed (up to 32 MiB), and its
// trim threshold to twice that: after one burst of 7 MiB envelopes, blocks of that size come from
// the threads' arenas and each arena keeps up to 14 MiB free at its top, which malloc_trim does
// not give back (measured on the '<' burst of scripts/bench: 189 MB resident after it, 9 MB of
// it in use). Fixed thresholds keep blocks of a message's size out of the arenas (mapped and
// unmapped with each) and a freed arena top short: 20 MB resident after the same burst, its
// peak down from 534 MB to 207 MB.
constexpr int kMmapThreshold = 1024 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;

}  // namespace

// glibc's own calls: with jemalloc or mimalloc preloaded (neither defines them) they reach
// glibc's heap, which then holds almost nothing, so they cost nothing and change nothing.
NodeInFlight::NodeInFlight(std::size_t limit) : limit_(static_cast<std::int64_t>(limit)) {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  trimmer_ = std::thread([this] { trimLoop(); });
}

NodeInFlight::~NodeInFlight() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  trimmer_.join();
}

void NodeInFlight::moved(std::size_t before, std::size_t after) {
  const auto steps = static_cast<std::int64_t>(after / kChunkBytes) -
                     static_cast<std::int64_t>(before / kChunkBytes);
  if (steps != 0)
    held_.fetch_add(steps * static_cast<std::int64_t>(kChunkBytes), std::memory_order_relaxed);
}

void NodeInFlight::trimLoop() {
  using Clock = std::chrono::steady_clock;
  bool high = false;
  int trims = 0;
  Clock::time_point next{};
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kTrimPoll, [this] { return stopping_; })) {
    const std::int64_t held = held_.load(std::memory_order_relaxed);
    if (held >= kTrimHigh) {
      high = true;
      trims = 0;
    } else if (high && held < kTrimLow) {
      high = false;
      trims = kTrimsAfterBurst;
      next = Clock::now();
    }
    if (trims > 0 && Clock::now() >= next) {
      --trims;
      next = Clock::now() + kTrimSpacing;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
}

ClientInFlight::Charge::Charge(std::shared_ptr<ClientInFlight> owner, std::size_t bytes)
    : owner_(std::move(owner)), bytes_(bytes) {
  owner_->add(bytes_);
}

ClientInFlight::Charge& ClientInFlight::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
    own_ = std::exchange(other.own_, false);
  }
  return *this;
}

void ClientInFlight::Charge::setOwn(bool on) {
  if (!owner_ || on == own_) return;
  own_ = on;
  if (on)
    owner_->own_.fetch_add(bytes_, std::memory_order_relaxed);
  else
    owner_->own_.fetch_sub(bytes_, std::memory_order_relaxed);
}

void ClientInFlight::Charge::release() {
  if (!owner_) return;
  setOwn(false);
  owner_->sub(bytes_);
  owner_.reset();
}

ClientInFlight::Charge ClientInFlight::charge(std::shared_ptr<ClientInFlight> self,
                                              std::size_t size) {
  return Charge(std::move(self), size * kInFlightBytesPerByte);
}

bool ClientInFlight::paused() const {
  const std::size_t own = own_.load(std::memory_order_relaxed);
  const std::size_t all = bytes_.load(std::memory_order_relaxed);
  // Read apart, the two may disagree for a moment; what waits on the client's own socket never
  // counts for more than all.
  const std::size_t others = all > own ? all - own : 0;
  return others > kClientInFlightBytes || node_.over(own < all ? own : all);
}

void ClientInFlight::add(std::size_t n) {
  const std::size_t before = bytes_.fetch_add(n, std::memory_order_relaxed);
  node_.moved(before, before + n);
}

void ClientInFlight::sub(std::size_t n) {
  const std::size_t before = bytes_.fetch_sub(n, std::memory_order_relaxed);
  node_.moved(before, before - n);
}

}  // namespace velto::controller
