/*
 * Two sender threads number their messages to one receiving client, and a third thread reads that
 * client and tallies copies by source and number. stop() joins the senders before it lets the
 * reader end, so late arrivals still count. The closing tallies read the shared containers without
 * the mutex and rely on stop() having joined the threads.
 */
#include "support/cross_traffic.hpp"

#include <fmt/format.h>

#include <memory>
#include <regex>

namespace velto::test {

// The limit is checked before each probe, so the call can overrun it by one 500 ms read. Whatever
// message arrives counts, not just a probe.
bool delivered_eventually(WsClient& from, WsClient& to, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    from.send(send_frame(to.id(), "probe"));
    if (to.read(500ms)) return true;
  }
  return false;
}

CrossTraffic::CrossTraffic(WsClient& from, unsigned short api_port, WsClient& to)
    : from_(from), to_(to), api_port_(api_port) {
  ws_ = std::thread([this] {
    for (; !stop_; ++frames_sent_) {
      from_.send(send_frame(to_.id(), "w-" + std::to_string(frames_sent_.load()) + "-end"));
      std::this_thread::sleep_for(5ms);
    }
  });
  api_ = std::thread([this] {
    auto client = std::make_unique<HttpClient>(api_port_);
    for (; !stop_; ++pushed_) {
      auto reply =
          client->request(push_request(to_.id(), "h-" + std::to_string(pushed_) + "-end"), 20s);
      // A push without a reply stays out of answered_: it may or may not have been delivered, so
      // its loss proves nothing.
      if (reply && reply->status == 200) answered_.insert(pushed_);
      // A late answer on the old connection would be taken for the answer to the next push, so a
      // fresh connection replaces it.
      if (!reply) client = std::make_unique<HttpClient>(api_port_);
      std::this_thread::sleep_for(5ms);
    }
  });
  reader_ = std::thread([this] {
    static const std::regex tag(R"re("([wh])-([0-9]+)-end")re");
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = to_.read(3s);
      if (!frame) {
        if (draining_) return;
        continue;
      }
      std::smatch t;
      if (std::regex_search(*frame, t, tag)) {
        std::lock_guard lock(mutex_);
        ++seen_[t[1]][std::stoi(t[2])];
      }
    }
  });
}

CrossTraffic::~CrossTraffic() {
  stop();
}

void CrossTraffic::stop() {
  stop_ = true;
  if (ws_.joinable()) ws_.join();
  if (api_.joinable()) api_.join();
  // Set only after both joins; earlier, a quiet 3 s could end the reader while a sender was still
  // at work.
  draining_ = true;
  if (reader_.joinable()) reader_.join();
}

int CrossTraffic::latest_frame() {
  std::lock_guard lock(mutex_);
  auto& w = seen_["w"];
  return w.empty() ? -1 : w.rbegin()->first;
}

int CrossTraffic::twice() const {
  int n = 0;
  // Adds one for each repeated number: copies of 1, 2 and 5 give 2, not 5.
  for (const auto& [source, copies] : seen_)
    for (const auto& [i, count] : copies) n += count > 1;
  return n;
}

int CrossTraffic::answered_lost() const {
  auto h = seen_.find("h");
  int n = 0;
  for (int i : answered_) n += h == seen_.end() || !h->second.contains(i);
  return n;
}

std::string CrossTraffic::summary() const {
  auto count = [&](const char* source) {
    auto it = seen_.find(source);
    return it == seen_.end() ? std::size_t{0} : it->second.size();
  };
  // Lost is sent minus distinct numbers seen: 100 sent and 97 seen gives 3, however many copies
  // came.
  const int sent = frames_sent_;
  return fmt::format(
      "frames sent {}, lost {}; pushes {}, answered 200 {} (of them lost {}), lost {}", sent,
      static_cast<std::size_t>(sent) - count("w"), pushed_, answered_.size(), answered_lost(),
      static_cast<std::size_t>(pushed_) - count("h"));
}

}  // namespace velto::test
