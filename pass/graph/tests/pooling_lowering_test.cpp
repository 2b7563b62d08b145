// The pooling lowering routines: padding legalisation and peeling, the average multiplier, the
// one-wide and 1x1 rewrites, the large-stride fetch, the stencil search and its realisation,
// checked for their graphs and, on random int8 data, against direct max pooling.
#include "pass/graph/pooling_lowering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/tests/pooling_reference.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "testsupport/pass/int_evaluator.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const uint32_t kAllMarches[] = {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E};

// Returns the window parameters by value. Several lowering routines change the pooling's stride or
// padding in place, so tests that compare results take this copy before they call the routine.
WindowParams StencilOf(const PoolingInst& pooling) {
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

// Runs `insts` on random int8 values of `in` and checks that `out` holds the direct max pooling
// of `window`.
void ExpectMaxPoolingOf(const InstList& insts, const Tensor& in, const Tensor& out, const WindowParams& window,
                        const std::string& what, uint32_t seed = 7) {
  // The seed is fixed, so a mismatch can be reproduced with the same values.
  const std::vector<int64_t> values = RandomInt8(in.GetRealDim().reduceMultiply(), seed);
  PoolingEvaluator eval;
  eval.Set(in, values);
  // The evaluator runs the list in the given order, so a pad or upscaling must stand before the
  // pooling that reads it.
  eval.Run(insts);
  EXPECT_EQ(eval.Get(out), ReferenceMaxPooling(values, in.GetRealDim(), window)) << what;
}

// ---- Average multiplier ----

TEST(ComputeAvgPoolingMultiplierTest, KeepsOrLowersTheShift) {
  struct Case {
    const char* name;
    HwPair<uint32_t> kernel;
    uint32_t shift;
    uint32_t want_multiplier;
    int32_t want_shift;
  };
  // The multiplier is 2^shift divided by the kernel area, rounded down. 2^6 / 1 = 64 and 2^10 / 9
  // = 113 are kept. 2^9 / 3 = 170 is halved to 85, and the shift drops from 9 to 8 to match.
  const Case kCases[] = {
      {"area 1 shift 6", {1, 1}, 6, 64, 6},
      {"3x3 shift 10", {3, 3}, 10, 113, 10},
      {"1x3 shift 9 drops one bit", {1, 3}, 9, 85, 8},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("avg", {1, 8, 8, 16}, {1, 8, 8, 16}, c.kernel, {0, 0}, {1, 1}, 1);
    pooling->avg_shift_ = c.shift;
    // Start values that no case expects, so an output the routine failed to write would be
    // noticed.
    int32_t shift = -1;
    uint32_t multiplier = 0;
    const auto [exact, reciprocal] = pass::ComputeAvgPoolingMultiplier(pooling, shift, multiplier);
    EXPECT_EQ(multiplier, c.want_multiplier) << c.name;
    EXPECT_EQ(shift, c.want_shift) << c.name;
    // The lowered shift is also written back to the pooling. Multiplier and shift belong together,
    // and keeping the old shift with the halved multiplier would halve the average.
    EXPECT_EQ(pooling->avg_shift_, static_cast<uint32_t>(c.want_shift)) << c.name;
    EXPECT_FLOAT_EQ(reciprocal, 1.0f / static_cast<float>(c.kernel[0] * c.kernel[1])) << c.name;
    // The first returned value is the multiplier before rounding, taken at the final shift: 2^8 /
    // 3 = 85.33 where the integer is 85.
    EXPECT_FLOAT_EQ(exact, std::ldexp(1.0f, c.want_shift) * reciprocal) << c.name;
  }
}

// Halving 227 would drop its lowest bit, where 170 could be halved without loss. The routine
// therefore ends the process with exit code 1 and does not go on with a less exact average.
TEST(ComputeAvgPoolingMultiplierTest, AMultiplierLosingBitsIsRefused) {
  auto pooling = MakePooling("avg3", {1, 8, 8, 16}, {1, 8, 8, 16}, {3, 3}, {1, 1}, {1, 1}, 1);
  pooling->avg_shift_ = 11;  // 2^11 / 9 = 227, odd
  int32_t shift = 0;
  uint32_t multiplier = 0;
  EXPECT_EXIT(pass::ComputeAvgPoolingMultiplier(pooling, shift, multiplier), ::testing::ExitedWithCode(1),
              "unsupported model: Layer: avg3, pooling kernel\\(3x3\\), padding, \\(1x1\\) not supported\\.");
}

// ---- Peeling padding-only outputs ----

TEST(PeelPoolingPaddingOutputsTest, PadsTheRowsComputedFromPaddingAlone) {
  struct Case {
    const char* name;
    uint32_t kernel;
    uint32_t stride;
    int32_t top;
    uint32_t out_h;
    int32_t want_top;
    uint32_t peeled;
  };
  // With kernel 2, stride 2 and top 3 the windows start at rows -3, -1, 1, 3 and 5. The first
  // covers -3 and -2, padding alone, so one output row is peeled and top falls by one stride to 1.
  // With kernel 3, stride 1 and top 4 the windows at -4 and -3 end before row 0, so two rows are
  // peeled and top becomes 2.
  const Case kCases[] = {
      {"kernel 2 stride 2 top 3", 2, 2, 3, 5, 1, 1},
      {"kernel 3 stride 1 top 4", 3, 1, 4, 10, 2, 2},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, c.out_h, 8, 16}, {c.kernel, 1}, {c.top, 0}, {c.stride, 1}, 0);
    // Taken before the call, because peeling lowers the pooling's padding in place and the result
    // must still match the first window.
    const WindowParams before = StencilOf(*pooling);
    std::shared_ptr<Tensor> in = pooling->inputs[0];
    // This tensor object stays the pooling's output but is renamed and made smaller. A new tensor
    // takes over its old name, its full size and its role as model output.
    std::shared_ptr<Tensor> out = pooling->outputs[0];
    out->SetAsModelOutput();
    // The reader shows that consumers are moved to the new, padded tensor and do not stay on the
    // short one.
    auto reader = MakeTestInst(CONV, "reader", {out}, {MakeFeature("r_out")});
    PassFixture f(kMarchV31, {pooling, reader});
    pass::PeelPoolingPaddingOutputs(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"p", "pad_p_out_before_pad", "reader"})) << c.name;
    EXPECT_EQ(pooling->padding[0], c.want_top) << c.name;
    EXPECT_EQ(out->name, "p_out_before_pad") << c.name;
    EXPECT_EQ(out->GetRealDim(), (T4<uint32_t>{1, c.out_h - c.peeled, 8, 16})) << c.name;
    EXPECT_FALSE(out->IsModelOutput()) << c.name;
    const auto& pad = dynamic_cast<const PadInst&>(*f.pm->insts_[1]);
    // The lowest int8 value is what a maximum over padding alone gives, so the padded rows equal
    // the ones that were peeled.
    EXPECT_EQ(pad.pad_value_, -128) << c.name;
    EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, c.peeled, 0, 0})) << c.name;
    EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(pad.original_inst.get(), pooling.get()) << c.name;
    const std::shared_ptr<Tensor> t = pad.outputs[0];
    EXPECT_EQ(t->name, "p_out") << c.name;
    EXPECT_TRUE(t->IsModelOutput()) << c.name;
    EXPECT_EQ(t->GetRealDim(), (T4<uint32_t>{1, c.out_h, 8, 16})) << c.name;
    EXPECT_EQ(reader->inputs[0], t) << c.name;
    ExpectMaxPoolingOf({pooling, f.pm->insts_[1]}, *in, *t, before, c.name);
    // Nothing is left to peel.
    pass::PeelPoolingPaddingOutputs(*f.pm);
    // The counter is not reset after the first call, so 1 here means that the second call added
    // nothing.
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    EXPECT_EQ(f.pm->insts_.size(), 3u) << c.name;
  }
}

