// Tests of the convolution pre-processing pass: which strides are rewritten on each march, the
// denser convolution and the fetch or slice that picks every k-th row and column, the upsampled
// sumin, and the float32 postponement.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// The brace lists below fill this in declaration order, and the pairs hold h first, then w. `out`
// is written by hand and not derived, so it has to agree with the rest: 64 rows, kernel 3 and
// stride 4 give (64 - 3) / 4 + 1 = 16. Padding left out of a list is zero.
struct ConvShape {
  T4<uint32_t> in;
  HwPair<uint32_t> kernel;
  HwPair<uint32_t> stride;
  T4<uint32_t> out;
  HwPair<int32_t> padding = {0, 0};
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, dims, type);
  t->SetShift(0);
  return t;
}

// Builds a group-1 int8 convolution whose weight is out.c x kernel h x kernel w x in.c. Constant
// contents are enough, because the tests in this namespace compare shapes and graph structure and
// do not evaluate values. A null `sumin` gives the plain form without the extra addend.
std::shared_ptr<ConvInst> MakeConv(const ConvShape& s, std::shared_ptr<Tensor> sumin = nullptr,
                                   uint32_t out_type = ELEMENT_TYPE_INT8) {
  const uint32_t c = s.in.c;
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({s.out.c, s.kernel[0], s.kernel[1], c});
  weight->SetData(std::vector<int8_t>(static_cast<size_t>(s.out.c) * s.kernel[0] * s.kernel[1] * c, 1));
  weight->SetShifts(std::vector<int8_t>(s.out.c, 0));
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({s.out.c});
  bias->SetData(std::vector<int32_t>(s.out.c, 0));
  bias->SetShifts(std::vector<int8_t>(s.out.c, 0));
  return MakeConvInst("conv", Feature("x", s.in), weight, bias, std::move(sumin), Feature("y", s.out, out_type),
                      s.kernel, s.padding, s.stride, 1);
}

void RunOnce(PassFixture& f) { pass::PassPreProcessConvolution().Run(*f.pm); }

TEST(PassPreProcessConvolutionTest, WorkedExampleFetchesEveryOtherRowOfTheDenserOutput) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t bits;
    int32_t mode;
  };
  const Case kCases[] = {{"doraq", kMarchV31, 16, 2}, {"doraq-e", kMarchV3E, 16, 2}, {"velna", kMarchQ7, 8, 1}};
  for (const auto& c : kCases) {
    // At stride 4 the 64 rows give 16 outputs. The rewrite halves the stride to 2 and leaves (16 -
    // 1) * 2 + 1 = 31 dense rows, the last of which, row 30, is the 16th one the fetch keeps.
    auto conv = MakeConv({{1, 64, 64, 16}, {3, 3}, {4, 4}, {1, 16, 16, 16}});
    // Held before the run, since the pass gives the convolution a new output and hands this one to
    // the fetch.
    const std::shared_ptr<Tensor> y = conv->outputs[0];
    PassFixture f(c.march, {conv});
    RunOnce(f);
    EXPECT_EQ(conv->conv_type, ConvKind::NORMAL) << c.name;
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "conv_fetch_data"})) << c.name;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{2, 2})) << c.name;
    const Tensor& dense = *conv->outputs[0];
    EXPECT_EQ(dense.name, "y_small_stride") << c.name;
    EXPECT_EQ(dense.GetRealDim(), (T4<uint32_t>{1, 31, 31, 16})) << c.name;
    EXPECT_TRUE(dense.IsRoot()) << c.name;
    auto* fetch = dynamic_cast<RoiResizeInst*>(f.pm->insts_[1].get());
    ASSERT_NE(fetch, nullptr) << c.name;
    EXPECT_EQ(fetch->inputs[0].get(), &dense) << c.name;
    EXPECT_EQ(fetch->outputs[0], y) << c.name;
    // A step of 2 in fixed point: 2 << 16 = 131072 on the second generation, 2 << 8 = 512 on the
    // first. Starting at coordinate 0, it reads rows 0, 2, ..., 30.
    EXPECT_EQ(fetch->step_with_decimal_, (HwPair<int32_t>{2 << c.bits, 2 << c.bits})) << c.name;
    EXPECT_EQ(fetch->step_decimal_bit_num_, (HwPair<int32_t>{c.bits, c.bits})) << c.name;
    EXPECT_EQ(fetch->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, 0})) << c.name;
    EXPECT_EQ(fetch->resizing_roi_size_, (HwPair<int32_t>{31, 31})) << c.name;
    EXPECT_EQ(fetch->intermediate_result_type_, c.mode) << c.name;
    EXPECT_EQ(fetch->interpolate_with_rounding_, c.mode == 2) << c.name;
    EXPECT_EQ(fetch->original_inst.get(), conv.get()) << c.name;
    EXPECT_GE(f.pm->num_changes_, 1u) << c.name;

    // Stride 2 is one the hardware runs: the rerun changes nothing.
    f.pm->num_changes_ = 0;
    RunOnce(f);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(f.pm->insts_.size(), 2u) << c.name;
  }
}

