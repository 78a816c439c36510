#pragma once
// The reading half of the protocol, free of I/O: the bytes a client sends become messages.
// Frames are parsed, fragments joined and unmasked, control frames handed out one by one, the
// message size limit and the protocol's rules applied; a broken rule or the peer's close frame
// ends reading with the close code to answer and the failure to report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/websocket/frame.hpp"
#include "platform/websocket/pending_budget.hpp"

namespace velto::ws::detail {

// What the bytes fed so far amount to.
enum class Event : std::uint8_t {
  kNeedMore,  // a frame is not complete yet: feed more
  kMessage,   // a whole data message: take_message()
  kPing,      // take_control() is the payload to answer with
  kPong,      // take_control() is its payload
  kEnd,       // reading is over: take_ending() says how
};

// How reading ended: the close frame to answer with and the failure that the read reports.
struct Ending {
  // The status code of the close frame to send; 0 for a close frame without payload (the
  // answer to one that had none).
  int reply_code = 0;
  // The peer's close code (1005 when its frame had none); 0 when a broken rule ended reading.
  int peer_code = 0;
  std::string text;
};

struct AssembledMessage {
  Opcode op = Opcode::kText;  // kText or kBinary
  std::string data;
};

class MessageAssembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A message longer than `max_message_size` ends reading with close 1009, and so does one whose
  // received part, while it waits for the rest, would pass what `budget` (if any) has left.
  explicit MessageAssembler(std::size_t max_message_size,
                            std::shared_ptr<PendingBudget> budget = nullptr)
      : max_message_size_(max_message_size), budget_(std::move(budget)) {}

  // Parses the `n` bytes at `p` until something other than kNeedMore comes of them or they are
  // used up; `consumed` says how many were taken. A partial header is never taken, so it must
  // be fed again with what follows it. After kEnd nothing more may be fed.
  Event feed(const char* p, std::size_t n, std::size_t& consumed);

  // For kMessage, before feeding on.
  AssembledMessage take_message();
  // For kPing and kPong.
  std::string take_control();
  // For kEnd.
  Ending take_ending();

  // Whether the rest of the current frame is a data payload of at least `n` bytes, which is
  // better read into the message itself than through a buffer of `n` bytes.
  bool wants_direct(std::size_t n) const;
  // Room for the next piece of such a payload at the end of the message: the message grows with
  // what arrives, never ahead of it by more than one chunk, so a header that only claims a large
  // payload costs no memory. direct_received() then says how much of it was filled.
  std::span<char> direct_target();
  void direct_received(std::size_t n);

  // Whether a data message is begun and not complete.
  bool incomplete() const { return message_state_ == MessageState::kOpen; }
  // For an incomplete message: `limit` after the first call for it (`now` then), the point by
  // which it must be complete. The clock is read only by a reader that has to wait, so a message
  // that arrives whole costs no time stamp.
  TimePoint incomplete_deadline(TimePoint now, std::chrono::milliseconds limit);
  // The incomplete message took too long: reading ends with close 1008 (kEnd).
  Event expire(std::chrono::milliseconds limit);

  // Between messages nothing is being assembled, and the payload strings go until the next frame
  // needs them, so an idle connection keeps none.
  void release_if_idle();

 private:
  enum class FrameState : std::uint8_t { kHeader, kPayload };
  enum class MessageState : std::uint8_t { kNone, kOpen, kComplete };

  // Made when a frame needs them (see payloads()).
  struct Payloads {
    Payloads() = default;
    Payloads(const Payloads&) = delete;
    Payloads& operator=(const Payloads&) = delete;
    ~Payloads() {
      if (charged > 0) budget->give_back(charged);
    }
    std::string message;  // the data message
    std::string control;  // the payload of a control frame
    Ending ending;
    TimePoint opened{};  // see incomplete_deadline(); {} until then
    // What the incomplete message holds of the budget.
    PendingBudget* budget = nullptr;
    std::size_t charged = 0;
  };
  Payloads& payloads() {
    if (!payloads_) payloads_ = std::make_unique<Payloads>();
    return *payloads_;
  }

  Event need_more();
  void refund();
  Event start_frame(const FrameHeader& header);
  Event finish_frame();
  Event peer_closed();
  Event end(int reply_code, int peer_code, std::string text);
  Event violation(std::string_view what);

  const std::size_t max_message_size_;
  std::shared_ptr<PendingBudget> budget_;
  FrameHeader frame_;            // the frame being read
  std::uint64_t frame_got_ = 0;  // payload bytes of frame_ received so far
  std::size_t frame_start_ = 0;  // where frame_'s payload begins in the message
  std::unique_ptr<Payloads> payloads_;
  FrameState frame_state_ = FrameState::kHeader;
  MessageState message_state_ = MessageState::kNone;
  Opcode message_op_ = Opcode::kText;  // of the message open or complete
};

}  // namespace velto::ws::detail