TEST(PeelPoolingPaddingOutputsTest, Int16MaxPoolingsAndWindowsOnTheInputStay) {
  // In height this is the same geometry as the kernel 2, stride 2, top 3 case above, so the
  // element type alone keeps it from being peeled.
  auto int16 = MakePooling("p16", {1, 8, 8, 16}, {1, 5, 4, 16}, {2, 2}, {3, 0}, {2, 2}, 0, ELEMENT_TYPE_INT16);
  // Padding bottom is negative here: rows no window reaches are not padded.
  auto plain = MakePooling("p", {1, 9, 9, 16}, {1, 4, 4, 16}, {3, 3}, {1, 1}, {2, 2}, 0);
  PassFixture f(kMarchV31, {int16, plain});
  pass::PeelPoolingPaddingOutputs(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_, (InstList{int16, plain}));
  EXPECT_EQ(int16->padding[0], 3);
}

// On an input of one row with padding top 1, the three output rows look at rows -1, 0 and 1, so
// the first and last come from padding alone. For mode 2, the global average, this is treated as a
// broken graph and not peeled.
TEST(PeelPoolingPaddingOutputsTest, AGlobalPoolingWithPaddingOnlyOutputsIsAnInternalError) {
  auto global = MakePooling("g", {1, 1, 1, 16}, {1, 3, 1, 16}, {1, 1}, {1, 0}, {1, 1}, 2);
  PassFixture f(kMarchV31, {global});
  EXPECT_DEATH(pass::PeelPoolingPaddingOutputs(*f.pm), "internal error: invalid global average pooling\\.");
}

// ---- Padding legalisation ----

