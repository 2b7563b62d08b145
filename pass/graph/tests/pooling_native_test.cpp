// The native pooling lowering: kept windows, the first-generation input alignment, chains of the
// smallest pooling, max pooling decompositions and averaging depthwise convolutions, checked for
// their graphs and, for max pooling, on random int8 data against the direct pooling.
#include "pass/graph/pooling_native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/tests/pooling_reference.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "testsupport/pass/int_evaluator.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Returns the window by value, so a test can take it before the lowering and still have the
// original geometry afterwards. The lowering may edit the pooling in place: a global average's
// stride, for example, is rewritten to 1x1 or 2x2.
WindowParams WindowOf(const PoolingInst& pooling) {
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

// Runs `insts` in list order on random int8 data and compares the whole of `out` with a direct
// pooling of the same data. `window` has to come from the pooling as it was before the lowering,
// because the reference must not follow a window that the lowering itself has changed. `in` and
// `out` must be the tensors the list reads first and writes last.
void ExpectMaxPoolingOf(const InstList& insts, const Tensor& in, const Tensor& out, const WindowParams& window,
                        const std::string& what) {
  const std::vector<int64_t> values = RandomInt8(in.GetRealDim().reduceMultiply(), 11);
  PoolingEvaluator eval;
  eval.Set(in, values);
  eval.Run(insts);
  EXPECT_EQ(eval.Get(out), ReferenceMaxPooling(values, in.GetRealDim(), window)) << what;
}

// Lets the first generation's 3x3 kernel take a left padding of 0 as well as 1.
void AllowLeftPaddingZeroFor3x3(PassFixture& f) { f.march->pooling_config.padding_by_kernel_width.at(3).insert(0); }

// The lowering hands a supported window back as a list holding the very same object. The input
// sizes match the outputs without padding: (8 - 2) / 2 + 1 = 4, (8 - 3) / 1 + 1 = 6 and (6 - 2) /
// 2 + 1 = 3.
TEST(LowerPoolingToNativeTest, KeepsSupportedWindowsWithoutChanges) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> kernel;
    HwPair<uint32_t> stride;
    int32_t mode;
  };
  const Case kCases[] = {
      {"V31 max 2x2 stride 2", kMarchV31, {1, 8, 8, 16}, {1, 4, 4, 16}, {2, 2}, {2, 2}, 0},
      {"V3E average 3x3 stride 1", kMarchV3E, {1, 8, 8, 16}, {1, 6, 6, 16}, {3, 3}, {1, 1}, 1},
      {"Q7 max 2x2 stride 2, input large enough", kMarchQ7, {1, 8, 8, 16}, {1, 4, 4, 16}, {2, 2}, {2, 2}, 0},
      {"Q7A average 2x2 stride 2", kMarchQ7A, {1, 6, 6, 16}, {1, 3, 3, 16}, {2, 2}, {2, 2}, 1},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, c.out, c.kernel, {0, 0}, c.stride, c.mode);
    // The value matters for the Q7A average: with a result shift of 7 or 11 the first generation
    // no longer keeps such a pooling, and it becomes a depthwise convolution, as a later test
    // shows.
    pooling->avg_shift_ = 9;  // the result shift of the layers' averages
    PassFixture f(c.march, {pooling});
    // The lists hold shared pointers, so this compares identity. A new pooling with equal fields
    // would fail here.
    EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pooling), InstList{pooling}) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    // An alignment pad would have given the pooling a new input tensor, so the old name shows that
    // nothing was put in front of it.
    EXPECT_EQ(pooling->inputs.at(0)->name, "p_in") << c.name;
  }
}

// The lowering is handed whatever instruction comes by, so one that is not a pooling has to come
// back as the same object and must not count as a change, or the pass would report work it did not
// do.
TEST(LowerPoolingToNativeTest, PassesOtherInstructions) {
  auto pad = MakePadInst("pad", MakeFeature("a"), MakeFeature("b"));
  PassFixture f(kMarchV31, {pad});
  EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pad), InstList{pad});
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// A first-generation input smaller than what the unit reads gets a pad instruction in front, and
// the pooling itself is rewired to read the pad's output. The padding goes only after the data, at
// the bottom or the right, so the positions of the existing pixels and the pooling's own top and
// left padding keep their meaning.
TEST(LowerPoolingToNativeTest, AlignsASmallFirstGenerationInput) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    int32_t mode;
    // The order is batch, rows, columns, channels: {0, 1, 0, 0} is one extra row at the bottom,
    // {0, 0, 1, 0} one extra column at the right.
    std::vector<uint32_t> want_after;  // empty: no alignment
    int32_t want_pad_mode;
    int32_t want_pad_value;
  };
  // 3x3, stride 2, top padding 1, left padding 0, output 4x4: the unit reads 7x8. An int8 maximum
  // is padded with -128, which takes no part in it.
  const Case kCases[] = {
      {"7x8 is enough", {1, 7, 8, 16}, 0, {}, 0, 0},
      {"6x8 pads one row of -128", {1, 6, 8, 16}, 0, {0, 1, 0, 0}, 0, -128},
      {"8x7 pads one column only", {1, 8, 7, 16}, 0, {0, 0, 1, 0}, 0, -128},
      {"average pads with zeros", {1, 6, 8, 16}, 1, {0, 1, 0, 0}, 0, 0},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, {1, 4, 4, 16}, {3, 3}, {1, 0}, {2, 2}, c.mode);
    pooling->avg_shift_ = 9;
    PassFixture f(kMarchQ7, {pooling});
    // The cases use a left padding of 0, so the march has to accept it before the lowering runs;
    // otherwise the window would not count as one the unit runs and the alignment would not be
    // what is tested.
    AllowLeftPaddingZeroFor3x3(f);
    // Taken before the lowering, which replaces the pooling's input. Afterwards this tensor is
    // found only as the input of the pad.
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    if (c.want_after.empty()) {
      EXPECT_EQ(got, InstList{pooling}) << c.name;
      EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 2u) << c.name;
    // The original pooling object stays in use and comes after the pad, since it reads what the
    // pad writes.
    EXPECT_EQ(got[1], pooling) << c.name;
    auto* pad = dynamic_cast<PadInst*>(got[0].get());
    ASSERT_NE(pad, nullptr) << c.name;
    EXPECT_EQ(pad->name, "align_p_native_pooling") << c.name;
    EXPECT_EQ(pad->inputs.at(0), in) << c.name;
    EXPECT_EQ(pad->outputs.at(0), pooling->inputs.at(0)) << c.name;
    EXPECT_EQ(pooling->inputs.at(0)->name, "p_in_native_pooling_aligned") << c.name;
    // Each side grows only as far as needed and never shrinks: a 6x8 input becomes 7x8, while an
    // 8x7 input becomes 8x8 and keeps its eighth row although seven would do.
    const T4<uint32_t> want_dims{1, std::max(c.in.h, 7u), std::max(c.in.w, 8u), 16};
    EXPECT_EQ(pooling->inputs.at(0)->GetRealDim(), want_dims) << c.name;
    EXPECT_EQ(std::vector<uint32_t>(pad->pad_before_.begin(), pad->pad_before_.end()),
              (std::vector<uint32_t>{0, 0, 0, 0}))
        << c.name;
    EXPECT_EQ(std::vector<uint32_t>(pad->pad_after_.begin(), pad->pad_after_.end()), c.want_after) << c.name;
    EXPECT_EQ(pad->pad_mode_, c.want_pad_mode) << c.name;
    EXPECT_EQ(pad->pad_value_, c.want_pad_value) << c.name;
    EXPECT_EQ(pad->original_inst.get(), pooling.get()) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
  }
}

