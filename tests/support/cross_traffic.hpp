#pragma once
// Traffic across two nodes for the tests that break Redis under it: one node's client sends
// numbered frames ("w-N-end") and one keep-alive HTTP client pushes numbered messages ("h-N-end")
// through that node's API, both to a client of the other node, every 5 ms, while a reader
// counts the copies of each that arrive. Bounded: every read and request gives up after its
// limit, and the reader stops at the latest 90 s after the start.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/node.hpp"

namespace velto::test {

// Sends until one message arrives at `to` (messages sent while a subscription is down are lost).
bool delivered_eventually(WsClient& from, WsClient& to, std::chrono::milliseconds limit);

class CrossTraffic {
 public:
  // Starts sending from `from` and through the API on `api_port` to `to`, and reading `to`.
  CrossTraffic(WsClient& from, unsigned short api_port, WsClient& to);
  ~CrossTraffic();
  CrossTraffic(const CrossTraffic&) = delete;
  CrossTraffic& operator=(const CrossTraffic&) = delete;

  // Stops sending, then reads until nothing has come for 3 s.
  void stop();
  int frames_sent() const { return frames_sent_; }
  // The highest frame number that arrived so far; -1 before any.
  int latest_frame();

  // After stop(): messages that arrived more than once, pushes answered 200 that never arrived,
  // and a line of the counts.
  int twice() const;
  int answered_lost() const;
  std::string summary() const;

 private:
  WsClient& from_;
  WsClient& to_;
  unsigned short api_port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> draining_{false};
  std::atomic<int> frames_sent_{0};
  int pushed_ = 0;
  std::set<int> answered_;  // pushes answered with success
  std::mutex mutex_;
  std::map<std::string, std::map<int, int>> seen_;  // source -> number -> copies
  std::thread ws_, api_, reader_;
};

}  // namespace velto::test