TEST(LegalizePoolingPaddingTest, MovesWidePaddingIntoAPad) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    HwPair<int32_t> padding;
    bool rewritten;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
    HwPair<int32_t> new_padding;
  };
  // Input 8x8, kernel 3x3, stride 1: output 8 + 2 * padding - 2 in each axis.
  const Case kCases[] = {
      {"padding 1 stays", kMarchV31, 0, {1, 1}, false, {}, {}, {1, 1}},
      {"velna average padding 2 stays", kMarchQ7, 1, {2, 2}, false, {}, {}, {2, 2}},
      {"doraq max top 3 left 0", kMarchV31, 0, {3, 0}, true, {0, 2, 0, 0}, {0, 2, 0, 0}, {1, 0}},
      {"doraq average top 2 left 2", kMarchV3E, 1, {2, 2}, true, {0, 1, 1, 0}, {0, 1, 1, 0}, {1, 1}},
      {"velna max top 2 left 2", kMarchQ7, 0, {2, 2}, true, {0, 2, 1, 0}, {0, 2, 1, 0}, {0, 1}},
      {"velna2 max top 3 left 0", kMarchQ7A, 0, {3, 0}, true, {0, 3, 0, 0}, {0, 3, 0, 0}, {0, 0}},
  };
  for (const Case& c : kCases) {
    // Padding 3 gives 8 + 6 - 2 = 12 rows. Top and bottom padding are then equal, which is why
    // before and after match in each case.
    const uint32_t oh = 8 + 2 * c.padding[0] - 2;
    const uint32_t ow = 8 + 2 * c.padding[1] - 2;
    auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, oh, ow, 16}, {3, 3}, c.padding, {1, 1}, c.mode);
    const WindowParams window = StencilOf(*pooling);
    std::shared_ptr<Tensor> in = pooling->inputs[0];
    PassFixture f(c.march, {pooling});
    const InstList result = pass::LegalizePoolingPadding(*f.pm, pooling);
    EXPECT_EQ(f.pm->num_changes_, c.rewritten ? 1u : 0u) << c.name;
    EXPECT_EQ(pooling->padding, c.new_padding) << c.name;
    // A list with just the pooling itself is how the routine reports that nothing had to change.
    if (!c.rewritten) {
      EXPECT_EQ(result, InstList{pooling}) << c.name;
      continue;
    }
    ASSERT_EQ(InstNames(result), (std::vector<std::string>{"pad_p_in", "p"})) << c.name;
    const auto& pad = dynamic_cast<const PadInst&>(*result[0]);
    EXPECT_EQ(pad.pad_mode_, 0) << c.name;
    // The fill must not affect the result: -128 can never exceed an int8 input in a maximum, and 0
    // adds nothing to the sum of an average.
    EXPECT_EQ(pad.pad_value_, c.mode == 0 ? -128 : 0) << c.name;
    EXPECT_EQ(pad.pad_before_, c.before) << c.name;
    EXPECT_EQ(pad.pad_after_, c.after) << c.name;
    EXPECT_EQ(pooling->inputs[0]->name, "padded_p_in") << c.name;
    // The pad reads the original input and the pooling reads the padded copy, so other readers of
    // the input are not affected.
    EXPECT_EQ(pad.inputs[0], in) << c.name;
    // The helper compares with direct max pooling, so the average cases are checked by their graph
    // alone.
    if (c.mode == 0) ExpectMaxPoolingOf(result, *in, *pooling->outputs[0], window, c.name);
  }
}

TEST(LegalizePoolingPaddingTest, EdgePaddedMaxPoolingPadsWithTheEdge) {
  auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 10, 10, 16}, {3, 3}, {2, 2}, {1, 1}, 0);
  // With this option set the inserted pad has to use edge mode; a constant border would change
  // which values the outer windows see.
  pooling->pooling_option_a_ = 1;
  PassFixture f(kMarchV31, {pooling});
  const InstList result = pass::LegalizePoolingPadding(*f.pm, pooling);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(dynamic_cast<const PadInst&>(*result[0]).pad_mode_, 1);
}

// The routine is a callback on a generic Inst, so it checks the type itself and ends the process
// on anything but a pooling.
TEST(LegalizePoolingPaddingTest, OnlyPoolingsAreTaken) {
  auto conv = MakeTestInst(CONV, "c", {MakeFeature("x")}, {MakeFeature("y")});
  PassFixture f(kMarchV31, {conv});
  EXPECT_DEATH(pass::LegalizePoolingPadding(*f.pm, conv), "internal error: \nPlease contact");
}

// ---- One-wide max pooling ----