// The sides round up at each step, so the 2x2 windows at 0, 2 and 4 of a side of 5 give 3, with
// the last one hanging over the edge. A maximum does not suffer from that: the missing pixels take
// no part, and every input pixel still reaches the result.
TEST(LowerPoolingToNativeTest, ChainsSmallestPoolingsDownToOnePixel) {
  // A 5x5 max pooling to 1x1 that no march runs: 2x2 stride 2 poolings make 3x3, 2x2, 1x1.
  for (uint32_t march : {kMarchV31, kMarchV3S}) {
    auto pooling = MakePooling("p", {1, 5, 5, 8}, {1, 1, 1, 8}, {5, 5}, {0, 0}, {1, 1}, 0);
    // Window, input and output are all taken before the lowering, so the later checks compare with
    // the pooling as it was asked for and not with something the lowering has touched.
    const WindowParams window = WindowOf(*pooling);
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    PassFixture f(march, {pooling});
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    EXPECT_EQ(InstNames(got), (std::vector<std::string>{"p_split_0", "p_split_1", "p_split_2"})) << march;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->inputs.at(0), in);
    EXPECT_EQ(got[0]->outputs.at(0)->name, "p_out_split_0");
    EXPECT_EQ(got[0]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 3, 3, 8}));
    EXPECT_EQ(got[1]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 2, 2, 8}));
    // Later instructions of a graph read this tensor, so it must be the same object. Only the
    // tensors between the steps are new.
    EXPECT_EQ(got[2]->outputs.at(0), out) << "the last step writes the pooling's own output";
    for (const auto& inst : got) {
      const auto& step = static_cast<const PoolingInst&>(*inst);
      EXPECT_EQ(step.kernel, (HwPair<uint32_t>{2, 2})) << inst->name;
      EXPECT_EQ(step.stride, (HwPair<uint32_t>{2, 2})) << inst->name;
      EXPECT_EQ(step.original_inst.get(), pooling.get()) << inst->name;
    }
    // Three new poolings count as one change, since one pooling was replaced.
    EXPECT_EQ(f.pm->num_changes_, 1u) << march;
    ExpectMaxPoolingOf(got, *in, *out, window, "chain");
  }
}

// With padding the single window may cover only part of the input, and a chain over the whole
// input would take in pixels the window never sees. With kernel 5 and padding 2 on a side of 5 the
// window spans -2 to 2, so only pixels 0 to 2 count, which is 3. With padding 1 it spans -1 to 3,
// which leaves 4 of 5 columns, and a height of 1 stays 1.
TEST(LowerPoolingToNativeTest, TheChainOfASingleWindowReadsOnlyTheWindow) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    T4<uint32_t> window;  // the part of the input the one window covers; the input when it is all
  };
  const Case kCases[] = {
      {"5x5 stride 5 padding 2 on 5x5, velna", kMarchQ7, {1, 5, 5, 8}, {5, 5}, {2, 2}, {5, 5}, {1, 3, 3, 8}},
      {"5x5 stride 5 padding 2 on 5x5, doraq", kMarchV31, {1, 5, 5, 8}, {5, 5}, {2, 2}, {5, 5}, {1, 3, 3, 8}},
      {"5x5 stride 5 padding 1 on 1x5, velna2", kMarchQ7A, {1, 1, 5, 8}, {5, 5}, {1, 1}, {5, 5}, {1, 1, 4, 8}},
      {"the window covers the input", kMarchV31, {1, 5, 5, 8}, {5, 5}, {0, 0}, {1, 1}, {1, 5, 5, 8}},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, {1, 1, 1, c.in.c}, c.kernel, c.padding, c.stride, 0);
    const WindowParams window = WindowOf(*pooling);
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    PassFixture f(c.march, {pooling});
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    ASSERT_FALSE(got.empty()) << c.name;
    // A slice is expected exactly when the window leaves part of the input out. When it covers
    // everything, a slice would be a useless copy, and the chain has to start directly on the
    // input.
    const bool cut = !(c.window == c.in);
    EXPECT_EQ(got[0]->GetType() == SLICE_FILL, cut) << c.name;
    if (cut) {
      EXPECT_EQ(got[0]->inputs.at(0), in) << c.name;
      EXPECT_EQ(got[0]->outputs.at(0)->GetRealDim(), c.window) << c.name;
      EXPECT_EQ(got[0]->original_inst.get(), pooling.get()) << c.name;
    }
    EXPECT_EQ(got.back()->outputs.at(0), out) << c.name;
    // The data comparison is what catches a slice taken at the wrong offset, since the shape check
    // above would pass for any 3x3 part of the 5x5 map.
    ExpectMaxPoolingOf(got, *in, *out, window, c.name);
  }
}

// With 1 as the only stride the march offers, a step leaves the side at 5 and the chain could
// never come down to 1x1. The lowering has to stop with an error instead of adding steps without
// end.
TEST(LowerPoolingToNativeTest, AChainStepThatDoesNotShrinkIsAnInternalError) {
  auto pooling = MakePooling("p", {1, 5, 5, 8}, {1, 1, 1, 8}, {5, 5}, {0, 0}, {1, 1}, 0);
  PassFixture f(kMarchV31, {pooling});
  f.march->pooling_config.stride_heights = {1};
  f.march->pooling_config.stride_widths = {1};
  EXPECT_DEATH(pass::LowerPoolingToNative(*f.pm, pooling), "does not shrink");
}

// The output is 8x8, since 12 - 5 + 1 = 8, so a chain down to one pixel does not apply. The test
// leaves the exact graph open: it asks for more than one instruction, for windows the march runs,
// and for the same values as the direct pooling.
TEST(LowerPoolingToNativeTest, DecomposesAnUnsupportedMaxPooling) {
  auto pooling = MakePooling("p", {1, 12, 12, 8}, {1, 8, 8, 8}, {5, 5}, {0, 0}, {1, 1}, 0);
  const WindowParams window = WindowOf(*pooling);
  const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
  const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
  PassFixture f(kMarchV31, {pooling});
  const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
  ASSERT_GT(got.size(), 1u);
  for (const auto& inst : got) {
    // A decomposition may hold instructions other than poolings, and those have no window to
    // check.
    if (inst->GetType() != POOLING) continue;
    EXPECT_TRUE(f.march->IsSupportedPoolingWindow(WindowOf(static_cast<const PoolingInst&>(*inst)))) << inst->name;
  }
  // At least one, not exactly one, because this test does not settle how many changes a
  // decomposition counts.
  EXPECT_GE(f.pm->num_changes_, 1u);
  ExpectMaxPoolingOf(got, *in, *out, window, "decomposition");
}

