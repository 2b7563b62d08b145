// Regrouping of anchor rows and detection channels along the first dimension.
#include "pass/lowering/regroup_rows.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qxdk::pass {
namespace {

// Checks how rows of the first dimension are regrouped: the input is read as consecutive groups of
// 4 + a rows, and the output holds the first 4 rows of every whole group, then the last a rows of
// each. Where the data counts up from 0, an expected number is the index of its source element.
// The output keeps the input's size, with zeros where no whole group supplies a row.
std::vector<int32_t> Iota(size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(RegroupRowsTest, AnchorRowsPutEveryBoxRowFirst) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t a;
    std::vector<int32_t> data, want;
  };
  // With a = 1 a group is 5 rows, so 7 rows hold one group and the last two outputs stay zero. In
  // the final case row 4, elements 8 and 9, moves behind row 8.
  const Case kCases[] = {
      {"two groups of 4 + 2", {12, 1, 1, 1}, 2, Iota(12), {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11}},
      {"a = 0 keeps the data", {8, 1, 1, 1}, 0, Iota(8), Iota(8)},
      {"fewer rows than a group", {5, 1, 1, 1}, 2, Iota(5), std::vector<int32_t>(5, 0)},
      {"a partial group is dropped", {7, 1, 1, 1}, 1, Iota(7), {0, 1, 2, 3, 4, 0, 0}},
      {"whole rows of two elements", {6, 1, 1, 2}, 2, Iota(12), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"rows of two, two groups", {10, 1, 1, 2}, 1, Iota(20), {0,  1,  2,  3,  4,  5,  6, 7, 10, 11,
                                                               12, 13, 14, 15, 16, 17, 8, 9, 18, 19}},
  };
  for (const auto& c : kCases) EXPECT_EQ(RegroupAnchorRows<int32_t>(c.data, c.dims, c.a), c.want) << c.name;
}

TEST(RegroupRowsTest, EveryElementStorageMovesTheSameRows) {
  const std::vector<int8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(RegroupAnchorRows<int8_t>(bytes, {12, 1, 1, 1}, 2),
            (std::vector<int8_t>{0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11}));
  const std::vector<int16_t> halves = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(RegroupAnchorRows<int16_t>(halves, {12, 1, 1, 1}, 2),
            (std::vector<int16_t>{0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11}));
  // The detection-channel split of a filter: D = 6 channels per anchor, s = 4.
  EXPECT_EQ(RegroupRows<int32_t>(Iota(18), {18, 1, 1, 1}, 4, 2),
            (std::vector<int32_t>{0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, 4, 5, 10, 11, 16, 17}));
}

TEST(RegroupRowsTest, Int4KeepsTheLowNibbleSignExtended) {
  // Six rows at a = 2 form one group, so the order stays and only the values change: 0x7E keeps
  // 0xE, which reads as -2.
  const std::vector<int4> data = {{0x0F}, {0x07}, {0x08}, {0x01}, {0x7E}, {-1}};
  const std::vector<int4> want = {{-1}, {7}, {-8}, {1}, {-2}, {-1}};
  EXPECT_EQ(RegroupAnchorRows<int4>(data, {6, 1, 1, 1}, 2), want);
}

TEST(RegroupRowsTest, DataShorterThanItsDimsIsRefused) {
  // Five elements are one short of the six rows in the dims.
  EXPECT_DEATH(RegroupAnchorRows<int8_t>(std::vector<int8_t>(5), {6, 1, 1, 1}, 2), "internal error");
}

}  // namespace
}  // namespace qxdk::pass
