#pragma once
// Standard output or error of the test program itself, captured into a file.

#include <chrono>
#include <string>

#include "support/support.hpp"

namespace velto::test {

// Redirects a file descriptor (1 or 2) into a temporary file while alive. When the test has
// failed meanwhile, the captured text is shown after all on the way out: gtest's failure
// messages went into the file too.
class Capture {
 public:
  explicit Capture(int fd);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() const;
  // Waits until the captured text contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5s) const;

 private:
  int fd_;
  int saved_;
  TempDir dir_;
  std::string path_;
};

}  // namespace velto::test
