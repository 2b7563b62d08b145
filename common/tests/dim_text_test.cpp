// Dimension text of pairs and triples.
#include "common/dim_text.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// Compares dimension texts with literals. Pairs print in argument order and the triple in reverse,
// so (1, 2, 3) gives 3x2x1. The strings are built while the table is initialised; the loop just
// compares them.
TEST(DimTextTest, PairsAndTriples) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case kCases[] = {
      {"unsigned pair", UnsignedPairToString({3, 5}), "3x5"},
      {"unsigned pair beyond int32", UnsignedPairToString({4294967295u, 0}), "4294967295x0"},
      {"signed pair", SignedPairToString({-1, 2}), "-1x2"},
      {"signed extremes", SignedPairToString({INT32_MIN, INT32_MAX}), "-2147483648x2147483647"},
      {"triple last first", UnsignedTripleToString(1, 2, 3), "3x2x1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qxdk
