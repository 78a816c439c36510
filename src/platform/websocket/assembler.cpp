/*
 * Turns a client's bytes into messages, control payloads and an ending through two state machines,
 * one for the frame being read and one for the data message it may belong to. feed() loops over
 * header, payload and end of frame until a step yields an event or the bytes run out. Payload is
 * stored still masked and unmasked once its frame is whole. Events carry no data, so the caller
 * takes it with the matching take call before feeding on. Large payloads can bypass feed() through
 * direct_target() and direct_received(), which advance the same counters.
 */
#include "platform/websocket/assembler.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velto::ws::detail {
namespace {

// Largest piece of a payload read straight into the message at once.
constexpr std::size_t kDirectChunk = 64 * 1024;

std::string close_failure_text(int code) {
  if (code == kCloseNoStatus)
    return "websocket: the peer sent a close frame without a status code (1005)";
  std::string_view name = close_code_name(code);
  if (name.empty()) return fmt::format("websocket: the peer sent close {}", code);
  return fmt::format("websocket: the peer sent close {} ({})", code, name);
}

}  // namespace

Event MessageAssembler::feed(const char* p, std::size_t n, std::size_t& consumed) {
  consumed = 0;
  for (;;) {
    if (frame_state_ == FrameState::kHeader) {
      const ParseResult parsed =
          parse_client_header(reinterpret_cast<const std::uint8_t*>(p + consumed), n - consumed);
      if (parsed.status == ParseStatus::kIncomplete) return need_more();
      if (parsed.status == ParseStatus::kViolation) return violation(parsed.violation);
      consumed += parsed.header.size;
      // kNeedMore from start_frame() or finish_frame() means that nothing is to be reported, and
      // the loop goes on.
      if (const Event e = start_frame(parsed.header); e != Event::kNeedMore) return e;
    }
    // Zero for an empty frame, or for one that direct_received() has just filled; both still reach
    // finish_frame() below, even when n is 0.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - consumed, frame_.length - frame_got_));
    if (take > 0) {
      // A control frame may arrive between the fragments of a message, so its payload must not be
      // appended to the message.
      std::string& to = is_control(frame_.op) ? payloads().control : payloads().message;
      to.append(p + consumed, take);
      consumed += take;
      frame_got_ += take;
    }
    if (frame_got_ < frame_.length) return need_more();
    if (const Event e = finish_frame(); e != Event::kNeedMore) return e;
  }
}

// Feeding stops for want of bytes: what an incomplete message holds by now is charged to the
// budget. A message that arrives whole within one feed never touches it.
Event MessageAssembler::need_more() {
  if (!budget_ || message_state_ != MessageState::kOpen) return Event::kNeedMore;
  Payloads& p = payloads();
  const std::size_t held = p.message.size();
  // Only the growth is charged: with 1000 bytes charged and 1500 held, 500 more are taken.
  if (held <= p.charged) return Event::kNeedMore;
  if (!budget_->try_take(held - p.charged)) {
    refund();
    return end(kCloseTooBig, 0,
               fmt::format("websocket: incomplete messages would hold more than the node's {} "
                           "bytes",
                           budget_->limit()));
  }
  // The destructor of Payloads gives the charge back through this pointer; budget_ is declared
  // before payloads_ and so outlives it.
  p.budget = budget_.get();
  p.charged = held;
  return Event::kNeedMore;
}

// Zeroing the charge makes a second call harmless, so end() can refund whatever its caller did. A
// charge above zero implies that budget_ is set.
void MessageAssembler::refund() {
  if (!payloads_ || payloads_->charged == 0) return;
  budget_->give_back(std::exchange(payloads_->charged, 0));
}

MessageAssembler::TimePoint MessageAssembler::incomplete_deadline(TimePoint now,
                                                                  std::chrono::milliseconds limit) {
  Payloads& p = payloads();
  if (p.opened == TimePoint{}) p.opened = now;
  return p.opened + limit;
}

Event MessageAssembler::expire(std::chrono::milliseconds limit) {
  refund();
  return end(kClosePolicyViolation, 0,
             fmt::format("websocket: a message was not completed within {} ms", limit.count()));
}

