// Client identifiers: node prefix and a random version 4 UUID in canonical lower-case form.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "utils/id_generator.hpp"

namespace velto::utils {
namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks the UUID part: groups of 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
void expectUuid(const std::string& u) {
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE(isLowerHex(u[i])) << u;
    }
  }
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
}

TEST(GenerateClientID, NodePrefixHyphenAndUuid) {
  for (const std::string node : {"local", "", "node-7", "节点"}) {
    std::string id = GenerateClientID(node);
    ASSERT_EQ(id.size(), node.size() + 37) << id;
    EXPECT_EQ(id.substr(0, node.size() + 1), node + "-");
    expectUuid(id.substr(node.size() + 1));
  }
}

TEST(GenerateClientID, ValuesAreDistinctAndEveryRandomDigitVaries) {
  std::set<std::string> seen;
  std::set<char> digits[36];
  for (int i = 0; i < 2000; ++i) {
    std::string u = GenerateClientID("n").substr(2);
    EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
    for (std::size_t p = 0; p < u.size(); ++p) digits[p].insert(u[p]);
  }
  for (std::size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 14 || p == 18 || p == 23) continue;
    // The variant digit carries two random bits, every other digit four.
    EXPECT_EQ(digits[p].size(), p == 19 ? 4u : 16u) << "position " << p;
  }
}

}  // namespace
}  // namespace velto::utils
