// The overlap test and the merge of touched line ranges.
#include "backend/slot_tracker/touched_range.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// {range begin, range end, touched begin, touched end}
TEST(TouchedRangeTest, Overlaps) {
  struct Case {
    const char* name;
    TouchedRange x, y;
    bool want;
  };
  const Case kCases[] = {
      {"adjacent pieces", {0, 8, 2, 5}, {0, 8, 5, 8}, false},
      {"sharing a line", {0, 8, 2, 5}, {0, 8, 4, 8}, true},
      {"a wrapped piece against its head", {0, 8, 6, 2}, {0, 8, 1, 3}, true},
      {"a wrapped piece against its tail", {0, 8, 6, 2}, {0, 8, 7, 8}, true},
      {"a wrapped piece against its gap", {0, 8, 6, 2}, {0, 8, 3, 5}, false},
      {"against a wrapped piece", {0, 8, 3, 4}, {0, 8, 6, 4}, true},
      {"owned lines apart", {0, 8, 0, 8}, {8, 16, 8, 10}, false},
      {"nothing touched", {0, 8, 3, 3}, {0, 8, 0, 8}, false},
      {"nothing touched, not checked", {0, 8, 0, 8}, {0, TouchedRange::kUnsetEnd, 2, 2}, false},
      {"this side is not checked", {0, TouchedRange::kUnsetEnd, 2, 5}, {0, 8, 4, 6}, true},
  };
  // The sides are not interchangeable: an unset end with touched lines is accepted on the left,
  // but refused as the argument.
  for (const Case& c : kCases) EXPECT_EQ(c.x.Overlaps(c.y), c.want) << c.name;
}

TEST(TouchedRangeDeathTest, OverlapsChecksTheOtherRange) {
  const TouchedRange x{0, 8, 0, 8};
  // The argument is refused for an unset end, for touched lines starting before the owned ones (2
  // before 4), and for a start at the exclusive owned end (8).
  EXPECT_DEATH(x.Overlaps({0, TouchedRange::kUnsetEnd, 2, 4}), "Invalid touched in range\\.");
  EXPECT_DEATH(x.Overlaps({4, 8, 2, 6}), "Invalid touched in range\\.");
  EXPECT_DEATH(x.Overlaps({0, 8, 8, 2}), "Invalid touched in range\\.");
}

TEST(TouchedRangeTest, Merge) {
  struct Case {
    const char* name;
    TouchedRange x, y, want;
  };
  const Case kCases[] = {
      {"the tail joined by the head wraps", {0, 8, 4, 8}, {0, 8, 0, 2}, {0, 8, 4, 2}},
      {"the tail joined by a head that reaches it", {0, 8, 4, 8}, {0, 8, 0, 6}, {0, 8, 0, 8}},
      {"two pieces become their span", {0, 8, 2, 4}, {0, 8, 5, 7}, {0, 8, 2, 7}},
      {"owned lines widen", {0, 8, 2, 4}, {8, 16, 8, 10}, {0, 16, 2, 10}},
      {"a wrapped piece becomes the owned lines", {0, 8, 6, 2}, {0, 8, 3, 4}, {0, 8, 0, 8}},
  };
  for (const Case& c : kCases) {
    TouchedRange x = c.x;
    x.Merge(c.y);
    EXPECT_EQ(x, c.want) << c.name;
  }
}

TEST(TouchedRangeDeathTest, MergeChecksTheResult) {
  TouchedRange x{0, 8, 2, 4};
  EXPECT_DEATH(x.Merge({0, TouchedRange::kUnsetEnd, 3, 5}), "Invalid touched offsets in range\\.");
}

}  // namespace
}  // namespace qxdk