// Stride-1 max poolings padded on every side, as the pooling preprocessing runs them: the whole
// transform chain ends in poolings the march runs, and computes the direct pooling.
TEST(LowerPoolingToNativeTest, TheChainRunsStrideOneMaxPoolingsPaddedOnEverySide) {
  struct Case {
    const char* what;
    uint32_t march;
    // One number serves both directions: the kernel is square and the padding is the same on both
    // axes.
    uint32_t kernel;
    int32_t padding;
  };
  const Case kCases[] = {
      {"velna 3x3 padding 1", kMarchQ7, 3, 1},          {"velna2 3x3 padding 1", kMarchQ7A, 3, 1},
      {"velna 5x5 padding 2", kMarchQ7, 5, 2},          {"velna2 5x5 padding 2", kMarchQ7A, 5, 2},
      {"doraq 5x5 padding 2", kMarchV31, 5, 2},         {"doraq-e 5x5 padding 2", kMarchV3E, 5, 2},
      {"doraq-k317-03 5x5 padding 2", kMarchV3S, 5, 2},
  };
  for (const Case& c : kCases) {
    const std::string what = c.what;
    // The padding keeps the map at 8x8: 8 + 2 x 1 - 3 + 1 = 8 for the 3x3 kernel and 8 + 2 x 2 - 5
    // + 1 = 8 for the 5x5 one. Windows at the borders therefore hang over the edge on every side,
    // which the data comparison below exercises.
    auto pooling =
        MakePooling("p", {1, 8, 8, 16}, {1, 8, 8, 16}, {c.kernel, c.kernel}, {c.padding, c.padding}, {1, 1}, 0);
    const WindowParams window = WindowOf(*pooling);
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    PassFixture f(c.march, {pooling});
    // This goes through the whole transform chain and not the native lowering alone, so the checks
    // apply to what all the transforms leave together.
    const InstList got = pass::ApplyPoolingTransformChain(*f.pm, pooling);
    // Every listed case has to be rewritten, the 3x3 ones on the first generation included. A
    // single pooling coming back would mean that the chain took the padded window as it stood.
    ASSERT_GT(got.size(), 1u) << what;
    for (const auto& inst : got) {
      if (inst->GetType() != POOLING) continue;
      EXPECT_TRUE(f.march->IsSupportedPoolingWindow(WindowOf(static_cast<const PoolingInst&>(*inst))))
          << what << ": " << inst->name;
    }
    EXPECT_EQ(got.back()->outputs.at(0), out) << what;
    ExpectMaxPoolingOf(got, *in, *out, window, what);
  }
}

// The reference points into an instruction that `got` owns, so the caller has to keep the list in
// a variable for as long as it uses the result. Passing the lowering's return value directly would
// leave the reference dangling.
const ConvInst& OnlyConv(const InstList& got) {
  EXPECT_EQ(got.size(), 1u);
  const auto* conv = dynamic_cast<const ConvInst*>(got.at(0).get());
  if (conv == nullptr) ADD_FAILURE() << "not a convolution: " << got.at(0)->name;
  return *conv;
}

// The exact sums of products of a chain of unpadded depthwise convolutions, each reading the one
// before: shifts, bias and saturation left out, so that the result is what the last accumulator holds.
std::vector<int64_t> DepthwiseProducts(const InstList& chain, std::vector<int64_t> values) {
  // Each pass computes one convolution's output map and makes it the next one's input. An empty
  // chain gives the values back as they came.
  for (const auto& inst : chain) {
    const auto& conv = static_cast<const ConvInst&>(*inst);
    const T4<uint32_t> dx = conv.inputs.at(0)->GetRealDim();
    const T4<uint32_t> dy = conv.outputs.at(0)->GetRealDim();
    // The weights are ordered by channel first, then kernel row, then kernel column, with one
    // kernel per channel. The data has the channel innermost, so the two index formulas below
    // differ.
    const std::vector<int8_t> w = conv.inputs.at(1)->GetData<int8_t>();
    std::vector<int64_t> next(dy.reduceMultiply(), 0);
    for (uint32_t h = 0; h < dy.h; ++h) {
      for (uint32_t x = 0; x < dy.w; ++x) {
        for (uint32_t c = 0; c < dy.c; ++c) {
          int64_t total = 0;
          for (uint32_t i = 0; i < conv.kernel[0]; ++i) {
            for (uint32_t j = 0; j < conv.kernel[1]; ++j) {
              // Example for a 20x20 map of 8 channels, a 2x2 kernel and stride 2: output row 1,
              // column 2, channel 3 with i = 1, j = 0 reads input row 3, column 4, at (3 x 20 + 4)
              // x 8 + 3 = 515. No padding is handled: a window that reaches past the end of the
              // data throws from `at`.
              const size_t at =
                  ((static_cast<size_t>(h) * conv.stride[0] + i) * dx.w + x * conv.stride[1] + j) * dx.c + c;
              // For the same example the weight sits at (3 x 2 + 1) x 2 + 0 = 14. The products are
              // added in 64 bits, so the total is exact and shows values that a narrower type
              // would have cut off.
              total += values.at(at) * w.at((static_cast<size_t>(c) * conv.kernel[0] + i) * conv.kernel[1] + j);
            }
          }
          next.at((static_cast<size_t>(h) * dy.w + x) * dy.c + c) = total;
        }
      }
    }
    values = std::move(next);
  }
  return values;
}