// A kernel that covers the whole input makes one window while the padding is small: 3 + 2 * 1 - 3
// = 2 is below stride 3, so the stride has no effect and may stay. With kernel 5 and padding 2
// there are (5 + 4 - 5) / 3 + 1 = 2 windows, and the stride matters again.
TEST(PassPreProcessConvolutionTest, StridesTheHardwareLacksAreRewritten) {
  struct Case {
    const char* name;
    uint32_t march;
    ConvShape shape;
    HwPair<uint32_t> want_stride;  // the convolution's stride afterwards
    T4<uint32_t> want_dense;       // its output afterwards; the original output when kept
  };
  // A rewritten output has (out - 1) * factor + 1 rows, where factor is old stride / new stride,
  // and not the full extent the denser stride could give: for "3x3" that is (5 - 1) * 3 + 1 = 13,
  // although 16 - 3 + 1 = 14 rows would fit. The last kept row is thus the last dense row. For
  // "6x6" the factor is 3 as well, because the stride drops to 2 and not to 1.
  const Case kCases[] = {
      {"2x2 first generation", kMarchQ7, {{1, 16, 16, 16}, {3, 3}, {2, 2}, {1, 7, 7, 16}}, {2, 2}, {1, 7, 7, 16}},
      {"2x2 second generation", kMarchV31, {{1, 16, 16, 16}, {3, 3}, {2, 2}, {1, 7, 7, 16}}, {2, 2}, {1, 7, 7, 16}},
      {"2x1 first generation", kMarchQ7A, {{1, 16, 16, 16}, {3, 3}, {2, 1}, {1, 7, 14, 16}}, {2, 1}, {1, 7, 14, 16}},
      {"2x1 second generation", kMarchV31, {{1, 16, 16, 16}, {3, 3}, {2, 1}, {1, 7, 14, 16}}, {1, 1}, {1, 13, 14, 16}},
      {"3x3 over the whole input", kMarchV3E, {{1, 3, 3, 16}, {3, 3}, {3, 3}, {1, 1, 1, 16}}, {3, 3}, {1, 1, 1, 16}},
      {"3x3 over the whole padded input",
       kMarchQ7A,
       {{1, 3, 3, 16}, {3, 3}, {3, 3}, {1, 1, 1, 16}, {1, 1}},
       {3, 3},
       {1, 1, 1, 16}},
      // A kernel over the whole input, padded into two windows in each direction it covers.
      {"5x5 over the whole padded input, two windows",
       kMarchQ7A,
       {{1, 5, 5, 16}, {5, 5}, {3, 3}, {1, 2, 2, 16}, {2, 2}},
       {1, 1},
       {1, 4, 4, 16}},
      {"5x5 over the whole padded input, two windows",
       kMarchV31,
       {{1, 5, 5, 16}, {5, 5}, {3, 3}, {1, 2, 2, 16}, {2, 2}},
       {1, 1},
       {1, 4, 4, 16}},
      {"5x1 over a padded column, two windows",
       kMarchQ7,
       {{1, 5, 1, 16}, {5, 1}, {3, 1}, {1, 2, 1, 16}, {2, 0}},
       {1, 1},
       {1, 4, 1, 16}},
      {"3x3", kMarchV31, {{1, 16, 16, 16}, {3, 3}, {3, 3}, {1, 5, 5, 16}}, {1, 1}, {1, 13, 13, 16}},
      {"6x6", kMarchQ7, {{1, 32, 32, 16}, {3, 3}, {6, 6}, {1, 5, 5, 16}}, {2, 2}, {1, 13, 13, 16}},
      {"1x1 kernel is left alone", kMarchV31, {{1, 16, 16, 16}, {1, 1}, {4, 4}, {1, 4, 4, 16}}, {4, 4}, {1, 4, 4, 16}},
  };
  for (const auto& c : kCases) {
    auto conv = MakeConv(c.shape);
    PassFixture f(c.march, {conv});
    RunOnce(f);
    EXPECT_EQ(conv->stride, c.want_stride) << c.name;
    EXPECT_EQ(conv->outputs[0]->GetRealDim(), c.want_dense) << c.name;
    // The table needs no flag for this: a changed stride means that a picking instruction follows
    // the convolution, an unchanged one that the list still holds the convolution alone.
    const bool rewritten = c.want_stride != c.shape.stride;
    EXPECT_EQ(f.pm->insts_.size(), rewritten ? 2u : 1u) << c.name;
  }
}