TEST(DecomposeMaxPooling1xNTest, UpscalesTheOneWideAxis) {
  // 1x3 stride 1 on doraq: a composite of the DDR input.
  {
    // The 8 rows are doubled to 16 and the 1x3 window becomes 2x3 with stride 2 in height. Each
    // window then covers both copies of one row, which leaves the maximum as it was.
    auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 8, 6, 16}, {1, 3}, {0, 0}, {1, 1}, 0);
    PassFixture f(kMarchV31, {pooling});
    InstList result;
    // The routine gets the window and the tensors but not the pooling, and adds its Insts to
    // result. The pooling stays unchanged, which is why StencilOf can still be read from it
    // afterwards.
    pass::DecomposeMaxPooling1xN(result, StencilOf(*pooling), pooling->inputs[0].get(), pooling->outputs[0], "mp",
                                 *f.march);
    ASSERT_EQ(InstNames(result), (std::vector<std::string>{"Upsample_nearest_DDR", "mp"}));
    const auto& composite = dynamic_cast<const CompositeInst&>(*result[0]);
    EXPECT_EQ(composite.mode, 1);
    EXPECT_EQ(composite.factor_h, 2);
    EXPECT_EQ(composite.factor_w, 1);
    const Tensor& u = *composite.outputs[0];
    EXPECT_EQ(u.name, "upscale_p_in");
    EXPECT_EQ(u.GetRealDim(), (T4<uint32_t>{1, 16, 8, 16}));
    EXPECT_EQ(u.attributes->padding_value[0], 4);
    const auto& mp = dynamic_cast<const PoolingInst&>(*result[1]);
    EXPECT_EQ(mp.kernel, (HwPair<uint32_t>{2, 3}));
    EXPECT_EQ(mp.stride, (HwPair<uint32_t>{2, 1}));
    EXPECT_EQ(mp.padding, (HwPair<int32_t>{0, 0}));
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], StencilOf(*pooling), "1x3");
  }
  // 3x1 stride 2 with padding top 1 on velna: a pad, then a reshape of mode 8.
  {
    // The padding is made explicit first: 1 + 8 = 9 rows hold four windows of 3 at stride 2
    // exactly, 3 x 2 + 3 = 9, so nothing is added at the bottom.
    auto pooling = MakePooling("q", {1, 8, 8, 16}, {1, 4, 4, 16}, {3, 1}, {1, 0}, {2, 2}, 0);
    PassFixture f(kMarchQ7, {pooling});
    InstList result;
    pass::DecomposeMaxPooling1xN(result, StencilOf(*pooling), pooling->inputs[0].get(), pooling->outputs[0], "mq",
                                 *f.march);
    ASSERT_EQ(InstNames(result), (std::vector<std::string>{"pad_q_in", "reshape_Padded_q_in_for_1xn_pooling", "mq"}));
    const auto& pad = dynamic_cast<const PadInst&>(*result[0]);
    EXPECT_EQ(pad.pad_value_, -128);
    EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 1, 0, 0}));
    EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(pad.outputs[0]->name, "Padded_q_in");
    EXPECT_EQ(dynamic_cast<const ReshapeInst&>(*result[1]).reshape_mode_, 8);
    const auto& mq = dynamic_cast<const PoolingInst&>(*result[2]);
    EXPECT_EQ(mq.kernel, (HwPair<uint32_t>{3, 2}));
    // The width is the one-wide axis here. Doubling it from 8 to 16 also doubles its stride from 2
    // to 4, while the height keeps stride 2.
    EXPECT_EQ(mq.stride, (HwPair<uint32_t>{2, 4}));
    EXPECT_EQ(mq.padding, (HwPair<int32_t>{0, 0}));
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], StencilOf(*pooling), "3x1");
  }
}

TEST(DecomposeMaxPooling1xNTest, TheUpscalingIsNamedAfterTheInputSource) {
  struct Case {
    const char* name;
    int32_t source;
    HwPair<int32_t> padding;
    const char* want;
  };
  const Case kCases[] = {
      {"resizer", kInputFromResizer, {0, 0}, "Upsample_nearest_RESIZER"},
      {"pyramid padded", kInputFromPyramid, {0, 1}, "Upsample_nearest_PYRAMID"},
  };
  for (const Case& c : kCases) {
    // A kernel of width 3 on 8 columns gives 6 outputs, plus one for each column of padding on
    // either side, so 8 in the padded case.
    auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 8, static_cast<uint32_t>(6 + 2 * c.padding[1]), 16}, {1, 3},
                               c.padding, {1, 1}, 0);
    pooling->inputs[0]->SetFeatureType(kFeatureModelInput);
    pooling->inputs[0]->SetInputSource(c.source);
    PassFixture f(kMarchV3E, {pooling});
    InstList result;
    pass::DecomposeMaxPooling1xN(result, StencilOf(*pooling), pooling->inputs[0].get(), pooling->outputs[0], "mp",
                                 *f.march);
    ASSERT_GE(result.size(), 2u) << c.name;
    // The upscaling stands right before the pooling at the end of the list, whether or not a pad
    // comes first. Its name follows the source of the original input even when it reads the padded
    // copy.
    EXPECT_EQ(result[result.size() - 2]->name, c.want) << c.name;
    // What the rewrite makes is no model input, so it comes from DDR.
    for (const auto& inst : result) EXPECT_EQ(inst->outputs[0]->attributes->input_source, kInputFromDdr) << c.name;
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], StencilOf(*pooling), c.name);
  }
}

TEST(DecomposeMaxPooling1xNTest, RefusesWhatItCannotRewrite) {
  // A kernel of 1 on both axes is not one-wide in the sense of this rewrite, so the routine ends
  // with an internal error; such poolings have to be handled by the caller beforehand.
  auto square = MakePooling("p", {1, 8, 8, 16}, {1, 8, 8, 16}, {1, 1}, {0, 0}, {1, 1}, 0);
  PassFixture f(kMarchV31, {square});
  InstList result;
  EXPECT_DEATH(pass::DecomposeMaxPooling1xN(result, StencilOf(*square), square->inputs[0].get(), square->outputs[0],
                                            "x", *f.march),
               "internal error: The max pooling kernel is not 1xn");
  auto odd_source = MakePooling("s", {1, 8, 8, 16}, {1, 8, 6, 16}, {1, 3}, {0, 0}, {1, 1}, 0);
  odd_source->inputs[0]->SetFeatureType(kFeatureModelInput);
  // Written straight into the attributes to give a source outside the named ones. It is reported
  // as a user error with exit code 2, not as an internal one.
  odd_source->inputs[0]->attributes->input_source = 7;
  EXPECT_EXIT(pass::DecomposeMaxPooling1xN(result, StencilOf(*odd_source), odd_source->inputs[0].get(),
                                           odd_source->outputs[0], "x", *f.march),
              ::testing::ExitedWithCode(2), "ERROR: Input source type error\\.");
}

