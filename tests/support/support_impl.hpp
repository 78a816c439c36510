/*
 * Polls a condition against a steady-clock deadline, so clock changes don't matter, and asks it
 * one last time once the limit has passed.
 */
#pragma once
#include <thread>

namespace velto::test {
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(20ms);
  }
}
}  // namespace velto::test