// A second-generation global average over a map wider than the march's largest kernel piece first
// sums 2x2 blocks at stride 2 into int16 maps, exactly, until the map fits one piece; the averaging
// convolution then weighs the smaller map's sums by the whole window's reciprocal. A map of more than
// 16 channels that are not whole groups of 16 sums no int16 map's blocks. (Weights of 16 and above
// keep the last int16 sums whole: the byte planes below take smaller ones.)
TEST(LowerPoolingToNativeTest, AveragesThroughADepthwiseConvolution) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> kernel;
    HwPair<uint32_t> stride;
    int32_t mode;
    uint32_t shift;
    // The reciprocal of the window's area at the result shift, rounded down: 2^15 / 400 = 81.92
    // gives 81, 2^15 / 784 = 41.8 gives 41, and 2^15 / 3136 = 10.4 gives 10.
    int8_t want_weight;
    int8_t want_shift;
    // The side of the map after each 2x2 block sum, in order. Its length is the number of extra
    // convolutions, and its last entry is the kernel of the averaging one.
    std::vector<uint32_t> block_sum_sides;
  };
  const Case kCases[] = {
      {"5x5 average stride 1", {1, 9, 9, 8}, {1, 5, 5, 8}, {5, 5}, {1, 1}, 1, 11, 81, 11, {}},
      {"global 20x20, no native global pooling: 10x10 and 5x5 block sums",
       {1, 20, 20, 8},
       {1, 1, 1, 8},
       {20, 20},
       {1, 1},
       2,
       15,
       81,
       15,
       {10, 5}},
      {"global 28x28 of 48 channels, weight 41: 14x14 and 7x7 block sums",
       {1, 28, 28, 48},
       {1, 1, 1, 48},
       {28, 28},
       {1, 1},
       2,
       15,
       41,
       15,
       {14, 7}},
      {"global 28x28 of 40 channels, no whole 16-channel groups, weight 41: the int8 map's block sums alone",
       {1, 28, 28, 40},
       {1, 1, 1, 40},
       {28, 28},
       {1, 1},
       2,
       15,
       41,
       15,
       {14}},
      {"global 56x56 of 24 channels: the int8 map's block sums alone",
       {1, 56, 56, 24},
       {1, 1, 1, 24},
       {56, 56},
       {1, 1},
       2,
       15,
       10,
       15,
       {28}},
      {"global 20x20 of 16 channels, one whole group: 10x10 and 5x5 block sums",
       {1, 20, 20, 16},
       {1, 1, 1, 16},
       {20, 20},
       {1, 1},
       2,
       15,
       81,
       15,
       {10, 5}},
  };
  for (const Case& c : kCases) {
    const uint32_t channels = c.in.c;
    auto pooling = MakePooling("p", c.in, c.out, c.kernel, {0, 0}, c.stride, c.mode);
    pooling->avg_shift_ = c.shift;
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    PassFixture f(kMarchV31, {pooling});
    // With this flag as the fixture sets it, V31 keeps a global average as a pooling, as
    // GlobalAveragePoolingForms shows. Clearing it is what sends the global cases to the depthwise
    // convolution.
    f.march->pooling_config.pooling_flag_a = false;
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    ASSERT_EQ(got.size(), c.block_sum_sides.size() + 1) << c.name;
    // Follows the data through the stages: each convolution has to read exactly the tensor the one
    // before it wrote, beginning with the pooling's own input.
    std::shared_ptr<Tensor> read = in;
    for (size_t stage = 0; stage < c.block_sum_sides.size(); ++stage) {
      const std::string what = std::string(c.name) + ", stage " + std::to_string(stage);
      const auto* sums = dynamic_cast<const ConvInst*>(got[stage].get());
      ASSERT_NE(sums, nullptr) << what;
      const uint32_t side = c.block_sum_sides[stage];
      EXPECT_EQ(sums->name, "block_sums_" + std::to_string(stage) + "_of_p") << what;
      EXPECT_EQ(sums->inputs.at(0), read) << what;
      EXPECT_EQ(sums->kernel, (HwPair<uint32_t>{2, 2})) << what;
      EXPECT_EQ(sums->stride, (HwPair<uint32_t>{2, 2})) << what;
      EXPECT_EQ(sums->group_number, channels) << what;
      EXPECT_EQ(sums->original_inst.get(), pooling.get()) << what;
      const Tensor& weight = *sums->inputs.at(1);
      // Four weights of 1 per channel, with shift 0 and a zero bias, make the convolution a plain
      // sum of each 2x2 block, with nothing rounded away.
      EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(size_t{4} * channels, 1)) << what;
      EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(channels, 0)) << what;
      EXPECT_EQ(sums->inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(channels, 0)) << what;
      const Tensor& y = *sums->outputs.at(0);
      EXPECT_EQ(y.GetRealDim(), (T4<uint32_t>{1, side, side, channels})) << what;
      EXPECT_EQ(y.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << what;
      // The sums are not rescaled: they keep the input's fixed point.
      EXPECT_EQ(y.GetShifts(), in->GetShifts()) << what;
      read = sums->outputs.at(0);
    }
    const auto* conv = dynamic_cast<const ConvInst*>(got.back().get());
    ASSERT_NE(conv, nullptr) << c.name;
    // After the block sums the averaging kernel covers the small map that is left, while its
    // weight below still belongs to the original window: for 20x20 a 5x5 kernel with weight 81,
    // not the 25-value reciprocal.
    const HwPair<uint32_t> kernel =
        c.block_sum_sides.empty() ? c.kernel : HwPair<uint32_t>{c.block_sum_sides.back(), c.block_sum_sides.back()};
    EXPECT_EQ(conv->name, "dws_as_p") << c.name;
    EXPECT_EQ(conv->inputs.at(0), read) << c.name;
    EXPECT_EQ(conv->outputs.at(0), out) << c.name;
    EXPECT_EQ(conv->kernel, kernel) << c.name;
    EXPECT_EQ(conv->stride, c.stride) << c.name;
    EXPECT_EQ(conv->original_inst.get(), pooling.get()) << c.name;
    const Tensor& weight = *conv->inputs.at(1);
    EXPECT_EQ(weight.name, "dws_as_p_weight") << c.name;
    EXPECT_EQ(weight.GetRealDimVector(), (std::vector<uint32_t>{channels, kernel[0], kernel[1], 1})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(size_t{channels} * kernel[0] * kernel[1], c.want_weight))
        << c.name;
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(channels, c.want_shift)) << c.name;
    const Tensor& bias = *conv->inputs.at(2);
    EXPECT_EQ(bias.name, "dws_as_p_bias") << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(channels, 0)) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    // The sum over the whole map is only right for a global average. In the 5x5 case at stride 1
    // the windows overlap and the output has 25 positions.
    if (c.mode != 2) continue;
    // Every input value reaches the last accumulator once, weighed by the whole window's reciprocal,
    // and no block sum leaves int16.
    const std::vector<int64_t> values = RandomInt8(in->GetRealDim().reduceMultiply(), 5);
    std::vector<int64_t> want(channels, 0);
    // The channel is the innermost index, so i % channels is the channel of value i.
    for (size_t i = 0; i < values.size(); ++i) want[i % channels] += values[i] * c.want_weight;
    EXPECT_EQ(DepthwiseProducts(got, values), want) << c.name;
    // Without the averaging convolution the chain ends at the last block sums. Two stages add 16
    // int8 values, at most 16 x 128 = 2048 in size, which leaves ample room in int16.
    const std::vector<int64_t> sums = DepthwiseProducts(InstList(got.begin(), got.end() - 1), values);
    for (const int64_t s : sums) EXPECT_TRUE(s >= -32768 && s <= 32767) << c.name << ": " << s;
  }
}

// The values a chain of the lowering's instructions computes from `values` of `in`: depthwise
// convolutions as their exact accumulators (bias and a sumin shifted left included, no output shift,
// as every convolution before the last shifts by nothing), mode-36 cuts and byte tables.
std::map<const Tensor*, std::vector<int64_t>> EvaluateChain(const InstList& chain, const Tensor& in,
                                                            std::vector<int64_t> values) {
  // Values are kept by tensor address, so that an instruction can read any earlier result and not
  // just the one before it, as the planes and the sumin need. The chain has to be in execution
  // order: a tensor that nothing has computed yet makes `at` throw.
  std::map<const Tensor*, std::vector<int64_t>> known;
  known[&in] = std::move(values);
  for (const auto& inst : chain) {
    const Tensor* y = inst->outputs.at(0).get();
    // This reference stays valid while results are added below, because inserting into a std::map
    // does not move its elements.
    const std::vector<int64_t>& x = known.at(inst->inputs.at(0).get());
    if (const auto* conv = dynamic_cast<const ConvInst*>(inst.get())) {
      std::vector<int64_t> acc = DepthwiseProducts({inst}, x);
      const std::vector<int32_t> bias = conv->inputs.at(2)->GetData<int32_t>();
      const uint32_t ch = y->GetRealDim().c;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += bias.at(i % ch);
      if (const Tensor* sumin = conv->GetSuminInput()) {
        // The sumin is the output of an earlier convolution in the chain, already computed and of
        // the same shape. It is scaled by a multiplication, since its values can be negative.
        const std::vector<int64_t>& s = known.at(sumin);
        for (size_t i = 0; i < acc.size(); ++i)
          acc[i] += s.at(i) * (int64_t{1} << conv->sq_param->sumin_left_shift.at(0));
      }
      known[y] = std::move(acc);
    } else if (const auto* lut = dynamic_cast<const LutInst*>(inst.get())) {
      const auto& table = static_cast<const lut::LutAttrV31ForInt8&>(*lut->lut_attr).even_channel_table;
      std::vector<int64_t> out(x.size());
      // The table is indexed by the byte's bit pattern, so -1 reads entry 255 and -128 reads entry
      // 128.
      for (size_t i = 0; i < x.size(); ++i) out[i] = table.at(static_cast<uint8_t>(x[i]));
      known[y] = std::move(out);
    } else {
      // Anything that is not a convolution or a table has to be an elementwise cut. The cast to a
      // reference throws for other instructions, so an unexpected one cannot pass unnoticed.
      const auto& cut = dynamic_cast<const ElementwiseInst&>(*inst);
      EXPECT_EQ(cut.mode, 36) << cut.name;
      const int8_t shift = cut.inputs.at(1)->GetData<int8_t>().at(0);
      std::vector<int64_t> out(x.size());
      // The shift rounds towards minus infinity and the low 8 bits are then read as int8: at shift
      // 5, 300 becomes 9 and -300 becomes -10. Rounding down for both signs is what lets the bits
      // below the cut be added back as a non-negative rest.
      for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int8_t>(static_cast<uint8_t>(x[i] >> shift));
      known[y] = std::move(out);
    }
  }
  return known;
}

