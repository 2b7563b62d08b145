// The warp, slice-and-fill and channel-sum arithmetic: fixed-point sampling, broadcasts and sums.
#include "hwmodel/dsu_compute.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// One output pixel from one vector (dx, dy) over `input` of 1 x H x W x 1.
int8_t WarpOne(const std::vector<int8_t>& input, uint32_t h, uint32_t w, int16_t dx, int16_t dy,
               const WarpParams& params) {
  Roi roi;
  const std::vector<int8_t> out = ComputeWarp(input, {1, h, w, 1}, {dx, dy}, {1, 1, 1, 2}, params, roi);
  EXPECT_EQ(roi, Roi({0, 0, 0, 0}, {1, 1, 1, 1}));
  return out.at(0);
}

TEST(WarpTest, SamplingAndRounding) {
  WarpParams params;
  params.padded_values = {0};
  // f = 0: the sample at the displaced position with weight 1.
  EXPECT_EQ(WarpOne({1, 2, 3, 4}, 2, 2, 1, 1, params), 4);
  // Bilinear, f = 4, X = -1: x0 = -1 and fx = 15; the left column is padding unless replicated.
  params.fraction_bits = 4;
  EXPECT_EQ(WarpOne({16}, 1, 1, -1, 0, params), 15);
  params.padded_values = {32};
  EXPECT_EQ(WarpOne({16}, 1, 1, -1, 0, params), 17);
  params.replicate_edge = true;
  EXPECT_EQ(WarpOne({16}, 1, 1, -1, 0, params), 16);
  // Nearest: a fraction of 7 takes the left sample, 8 the right one.
  params.interpolation = 1;
  EXPECT_EQ(WarpOne({10, 20}, 1, 2, 7, 0, params), 10);
  EXPECT_EQ(WarpOne({10, 20}, 1, 2, 8, 0, params), 20);
  // A displacement of 5000 pixels is clamped to 4095 (f = 0).
  params.fraction_bits = 0;
  std::vector<int8_t> wide(4100, 0);
  wide[4095] = 7;
  wide[4096] = 9;
  EXPECT_EQ(WarpOne(wide, 1, 4100, 5000, 0, params), 7);
  // f = 2, fx = 1: (3 * 3 + 1 * 1) * 4 = 40 before the 4-bit shift: 3 rounded, 2 floored.
  params.interpolation = 0;
  params.fraction_bits = 2;
  params.round = true;
  EXPECT_EQ(WarpOne({3, 1}, 1, 2, 1, 0, params), 3);
  params.round = false;
  EXPECT_EQ(WarpOne({3, 1}, 1, 2, 1, 0, params), 2);
}

TEST(WarpTest, Checks) {
  WarpParams params;
  params.padded_values = {0, 0};
  Roi roi;
  // Three channels need three padding values (or one).
  EXPECT_DEATH(ComputeWarp(std::vector<int8_t>(3), {1, 1, 1, 3}, {0, 0}, {1, 1, 1, 2}, params, roi),
               "Invalid padded_values size");
  // Two vectors per point, two input channels: channels 1..2 cross the groups.
  params.padded_values = {0};
  params.grid = {1, 2};
  Roi split({0, 0, 0, 1}, {1, 1, 1, 2});
  EXPECT_DEATH(ComputeWarp(std::vector<int8_t>(2), {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 4}, params, split),
               "should not split across different groups");
  // The second vector sits one column to the right on the sub-grid.
  Roi all;
  const std::vector<int8_t> out = ComputeWarp({5, 6, 7, 8}, {1, 1, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 4}, params, all);
  EXPECT_EQ(out, (std::vector<int8_t>{5, 6, 7, 8}));
}

