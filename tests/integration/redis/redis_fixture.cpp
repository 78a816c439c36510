/*
 * Sends file descriptor 2 to a file for a StderrCapture's lifetime, then restores it.
 */
#include "redis_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velto::redis::testing {

StderrCapture::StderrCapture() {
  ::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

// Flushes before switching back, so text still buffered lands in the file.
StderrCapture::~StderrCapture() {
  ::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string StderrCapture::text() const {
  return test::read_file(dir_.file("stderr.txt"));
}

}  // namespace velto::redis::testing
