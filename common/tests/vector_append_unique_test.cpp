// Tests of the append that keeps each pointer once, in the order of first insertion.
#include "common/vector_append_unique.h"

#include <gtest/gtest.h>

#include <vector>

namespace qxdk {
namespace {

TEST(VectorAppendUniqueTest, KeepsEachPointerOnceInFirstInsertionOrder) {
  int a = 1;
  int b = 1;  // equal value, other address: a separate entry
  std::vector<int*> list;
  VectorAppendUnique(list, &a);
  VectorAppendUnique(list, &a);
  EXPECT_EQ(list, (std::vector<int*>{&a}));
  VectorAppendUnique(list, &b);
  VectorAppendUnique(list, &a);
  EXPECT_EQ(list, (std::vector<int*>{&a, &b}));
}

}  // namespace
}  // namespace qxdk
