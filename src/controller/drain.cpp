// The drain of a stopping node: stop taking clients, close them spread over the window, remove
// the heartbeat, exit.

#include "controller/drain.hpp"

#include <vector>

#include "platform/log/logger.hpp"

namespace velto::controller {

using log::errorf;
using log::infof;
using log::warnf;
using std::chrono::steady_clock;

namespace {

constexpr int kCloseGoingAway = 1001;

// Past the window, a client whose session has not ended (its close stuck behind writes it does
// not read) has its connection cut; past the second bound the node stops waiting for sessions.
// With the heartbeat's DEL and the log's last write this keeps the exit within the window + 5 s.
constexpr std::chrono::seconds kCutAfter{2};
constexpr std::chrono::seconds kGiveUpAfter{4};
constexpr std::chrono::milliseconds kHeartbeatWait{500};
constexpr std::chrono::milliseconds kLogWait{400};
// How often the end of the sessions is looked for: only while the node stops.
constexpr std::chrono::milliseconds kSessionPoll{10};

// The session's read fails with the close, and it ends as any other: out of the registry and
// Redis, then its lines.
void closeGoingAway(ws::Connection& conn) {
  conn.async_close(kCloseGoingAway, "going away", [](ErrorPtr) {});
}

const char* signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

Drain::Drain(net::any_io_executor executor, std::chrono::seconds window, Registry& registry,
             WebSocketEndpoint& endpoint, Heartbeat& heartbeat, Readiness& readiness)
    : executor_(executor),
      window_(window),
      registry_(registry),
      endpoint_(endpoint),
      heartbeat_(heartbeat),
      readiness_(readiness),
      signals_(executor) {}

void Drain::awaitSignals(std::function<void()> stopListening) {
  stopListening_ = std::move(stopListening);
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (!ec) onSignal(signal);
  });
}

void Drain::onSignal(int signal) {
  if (started_) {
    warnf("❌❌❌❌ 停机中再次收到{}，立即退出", signalName(signal));
    log::standard().exit(1, kLogWait);
  }
  started_ = true;
  signals_.async_wait([this](boost::system::error_code ec, int again) {
    if (!ec) onSignal(again);
  });
  net::co_spawn(executor_, run(signal), [](std::exception_ptr e) {
    // The drain must end the process even when it fails.
    if (e) log::standard().exit(1, kLogWait);
  });
}

net::awaitable<void> Drain::run(int signal) {
  const auto start = steady_clock::now();
  readiness_.startDraining();
  endpoint_.admission().close();
  if (stopListening_) stopListening_();
  infof("🛑🛑🛑🛑 收到{}，开始停机: 客户端数={} | DRAIN_SECONDS={}",
        signalName(signal), registry_.size(), window_.count());
  co_await closeSpread(start);
  // An upgrade that was under way as the drain began joined after the list was taken; a
  // second close of a connection already closing changes nothing.
  for (const ws::ConnectionPtr& conn : registry_.connections()) closeGoingAway(*conn);
  co_await awaitSessions(start + window_ + kCutAfter);
  for (const ws::ConnectionPtr& conn : registry_.connections()) conn->close();
  co_await awaitSessions(start + window_ + kGiveUpAfter);
  if (ErrorPtr err = co_await heartbeat_.deregisterNode(kHeartbeatWait))
    errorf("⚠️ 删除节点心跳失败: {}", err->message());
  infof("🛑🛑🛑🛑 停机完成: 未关闭客户端数={} | Duration={}",
        endpoint_.admission().count(), log::format_duration(steady_clock::now() - start));
  log::standard().exit(0, kLogWait);
}

// One timer for all: each time it fires it closes every client whose turn has come, so a large
// node costs no timer per client and a small window closes several per wake-up.
net::awaitable<void> Drain::closeSpread(steady_clock::time_point start) {
  std::vector<ws::ConnectionPtr> clients = registry_.connections();
  const std::size_t n = clients.size();
  const auto window = std::chrono::duration_cast<steady_clock::duration>(window_);
  auto turnOf = [&](std::size_t i) {
    return start + std::chrono::duration_cast<steady_clock::duration>(
                       window * (static_cast<double>(i) / static_cast<double>(n)));
  };
  net::steady_timer timer(executor_);
  for (std::size_t i = 0; i < n;) {
    for (const auto now = steady_clock::now(); i < n && turnOf(i) <= now; ++i) {
      closeGoingAway(*clients[i]);
      clients[i].reset();
    }
    if (i == n) break;
    timer.expires_at(turnOf(i));
    co_await timer.async_wait(use_tuple);
  }
}

net::awaitable<void> Drain::awaitSessions(steady_clock::time_point until) {
  net::steady_timer timer(executor_);
  while (endpoint_.admission().count() != 0 && steady_clock::now() < until) {
    timer.expires_after(kSessionPoll);
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace velto::controller
