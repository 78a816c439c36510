#pragma once
// The bytes of deliveries made from client messages that are not yet written to their
// recipients' sockets or published to Redis, counted per client and for the node: a client
// whose deliveries do not drain (a slow recipient, a message that grows on its way into Redis)
// is no longer read from until they do, and memory that a burst left free goes back to the
// system afterwards.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace velto::controller {

// A message of n bytes becomes up to about 7n in what is made of it (`<` is written \u003c in
// the frame, and escaped once more in the envelope published to Redis), with n more for its
// decoded content: it counts as 8n until its delivery is done. Counting when it is read, not
// when its frames are made, keeps the reader from taking more before its deliveries have begun.
inline constexpr std::size_t kInFlightBytesPerByte = 8;
// A client is not read from while more than this of its deliveries are in flight: one message
// of the largest default size (1 MiB, counted 8 MiB) at a time, and some 500 KiB of ordinary
// messages, more than a client with a fast recipient ever has under way.
inline constexpr std::size_t kClientInFlightBytes = 4 * 1024 * 1024;

// The node's total, with the thread that gives memory back after a burst.
class NodeInFlight {
 public:
  // `limit`: past it, every client's reads pause until the total has fallen back.
  explicit NodeInFlight(std::size_t limit);
  ~NodeInFlight();
  NodeInFlight(const NodeInFlight&) = delete;
  NodeInFlight& operator=(const NodeInFlight&) = delete;

  // Whether the total less `own` (what waits on the asking client's own socket, which only its
  // own reading can drain) passes the limit.
  bool over(std::size_t own) const {
    return held_.load(std::memory_order_relaxed) - static_cast<std::int64_t>(own) > limit_;
  }
  // A client's count went from `before` to `after`. The total moves in whole chunks of a
  // client's count, so a client with less than a chunk in flight (nearly every one) never
  // touches it: no atomic shared by the whole node on the path of an ordinary message.
  void moved(std::size_t before, std::size_t after);

 private:
  void trimLoop();

  const std::int64_t limit_;
  // Can dip below 0 for a moment, when a chunk's release lands before its charge.
  std::atomic<std::int64_t> held_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread trimmer_;
};

// One client's count. Charged on the client's reading side, given back wherever its deliveries
// end.
class ClientInFlight {
 public:
  explicit ClientInFlight(NodeInFlight& node) : node_(node) {}

  // What one message's deliveries hold until they are done: given back when it goes.
  class Charge {
   public:
    Charge() = default;
    Charge(std::shared_ptr<ClientInFlight> owner, std::size_t bytes);
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { release(); }

    // While on, the charge waits on the sender's own socket (it sends to itself): only its own
    // reading drains that, so it must not stop that reading, neither as its own count nor as
    // part of the node's.
    void setOwn(bool on);

   private:
    void release();
    std::shared_ptr<ClientInFlight> owner_;
    std::size_t bytes_ = 0;
    bool own_ = false;
  };

  // The charge of a message of `size` bytes; `self` shares the ownership of this count.
  static Charge charge(std::shared_ptr<ClientInFlight> self, std::size_t size);
  // Whether the client's reads wait: its own deliveries, or the node's, are past their bound.
  bool paused() const;

 private:
  void add(std::size_t n);
  void sub(std::size_t n);

  NodeInFlight& node_;
  std::atomic<std::size_t> bytes_{0};  // every charge of the client's
  std::atomic<std::size_t> own_{0};    // of them, those waiting on its own socket
};

}  // namespace velto::controller