// Stride 2x2 is kept for a 3x3 kernel in the table test above, yet here it has to fall to 1x1: the
// wide depthwise kernel, not the stride, forces the rewrite. The dense output has (12 - 1) * 2 + 1
// = 23 rows and columns.
TEST(PassPreProcessConvolutionTest, WideKernelDepthwiseRunsAtStrideOne) {
  // 16 groups of one channel: a depthwise convolution, with a kernel above the depthwise limit.
  int depthwise_seen = 0;
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    const uint32_t k = march == kMarchQ7 ? 9 : 11;
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    // The last weight dimension is 1, not the 16 input channels, since each of the 16 groups reads
    // a single channel.
    weight->SetRealDimVector({16, k, k, 1});
    weight->SetData(std::vector<int8_t>(16 * k * k, 1));
    weight->SetShifts(std::vector<int8_t>(16, 0));
    auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({16});
    bias->SetData(std::vector<int32_t>(16, 0));
    bias->SetShifts(std::vector<int8_t>(16, 0));
    auto conv = MakeConvInst("conv", Feature("x", {1, 32, 32, 16}), weight, bias, nullptr,
                             Feature("y", {1, 12, 12, 16}), {k, k}, {0, 0}, {2, 2}, 16);
    PassFixture f(march, {conv});
    f.options.detailed_optimizations.at(kDepthwise).enabled = 1;
    RunOnce(f);
    if (conv->conv_type != ConvKind::DEPTHWISE) continue;  // the march classifies it otherwise
    ++depthwise_seen;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1})) << march;
    EXPECT_EQ(conv->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 23, 23, 16})) << march;
  }
  // The loop skips a march that classifies the convolution otherwise, so without this count the
  // test could pass with no check made.
  EXPECT_GT(depthwise_seen, 0);
}

TEST(PassPreProcessConvolutionTest, SuminIsUpsampledAndTrimmedOnTheSecondGeneration) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    // The sumin has the shape of the original 16x16 output. Once the convolution writes 31x31, the
    // addend must have that size too: upsampling by 2 gives 32x32, one row and one column too
    // many, and the slice cuts it to 31x31.
    auto sumin = Feature("s", {1, 16, 16, 16});
    auto conv = MakeConv({{1, 64, 64, 16}, {3, 3}, {4, 4}, {1, 16, 16, 16}}, sumin);
    PassFixture f(march, {conv});
    RunOnce(f);
    ASSERT_EQ(InstNames(f.pm->insts_),
              (std::vector<std::string>{"s_upsample_inst", "s_upsample_inst_slice_from_upsample", "conv",
                                        "conv_fetch_data"}));
    auto* up = dynamic_cast<CompositeInst*>(f.pm->insts_[0].get());
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->inputs, (std::vector<std::shared_ptr<Tensor>>{sumin}));
    EXPECT_EQ(up->mode, 1);
    EXPECT_EQ(up->factor_h, 2);
    EXPECT_EQ(up->factor_w, 2);
    EXPECT_EQ(up->outputs[0]->name, "s_upsample");
    EXPECT_EQ(up->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 32, 32, 16}));
    auto* trim = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
    ASSERT_NE(trim, nullptr);
    EXPECT_EQ(trim->inputs[0], up->outputs[0]);
    EXPECT_EQ(trim->outputs[0]->name, "s_upsample_slice_output");
    EXPECT_EQ(trim->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 31, 31, 16}));
    // end_ bounds the region in the upsampled input and output_end_ the region written, so it is
    // the output bound that drops the last row and column.
    EXPECT_EQ(trim->end_, (T4<int32_t>{1, 32, 32, 16}));
    EXPECT_EQ(trim->output_end_, (T4<int32_t>{1, 31, 31, 16}));
    EXPECT_EQ(conv->inputs.at(conv->GetSuminIndex()), trim->outputs[0]);
    EXPECT_EQ(up->original_inst.get(), conv.get());
    EXPECT_EQ(trim->original_inst.get(), conv.get());
  }
}

