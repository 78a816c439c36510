#include "harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velto::http::test {

void Served::serve(Limits limits, std::string host) {
  ErrorPtr err = engine_.start(loop_.executor(), host + ":0", limits);
  if (err) throw std::runtime_error(err->message());
}

std::string get(const std::string& path, const std::string& more_headers) {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + more_headers + "\r\n";
}

Capture::Capture(int fd) : fd_(fd), path_(dir_.file("captured.txt")) {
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
  // Failure messages printed meanwhile went into the file too: show them after all.
  if (::testing::Test::HasFailure()) {
    std::string captured = text();
    if (::write(fd_, captured.data(), captured.size()) < 0) {
    }
  }
}

std::string Capture::text() const {
  return velto::test::read_file(path_);
}

bool Capture::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  return velto::test::eventually([&] { return text().find(needle) != std::string::npos; }, limit);
}

std::string self_path() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace velto::http::test
