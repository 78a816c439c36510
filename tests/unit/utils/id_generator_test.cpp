// Client identifiers: node prefix and a random version 4 UUID in canonical lower-case form.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/id_generator.hpp"

namespace velto::utils {
namespace {

// Unlike std::isxdigit this refuses A to F, which is what holds the identifiers to lower case.
bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks the UUID part: groups of 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
void expectUuid(const std::string& u) {
  // The fixed positions read below need all 36 characters. A failed ASSERT returns from this
  // helper only; the calling test goes on.
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE(isLowerHex(u[i])) << u;
    }
  }
  EXPECT_EQ(u[14], '4') << u;
  // The variant's top two bits are 10, so this digit runs from binary 1000 to 1011, that is 8, 9,
  // a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
}

TEST(GenerateClientID, NodePrefixHyphenAndUuid) {
  for (const std::string node : {"local", "", "node-7", "节点"}) {
    std::string id = GenerateClientID(node);
    // Sizes count bytes, not characters: 节点 takes 6 bytes in UTF-8, so its identifier has 6 + 1 +
    // 36 = 43. The ASSERT also keeps the substr calls below within the string.
    ASSERT_EQ(id.size(), node.size() + 37) << id;
    EXPECT_EQ(id.substr(0, node.size() + 1), node + "-");
    expectUuid(id.substr(node.size() + 1));
  }
}

TEST(GenerateClientID, ValuesAreDistinctAndEveryRandomDigitVaries) {
  std::set<std::string> seen;
  std::set<char> digits[36];
  // With 2000 draws the chance that a position misses one of its 16 digits is about (15/16)^2000,
  // far too small to make the test flaky.
  for (int i = 0; i < 2000; ++i) {
    std::string u = GenerateClientID("n").substr(2);
    EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
    for (std::size_t p = 0; p < u.size(); ++p) digits[p].insert(u[p]);
  }
  for (std::size_t p = 0; p < 36; ++p) {
    // Four of the skipped positions are hyphens and 14 is the version digit, so each of them shows
    // a single character.
    if (p == 8 || p == 13 || p == 14 || p == 18 || p == 23) continue;
    // The variant digit carries two random bits, every other digit four.
    EXPECT_EQ(digits[p].size(), p == 19 ? 4u : 16u) << "position " << p;
  }
}

TEST(FormatClientID, CanonicalLowerCaseForm) {
  struct Case {
    std::string node;
    Uuid uuid;
    std::string id;
  };
  // The bytes are written as they stand: the all-zero and all-ff values keep their version and
  // variant digits, so formatting does not force them. Setting those bits belongs to NewUuid.
  const std::vector<Case> cases = {
      {"n", Uuid{}, "n-00000000-0000-0000-0000-000000000000"},
      {"node-7",
       Uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4c, 0xde, 0xbf, 0x01, 0x23, 0x45, 0x67, 0x89,
            0xab, 0xcd},
       "node-7-01234567-89ab-4cde-bf01-23456789abcd"},
      {"",
       Uuid{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff},
       "-ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatClientID(c.node, c.uuid), c.id);
}

TEST(FormatClientID, NewUuidsAreVersion4AndFormatTheSameEachTime) {
  for (int i = 0; i < 100; ++i) {
    Uuid uuid = NewUuid();
    std::string id = FormatClientID("node", uuid);
    EXPECT_EQ(id.substr(0, 5), "node-");
    expectUuid(id.substr(5));
    EXPECT_EQ(FormatClientID("node", uuid), id) << "the same bytes give the same ID";
  }
}

}  // namespace
}  // namespace velto::utils
