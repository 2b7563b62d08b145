// The region order and the regions of strided slices.
#include "common/region_order.h"

#include <gtest/gtest.h>

#include <map>

namespace qxdk {
namespace {

// Checks the ordering of regions as map keys, and the part of a region that a strided slice
// samples. Keys compare by coordinates first and then by sizes, axis by axis from the first. For
// slices, each axis yields the span from the first sample inside the region to the last one, with
// size 0 if there is none. StridedSliceRoi also updates the end and step it is given, so the tests
// check those along with the result.
TEST(RegionOrderTest, CoordinateKeyLess) {
  struct Case {
    const char* name;
    Roi a, b;
    bool want;
  };
  const Roi base({0, 1, 2, 3}, {4, 5, 6, 7});
  const Case kCases[] = {
      {"equal is not less", base, base, false},
      {"size c decides", base, Roi({0, 1, 2, 3}, {4, 5, 6, 8}), true},
      {"size c decides, reversed", Roi({0, 1, 2, 3}, {4, 5, 6, 8}), base, false},
      {"negative n first whatever follows", Roi({-1, 9, 9, 9}, {9, 9, 9, 9}), Roi({0, 0, 0, 0}, {1, 1, 1, 1}), true},
      {"coord before size", Roi({0, 1, 2, 2}, {9, 9, 9, 9}), base, true},
      {"sizes compare unsigned", Roi({0, 0, 0, 0}, {0x80000000u, 0, 0, 0}), Roi({0, 0, 0, 0}, {1, 0, 0, 0}), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(CoordinateKeyLess(c.a, c.b), c.want) << c.name;

  // The two equal regions share one entry, and the region with first coordinate -1 sorts to the
  // front.
  std::map<Roi, int, CoordinateKeyCompare> keyed;
  keyed[base] = 1;
  keyed[Roi({0, 1, 2, 3}, {4, 5, 6, 7})] = 2;  // the same key
  keyed[Roi({-1, 0, 0, 0}, {1, 1, 1, 1})] = 3;
  EXPECT_EQ(keyed.size(), 2u);
  EXPECT_EQ(keyed.begin()->second, 3);
}

TEST(RegionOrderTest, StridedSliceRoi) {
  struct Case {
    const char* name;
    Roi roi;
    T4<uint32_t> begin, end, step;
    Roi want;
    T4<uint32_t> want_end, want_step;
  };
  // In the first case the samples are 2, 5 and 8, and the region covers 4 to 9, so the span runs
  // from 5 to 8 with size 4. Step 0 takes begin alone, and end and step become 8 and 1 to say so.
  const Case kCases[] = {
      {"step 3 inside a window",
       Roi({0, 4, 0, 0}, {1, 6, 8, 16}),
       {0, 2, 0, 0},
       {1, 11, 8, 16},
       {1, 3, 1, 1},
       Roi({0, 5, 0, 0}, {1, 4, 8, 16}),
       {1, 11, 8, 16},
       {1, 3, 1, 1}},
      {"step 0 samples begin",
       Roi({0, 0, 0, 0}, {1, 20, 4, 4}),
       {0, 7, 0, 0},
       {1, 15, 4, 4},
       {1, 0, 1, 1},
       Roi({0, 7, 0, 0}, {1, 1, 4, 4}),
       {1, 8, 4, 4},
       {1, 1, 1, 1}},
      {"between two samples",
       Roi({0, 0, 1, 0}, {1, 4, 2, 4}),
       {0, 0, 0, 0},
       {1, 4, 20, 4},
       {1, 1, 4, 1},
       Roi({0, 0, 4, 0}, {1, 4, 0, 4}),
       {1, 4, 20, 4},
       {1, 1, 4, 1}},
      {"region wider than the slice",
       Roi({0, -5, 0, 0}, {1, 100, 1, 1}),
       {0, 3, 0, 0},
       {1, 10, 1, 1},
       {1, 2, 1, 1},
       Roi({0, 3, 0, 0}, {1, 7, 1, 1}),
       {1, 10, 1, 1},
       {1, 2, 1, 1}},
      {"region past the end holds nothing",
       Roi({0, 12, 0, 0}, {1, 4, 1, 1}),
       {0, 0, 0, 0},
       {1, 10, 1, 1},
       {1, 3, 1, 1},
       Roi({0, 12, 0, 0}, {1, 0, 1, 1}),
       {1, 10, 1, 1},
       {1, 3, 1, 1}},
  };
  for (const auto& c : kCases) {
    // The call writes to end and step, and the cases are const, so it works on copies.
    T4<uint32_t> end = c.end;
    T4<uint32_t> step = c.step;
    EXPECT_EQ(StridedSliceRoi(c.roi, c.begin, end, step), c.want) << c.name;
    EXPECT_EQ(end, c.want_end) << c.name;
    EXPECT_EQ(step, c.want_step) << c.name;
  }
}

// Taking end and step by value gives the call variables to write to, so the death tests can pass
// braced lists.
Roi Slice(Roi roi, T4<uint32_t> begin, T4<uint32_t> end, T4<uint32_t> step) {
  return StridedSliceRoi(roi, begin, end, step);
}

TEST(RegionOrderDeathTest, StridedSliceFailures) {
  // On the second axis begin 5 lies past end 4.
  EXPECT_DEATH(Slice(Roi({0, 0, 0, 0}, {1, 1, 1, 1}), {0, 5, 0, 0}, {1, 4, 1, 1}, {1, 1, 1, 1}),
               ", in <>, internal error: \nPlease contact QXDK team");
  // A rounded distance that does not fit 32 bits.
  EXPECT_DEATH(
      Slice(Roi({0, 0, 0, 0}, {1, 0xFFFFFFF0u, 1, 1}), {0, 0, 0, 0}, {1, 0xFFFFFFF0u, 1, 1}, {1, 0xFFFFFF00u, 1, 1}),
      "internal error");
}

}  // namespace
}  // namespace qxdk
