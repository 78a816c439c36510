// The output lock, and the mark of the outputs the current thread is writing to, which lets
// an entry raised inside an output's own write go elsewhere instead of waiting for that lock.

#include "platform/log/output.hpp"

#include <algorithm>

namespace velto::log::detail {

namespace {

// The outputs the current thread is writing to, innermost first.
struct WriteFrame {
  const Output* output;
  const WriteFrame* outer;
};
thread_local const WriteFrame* tl_writing = nullptr;

class WriteScope {
 public:
  explicit WriteScope(const Output* output) : frame_{output, tl_writing} { tl_writing = &frame_; }
  ~WriteScope() { tl_writing = frame_.outer; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  WriteFrame frame_;
};

}  // namespace

bool write_whole(Sink* sink, std::string_view bytes) noexcept {
  while (sink && !bytes.empty()) {
    WriteResult r;
    try {
      r = sink->write(bytes);
    } catch (...) {
      return false;  // lost, like any entry the output fails on
    }
    if (r.error == std::errc::interrupted) continue;
    if (r.error || r.written == 0) return false;  // an entry that cannot be written is lost
    bytes.remove_prefix(std::min(r.written, bytes.size()));
  }
  return true;
}

void Output::write(std::string_view bytes) noexcept {
  std::lock_guard lock(mutex_);
  WriteScope scope(this);
  if (!write_whole(sink_, bytes))
    lost_.store(lost_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Output::set_sink(Sink* sink) {
  if (inside_write()) {
    sink_ = sink;
    return;
  }
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

bool Output::writes_to(const Sink* sink) {
  if (inside_write()) return sink_ == sink;
  std::lock_guard lock(mutex_);
  return sink_ == sink;
}

bool Output::inside_write() const {
  for (const WriteFrame* f = tl_writing; f; f = f->outer)
    if (f->output == this) return true;
  return false;
}

}  // namespace velto::log::detail
