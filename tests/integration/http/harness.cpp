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

std::string self_path() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace velto::http::test