// The last 2 x 2 block sums of a second-generation global average, of int16 sums of up to 16 int8
// values, are summed in two int8 byte planes cut at bit 5 or 6; the averaging convolution of the
// high plane hands its int32 products to that of the low plane shifted left by 8, the low plane's
// weights, bias and output shift taking the factor 2^(8 - cut). Every value the chain computes fits
// its type, and the last accumulator is that factor times the average's.
TEST(LowerPoolingToNativeTest, SumsTheLastInt16BlocksInBytePlanes) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    uint32_t shift;
    int8_t weight;
    uint32_t int16_stages;  // block sums into int16 before the planes
    // The cut grows with the number of values in a sum, so that four high parts still fit int8.
    // Sums of 4 reach -512, and -512 >> 5 = -16 gives -64 over a block. Sums of 16 reach -2048,
    // and -2048 >> 6 = -32 gives exactly -128.
    uint32_t cut;
    // The side after the plane sums, which halve the map once more: 28 to 14 in int16, then 7 in
    // the planes.
    uint32_t plane_side;
  };
  const Case kCases[] = {
      {"28x28 of 48 channels, weight 10: planes of 14x14 sums of 4", {1, 28, 28, 48}, 13, 10, 1, 5, 7},
      {"28x28 of 40 channels, not whole 16-channel groups", {1, 28, 28, 40}, 13, 10, 1, 5, 7},
      {"56x56 of 16 channels, weight 10: planes of 14x14 sums of 16", {1, 56, 56, 16}, 15, 10, 2, 6, 7},
      {"20x20 of 24 channels, weight 10: planes of 10x10 sums", {1, 20, 20, 24}, 12, 10, 1, 5, 5},
  };
  for (const Case& c : kCases) {
    const uint32_t ch = c.in.c;
    auto pooling = MakePooling("p", c.in, {1, 1, 1, ch}, {c.in.h, c.in.w}, {0, 0}, {1, 1}, 2);
    pooling->avg_shift_ = c.shift;
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    in->SetShift(4);
    out->SetShift(4);
    PassFixture f(kMarchV31, {pooling});
    f.march->pooling_config.pooling_flag_a = false;
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    // The int16 stages, the two cuts and the table, the two plane sums, the two averaging pieces.
    ASSERT_EQ(got.size(), c.int16_stages + 7) << c.name;
    for (const auto& inst : got) EXPECT_EQ(inst->original_inst.get(), pooling.get()) << c.name << ": " << inst->name;
    // The high plane's convolution has to come just before the low plane's, which reads its
    // products as sumin and writes the pooling's output last.
    const auto& high = dynamic_cast<const ConvInst&>(*got.at(got.size() - 2));
    const auto& low = dynamic_cast<const ConvInst&>(*got.back());
    EXPECT_EQ(low.name, "dws_as_p") << c.name;
    EXPECT_EQ(low.outputs.at(0), out) << c.name;
    EXPECT_EQ(high.kernel, (HwPair<uint32_t>{c.plane_side, c.plane_side})) << c.name;
    EXPECT_EQ(high.GetSuminInput(), nullptr) << c.name;
    EXPECT_EQ(high.outputs.at(0)->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32)) << c.name;
    EXPECT_EQ(low.GetSuminInput(), high.outputs.at(0).get()) << c.name;
    EXPECT_EQ(low.sq_param->sumin_left_shift, std::vector<int8_t>(ch, 8)) << c.name;
    // The factor brings both planes to one scale. With cut 5, a sum of 300 is 9 x 32 + 12, and 9 x
    // 256 + 12 x 8 = 2400 = 300 x 8. A weight of 10 becomes 80 in the low plane; a weight of 16
    // would become 128 there, which int8 cannot hold.
    const int8_t factor = static_cast<int8_t>(1 << (8 - c.cut));
    EXPECT_EQ(high.inputs.at(1)->GetData<int8_t>(),
              std::vector<int8_t>(size_t{ch} * c.plane_side * c.plane_side, c.weight))
        << c.name;
    EXPECT_EQ(low.inputs.at(1)->GetData<int8_t>(),
              std::vector<int8_t>(size_t{ch} * c.plane_side * c.plane_side, static_cast<int8_t>(c.weight * factor)))
        << c.name;
    // The input, the output and the weights keep one fixed point: the average shifts by `shift`.
    EXPECT_EQ(low.sq_param->output_right_shift, std::vector<int8_t>(ch, static_cast<int8_t>(c.shift + 8 - c.cut)))
        << c.name;
    // The first instruction after the int16 stages is the cut for the high plane, with the same
    // shift for each channel.
    EXPECT_EQ(dynamic_cast<const ElementwiseInst&>(*got.at(c.int16_stages)).inputs.at(1)->GetData<int8_t>(),
              std::vector<int8_t>(ch, static_cast<int8_t>(c.cut)))
        << c.name;
    // Random data seldom comes near the limits, so maps filled with 127 and with -128 drive every
    // sum to its largest and smallest value.
    for (const std::vector<int64_t>& values : {RandomInt8(in->GetRealDim().reduceMultiply(), 7),
                                               std::vector<int64_t>(in->GetRealDim().reduceMultiply(), 127),
                                               std::vector<int64_t>(in->GetRealDim().reduceMultiply(), -128)}) {
      const auto known = EvaluateChain(got, *in, values);
      for (const auto& inst : got) {
        const Tensor* y = inst->outputs.at(0).get();
        // The output tensor is skipped because `known` holds the accumulator for it, before the
        // output shift, and not the value finally stored. The int32 products have no narrow range
        // to keep.
        if (y == out.get() || y->GetElementType() == ELEMENT_TYPE_INT32) continue;
        const int64_t bound = y->GetElementType() == ELEMENT_TYPE_INT16 ? 32768 : 128;
        for (const int64_t v : known.at(y))
          EXPECT_TRUE(v >= -bound && v < bound) << c.name << ": " << y->name << " " << v;
      }
      std::vector<int64_t> want(ch, 0);
      for (size_t i = 0; i < values.size(); ++i) want[i % ch] += values[i] * c.weight * factor;
      EXPECT_EQ(known.at(out.get()), want) << c.name;
    }
  }
}

