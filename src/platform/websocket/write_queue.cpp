/*
 * Keeps outgoing frames in a singly linked list whose nodes own their successors, and answers each
 * frame's writer once its outcome is known. push adds at the back, start_batch marks a run at the
 * front as started and hands out buffers pointing into it, and finish_batch removes that run.
 * Between those two calls sweep and fail_queued leave started nodes linked, because the write
 * still reads their memory and finish_batch counts from the head.
 */
#include "platform/websocket/write_queue.hpp"

#include <algorithm>
#include <utility>

namespace velto::ws::detail {

ErrorPtr write_error(const WriteResult& r) {
  switch (r.status) {
    case WriteStatus::kWritten:
      return nullptr;
    case WriteStatus::kTimedOut:
      return make_error(std::make_error_code(std::errc::timed_out),
                        "websocket: the write did not finish within its time limit");
    case WriteStatus::kFailed:
      return make_error("websocket: write failed: " + r.ec.message());
    case WriteStatus::kClosed:
      return make_error("websocket: the connection is closed");
    case WriteStatus::kBroken:
      return make_error("websocket: an earlier write failed; the connection cannot be written");
    case WriteStatus::kCloseSent:
      return make_error("websocket: a close frame has been sent; no message may follow");
    case WriteStatus::kDropped:
      return make_error("websocket: the frame was dropped");
  }
  return nullptr;
}

void WriteOp::finish(const SerialStrand& fallback, const WriteResult& r) {
  // sweep may have released a control frame's waiter before finish_batch gets here; the null left
  // by the reset makes the second call do nothing.
  if (!waiter) return;
  waiter->complete(fallback, write_error(r));
  waiter.reset();
}

std::unique_ptr<WriteOp> make_write_op(WriteOp::Kind kind, Opcode op, std::string_view payload,
                                       Clock::time_point deadline) {
  // The payload is only measured here. The caller must store the same bytes in data or
  // control_payload, or the header announces a wrong length.
  auto out = std::make_unique<WriteOp>();
  out->kind = kind;
  out->header_size =
      static_cast<std::uint8_t>(write_server_header(out->header.data(), op, payload.size()));
  out->deadline = deadline;
  return out;
}

FrameBuffers FrameBuffers::skip(std::size_t n) const {
  FrameBuffers out;
  for (std::size_t i = 0; i < count; ++i) {
    net::const_buffer b = items[i];
    // With buffers of 2, 5 and 2 bytes and n = 4, the first is dropped, the second loses 2 bytes
    // and the last stays whole.
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    out.items[out.count++] = b + n;
    n = 0;
  }
  return out;
}

void WriteQueue::push(std::unique_ptr<WriteOp> op) {
  WriteOp* raw = op.get();
  if (tail_)
    tail_->next = std::move(op);
  else
    head_ = std::move(op);
  tail_ = raw;
}

Batch WriteQueue::start_batch(Clock::time_point now, Clock::duration started_control_bound) {
  Batch batch;
  std::size_t frames = 0;
  WriteOp* op = head_.get();
  for (; op && frames < kMaxBatchFrames; op = op->next.get()) {
    std::string_view payload = op->payload();
    // The first frame goes in whatever its size, so an oversized one cannot stall the queue. After
    // a 200 KiB payload, a 100 KiB one waits for the next batch.
    if (frames > 0 && batch.bytes + payload.size() > kMaxBatchBytes) break;
    op->state = WriteOp::State::kStarted;
    op->bound = op->control() ? now + started_control_bound : op->deadline;
    batch.bound = std::min(batch.bound, op->bound);
    batch.buffers.items[batch.buffers.count++] = net::buffer(op->header.data(), op->header_size);
    if (!payload.empty()) batch.buffers.items[batch.buffers.count++] = net::buffer(payload);
    batch.bytes += op->header_size + payload.size();
    ++frames;
  }
  // Should the batch have to wait for room in the socket, the frames behind it wait too.
  for (WriteOp* queued = op; queued; queued = queued->next.get())
    batch.bound = std::min(batch.bound, queued->deadline);
  batch_frames_ = static_cast<std::uint8_t>(frames);
  return batch;
}

void WriteQueue::finish_batch(const SerialStrand& fallback, const WriteResult& r) {
  for (std::size_t i = 0; i < batch_frames_ && head_; ++i) pop_front()->finish(fallback, r);
  batch_frames_ = 0;
}

Sweep WriteQueue::sweep(const SerialStrand& fallback, Clock::time_point now) {
  Sweep out;
  std::unique_ptr<WriteOp>* link = &head_;
  WriteOp* last = nullptr;
  while (WriteOp* op = link->get()) {
    if (op->started()) {
      if (now >= op->bound) out.abandon = true;
      if (op->waiter && op->control() && now >= op->deadline)
        op->finish(fallback, {WriteStatus::kDropped, {}});
      if (op->waiter && op->control()) out.next = std::min(out.next, op->deadline);
      out.next = std::min(out.next, op->bound);
    } else if (now >= op->deadline) {
      // The node is detached and its successor moved out of it, so destroying it does not take the
      // rest of the list along. link then already holds the next frame, hence no advance.
      std::unique_ptr<WriteOp> expired = std::move(*link);
      *link = std::move(expired->next);
      expired->finish(fallback,
                      {expired->control() ? WriteStatus::kDropped : WriteStatus::kTimedOut, {}});
      continue;
    } else {
      out.next = std::min(out.next, op->deadline);
    }
    last = op;
    link = &op->next;
  }
  // The old tail may be among the removed nodes; null when none is left, as push expects.
  tail_ = last;
  return out;
}

void WriteQueue::fail_queued(const SerialStrand& fallback, WriteStatus status) {
  std::unique_ptr<WriteOp>* link = &head_;
  WriteOp* last = nullptr;
  while (WriteOp* op = link->get()) {
    if (op->started()) {
      last = op;
      link = &op->next;
      continue;
    }
    std::unique_ptr<WriteOp> gone = std::move(*link);
    *link = std::move(gone->next);
    gone->finish(fallback, {status, {}});
  }
  tail_ = last;
}

// Frees started frames too, unlike fail_queued, so no write may still be using their buffers. With
// kBroken a data frame reports kBroken and a control frame kDropped.
void WriteQueue::fail_all(const SerialStrand& fallback, WriteStatus status) {
  while (head_) {
    auto op = pop_front();
    op->finish(
        fallback,
        {op->control() && status != WriteStatus::kClosed ? WriteStatus::kDropped : status, {}});
  }
}

std::unique_ptr<WriteOp> WriteQueue::pop_front() {
  std::unique_ptr<WriteOp> op = std::move(head_);
  head_ = std::move(op->next);
  if (!head_) tail_ = nullptr;
  return op;
}

}  // namespace velto::ws::detail