TEST(SliceFillTest, StridesAndBroadcasts) {
  std::vector<int8_t> src(128);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int8_t>(i);
  // Every second row and column of a 1x4x4x8 source into a 1x2x2x8 destination.
  const std::vector<int8_t> half =
      SliceFill(src, {1, 4, 4, 8}, {0, 0, 0, 0}, {1, 4, 4, 8}, {1, 2, 2, 1}, std::vector<int8_t>(32, -1), {1, 2, 2, 8},
                {0, 0, 0, 0}, {1, 2, 2, 8}, {1, 1, 1, 1});
  for (uint32_t i = 0; i < 32; ++i) {
    const T4<uint32_t> at = T4<uint32_t>::GetCoordFromIndex({1, 2, 2, 8}, i);
    EXPECT_EQ(half[i], src[T4<uint32_t>::GetLinearIndex({1, 4, 4, 8}, {0, 2 * at.h, 2 * at.w, at.c})]);
  }
  // Channel 5 broadcast into all 8 channels of one pixel; the other pixels keep their values.
  const std::vector<int16_t> wide_src = {0, 1, 2, 3, 4, 55, 6, 7};
  const std::vector<int16_t> broadcast =
      SliceFill(wide_src, {1, 1, 1, 8}, {0, 0, 0, 5}, {1, 1, 1, 6}, {1, 1, 1, 0}, std::vector<int16_t>(16, -1),
                {1, 1, 2, 8}, {0, 0, 1, 0}, {1, 1, 2, 8}, {1, 1, 1, 1});
  EXPECT_EQ(broadcast, (std::vector<int16_t>{-1, -1, -1, -1, -1, -1, -1, -1, 55, 55, 55, 55, 55, 55, 55, 55}));
  // Fill step 0: all channels land on channel 0, the last one written wins.
  const std::vector<int32_t> last =
      SliceFill(std::vector<int32_t>{1, 2, 3}, {1, 1, 1, 3}, {0, 0, 0, 0}, {1, 1, 1, 3}, {1, 1, 1, 1},
                std::vector<int32_t>{0, 0}, {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 2}, {1, 1, 1, 0});
  EXPECT_EQ(last, (std::vector<int32_t>{3, 0}));
  // An empty slice copies nothing.
  const std::vector<int4> none =
      SliceFill(std::vector<int4>{{1}, {2}}, {1, 1, 1, 2}, {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1},
                std::vector<int4>{{-8}, {7}}, {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 2}, {1, 1, 1, 1});
  EXPECT_EQ(none, (std::vector<int4>{{-8}, {7}}));
  // An empty slice broadcast by step 0 has nothing to read.
  EXPECT_DEATH(SliceFill(std::vector<int8_t>{1, 2}, {1, 1, 1, 2}, {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 0},
                         std::vector<int8_t>{0, 0}, {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 2}, {1, 1, 1, 1}),
               "rhs of T4 % operation has 0 element. 1x1x1x0");
  EXPECT_DEATH(SliceFill(std::vector<int8_t>{1}, {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1},
                         std::vector<int8_t>{0, 0}, {1, 1, 1, 2}, {0, 0, 0, 0}, {1, 1, 1, 2}, {1, 1, 1, 1}),
               "Invalid slice feature size");
}

TEST(ChannelSumTest, SumsOverChannels) {
  const std::vector<int8_t> input = {100, 100, 100, -50};
  Roi roi;
  EXPECT_EQ(ChannelSum(input, {1, 1, 1, 4}, roi, {}), std::vector<int32_t>{250});
  EXPECT_EQ(roi, Roi({0, 0, 0, 0}, {1, 1, 1, 1}));
  EXPECT_EQ(ChannelSum(input, {1, 1, 1, 4}, roi, {10}), std::vector<int32_t>{260});
  // A partial region leaves the other pixels 0; a region of two channels is refused.
  const std::vector<int16_t> pixels = {1000, 2000, 3000, 4000};
  Roi second({0, 0, 1, 0}, {1, 1, 1, 1});
  EXPECT_EQ(ChannelSum(pixels, {1, 1, 2, 2}, second, {}), (std::vector<int32_t>{0, 7000}));
  Roi two({0, 0, 0, 0}, {1, 1, 1, 2});
  EXPECT_DEATH(ChannelSum(pixels, {1, 1, 2, 2}, two, {}), "");
  Roi any;
  EXPECT_DEATH(ChannelSum(pixels, {1, 1, 2, 2}, any, {1}), "init values data size and dim need match");
}

}  // namespace
}  // namespace qxdk
