// Conv3d weight packing by depth window, and the spreading of taps to a padded input; checked
// against a direct three-dimensional convolution.
#include "pass/lowering/conv3d_weight_packing.h"

#include <gtest/gtest.h>

#include <random>

#include "common/numeric.h"
#include "pass/lowering/conv3d_tensors.h"

namespace qxdk::pass {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> Conv3dTensor(const std::string& name, const std::vector<uint32_t>& dims, int32_t kind) {
  auto t = Tensor::Create(name, kind, kind == kTensorBias ? ELEMENT_TYPE_INT32 : ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(kind == kTensorBias ? std::vector<int32_t>{0} : kConv3dMapper);
  t->SetRealDimVector(dims);
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  return t;
}

// ci and co are the input and output channels of one depth slice; kd, sd and pd are the kernel
// size, stride and front padding along depth; depth counts the input slices.
struct Geometry {
  uint32_t ci, co, kd, sd, pd, depth, out_stride;
};

// A conv3d with a 1x1 spatial kernel over an input of one pixel, its output already replaced by
// the channel-padded form of per-depth stride `out_stride`.
struct Conv3d {
  explicit Conv3d(const Geometry& s, uint32_t seed = 1) : setup(s) {
    x = Conv3dTensor("x", {1, 1, 1, s.depth, s.ci}, kTensorFeature);
    w = Conv3dTensor("w", {s.co, 1, 1, s.kd, s.ci}, kTensorWeight);
    auto b = Conv3dTensor("b", {s.co}, kTensorBias);
    conv = std::make_shared<Conv3dInst>("c3d", Tensors{x, w, b}, Tensors{});
    conv->kernel_d_ = s.kd;
    conv->kernel_h_ = conv->kernel_w_ = 1;
    conv->stride_d_ = s.sd;
    conv->stride_h_ = conv->stride_w_ = 1;
    conv->pad_d_ = s.pd;
    conv->depth_factor_ = 1;
    conv->conv3d_params_ = {1, 1, s.depth, s.ci, s.co};
    // The output depth is computed from the conv's own fields, so the conv is built with no
    // outputs first and gets y once its parameters are set.
    y = Conv3dTensor("y", {1, 1, 1, Conv3dOutputDepth(*conv), s.co}, kTensorFeature);
    // The dense shape has to be saved before the reset below. With 4 output slices of 8 channels
    // and a stride of 16, it holds 32 channels while y goes on with 64.
    dense_output = y->GetRealDim();
    y->ResetRealDim({1, 1, 1, Conv3dOutputDepth(*conv) * s.out_stride});
    conv->outputs = {y};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-128, 127);
    std::vector<int8_t> wd(w->GetRealDim().reduceMultiply());
    for (auto& v : wd) v = static_cast<int8_t>(value(rng));
    w->SetData(wd);
    // Packing rewrites the data of w in place, so the reference convolution needs its own copy of
    // the taps.
    original_weight = wd;
    input.resize(x->GetRealDim().c);
    for (auto& v : input) v = value(rng);
  }
  Geometry setup;
  std::shared_ptr<Tensor> x, w, y;
  std::shared_ptr<Conv3dInst> conv;
  T4<uint32_t> dense_output;
  std::vector<int8_t> original_weight;
  std::vector<int32_t> input;  // one pixel, depth-major channels
};

// The direct convolution: output channel o of depth d.
int32_t Reference(const Conv3d& c, uint32_t d, uint32_t o) {
  const Geometry& s = c.setup;
  int32_t sum = 0;
  for (uint32_t t = 0; t < s.kd; ++t) {
    // The signed 64-bit cast matters: for d = 0 and a padding of 1 the first tap sits at depth -1,
    // which unsigned arithmetic would wrap to a huge value. Taps outside the input add nothing.
    const int64_t depth = static_cast<int64_t>(d) * s.sd - s.pd + t;
    if (depth < 0 || depth >= s.depth) continue;
    for (uint32_t i = 0; i < s.ci; ++i) {
      sum += c.original_weight[(o * s.kd + t) * s.ci + i] * c.input[static_cast<size_t>(depth) * s.ci + i];
    }
  }
  return sum;
}

TEST(Conv3dWeightPackingTest, WorkedExample) {
  Conv3d c({8, 8, 3, 1, 1, 4, 16});
  PackConv3dWeightWindows(*c.conv, *c.x, c.dense_output, *c.w, 16);
  EXPECT_EQ(c.w->GetRealDim(), T4<uint32_t>(8, 1, 1, 96));
  // The key is the window's start within an aligned block and its tap count; the value is the
  // block's offset in the packed row. The slices start at channels -8, 0, 8 and 16 of 32. Their
  // blocks take 16, 32, 32 and 16 taps, so the offsets in depth order are 0, 16, 48 and 80, and
  // the row is 96 long. The last window is cut to 16 taps by the end of the input.
  const std::map<std::pair<int32_t, uint32_t>, int32_t> want = {
      {{-8, 24}, 0}, {{0, 16}, 80}, {{0, 24}, 16}, {{8, 24}, 48}};
  EXPECT_EQ(c.conv->conv3d_map_, want);
  EXPECT_EQ(c.w->attributes->real_dim_vector, (std::vector<uint32_t>{8, 1, 1, 3, 8}));
  // Block (8, 24) at 48: eight zeros of lead, then all 24 taps.
  const std::vector<int8_t>& packed = c.w->GetData<int8_t>();
  for (uint32_t o = 0; o < 8; ++o) {
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(packed[o * 96 + 48 + j], 0) << o << "," << j;
    for (uint32_t j = 0; j < 24; ++j) EXPECT_EQ(packed[o * 96 + 56 + j], c.original_weight[o * 24 + j]) << o;
  }
}

TEST(Conv3dWeightPackingTest, EveryOutputDepthIsItsBlockAppliedToTheInputChannels) {
  struct Case {
    const char* name;
    Geometry setup;
    uint32_t alignment;
    size_t want_blocks;
  };
  // Slices whose start and size agree share a block. With stride 2 the windows start at -8, 8, 24
  // and 40: 8 and 24 both lie 8 past a multiple of 16 and have 24 taps, so four slices need three
  // blocks. Five channels with an alignment of 8 give six different starts, so nothing is shared.
  const Case kCases[] = {
      {"worked example", {8, 8, 3, 1, 1, 4, 16}, 16, 4},
      {"aligned channels share the interior block", {16, 4, 3, 1, 1, 8, 16}, 16, 3},
      {"no depth padding", {8, 4, 3, 1, 0, 6, 8}, 16, 2},
      {"stride 2", {8, 4, 3, 2, 1, 7, 8}, 16, 3},
      {"input shallower than the kernel", {8, 4, 5, 1, 2, 2, 8}, 16, 2},
      {"odd channels", {5, 3, 2, 1, 1, 5, 8}, 8, 6},
  };
  for (const auto& k : kCases) {
    Conv3d c(k.setup, 11);
    PackConv3dWeightWindows(*c.conv, *c.x, c.dense_output, *c.w, k.alignment);
    EXPECT_EQ(c.conv->conv3d_map_.size(), k.want_blocks) << k.name;
    const uint32_t total = c.w->GetRealDim().c;
    const std::vector<int8_t>& packed = c.w->GetData<int8_t>();
    const uint32_t in_channels = c.x->GetRealDim().c;
    for (uint32_t d = 0; d < Conv3dOutputDepth(*c.conv); ++d) {
      // The channels the slice reads start on the alignment (or at 0 in the padding).
      const int64_t rc = (static_cast<int64_t>(d) * k.setup.sd - k.setup.pd) * k.setup.ci;
      // A start in the front padding stays negative and is not reduced, so a window that loses
      // taps there never shares a block with an interior one.
      const int32_t start = rc <= 0 ? static_cast<int32_t>(rc) : static_cast<int32_t>(rc % k.alignment);
      const int64_t end = std::min<int64_t>(rc + static_cast<int64_t>(k.setup.kd) * k.setup.ci, in_channels);
      // The size counts taps lost in the front padding but not those past the end of the input.
      // For rc = -8 and end = 16 it is 16 - 0 + 8 = 24.
      const uint32_t size = static_cast<uint32_t>(end - std::max<int64_t>(rc, 0) - std::min<int64_t>(rc, 0));
      auto it = c.conv->conv3d_map_.find({start, size});
      ASSERT_NE(it, c.conv->conv3d_map_.end()) << k.name << " d=" << d;
      // The block is applied from the aligned channel at or below the window: rc = 24 with an
      // alignment of 16 reads from channel 16, and the block's first 8 taps have to be zero.
      const int64_t first = rc < 0 ? 0 : rc - rc % k.alignment;
      // The block runs to the next block's offset (or the end of the packed weight).
      int32_t block_end = static_cast<int32_t>(total);
      // The map is sorted by key, not by offset, so the next block is found by searching all
      // entries for the smallest larger offset.
      for (const auto& [key, offset] : c.conv->conv3d_map_) {
        if (offset > it->second) block_end = std::min(block_end, offset);
      }
      for (uint32_t o = 0; o < k.setup.co; ++o) {
        int32_t block_sum = 0;
        for (int32_t j = 0; it->second + j < block_end; ++j) {
          const int8_t tap = packed[o * total + it->second + j];
          // A block rounded up to the alignment can reach past the input. In the odd-channel case
          // the last slice reads from channel 16 of 25, so taps from j = 9 on have no channel to
          // meet.
          if (first + j >= in_channels) {
            EXPECT_EQ(tap, 0) << k.name << ": a tap past the input";
            continue;
          }
          block_sum += tap * c.input[first + j];
        }
        EXPECT_EQ(block_sum, Reference(c, d, o)) << k.name << " d=" << d << " o=" << o;
      }
    }
  }
}

TEST(Conv3dWeightPackingTest, ReformatSpreadsTapsToThePaddedStride) {
  Conv3d c({8, 4, 3, 1, 1, 4, 16});
  // The input is channel padded: per depth 16 allocated channels of 8.
  c.x->SetDimVectorStride({1, 1, 1, 4, 16});
  // The folded shape has to follow the stride: 4 slices of 16 make 64 channels. The kernel's 3
  // slices are then spread the same way, from 24 taps to 48, and the first tap of slice 1 moves
  // from index 8 to 16.
  c.x->ResetRealDim({1, 1, 1, 64});
  ReformatConv3dWeight(*c.conv, *c.w);
  EXPECT_EQ(c.w->GetRealDim(), T4<uint32_t>(4, 1, 1, 48));
  EXPECT_EQ(c.w->attributes->aligned_dim_vector, (std::vector<uint32_t>{4, 1, 1, 3, 16}));
  EXPECT_TRUE(c.w->HasChannelPadding());
  const std::vector<int8_t>& spread = c.w->GetData<int8_t>();
  for (uint32_t o = 0; o < 4; ++o) {
    for (uint32_t t = 0; t < 3; ++t) {
      for (uint32_t i = 0; i < 16; ++i) {
        const int8_t want = i < 8 ? c.original_weight[(o * 3 + t) * 8 + i] : 0;
        EXPECT_EQ(spread[o * 48 + t * 16 + i], want) << o << "," << t << "," << i;
      }
    }
  }
  // A weight spread once cannot be spread again (one weight shared by two such conv3ds).
  EXPECT_DEATH(ReformatConv3dWeight(*c.conv, *c.w), "internal error: c3d weight has be format");
}

TEST(Conv3dWeightPackingTest, OnlyInt8WeightsArePacked) {
  Conv3d c({8, 4, 3, 1, 1, 4, 8});
  // The type is changed after the int8 data is in place, so the data still fits the shape and the
  // element type is the one thing left to refuse.
  c.w->attributes->element_type = ELEMENT_TYPE_INT16;
  EXPECT_DEATH(PackConv3dWeightWindows(*c.conv, *c.x, c.dense_output, *c.w, 16), "internal error");
}

}  // namespace
}  // namespace qxdk::pass
