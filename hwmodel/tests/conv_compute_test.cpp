// The convolution unit's arithmetic: wrapping sums, narrowing per output width, padding taps,
// groups and the thread split of a large convolution.
#include "hwmodel/conv_compute.h"

#include <gtest/gtest.h>

#include <numeric>

#include "hwmodel/conv_kernel.h"

namespace qxdk {
namespace {

// A 1x1 convolution of one pixel: `cin` input channels, one output channel.
ConvComputeData Pointwise(std::vector<int16_t> input, std::vector<int16_t> weights) {
  ConvComputeData data;
  const auto cin = static_cast<uint32_t>(input.size());
  data.fin_dim = data.fin_aligned_dim = {1, 1, 1, cin};
  data.fin_data = std::move(input);
  data.weight_dim = data.weight_aligned_dim = {1, 1, 1, cin};
  data.weight_data = std::move(weights);
  data.fout_dim = data.fout_aligned_dim = {1, 1, 1, 1};
  data.group_in_channels = cin;
  data.group_out_channels = 1;
  return data;
}

const Roi kOnePixel({0, 0, 0, 0}, {1, 1, 1, 1});

TEST(ConvComputeTest, SumsWrapAndOutputsKeepTheirLowBits) {
  ConvComputeData data = Pointwise({1}, {1});
  data.init_data = {2147483647};
  data.init_aligned_dim = {1, 1, 1, 1};
  std::vector<int32_t> out32(1);
  ComputeConv(data, kOnePixel, &out32);
  EXPECT_EQ(out32[0], -2147483647 - 1);

  struct Case {
    int16_t value;
    int8_t as_int8;
    int8_t as_int4;
  };
  for (const Case c : {Case{300, 44, -4}, Case{7, 7, 7}, Case{8, 8, -8}, Case{15, 15, -1}, Case{-1, -1, -1}}) {
    ConvComputeData one = Pointwise({c.value}, {1});
    std::vector<int8_t> out8(1);
    std::vector<int4> out4(1);
    ComputeConv(one, kOnePixel, &out8);
    ComputeConv(one, kOnePixel, &out4);
    EXPECT_EQ(out8[0], c.as_int8) << c.value;
    EXPECT_EQ(out4[0].value, c.as_int4) << c.value;
  }
}

TEST(ConvComputeTest, PaddingTapsUseThePadValue) {
  // One input pixel of 16 channels under a 3x3 kernel with one row and column of padding: the
  // centre tap reads the input, the eight others the padding run.
  ConvComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 1, 1, 16};
  data.fin_data.assign(16, 2);
  data.weight_dim = data.weight_aligned_dim = {1, 3, 3, 16};
  data.weight_data.resize(144);
  std::iota(data.weight_data.begin(), data.weight_data.end(), int16_t{0});
  data.fout_dim = data.fout_aligned_dim = {1, 1, 1, 1};
  data.pad_top = data.pad_left = 1;
  data.group_in_channels = 16;
  int32_t centre = 0;
  int32_t others = 0;
  for (int i = 0; i < 144; ++i) (i / 16 == 4 ? centre : others) += i;
  for (int8_t pad : {int8_t{0}, int8_t{-3}}) {
    data.pad_value = pad;
    std::vector<int32_t> out(1);
    ComputeConv(data, kOnePixel, &out);
    EXPECT_EQ(out[0], 2 * centre + pad * others) << int{pad};
  }
}

TEST(ConvComputeTest, GroupsAndRegion) {
  // Six input channels in groups of four: the second group has only two. One output channel per
  // group; channel c of the input holds c + 1, every weight is 1.
  ConvComputeData data;
  data.fin_dim = {1, 1, 1, 6};
  data.fin_aligned_dim = {1, 1, 1, 8};
  data.fin_data = {1, 2, 3, 4, 5, 6, 100, 100};
  data.weight_dim = data.weight_aligned_dim = {2, 1, 1, 4};
  data.weight_data.assign(8, 1);
  data.fout_dim = {1, 1, 1, 2};
  data.fout_aligned_dim = {1, 1, 1, 4};
  data.group_in_channels = 4;
  data.group_out_channels = 1;
  std::vector<int32_t> out(4, -7);
  ComputeConv(data, Roi({0, 0, 0, 0}, {1, 1, 1, 4}), &out);
  EXPECT_EQ(out, (std::vector<int32_t>{10, 11, -7, -7}));
  // A region of channel 1 only leaves channel 0 alone.
  std::vector<int32_t> part(4, -7);
  ComputeConv(data, Roi({0, 0, 0, 1}, {1, 1, 1, 1}), &part);
  EXPECT_EQ(part, (std::vector<int32_t>{-7, 11, -7, -7}));
  EXPECT_DEATH(ComputeConv(data, Roi({0, 0, -1, 0}, {1, 1, 1, 1}), &part), "can not be cast to unsigned T4");
}

TEST(ConvComputeTest, KernelRowsEqualTheTapByTapSums) {
  // A 5x7 feature (8 columns in memory) of 8 channels under a 3x3 kernel with one row and column
  // of padding: every tap summed on its own, against the computation, for both strides, a
  // non-zero padding value, column dilation 2, and a group of fewer channels than the feature has.
  struct Case {
    const char* name;
    uint32_t stride;
    int8_t pad_value;
    uint32_t dilation_w;
    uint32_t group_in;
  };
  const Case kCases[] = {{"stride 1", 1, 0, 1, 8},
                         {"stride 2", 2, 0, 1, 8},
                         {"padding value -3", 1, -3, 1, 8},
                         {"column dilation 2", 1, 0, 2, 8},
                         {"groups of 4 channels", 1, 0, 1, 4}};
  for (const Case& c : kCases) {
    ConvComputeData data;
    data.fin_dim = {1, 5, 7, 8};
    data.fin_aligned_dim = {1, 5, 8, 8};
    data.fin_data.resize(data.fin_aligned_dim.reduceMultiply());
    for (size_t i = 0; i < data.fin_data.size(); ++i) data.fin_data[i] = static_cast<int16_t>(i * 37 % 251) - 125;
    const uint32_t groups = 8 / c.group_in;
    data.weight_dim = data.weight_aligned_dim = {4, 3, 3, c.group_in};
    data.weight_data.resize(data.weight_dim.reduceMultiply());
    for (size_t i = 0; i < data.weight_data.size(); ++i) data.weight_data[i] = static_cast<int16_t>(i * 13 % 17) - 8;
    data.stride_h = data.stride_w = c.stride;
    data.dilation_w = c.dilation_w;
    data.pad_top = data.pad_left = 1;
    data.pad_value = c.pad_value;
    data.group_in_channels = c.group_in;
    data.group_out_channels = 4 / groups;
    const uint32_t out_h = (5 + 2 - 3) / c.stride + 1;
    const uint32_t out_w = (7 + 2 - 2 * c.dilation_w - 1) / c.stride + 1;
    data.fout_dim = data.fout_aligned_dim = {1, out_h, out_w, 4};
    std::vector<int32_t> want(data.fout_dim.reduceMultiply());
    for (uint32_t h = 0; h < out_h; ++h) {
      for (uint32_t w = 0; w < out_w; ++w) {
        for (uint32_t oc = 0; oc < 4; ++oc) {
          const uint32_t first_in = oc / data.group_out_channels * c.group_in;
          uint32_t sum = 0;
          for (uint32_t kh = 0; kh < 3; ++kh) {
            for (uint32_t kw = 0; kw < 3; ++kw) {
              const int64_t ih = int64_t{h} * c.stride + kh - 1;
              const int64_t iw = int64_t{w} * c.stride + int64_t{kw} * c.dilation_w - 1;
              const bool inside = ih >= 0 && iw >= 0 && ih < 5 && iw < 7;
              for (uint32_t i = 0; i < c.group_in; ++i) {
                const int32_t x = inside ? data.fin_data[(ih * 8 + iw) * 8 + first_in + i] : c.pad_value;
                sum += static_cast<uint32_t>(x * data.weight_data[((oc * 3 + kh) * 3 + kw) * c.group_in + i]);
              }
            }
          }
          want[(h * out_w + w) * 4 + oc] = static_cast<int32_t>(sum);
        }
      }
    }
    std::vector<int32_t> out(want.size());
    ComputeConv(data, Roi({0, 0, 0, 0}, data.fout_dim), &out);
    EXPECT_EQ(out, want) << c.name;
  }
}

TEST(ConvComputeTest, PiecesOfALargeConvolution) {
  // Work of exactly 2^30 stays on one thread; just above it, a 1x1x4x16 region splits its W.
  const Roi region({0, 0, 0, 0}, {1, 1, 4, 16});
  EXPECT_EQ(conv_kernel::SplitConvRegion(region, kMacsPerThread), std::vector<Roi>{region});
  EXPECT_EQ(conv_kernel::SplitConvRegion(region, kMacsPerThread + 1),
            (std::vector<Roi>{Roi({0, 0, 0, 0}, {1, 1, 2, 16}), Roi({0, 0, 2, 0}, {1, 1, 2, 16})}));
}

TEST(ConvComputeTest, LargeConvolutionOnThreadsEqualsOneThread) {
  // 257x256 outputs, each a dot product of 16384 channels: 2^30 + 2^22 multiply-accumulates.
  // Stride 0 makes every output read the one input pixel; the weights differ per kernel column.
  ConvComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 1, 1, 16384};
  data.fin_data.resize(16384);
  for (size_t i = 0; i < data.fin_data.size(); ++i) data.fin_data[i] = static_cast<int16_t>(i * 7919);
  data.weight_dim = data.weight_aligned_dim = {1, 1, 1, 16384};
  data.weight_data.resize(16384);
  for (size_t i = 0; i < data.weight_data.size(); ++i) data.weight_data[i] = static_cast<int16_t>(i * 104729 + 3);
  data.fout_dim = data.fout_aligned_dim = {1, 257, 256, 1};
  data.stride_h = data.stride_w = 0;
  data.group_in_channels = 16384;
  const Roi all({0, 0, 0, 0}, data.fout_dim);
  const std::vector<int32_t> threaded = ComputeConvParallel<int32_t>(data, all);
  uint32_t expected = 0;
  for (size_t i = 0; i < 16384; ++i) expected += static_cast<uint32_t>(data.fin_data[i] * data.weight_data[i]);
  ASSERT_EQ(threaded.size(), 257u * 256u);
  for (int32_t v : threaded) ASSERT_EQ(v, static_cast<int32_t>(expected));
}

