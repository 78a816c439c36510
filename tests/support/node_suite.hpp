#pragma once
// Node processes that every test of a suite shares: started before its first test and stopped
// after its last, so that a suite pays a node's start-up once.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "support/node.hpp"

namespace velto::test {

// The base of a suite's fixture `Suite`, which names its nodes in
// `static std::vector<NodeOptions> node_options()`. A fixture derived from `Suite` (a table of
// cases) starts nodes of its own, as a suite of its own.
template <class Suite>
class NodeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (NodeOptions& options : Suite::node_options())
      nodes_.push_back(std::make_unique<Node>(std::move(options)));
  }
  static void TearDownTestSuite() { nodes_.clear(); }
  // The suite's nodes, in the order of node_options().
  static Node& node(std::size_t i = 0) { return *nodes_.at(i); }

 private:
  static inline std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace velto::test