// A second-generation global average whose sum the pooling units cannot hold in 16 bits, over rows
// that split into at most 16 slabs of at most 256 int8 values, has the DSU sum every slab into int16
// and the averaging convolution weigh the row of slab sums: each slab is read once, every slab sum
// fits int16 at either end of the int8 range, and the last accumulator is the whole map's sum
// times the average's weight. Wider rows, or more slabs, keep the 2 x 2 block sums.
TEST(LowerPoolingToNativeTest, SumsSlabsOfRowsOnTheDsu) {
  // A slab holds whole rows, the height divides evenly into slabs, and 256 values is the limit
  // because 256 x -128 = -32768 is the lowest int16. 28 rows of 28 go as 4 slabs of 7 rows, 196
  // values each; 16 rows of 17 need 2 slabs, since all 272 values are too many; 64 rows of 64 use
  // the limit in full, with 4 rows giving 256 values and 16 slabs.
  struct Case {
    const char* name;
    T4<uint32_t> in;
    uint32_t shift;
    uint32_t slabs;  // 0: no slabs
  };
  const Case kCases[] = {
      {"28x28 of 48 channels: 4 slabs of 7 rows", {1, 28, 28, 48}, 13, 4},
      {"56x56 of 16 channels: 14 slabs of 4 rows", {1, 56, 56, 16}, 15, 14},
      {"16x17 of 8 channels: 2 slabs of 8 rows", {1, 16, 17, 8}, 15, 2},
      {"64x64 of 8 channels: 16 slabs of 4 rows, the most", {1, 64, 64, 8}, 16, 16},
      {"72x72 of 8 channels: 24 slabs of 3 rows are too many", {1, 72, 72, 8}, 18, 0},
      {"2x300 of 8 channels: a row above 256 values", {1, 2, 300, 8}, 16, 0},
  };
  for (const Case& c : kCases) {
    const uint32_t ch = c.in.c;
    auto pooling = MakePooling("p", c.in, {1, 1, 1, ch}, {c.in.h, c.in.w}, {0, 0}, {1, 1}, 2);
    pooling->avg_shift_ = c.shift;
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    const std::shared_ptr<Tensor> out = pooling->outputs.at(0);
    PassFixture f(kMarchV3E, {pooling});
    InstList got;
    if (c.slabs != 0) {
      // Where features go through DDR (-O0) each slice would store its part again: no slabs.
      auto through_ddr = MakePooling("p", c.in, {1, 1, 1, ch}, {c.in.h, c.in.w}, {0, 0}, {1, 1}, 2);
      through_ddr->avg_shift_ = c.shift;
      // A second fixture with its own pooling, so the options and the instructions made here do
      // not touch the run below.
      PassFixture at_o0(kMarchV3E, {through_ddr});
      InstList made;
      pass::ConvertToAveragingDepthwise(*at_o0.pm, *through_ddr, through_ddr, made);
      EXPECT_TRUE(std::none_of(made.begin(), made.end(), [](const auto& inst) {
        return dynamic_cast<const SliceFillInst*>(inst.get()) != nullptr;
      })) << c.name;
    }
    // Set for the cases without slabs too, so that there only the row width or the number of slabs
    // can be the reason for leaving the slabs out.
    f.options.detailed_optimizations.at(kKeepInSram).enabled = 1;
    // The conversion is called directly and not through the lowering, so the test does not depend
    // on whether the march would keep this global average as a pooling.
    pass::ConvertToAveragingDepthwise(*f.pm, *pooling, pooling, got);
    ASSERT_FALSE(got.empty()) << c.name;
    size_t slices = 0;
    for (const auto& inst : got) {
      EXPECT_EQ(inst->original_inst.get(), pooling.get()) << c.name << ": " << inst->name;
      if (dynamic_cast<const SliceFillInst*>(inst.get()) != nullptr) ++slices;
    }
    EXPECT_EQ(slices, c.slabs) << c.name;
    if (c.slabs == 0) continue;
    const auto& conv = dynamic_cast<const ConvInst&>(*got.back());
    EXPECT_EQ(conv.outputs.at(0), out) << c.name;
    // The slab sums lie side by side in a map one row high, so the averaging kernel is 1 high and
    // as wide as the number of slabs.
    EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{1, c.slabs})) << c.name;
    // Only the first weight is read, and the expected totals use it for the whole map. A slab
    // weighed differently would therefore show as a wrong total below.
    const int8_t weight = conv.inputs.at(1)->GetData<int8_t>().at(0);
    const size_t count = in->GetRealDim().reduceMultiply();
    for (const std::vector<int64_t>& values :
         {RandomInt8(count, 9), std::vector<int64_t>(count, 127), std::vector<int64_t>(count, -128)}) {
      IntEvaluator eval;
      eval.Set(*in, values);
      // The slab sums are poolings that write int16, which this loop adds up itself; the remaining
      // instructions go to the evaluator one at a time, in order. The averaging convolution is
      // left out and computed exactly afterwards.
      for (const auto& inst : InstList(got.begin(), got.end() - 1)) {
        const auto* sum = dynamic_cast<const PoolingInst*>(inst.get());
        if (sum == nullptr) {
          eval.Run({inst});
          continue;
        }
        EXPECT_TRUE(sum->IsGlobalPooling()) << c.name;
        // A multiplier of 1 and a shift of 0 turn the average into a plain sum, so no rounding
        // happens before the convolution applies the weight.
        EXPECT_EQ(sum->avg_multiplier_, 1u) << c.name;
        EXPECT_EQ(sum->avg_shift_, 0u) << c.name;
        EXPECT_EQ(sum->outputs.at(0)->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << c.name;
        const std::vector<int64_t>& slab = eval.Get(*sum->inputs.at(0));
        std::vector<int64_t> totals(ch, 0);
        for (size_t i = 0; i < slab.size(); ++i) totals[i % ch] += slab[i];
        for (const int64_t t : totals) EXPECT_TRUE(t >= -32768 && t <= 32767) << c.name << ": " << t;
        // The totals are stored as the pooling's output so that the instructions after it find
        // their input in the evaluator.
        eval.Set(*sum->outputs.at(0), totals);
      }
      std::vector<int64_t> want(ch, 0);
      for (size_t i = 0; i < values.size(); ++i) want[i % ch] += values[i] * weight;
      EXPECT_EQ(DepthwiseProducts({got.back()}, eval.Get(*conv.inputs.at(0))), want) << c.name;
    }
  }
}

// Three results are possible for a small global average: it stays a pooling at stride 1, becomes
// an ordinary average at stride 2, or becomes a depthwise convolution when the output type is
// wider than int8. With a single window the stride moves nothing, so rewriting it does not alter
// the result.
TEST(LowerPoolingToNativeTest, GlobalAveragePoolingForms) {
  {
    // Native global pooling on the march: kept with its stride set to 1x1.
    auto pooling = MakePooling("p", {1, 6, 6, 8}, {1, 1, 1, 8}, {6, 6}, {0, 0}, {3, 3}, 2);
    PassFixture f(kMarchV31, {pooling});
    EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pooling), InstList{pooling});
    EXPECT_EQ(pooling->stride, (HwPair<uint32_t>{1, 1}));
    EXPECT_EQ(f.pm->num_changes_, 1u);
  }
  {
    // A 2x2 global pooling that the first generation runs at stride 2 as an average pooling.
    auto pooling = MakePooling("p", {1, 2, 2, 8}, {1, 1, 1, 8}, {2, 2}, {0, 0}, {1, 1}, 2);
    pooling->avg_shift_ = 9;
    PassFixture f(kMarchQ7, {pooling});
    EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pooling), InstList{pooling});
    // The mode goes from 2 to 1, on the same object. For one window that covers the whole 2x2 map,
    // both modes average the same four values.
    EXPECT_EQ(pooling->pooling_mode_, 1);
    EXPECT_EQ(pooling->stride, (HwPair<uint32_t>{2, 2}));
    EXPECT_EQ(f.pm->num_changes_, 1u);
  }
  // Into int32 or float32 the same window is the depthwise convolution's, which multiplies the
  // sum by 2^9 / 4 = 128, as 64 at shift 8: the pooling unit writes int8 results alone.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (uint32_t type : {ELEMENT_TYPE_INT32, ELEMENT_TYPE_FLOAT32}) {
      auto pooling = MakePooling("p", {1, 2, 2, 8}, {1, 1, 1, 8}, {2, 2}, {0, 0}, {1, 1}, 2);
      // The type has to be set before the lowering, which picks the form by it; all else equals
      // the int8 case above.
      pooling->outputs[0]->attributes->element_type = type;
      pooling->avg_shift_ = 9;
      PassFixture f(march, {pooling});
      const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
      const ConvInst& conv = OnlyConv(got);
      EXPECT_EQ(conv.outputs.at(0), pooling->outputs.at(0)) << march << " " << type;
      EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{2, 2})) << march << " " << type;
      EXPECT_EQ(conv.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(size_t{8} * 4, 64)) << march << " " << type;
      EXPECT_EQ(conv.inputs.at(1)->GetShifts(), std::vector<int8_t>(8, 8)) << march << " " << type;
    }
  }
}