// ---- The callbacks: one-wide kernels and large strides ----

TEST(LowerOneWidePoolingTest, AUselessPoolingDisappears) {
  auto first = MakeTestInst(CONV, "conv1", {MakeFeature("x")}, {MakeFeature("conv1_out")});
  auto pooling =
      std::make_shared<PoolingInst>("pool", first->outputs[0], MakeFeature("pool_out"), HwPair<uint32_t>{1, 1},
                                    HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 0);
  auto second = MakeTestInst(CONV, "conv2", {pooling->outputs[0]}, {MakeFeature("conv2_out")});
  PassFixture f(kMarchV31, {first, pooling, second});
  ::testing::internal::CaptureStderr();
  const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
  // The second call runs inside the same capture. The expected text holds the warning once, so it
  // must not be repeated, although the change is counted both times.
  pass::LowerOneWidePooling(*f.pm, pooling);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // An empty list means that the pooling is replaced by nothing: its reader has been moved to the
  // convolution's output.
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(second->inputs[0], first->outputs[0]);
  EXPECT_EQ(f.pm->num_changes_, 2u);
  EXPECT_EQ(warnings,
            "WARNING: poolThe model has a 1x1 pooling, which is a useless layer, compiler will delete this layer, "
            "recommended to delete this layer when create the model.\n");
}

// A 1x1 window that requantises is no copy: it becomes a depthwise convolution of weight 1 that
// keeps the record, with the pooling's stride, or stride 1 for a global window of one pixel.
TEST(LowerOneWidePoolingTest, ARequantisingUnitPoolingBecomesADepthwiseConvolution) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    T4<uint32_t> out;
    uint32_t stride;
    int32_t mode;
    HwPair<uint32_t> want_stride;
  };
  const Case kCases[] = {
      {"global average of one pixel", {1, 1, 1, 16}, {1, 1, 1, 16}, 2, 2, {1, 1}},
      {"1x1 window of stride 3", {1, 1, 1, 16}, {1, 1, 1, 16}, 3, 1, {3, 3}},
      {"1x1 window of stride 1", {1, 4, 4, 16}, {1, 4, 4, 16}, 1, 1, {1, 1}},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("pool", c.in, c.out, {1, 1}, {0, 0}, {c.stride, c.stride}, c.mode);
    // Sixteen entries, one per channel. The scale and shifts alter the values, and this is what
    // prevents the pooling from being dropped or turned into a plain copy.
    kernel::SQuantiParam record;
    record.output_scale.assign(16, 5);
    record.accu_right_shift.assign(16, 1);
    record.output_right_shift.assign(16, 4);
    pooling->SetSQuantiParam(record);
    PassFixture f(kMarchQ7A, {pooling});
    const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
    ASSERT_EQ(InstNames(result), (std::vector<std::string>{"dws_as_pool"})) << c.name;
    const auto* conv = dynamic_cast<const ConvInst*>(result[0].get());
    ASSERT_NE(conv, nullptr) << c.name;
    EXPECT_EQ(conv->inputs[0], pooling->inputs[0]) << c.name;
    EXPECT_EQ(conv->outputs[0], pooling->outputs[0]) << c.name;
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1})) << c.name;
    EXPECT_EQ(conv->stride, c.want_stride) << c.name;
    // One weight of 1 per channel passes the pixel through unchanged, so the whole effect of the
    // layer lies in the requantisation record.
    EXPECT_EQ(conv->inputs[1]->GetData<int8_t>(), std::vector<int8_t>(16, 1)) << c.name;
    ASSERT_NE(conv->sq_param, nullptr) << c.name;
    EXPECT_EQ(conv->sq_param->output_scale, record.output_scale) << c.name;
    EXPECT_EQ(conv->sq_param->accu_right_shift, record.accu_right_shift) << c.name;
    EXPECT_EQ(conv->sq_param->output_right_shift, record.output_right_shift) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
  }
}

// On the first generation a global average of one pixel into int32 or float32 is no copy either:
// the depthwise convolution writes the pixel's average, or the real value of the pixel times the
// average multiplier, where a resize or a copy writes int8 results alone.
TEST(LowerOneWidePoolingTest, AFirstGenerationGlobalAverageOfOnePixelIntoWideResultsIsADepthwiseConvolution) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (uint32_t type : {ELEMENT_TYPE_INT32, ELEMENT_TYPE_FLOAT32}) {
      auto pooling = MakePooling("pool", {1, 1, 1, 16}, {1, 1, 1, 16}, {1, 1}, {0, 0}, {2, 2}, 2);
      // The output type is changed before the fixture is built and the callback runs, since it is
      // the wide type that rules out a resize or copy.
      pooling->outputs[0]->attributes->element_type = type;
      pooling->avg_shift_ = 9;
      PassFixture f(march, {pooling});
      const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
      ASSERT_EQ(InstNames(result), (std::vector<std::string>{"dws_as_pool"})) << march << " " << type;
      EXPECT_EQ(result[0]->GetType(), CONV) << march << " " << type;
      EXPECT_EQ(result[0]->outputs[0], pooling->outputs[0]) << march << " " << type;
      // The pooling was made with stride 2, but a global window is applied once, so the
      // convolution takes stride 1.
      EXPECT_EQ(dynamic_cast<const ConvInst&>(*result[0]).stride, (HwPair<uint32_t>{1, 1})) << march << " " << type;
    }
  }
}