// A data frame must fit what is open: a continuation needs a message, a new message none. Its
// length is checked against the limit as soon as the header says it, before any of the payload
// is buffered.
Event MessageAssembler::start_frame(const FrameHeader& header) {
  frame_ = header;
  frame_got_ = 0;
  frame_state_ = FrameState::kPayload;
  if (is_control(frame_.op)) return Event::kNeedMore;
  const bool open = message_state_ == MessageState::kOpen;
  if (frame_.op == Opcode::kContinuation) {
    if (!open) return violation("continuation frame without a message");
  } else {
    if (open) return violation("new message inside a fragmented message");
    message_state_ = MessageState::kOpen;
    message_op_ = frame_.op;
  }
  // Zero for a new message, provided take_message() has emptied the string. Subtracting from the
  // limit avoids the overflow that adding a huge claimed length could cause: with a limit of 1000
  // and 600 assembled, 400 passes and 401 ends reading.
  const std::size_t assembled = payloads_ ? payloads_->message.size() : 0;
  if (frame_.length > max_message_size_ - assembled)
    return end(
        kCloseTooBig, 0,
        fmt::format("websocket: message larger than the limit of {} bytes", max_message_size_));
  frame_start_ = assembled;
  return Event::kNeedMore;
}

// The whole payload of frame_ is in: unmasked, and handed out when it completes something.
Event MessageAssembler::finish_frame() {
  frame_state_ = FrameState::kHeader;
  if (is_control(frame_.op)) {
    std::string& payload = payloads().control;
    unmask(payload.data(), payload.size(), frame_.mask, 0);
    switch (frame_.op) {
      case Opcode::kPing:
        return Event::kPing;
      case Opcode::kPong:
        return Event::kPong;
      default:
        return peer_closed();
    }
  }
  // Each frame has its own mask, counted from its first payload byte, so unmasking starts at
  // frame_start_ and leaves earlier fragments alone.
  unmask(payloads().message.data() + frame_start_, static_cast<std::size_t>(frame_.length),
         frame_.mask, 0);
  if (!frame_.fin) return Event::kNeedMore;
  message_state_ = MessageState::kComplete;
  refund();
  return Event::kMessage;
}

// A close frame: its code (not its reason) is echoed, and reading is over.
Event MessageAssembler::peer_closed() {
  const std::string payload = take_control();
  if (payload.size() == 1) return violation("close frame of one byte");
  if (payload.empty()) return end(0, kCloseNoStatus, close_failure_text(kCloseNoStatus));
  // The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. Without the casts a signed
  // char of 0x80 or more would turn negative.
  const int code =
      (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
  if (!valid_close_code(code)) return violation(fmt::format("invalid close code {}", code));
  return end(code, code, close_failure_text(code));
}

Event MessageAssembler::violation(std::string_view what) {
  return end(kCloseProtocolError, 0, fmt::format("websocket: protocol error: {}", what));
}

Event MessageAssembler::end(int reply_code, int peer_code, std::string text) {
  refund();
  payloads().ending = {reply_code, peer_code, std::move(text)};
  return Event::kEnd;
}

AssembledMessage MessageAssembler::take_message() {
  AssembledMessage out;
  out.op = message_op_;
  if (payloads_) {
    out.data = std::exchange(payloads_->message, std::string());
    payloads_->opened = {};
  }
  message_state_ = MessageState::kNone;
  return out;
}

std::string MessageAssembler::take_control() {
  return std::exchange(payloads().control, std::string());
}

Ending MessageAssembler::take_ending() {
  return std::exchange(payloads().ending, Ending{});
}

bool MessageAssembler::wants_direct(std::size_t n) const {
  return frame_state_ == FrameState::kPayload && !is_control(frame_.op) &&
         frame_.length - frame_got_ >= n;
}

// With 100000 bytes left the first chunk is 65536 and the next 34464. Until direct_received()
// trims it, the message's size includes bytes not yet received, so that call must come before the
// next feed().
std::span<char> MessageAssembler::direct_target() {
  const std::size_t chunk =
      static_cast<std::size_t>(std::min<std::uint64_t>(frame_.length - frame_got_, kDirectChunk));
  std::string& message = payloads().message;
  const std::size_t at = message.size();
  message.resize(at + chunk);
  return {message.data() + at, chunk};
}

void MessageAssembler::direct_received(std::size_t n) {
  frame_got_ += n;
  // The unused rest of the chunk goes.
  payloads_->message.resize(frame_start_ + static_cast<std::size_t>(frame_got_));
}

// A ping inside a fragmented message leaves the state kOpen, so the fragments stay. A message,
// control payload or ending not yet taken would be dropped here, so take it first.
void MessageAssembler::release_if_idle() {
  if (frame_state_ == FrameState::kHeader && message_state_ != MessageState::kOpen)
    payloads_.reset();
}

}  // namespace velto::ws::detail