// The first generation's pooling unit averages at the result shift 9 alone: an average, or a
// global average of one window, of another result shift is a depthwise convolution whose weight
// and shift give that result shift's reciprocal.
TEST(LowerPoolingToNativeTest, AFirstGenerationAverageOfAnotherResultShiftIsADepthwiseConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    T4<uint32_t> out;
    int32_t mode;
    uint32_t shift;
    int8_t want_weight;
    int8_t want_shift;
  };
  // 2^11 / 4 = 512 is 64 at shift 8; 2^12 / 4 = 1024 is 64 at shift 8; 2^7 / 4 = 32 stays.
  const Case kCases[] = {
      {"Q7A average 2x2 stride 2 at shift 11", kMarchQ7A, {1, 6, 6, 16}, {1, 3, 3, 16}, 1, 11, 64, 8},
      {"Q7 average 2x2 stride 2 at shift 7", kMarchQ7, {1, 6, 6, 16}, {1, 3, 3, 16}, 1, 7, 32, 7},
      {"Q7 global 2x2 at shift 12", kMarchQ7, {1, 2, 2, 16}, {1, 1, 1, 16}, 2, 12, 64, 8},
  };
  for (const Case& c : kCases) {
    // The convolution is expected to keep the stride given here, also for the global case, which
    // stays at 1x1. Only the form that remains a pooling is moved to stride 2.
    const HwPair<uint32_t> stride = c.mode == 2 ? HwPair<uint32_t>{1, 1} : HwPair<uint32_t>{2, 2};
    auto pooling = MakePooling("p", c.in, c.out, {2, 2}, {0, 0}, stride, c.mode);
    pooling->avg_shift_ = c.shift;
    PassFixture f(c.march, {pooling});
    const InstList got = pass::LowerPoolingToNative(*f.pm, pooling);
    const ConvInst& conv = OnlyConv(got);
    EXPECT_EQ(conv.name, "dws_as_p") << c.name;
    EXPECT_EQ(conv.inputs.at(0), pooling->inputs.at(0)) << c.name;
    EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{2, 2})) << c.name;
    EXPECT_EQ(conv.stride, stride) << c.name;
    const Tensor& weight = *conv.inputs.at(1);
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(size_t{16} * 4, c.want_weight)) << c.name;
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(16, c.want_shift)) << c.name;
  }
}

// The fully connected weight of the large global average pooling applied to `fetch` (the fetch
// buffer's bytes, h x w8 x 4 lanes): one sum per kernel.
std::vector<int64_t> ApplyFcWeight(const Tensor& weight, const std::vector<int64_t>& fetch) {
  const std::vector<int8_t>& w = weight.GetData<int8_t>();
  // The weight holds 8 kernels one after the other, each as long as the fetch buffer, so kernel k
  // begins at k x k_len.
  const size_t k_len = fetch.size();
  std::vector<int64_t> sums(8, 0);
  for (size_t k = 0; k < 8; ++k) {
    for (size_t o = 0; o < k_len; ++o) sums[k] += int64_t{w.at(k * k_len + o)} * fetch[o];
  }
  return sums;
}

// A global average over a large map keeps its pooling object but gains three inputs: a fetch
// buffer, a fully connected weight and a bias. The buffer's rows are rounded up to a multiple of 8
// pixels, 10 to 16 and 3 to 8, so the weight has to pass over the pixels that rounding adds.
TEST(LowerPoolingToNativeTest, LargeGlobalAveragePoolingOnTheFirstGeneration) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    uint32_t shift;
    uint32_t want_w8;
    // The area's reciprocal rounded down: 2^12 / 64 = 64, 2^13 / 90 = 91.02 gives 91, and 2^12 /
    // 36 = 113.8 gives 113. The area counts the real pixels, not the rounded rows.
    int8_t want_value;
    uint32_t want_bias_type;
  };
  const Case kCases[] = {
      {"Q7A 8x8", kMarchQ7A, {1, 8, 8, 4}, 12, 8, 64, ELEMENT_TYPE_INT64},
      {"Q7 9x10, rows rounded up to 16", kMarchQ7, {1, 9, 10, 4}, 13, 16, 91, ELEMENT_TYPE_INT32},
      {"Q7A 12x3", kMarchQ7A, {1, 12, 3, 4}, 12, 8, 113, ELEMENT_TYPE_INT64},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, {1, 1, 1, 4}, {c.in.h, c.in.w}, {0, 0}, {1, 1}, 2);
    pooling->avg_shift_ = c.shift;
    const std::shared_ptr<Tensor> in = pooling->inputs.at(0);
    in->SetShift(3);
    pooling->outputs.at(0)->SetShift(5);
    PassFixture f(c.march, {pooling});
    f.march->pooling_config.pooling_flag_a = false;
    EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pooling), InstList{pooling}) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    ASSERT_EQ(pooling->inputs.size(), 4u) << c.name;
    EXPECT_EQ(pooling->name, "p") << c.name;
    EXPECT_EQ(pooling->inputs[0], in) << c.name;

    const Tensor& fetch = *pooling->inputs[1];
    EXPECT_EQ(fetch.name, "GAP_FETCH_ROI_BUF_of_p") << c.name;
    EXPECT_TRUE(fetch.IsRoot()) << c.name;
    EXPECT_EQ(fetch.GetTensorType(), kTensorSramBuffer) << c.name;
    EXPECT_EQ(fetch.GetRealDim(), (T4<uint32_t>{1, c.in.h, c.want_w8, 4})) << c.name;

    const Tensor& weight = *pooling->inputs[2];
    // One kernel covers the entire buffer: for 9x10 that is 4 x 9 x 16 = 576 bytes, of which 360
    // belong to real pixels.
    const uint32_t k_len = 4 * c.in.h * c.want_w8;
    EXPECT_EQ(weight.name, "FC_WEIGHT_of_p") << c.name;
    EXPECT_EQ(weight.GetRealDimVector(), (std::vector<uint32_t>{8, 1, 1, k_len})) << c.name;
    // Kernel k sums lane k of the real pixels only, whatever the rounding pixels hold.
    const std::vector<int64_t> bytes = RandomInt8(k_len, 5);
    // There are 8 kernels but only 4 lanes, so the totals of kernels 4 to 7 stay 0 and their
    // weights must select nothing.
    std::vector<int64_t> want(8, 0);
    const int8_t value = c.want_value;
    EXPECT_EQ(weight.GetShifts().at(0), static_cast<int8_t>(c.shift)) << c.name;
    for (uint32_t h = 0; h < c.in.h; ++h) {
      for (uint32_t w = 0; w < c.in.w; ++w) {
        // The position uses the rounded width as the row length, while the loop stops at the real
        // width. A nonzero weight on a rounding pixel would add a random byte to the sum and break
        // the comparison.
        for (uint32_t k = 0; k < 4; ++k) want[k] += value * bytes[(h * c.want_w8 + w) * 4 + k];
      }
    }
    EXPECT_EQ(ApplyFcWeight(weight, bytes), want) << c.name;

    const Tensor& bias = *pooling->inputs[3];
    EXPECT_EQ(bias.name, "FC_BIAS_of_p") << c.name;
    EXPECT_EQ(bias.GetRealDimVector(), (std::vector<uint32_t>{8, 1, 1, 1})) << c.name;
    EXPECT_EQ(bias.GetElementType(), c.want_bias_type) << c.name;
    EXPECT_TRUE(bias.IsEncoded()) << c.name;
    EXPECT_EQ(bias.attributes->endianness, 1) << c.name;
    if (c.want_bias_type == ELEMENT_TYPE_INT64) {
      EXPECT_EQ(bias.GetData<int64_t>().size(), 8u) << c.name;
    } else {
      EXPECT_EQ(bias.GetData<int32_t>().size(), 8u) << c.name;
    }

    // The four-input form is what the next round keeps.
    EXPECT_EQ(pass::LowerPoolingToNative(*f.pm, pooling), InstList{pooling}) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
  }
}

