// The pooling unit's arithmetic: rounded shifts, max positions, requantisation and the padded
// region path.
#include "hwmodel/pool_compute.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

TEST(PoolComputeTest, ShiftRightWithRound) {
  struct Case {
    int64_t value;
    int32_t shift;
    uint32_t mode;
    int64_t expected;
  };
  const Case kCases[] = {{-5, 1, 0, -3}, {-5, 1, 1, -2}, {-5, 1, 2, -2}, {5, 1, 1, 3},
                         {5, 0, 2, 5},   {-9, 3, 2, -1}, {9, 3, 1, 1},   {12, 3, 1, 2}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ShiftRightWithRound(c.value, c.shift, c.mode), c.expected) << c.value << " " << c.shift << " " << c.mode;
  }
  EXPECT_DEATH(ShiftRightWithRound(1, 1, 3), "Unknown round mode");
}

// A 1x2x2xC input with one 2x2 window per channel.
PoolComputeData OneWindow(std::vector<int8_t> input, uint32_t channels) {
  PoolComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 2, 2, channels};
  data.fin_data = std::move(input);
  data.fout_dim = data.fout_aligned_dim = {1, 1, 1, channels};
  data.kernel_h = data.kernel_w = 2;
  data.stride_h = data.stride_w = 2;
  return data;
}

TEST(PoolComputeTest, MaxPositions) {
  EXPECT_EQ(GetNchwIndex({1, 2, 2, 3}, {0, 1, 0, 2}), 10u);
  // Channel 0 all -128: nothing exceeds the start, position -1. Channel 1 equal values 5: the
  // first. Channel 2: the maximum at window position 3.
  PoolComputeData data = OneWindow({-128, 5, 1, -128, 5, 2, -128, 5, 3, -128, 5, 9}, 3);
  data.output_argmax = true;
  EXPECT_EQ(ComputePoolWindow<int32_t>(data, {0, 0, 0, 0}), -1);
  EXPECT_EQ(ComputePoolWindow<int32_t>(data, {0, 0, 0, 1}), 0);
  EXPECT_EQ(ComputePoolWindow<int32_t>(data, {0, 0, 0, 2}), 3);
  // Positions are stored channel-planar; with a 1x1 spatial output that is channel order too.
  EXPECT_EQ(ComputePool(data, Roi({0, 0, 0, 0}, {1, 1, 1, 3})), (std::vector<int8_t>{-1, 0, 3}));
  data.output_argmax = false;
  EXPECT_EQ(ComputePool(data, Roi({0, 0, 0, 0}, {1, 1, 1, 3})), (std::vector<int8_t>{-128, 5, 9}));
}

TEST(PoolComputeTest, RequantisationPerChannelAndNarrowing) {
  // Sum pooling of 100 in every tap gives 400; channel 1 uses its own multiplier.
  PoolComputeData data = OneWindow(std::vector<int8_t>(8, 100), 2);
  data.is_max = false;
  data.enable_requant = true;
  data.accu_rshift = {1, 1};
  data.multiplier = {1, 3};
  data.out_rshift = {2, 2};
  data.round_mode = 1;
  EXPECT_EQ(ComputePoolWindow<int32_t>(data, {0, 0, 0, 0}), 50);
  EXPECT_EQ(ComputePoolWindow<int32_t>(data, {0, 0, 0, 1}), 150);
  EXPECT_EQ(ComputePoolWindow<int8_t>(data, {0, 0, 0, 1}), static_cast<int8_t>(150));
  data.saturate = true;
  EXPECT_EQ(ComputePoolWindow<int8_t>(data, {0, 0, 0, 1}), 127);

  // An initial value of 40000 keeps its low 16 bits (-25536) before the multiplier unless the
  // record saturates; kernel rows 0 leave the start value.
  PoolComputeData init = OneWindow(std::vector<int8_t>(4, 0), 1);
  init.kernel_h = 0;
  init.is_max = false;
  init.init_data = {40000};
  init.init_aligned_dim = {1, 1, 1, 1};
  init.enable_requant = true;
  init.accu_rshift = {0};
  init.multiplier = {1};
  init.out_rshift = {8};
  EXPECT_EQ(ComputePool(init, Roi({0, 0, 0, 0}, {1, 1, 1, 1})), std::vector<int8_t>{-100});
  init.saturate = true;
  EXPECT_EQ(ComputePool(init, Roi({0, 0, 0, 0}, {1, 1, 1, 1})), std::vector<int8_t>{127});
  init.multiplier.clear();
  EXPECT_DEATH(ComputePool(init, Roi({0, 0, 0, 0}, {1, 1, 1, 1})), "multiplier.size\\(\\) >= fout_dim.c");
}

TEST(PoolComputeTest, PaddedWindowsTakeTheRegionPath) {
  // A 1x2x2x1 input, 3x3 max windows with one row and column of padding before and stride 1:
  // the output 1x2x2x1 sees the pad value or, clamped, the edge elements.
  PoolComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 2, 2, 1};
  data.fin_data = {-10, -20, -30, -40};
  data.fout_dim = data.fout_aligned_dim = {1, 2, 2, 1};
  data.kernel_h = data.kernel_w = 3;
  data.pad_top = data.pad_left = 1;
  data.pad_value = -5;
  const Roi all({0, 0, 0, 0}, {1, 2, 2, 1});
  EXPECT_EQ(ComputePool(data, all), (std::vector<int8_t>{-5, -5, -5, -5}));
  data.clamp_to_edge = true;
  EXPECT_EQ(ComputePool(data, all), (std::vector<int8_t>{-10, -10, -10, -10}));
  data.is_max = false;
  // Clamped sums: the window of output (0, 0) reads rows -1..1 and columns -1..1 clamped.
  EXPECT_EQ(ComputePool(data, all)[0], static_cast<int8_t>(4 * -10 + 2 * -20 + 2 * -30 + -40));
  // The window function never pads: a negative tap is an internal error.
  EXPECT_DEATH(ComputePoolWindow<int8_t>(data, {0, 0, 0, 0}), "can not be cast to unsigned T4");
}

}  // namespace
}  // namespace qxdk
