/*
 * Swaps the descriptor for an append-only temporary file and restores the saved duplicate at the
 * end, so text() and wait_for() can read the file while output still flows into it.
 */
#include "support/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace velto::test {

Capture::Capture(int fd) : fd_(fd), path_(dir_.file("captured.txt")) {
  // Text still buffered here belongs to the old target; unflushed, it would land in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_ = ::dup(fd);
  int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ::dup2(file, fd);
  ::close(file);
}

Capture::~Capture() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  if (::testing::Test::HasFailure()) {
    std::string captured = text();
    if (::write(fd_, captured.data(), captured.size()) < 0) {
    }
  }
}

std::string Capture::text() const {
  return read_file(path_);
}

bool Capture::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return text().find(needle) != std::string::npos; }, limit);
}

}  // namespace velto::test
