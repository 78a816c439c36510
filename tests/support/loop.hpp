#pragma once
// An io_context run by a few threads for the server side of a test, and bounded waits for the
// results of the tasks it runs.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace velto::test {

using namespace std::chrono_literals;

// Runs its io_context on `threads` threads for as long as it lives.
class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(net::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Ends the threads; the io_context (and what refers to it) stays until the Loop is destroyed.
  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  net::io_context& io() { return io_; }
  net::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the loop; the future holds its result or its exception.
  template <class T>
  std::future<T> start(net::awaitable<T> task) {
    return net::co_spawn(io_, std::move(task), net::use_future);
  }
  // Runs `task` on the loop and waits at most `limit` for its result.
  template <class T>
  T run(net::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    std::future<T> f = start(std::move(task));
    return wait(f, limit);
  }
  // The result of `f`; throws when it is not there within `limit`.
  template <class T>
  static T wait(std::future<T>& f, std::chrono::milliseconds limit = 10s) {
    if (f.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("task did not finish in time");
    return f.get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Waits for `f` within `limit`; false if it is not ready by then.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = 5s) {
  return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace velto::test