TEST(ConvComputeTest, ReferenceKernelRecordComputesThroughTheOperands) {
  // A 3x3 convolution of a 1x4x4x2 input to 3 channels, the input values up to 300 so that the
  // record's bytes are the low bytes.
  ConvComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 4, 4, 2};
  data.fin_data.resize(32);
  std::iota(data.fin_data.begin(), data.fin_data.end(), int16_t{270});
  data.weight_dim = data.weight_aligned_dim = {3, 3, 3, 2};
  data.weight_data.resize(54);
  std::iota(data.weight_data.begin(), data.weight_data.end(), int16_t{-20});
  data.fout_dim = data.fout_aligned_dim = {1, 2, 2, 3};
  data.group_in_channels = 2;
  data.group_out_channels = 3;
  const Roi whole({0, 0, 0, 0}, data.fout_dim);
  std::vector<int32_t> expected(12);
  ComputeConv(data, whole, &expected);

  ConvComputeKernel kernel(data);
  kernel.CheckFinFoutDims();
  ASSERT_EQ(kernel.fin_data.size(), 32u);
  EXPECT_EQ(kernel.fin_data[0], 270 - 256);
  std::vector<int32_t> single(12);
  kernel.ComputeOutput(whole, 1, "conv", &single);
  EXPECT_EQ(single, expected);
  // Work of three threads' worth splits the region over workers with the same result.
  std::vector<int32_t> split(12);
  kernel.ComputeOutput(whole, 3 * conv_kernel::kConvWorkPerThread, "conv", &split);
  EXPECT_EQ(split, expected);
  std::vector<int16_t> narrow(12);
  kernel.ComputeOutput(whole, 1, "conv", &narrow);
  for (size_t i = 0; i < narrow.size(); ++i) EXPECT_EQ(narrow[i], static_cast<int16_t>(expected[i])) << i;
}

}  // namespace
}  // namespace qxdk
