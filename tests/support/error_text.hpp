#pragma once
// An error as the text a test compares and prints: "" for none. A failure always says what went
// wrong, so an error that comes without a message fails the test that reads it.

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace velto::test {

inline std::string error_text(const ErrorPtr& err) {
  if (!err) return "";
  EXPECT_FALSE(err->message().empty()) << "an error without a message";
  return err->message();
}

}  // namespace velto::test