TEST(PassPreProcessConvolutionTest, SuminNeedingTheRewriteOnTheFirstGenerationIsRefused) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    auto conv = MakeConv({{1, 64, 64, 16}, {3, 3}, {4, 4}, {1, 16, 16, 16}}, Feature("s", {1, 16, 16, 16}));
    PassFixture f(march, {conv});
    // The statement of a death test runs in a child process, so the abort there leaves this
    // process and the loop intact.
    EXPECT_DEATH(RunOnce(f), "internal error: Not Support!");
    // A kernel over the whole input takes two windows when padded: it needs the rewrite too.
    auto covering = MakeConv({{1, 5, 5, 16}, {5, 5}, {3, 3}, {1, 2, 2, 16}, {2, 2}}, Feature("s", {1, 2, 2, 16}));
    PassFixture g(march, {covering});
    EXPECT_DEATH(RunOnce(g), "internal error: Not Support!");
  }
}

// The dilation split of the first generation reads the input at the convolution's stride, sumin
// and all: a dilated convolution is left to it, whatever its stride.
TEST(PassPreProcessConvolutionTest, DilatedConvolutionOfTheFirstGenerationIsLeftToTheDilationSplit) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const bool with_sumin : {false, true}) {
      // With dilation 3 the 3x3 kernel spans (3 - 1) * 3 + 1 = 7 rows, so the output has (64 - 7)
      // / 4 + 1 = 15 rows. Without dilation the same 4x4 stride is rewritten, as the worked
      // example shows for kMarchQ7.
      auto conv = MakeConv({{1, 64, 64, 16}, {3, 3}, {4, 4}, {1, 15, 15, 16}},
                           with_sumin ? Feature("s", {1, 15, 15, 16}) : nullptr);
      conv->dilation = {3, 3};
      PassFixture f(march, {conv});
      RunOnce(f);
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"})) << march << " " << with_sumin;
      EXPECT_EQ(conv->stride, (HwPair<uint32_t>{4, 4})) << march;
      EXPECT_EQ(conv->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 15, 15, 16})) << march;
    }
  }
}

TEST(PassPreProcessConvolutionTest, WiderOutputsAreSlicedWithTheLongStride) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t work_mode;
  };
  const Case kCases[] = {{"velna", kMarchQ7, 3}, {"velna2", kMarchQ7A, 3}, {"doraq", kMarchV31, 0}};
  for (const auto& c : kCases) {
    // An int16 output takes the slice path instead of the fetch used for int8. The stride falls
    // from 6 to 2, the dense output has (5 - 1) * 3 + 1 = 13 rows, and step 3 keeps rows 0, 3, 6,
    // 9 and 12.
    auto conv = MakeConv({{1, 32, 32, 16}, {3, 3}, {6, 6}, {1, 5, 5, 16}}, nullptr, ELEMENT_TYPE_INT16);
    const std::shared_ptr<Tensor> y = conv->outputs[0];
    PassFixture f(c.march, {conv});
    RunOnce(f);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "conv_slicefill_longstride"})) << c.name;
    auto* keep = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
    ASSERT_NE(keep, nullptr) << c.name;
    EXPECT_EQ(keep->step_, (T4<int32_t>{1, 3, 3, 1})) << c.name;
    EXPECT_EQ(keep->end_, (T4<int32_t>{1, 13, 13, 16})) << c.name;
    EXPECT_EQ(keep->output_end_, (T4<int32_t>{1, 5, 5, 16})) << c.name;
    EXPECT_EQ(keep->outputs[0], y) << c.name;
    EXPECT_EQ(keep->work_mode_, c.work_mode) << c.name;
  }
}

// Postponing leaves the graph as it is and counts in num_postponed_changes_, which the pass adds
// to on both runs and does not reset: 1 after the first, 2 after the second. The stride and the
// list length show that no part of the rewrite was done early.
TEST(PassPreProcessConvolutionTest, Float32OutputPostponesEveryRun) {
  auto conv = MakeConv({{1, 64, 64, 16}, {3, 3}, {4, 4}, {1, 16, 16, 16}}, nullptr, ELEMENT_TYPE_FLOAT32);
  PassFixture f(kMarchV31, {conv});
  for (uint64_t run = 1; run <= 2; ++run) {
    RunOnce(f);
    EXPECT_EQ(f.pm->num_postponed_changes_, run);
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{4, 4}));
    EXPECT_EQ(f.pm->insts_.size(), 1u);
  }
}

}  // namespace
}  // namespace qxdk::testing