// With its rounding flag a requantising global average rounds both of its shifts: the bias holds
// half of the accumulator shift's unit and half an output unit as whole units of the 16-bit
// intermediate, 8 + 32768 x 16 = 524296, which the bias word holds as 16384 shifted left by 5;
// the shifts go into the convolution's record alone.
TEST(LowerOneWidePoolingTest, ARoundingRequantisingGlobalAverageFoldsBothHalvesIntoItsBias) {
  auto pooling = MakePooling("pool", {1, 1, 1, 16}, {1, 1, 1, 16}, {1, 1}, {0, 0}, {2, 2}, 2);
  kernel::SQuantiParam record;
  // The record has a single entry for all channels, while the bias and its left shift are expected
  // with 16 entries, one per channel.
  record.output_scale = {1};
  record.accu_right_shift = {4};
  record.output_right_shift = {16};
  pooling->SetSQuantiParam(record);
  pooling->pooling_flag_a_ = true;
  PassFixture f(kMarchQ7A, {pooling});
  const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
  ASSERT_EQ(InstNames(result), (std::vector<std::string>{"dws_as_pool"}));
  const auto* conv = dynamic_cast<const ConvInst*>(result[0].get());
  ASSERT_NE(conv, nullptr);
  // Half the accumulator unit is 2^4 / 2 = 8 and half the output unit is 2^16 / 2 = 32768, scaled
  // by 2^4. The stored word stands for 16384 x 32 = 524288, as the remaining 8 is smaller than one
  // step of 32.
  EXPECT_EQ(conv->inputs[2]->GetData<int32_t>(), std::vector<int32_t>(16, 16384));
  EXPECT_EQ(conv->inputs[2]->GetShifts().at(0), 0);
  ASSERT_NE(conv->sq_param, nullptr);
  EXPECT_EQ(conv->sq_param->bias_left_shift, std::vector<int8_t>(16, 5));
  // The convolution must own a copy of the record. Writing the bias shift into a shared one would
  // change the pooling as well.
  EXPECT_TRUE(pooling->sq_param->bias_left_shift.empty()) << "the pooling's record is left as it was";
}

// Both tensors are visible from outside the model, so neither can stand in for the other and a
// real copy has to stay.
TEST(LowerOneWidePoolingTest, AUselessPoolingBetweenModelInputAndOutputBecomesACopy) {
  auto pooling = MakePooling("pool", {1, 4, 4, 16}, {1, 4, 4, 16}, {1, 1}, {0, 0}, {1, 1}, 0);
  pooling->inputs[0]->SetFeatureType(kFeatureModelInput);
  pooling->outputs[0]->SetAsModelOutput();
  PassFixture f(kMarchV31, {pooling});
  const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
  ASSERT_EQ(InstNames(result), (std::vector<std::string>{"COPY_as_pool"}));
  EXPECT_EQ(result[0]->GetType(), MOVE_TENSOR);
  EXPECT_EQ(result[0]->inputs[0], pooling->inputs[0]);
  EXPECT_EQ(result[0]->outputs[0], pooling->outputs[0]);
}

TEST(LowerOneWidePoolingTest, AnIntermediateInputTakesOverTheModelOutput) {
  auto pooling = MakePooling("pool", {1, 4, 4, 16}, {1, 4, 4, 16}, {1, 1}, {0, 0}, {1, 1}, 0);
  pooling->outputs[0]->SetAsModelOutput();
  // A recognisable index, to show that the input takes over the output's position along with its
  // name and flag.
  pooling->outputs[0]->SetOutputIndex(3);
  PassFixture f(kMarchV31, {pooling});
  EXPECT_TRUE(pass::LowerOneWidePooling(*f.pm, pooling).empty());
  const Tensor& x = *pooling->inputs[0];
  EXPECT_EQ(x.name, "pool_out");
  EXPECT_TRUE(x.IsModelOutput());
  EXPECT_EQ(x.GetOutputIndex(), 3);
}