TEST(LowerPoolingToNativeTest, ScaleQuantisedLargeGlobalAveragePoolingWarnsOnce) {
  // With a scale record the rescaling is done by the record's scale and shifts, so the weight only
  // sums. The two output scales are equal on purpose, as scales that differ end in an internal
  // error, and no result shift is set next to them for the same reason.
  auto pooling = MakePooling("p", {1, 8, 8, 4}, {1, 1, 1, 4}, {8, 8}, {0, 0}, {1, 1}, 2);
  pooling->inputs.at(0)->SetShift(3);
  pooling->outputs.at(0)->SetShift(5);
  kernel::SQuantiParam param;
  param.accu_right_shift = {2};
  param.output_scale = {3, 3};
  param.output_right_shift = {4};
  pooling->SetSQuantiParam(param);
  PassFixture f(kMarchQ7A, {pooling});
  f.march->pooling_config.pooling_flag_a = false;
  ::testing::internal::CaptureStderr();
  pass::LowerPoolingToNative(*f.pm, pooling);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("WARNING: Q7A SQuantiPooling is transfer to FC SConv."),
            std::string::npos);
  ASSERT_EQ(pooling->inputs.size(), 4u);
  EXPECT_EQ(pooling->inputs[3]->GetElementType(), ELEMENT_TYPE_INT64);
  EXPECT_EQ(pooling->inputs[3]->GetData<int64_t>().size(), 8u);
  // The pooling's own record keeps its lists as they were.
  EXPECT_EQ(pooling->sq_param->output_scale, (std::vector<int32_t>{3, 3}));
  const std::vector<int8_t>& w = pooling->inputs[2]->GetData<int8_t>();
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), 1) << "no averaging weight with scales";
}

// With its rounding flag the bias words of a requantising large global average hold both halves
// of its rounding: 2 + round(2^15 / 3) x 4 = 43694, held as 21847 shifted left by 1, with the
// record's scale and shifts.
TEST(LowerPoolingToNativeTest, RoundingScaleQuantisedLargeGlobalAveragePoolingFoldsBothHalves) {
  // The values are picked so that each half is easy to follow: an accumulator shift of 2 has the
  // half 2, an output shift of 16 has the half 2^15. Divided by the scale, 32768 / 3 rounds to
  // 10923, and x 4 carries it back before the accumulator shift: 43692 + 2 = 43694.
  auto pooling = MakePooling("p", {1, 8, 8, 4}, {1, 1, 1, 4}, {8, 8}, {0, 0}, {1, 1}, 2);
  pooling->inputs.at(0)->SetShift(3);
  pooling->outputs.at(0)->SetShift(5);
  kernel::SQuantiParam param;
  param.accu_right_shift = {2};
  param.output_scale = {3};
  param.output_right_shift = {16};
  pooling->SetSQuantiParam(param);
  pooling->pooling_flag_a_ = true;
  PassFixture f(kMarchQ7A, {pooling});
  f.march->pooling_config.pooling_flag_a = false;
  ::testing::internal::CaptureStderr();
  pass::LowerPoolingToNative(*f.pm, pooling);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pooling->inputs.size(), 4u);
  const std::vector<int64_t> words = pooling->inputs[3]->GetData<int64_t>();
  ASSERT_EQ(words.size(), 8u);
  for (int64_t word : words) {
    // Cuts `width` bits out of the word, beginning at bit `low`. The cast to unsigned comes first,
    // so the top fields are not filled with copies of the sign bit.
    const auto bits = [word](uint32_t low, uint32_t width) {
      return (static_cast<uint64_t>(word) >> low) & ((uint64_t{1} << width) - 1);
    };
    // 43694 is above 32767, the largest signed 16-bit value, so it is stored halved. Being even it
    // loses nothing: 21847 x 2 = 43694.
    EXPECT_EQ(bits(0, 16), 21847u);
    EXPECT_EQ(bits(56, 4), 1u) << "bias left shift";
    EXPECT_EQ(bits(16, 15), 3u) << "output scale";
    EXPECT_EQ(bits(46, 5), 2u) << "accumulator right shift";
    EXPECT_EQ(bits(51, 5), 16u) << "output right shift";
  }
  EXPECT_TRUE(pooling->sq_param->bias_left_shift.empty()) << "the pooling's record is left as it was";
}

TEST(LowerPoolingToNativeTest, LargeGlobalAveragePoolingRefusals) {
  struct Case {
    const char* name;
    // Turns a pooling that would otherwise be accepted into the one refused here, so each case
    // differs from the common setup in a single respect.
    std::function<void(PoolingInst&)> edit;
    const char* message;
  };
  // EXPECT_DEATH searches the error output for these texts as regular expressions, so each needs
  // to match only part of what is printed.
  const Case kCases[] = {
      {"channel shifts differ",
       [](PoolingInst& p) {
         p.inputs.at(0)->SetShifts({1, 2, 1, 1});
       },
       "Global Average Pooling shifts must be same."},
      {"scales with a shift",
       [](PoolingInst& p) {
         p.SetSQuantiParam(kernel::SQuantiParam{});
         p.avg_shift_ = 2;
       },
       "internal error: \n"},
      {"scales differ per channel",
       [](PoolingInst& p) {
         kernel::SQuantiParam param;
         param.output_scale = {1, 2};
         p.SetSQuantiParam(param);
       },
       "internal error: \n"},
      {"an int32 output, which the fully connected form does not write",
       [](PoolingInst& p) { p.outputs.at(0)->attributes->element_type = ELEMENT_TYPE_INT32; },
       "unsupported model: layer \"p\": a global average pooling over 8 x 8 positions with an int32 output is not "
       "supported on the first generation, which averages a map above 7 x 7 into int8 results alone\n"},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", {1, 8, 8, 4}, {1, 1, 1, 4}, {8, 8}, {0, 0}, {1, 1}, 2);
    pooling->avg_shift_ = 13;
    pooling->inputs.at(0)->SetShift(3);
    pooling->outputs.at(0)->SetShift(5);
    // The edit comes after the common shifts, so that it can replace them, and before the fixture
    // and the lowering see the pooling.
    c.edit(*pooling);
    PassFixture f(kMarchQ7A, {pooling});
    f.march->pooling_config.pooling_flag_a = false;
    // The lowering runs in a child process, so whatever it changed before it stopped does not show
    // in this one, and the loop goes on to the next case.
    EXPECT_DEATH(pass::LowerPoolingToNative(*f.pm, pooling), c.message) << c.name;
  }
}

TEST(LowerPoolingToNativeTest, InternalErrors) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    int32_t mode;
    const char* message;
  };
  // Each case is built to get past the earlier conditions and reach its own. Mode 7 uses a 5x5
  // window, which V31 does not keep as it is, and the padding case has a kernel equal to the 9x9
  // map, so that the kernel check does not stop it first.
  const Case kCases[] = {
      {"1x1 kernel", {1, 4, 4, 8}, {1, 4, 4, 8}, {1, 1}, {0, 0}, 0, "1x1 pooling should have been transformed"},
      {"mode 7", {1, 9, 9, 8}, {1, 5, 5, 8}, {5, 5}, {0, 0}, 7, "Layer: p has invalid pooling mode"},
      {"global kernel",
       {1, 9, 9, 8},
       {1, 1, 1, 8},
       {5, 5},
       {0, 0},
       2,
       "The kernel shape is different from feature size for Global Average Pooling."},
      {"global padding",
       {1, 9, 9, 8},
       {1, 1, 1, 8},
       {9, 9},
       {1, 1},
       2,
       "The padding size of Global Average Pooling is not zero."},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, c.out, c.kernel, c.padding, {1, 1}, c.mode);
    PassFixture f(kMarchV31, {pooling});
    EXPECT_DEATH(pass::LowerPoolingToNative(*f.pm, pooling), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