// A source that another layer reads too keeps the layout that reader gave it, which the model
// output need not have: the output becomes a copy of the source instead of taking it over.
TEST(LowerOneWidePoolingTest, AnInputOtherLayersReadIsCopiedIntoTheModelOutput) {
  auto first = MakeTestInst(CONV, "conv1", {MakeFeature("x")}, {MakeFeature("conv1_out")});
  auto pooling =
      std::make_shared<PoolingInst>("pool", first->outputs[0], MakeFeature("pool_out"), HwPair<uint32_t>{1, 1},
                                    HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 0);
  pooling->outputs[0]->SetAsModelOutput();
  // This second reader is the difference from the test before: with it the source tensor may no
  // longer be renamed and made the model output.
  auto other = MakeTestInst(ELEMENTWISE, "max", {first->outputs[0], MakeFeature("y")}, {MakeFeature("max_out")});
  PassFixture f(kMarchQ7A, {first, pooling, other});
  ::testing::internal::CaptureStderr();
  const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(InstNames(result), (std::vector<std::string>{"COPY_as_pool"}));
  EXPECT_EQ(result[0]->inputs[0], first->outputs[0]);
  EXPECT_EQ(result[0]->outputs[0], pooling->outputs[0]);
  const Tensor& x = *first->outputs[0];
  EXPECT_EQ(x.name, "conv1_out");
  EXPECT_FALSE(x.IsModelOutput());
  EXPECT_EQ(other->inputs[0], first->outputs[0]);
}

TEST(LowerOneWidePoolingTest, StridedUnitPoolingsBecomeAResizeOrASlice) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<int32_t> padding;
    uint32_t stride;
    std::vector<std::string> names;
  };
  // A 1x1 window just picks pixels. Stride 2 on 9 rows reads 0, 2, 4, 6 and 8; with top 1 on 8
  // rows it reads -1, 1, 3, 5 and 7, so a pad comes first. At stride 1 the pad alone gives the 9
  // rows. Stride 300 on 601 rows reads 0, 300 and 600 and goes to a slice instead of a resize.
  const Case kCases[] = {
      {"stride 2 on doraq", kMarchV31, {1, 9, 9, 16}, {1, 5, 5, 16}, {0, 0}, 2, {"roiresize_to_replace_1x1_pooling"}},
      {"stride 2 on velna", kMarchQ7, {1, 9, 9, 16}, {1, 5, 5, 16}, {0, 0}, 2, {"roiresize_to_replace_1x1_pooling"}},
      {"stride 2 padded",
       kMarchV31,
       {1, 8, 8, 16},
       {1, 5, 5, 16},
       {1, 1},
       2,
       {"pad_pool_in", "roiresize_to_replace_1x1_pooling"}},
      {"stride 1 padded", kMarchV31, {1, 8, 8, 16}, {1, 9, 9, 16}, {1, 1}, 1, {"pad_pool_in"}},
      {"stride 300", kMarchV31, {1, 601, 601, 1}, {1, 3, 3, 1}, {0, 0}, 300, {"slice_to_replace_1x1_pooling"}},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("pool", c.in, c.out, {1, 1}, c.padding, {c.stride, c.stride}, 0);
    const WindowParams window = StencilOf(*pooling);
    PassFixture f(c.march, {pooling});
    const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
    ASSERT_EQ(InstNames(result), c.names) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    // The last Inst writes the pooling's own output tensor, so its readers need no rewiring
    // however many Insts were made.
    EXPECT_EQ(result.back()->outputs[0], pooling->outputs[0]) << c.name;
    // The checks follow the kind of the last Inst. The case that ends in a pad enters neither
    // branch and is covered by its name and its values.
    if (const auto* resize = dynamic_cast<const RoiResizeInst*>(result.back().get())) {
      const int32_t f_bits = static_cast<int32_t>(f.march->roi_resize_precision_bits);
      // The step is a fixed-point number with the march's count of fraction bits, so 2 << f_bits
      // is exactly 2.0. The fraction bits stored beside it must agree, or the step would be read
      // at another scale.
      EXPECT_EQ(resize->step_with_decimal_, (HwPair<int32_t>{2 << f_bits, 2 << f_bits})) << c.name;
      EXPECT_EQ(resize->step_decimal_bit_num_, (HwPair<int32_t>{f_bits, f_bits})) << c.name;
      EXPECT_EQ(resize->resizing_roi_size_, (HwPair<int32_t>{5, 5})) << c.name;
      EXPECT_EQ(resize->pad_mode_, 1) << c.name;
    }
    if (const auto* slice = dynamic_cast<const SliceFillInst*>(result.back().get())) {
      EXPECT_EQ(slice->step_, (T4<int32_t>{1, 300, 300, 1})) << c.name;
    }
    for (const auto& inst : result) EXPECT_EQ(inst->original_inst.get(), pooling.get()) << c.name;
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], window, c.name);
  }
}

TEST(LowerOneWidePoolingTest, OneWideMaxPoolingsGoToTheUpscalingRewrite) {
  for (uint32_t march : kAllMarches) {
    auto pooling = MakePooling("pool", {1, 8, 8, 16}, {1, 8, 6, 16}, {1, 3}, {0, 0}, {1, 1}, 0);
    const WindowParams window = StencilOf(*pooling);
    PassFixture f(march, {pooling});
    const InstList result = pass::LowerOneWidePooling(*f.pm, pooling);
    ASSERT_EQ(result.size(), 2u) << march;
    EXPECT_EQ(result[1]->name, "transform_max_pool1d_pool") << march;
    // This path does not touch the change counter, unlike the 1x1 rewrites above, which count one
    // change per call.
    EXPECT_EQ(f.pm->num_changes_, 0u) << march;
    for (const auto& inst : result) EXPECT_EQ(inst->original_inst.get(), pooling.get()) << march;
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], window, "1x3");
    // Average poolings and kernels without a side of 1 are not this callback's.
    auto average = MakePooling("avg", {1, 8, 8, 16}, {1, 8, 6, 16}, {1, 3}, {0, 0}, {1, 1}, 1);
    // A list with the same pooling back means that the callback declined it.
    EXPECT_EQ(pass::LowerOneWidePooling(*f.pm, average), InstList{average});
    auto square = MakePooling("sq", {1, 8, 8, 16}, {1, 4, 4, 16}, {2, 2}, {0, 0}, {2, 2}, 0);
    EXPECT_EQ(pass::LowerOneWidePooling(*f.pm, square), InstList{square});
  }
}

TEST(ReduceLargePoolingStrideTest, FetchesEveryRthOutput) {
  struct Case {
    const char* name;
    uint32_t kernel;
    uint32_t stride;
    uint32_t in;
    uint32_t out;
    uint32_t new_stride;
    uint32_t intermediate;
  };
  // Only windows up to the last fetched one are computed, (out - 1) x r + 1 per axis, with r the
  // old stride over the new. Stride 3 to 1 gives 3 x 3 + 1 = 10. Stride 4 to 2 gives 3 x 2 + 1 =
  // 7, though 8 windows of 2 would fit on 16 rows.
  const Case kCases[] = {
      {"3x3 stride 3", 3, 3, 12, 4, 1, 10},
      {"2x2 stride 4", 2, 4, 16, 4, 2, 7},
  };
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    for (const Case& c : kCases) {
      auto pooling = MakePooling("p", {1, c.in, c.in, 16}, {1, c.out, c.out, 16}, {c.kernel, c.kernel}, {0, 0},
                                 {c.stride, c.stride}, 0);
      const WindowParams window = StencilOf(*pooling);
      // Kept here because the pooling's output is replaced by the intermediate tensor, while the
      // fetch writes this one.
      std::shared_ptr<Tensor> y = pooling->outputs[0];
      PassFixture f(march, {pooling});
      const InstList result = pass::ReduceLargePoolingStride(*f.pm, pooling);
      ASSERT_EQ(InstNames(result), (std::vector<std::string>{"p", "p_fetch_data"})) << c.name;
      EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
      EXPECT_EQ(pooling->stride, (HwPair<uint32_t>{c.new_stride, c.new_stride})) << c.name;
      const Tensor& m = *pooling->outputs[0];
      EXPECT_EQ(m.name, "Input_p_out_modified_stride") << c.name;
      EXPECT_EQ(m.GetRealDim(), (T4<uint32_t>{1, c.intermediate, c.intermediate, 16})) << c.name;
      const auto& fetch = dynamic_cast<const RoiResizeInst&>(*result[1]);
      const int32_t bits = static_cast<int32_t>(f.march->roi_resize_precision_bits);
      // The fetch reads every r-th result: for stride 3 these are rows 0, 3, 6 and 9 of the 10,
      // which are the four outputs first asked for.
      const int32_t r = static_cast<int32_t>(c.stride / c.new_stride);
      EXPECT_EQ(fetch.step_with_decimal_, (HwPair<int32_t>{r << bits, r << bits})) << c.name;
      EXPECT_EQ(fetch.step_decimal_bit_num_, (HwPair<int32_t>{bits, bits})) << c.name;
      EXPECT_EQ(fetch.outputs[0], y) << c.name;
      // The first generation's tiles of the windows' map are cut to what its resizer reads.
      EXPECT_EQ(m.attributes->limit_input_size, march == kMarchQ7) << c.name;
      EXPECT_FALSE(y->attributes->limit_input_size) << c.name;
      // Compared with the window saved before the rewrite, since the pooling itself now has the
      // smaller stride.
      ExpectMaxPoolingOf(result, *pooling->inputs[0], *y, window, c.name);
      // The pooling now runs at its new stride: nothing more to do.
      EXPECT_EQ(pass::ReduceLargePoolingStride(*f.pm, pooling), InstList{pooling}) << c.name;
    }
  }
}

// Three poolings that stay: a 4x4 kernel at stride 4, although a 2x2 kernel at that stride is
// rewritten; an average pooling, although a max pooling of the same shape is rewritten; and one
// with a single output, where the stride is never applied.
TEST(ReduceLargePoolingStrideTest, LeavesWhatItNeedNotChange) {
  PassFixture f(kMarchV31);
  auto four = MakePooling("p4", {1, 16, 16, 16}, {1, 4, 4, 16}, {4, 4}, {0, 0}, {4, 4}, 0);
  auto average = MakePooling("avg", {1, 12, 12, 16}, {1, 4, 4, 16}, {3, 3}, {0, 0}, {3, 3}, 1);
  auto single = MakePooling("one", {1, 3, 3, 16}, {1, 1, 1, 16}, {3, 3}, {0, 0}, {3, 3}, 0);
  for (const auto& pooling : {four, average, single}) {
    EXPECT_EQ(pass::ReduceLargePoolingStride(*f.pm, pooling), InstList{pooling}) << pooling->name;
  }
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

}  // namespace
}  // namespace qxdk::testing
