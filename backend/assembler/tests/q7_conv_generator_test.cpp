// The convolution generators of both first-generation chips: the five instructions of normal,
// depthwise and fully connected convolutions, their layouts, paddings, sizes and sumin rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/conv_insts.h"

namespace qxdk::testing {
namespace {

// Nothing stands between the colon and the line break: this is the form of an internal error
// raised without a detail text.
constexpr const char* kEmptyInternalError = "internal error: \nPlease contact QXDK team";

// Q7 field positions (the Q7A twin drops one field of SetConvAddr and of Conv).
enum Q7ConvField : size_t {
  // These are positions in the Conv instruction of the first chip; pass them through ConvField
  // before using them on a list of either chip.
  kPadLeft = 8,
  kPadTop = 9,
  kKernelHeightM1 = 5,
  kKernelWidth = 6,
  kKernelChannelStep = 4,
  kCompKcp = 12,
  kLayerType = 13,
};
// The field that Q7A drops lies before the ones named above, so they all move down by one: the
// layer type is field 13 on Q7 and 12 on Q7A. An index of 0 would wrap around to a huge value.
size_t ConvField(size_t q7_index, bool second_revision) { return second_revision ? q7_index - 1 : q7_index; }

// The defaults describe a valid convolution: a 3x3 kernel with padding 1 and stride 1 keeps the 8
// x 32 size. A case that changes the stride, the kernel or the padding must adjust the dims to
// match.
struct ConvPlan {
  int32_t kind = NORMAL;
  uint32_t stride = 1;
  uint32_t kernel = 3;
  int32_t padding = 1;
  T4<uint32_t> feature_dims{1, 8, 32, 8};
  uint32_t feature_layout = LAYOUT_NHCW_8W4C;
  T4<uint32_t> output_dims{1, 8, 32, 8};
  uint32_t output_layout = LAYOUT_NHCW_8W4C;
  uint32_t output_type = ELEMENT_TYPE_INT8;
  uint32_t weight_layout = LAYOUT_NCHW_8N4C;
  /// Replaces the weight's dims after construction (a weight region the shapes do not imply).
  T4<uint32_t> weight_dims{0, 0, 0, 0};
  // Used only together with weight_dims; left at zero, the aligned dims are the same as
  // weight_dims.
  T4<uint32_t> weight_aligned{0, 0, 0, 0};
  bool relu = false;
  bool sumin = false;
  uint32_t sumin_layout = LAYOUT_NHCW_8W4C;
  bool sumin_in_place = false;
  /// The output region written; size 0: the whole output.
  Roi written;
};

// Owns the tensors and the instruction. The generators get a raw pointer to the instruction, so
// the parts must outlive the call.
struct ConvParts {
  std::shared_ptr<Tensor> feature, weight, bias, output, sumin;
  std::shared_ptr<ConvInst> conv;
};

// Each tensor gets its own first slice: feature 0, output 32, weight 64, bias 96, sumin 128. The
// base fields hold these divided by 4, which makes 8, 16, 24 and 32 easy to tell apart in the
// checks.
ConvParts MakeConv(const Q7Q7AConfig& march, const ConvPlan& s) {
  ConvParts p;
  const bool fc = s.kind == FULLY_CONNECTED;
  const bool dw = s.kind == DEPTHWISE;
  TensorPlan f{.name = "feature", .layout = s.feature_layout, .dims = s.feature_dims, .first_slice = 0};
  p.feature = MakePlacedTensor(march, f);
  TensorPlan o{.name = "output",
               .element_type = s.output_type,
               .layout = s.output_layout,
               .dims = s.output_dims,
               .first_slice = 32};
  p.output = MakePlacedTensor(march, o);
  // A depthwise filter covers a single input channel. A fully connected one covers the whole
  // feature, so its height, width and channels are those of the feature.
  const uint32_t cin = dw ? 1 : s.feature_dims.c;
  const T4<uint32_t> wdims = fc ? T4<uint32_t>(s.output_dims.c, s.feature_dims.h, s.feature_dims.w, s.feature_dims.c)
                                : T4<uint32_t>(s.output_dims.c, s.kernel, s.kernel, cin);
  TensorPlan w{.name = "weight", .kind = kTensorWeight, .layout = s.weight_layout, .dims = wdims, .first_slice = 64};
  p.weight = MakePlacedTensor(march, w);
  TensorPlan b{.name = "bias",
               .kind = kTensorBias,
               .element_type = march.conv_config.bias_element_type,
               .layout = LAYOUT_NHWC_4N,
               .dims = {s.output_dims.c, 1, 1, 1},
               .first_slice = 96};
  p.bias = MakePlacedTensor(march, b);
  if (s.sumin) {
    TensorPlan m{.name = "sumin", .layout = s.sumin_layout, .dims = s.output_dims, .first_slice = 128};
    // In place means that the sumin starts on the output's first slice, 32, instead of on slices
    // of its own.
    if (s.sumin_in_place) m.first_slice = 32;
    p.sumin = MakePlacedTensor(march, m);
  }
  const uint32_t k = fc ? s.feature_dims.h : s.kernel;
  const uint32_t kw = fc ? s.feature_dims.w : s.kernel;
  p.conv = MakeConvInst("conv1", p.feature, p.weight, p.bias, p.sumin, p.output, {k, kw}, {s.padding, s.padding},
                        {s.stride, s.stride}, dw ? s.feature_dims.c : 1);
  // MakeConvInst is not told the kind of convolution, so it is set afterwards.
  p.conv->conv_type = s.kind;
  p.conv->has_relu = s.relu;
  if (s.written.size.n != 0) p.conv->SetOutputWrittenRoi(s.written);
  // Done last, after the weight has been placed with the dims that follow from the shapes. This
  // lets a case reach the weight limits with a small feature.
  if (s.weight_dims.n != 0) {
    p.weight->SetRealDim(s.weight_dims);
    p.weight->SetAlignedDim(s.weight_aligned.n != 0 ? s.weight_aligned : s.weight_dims);
  }
  return p;
}

BInstList Assemble(bool second_revision, const ConvPlan& s) {
  const Q7Q7AConfig& march = Q7March(second_revision);
  // The parts stay alive until the function returns, which covers the generator's use of the raw
  // pointer.
  const ConvParts p = MakeConv(march, s);
  return second_revision ? AssembleConvQ7A(&march, p.conv.get()) : AssembleConvQ7(&march, p.conv.get());
}

struct ConvCase {
  std::string name;
  // Changes a default plan; `check` then gets the list of each chip with a flag that is true for
  // Q7A.
  std::function<void(ConvPlan&)> edit;
  std::function<void(const BInstList&, bool)> check;
};

TEST(AssembleConvTest, CaseTableOnBothChips) {
  const std::vector<ConvCase> cases = {
      {"normal 3x3 gives its five instructions", [](ConvPlan&) {},
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Opcodes(l), (std::vector<uint32_t>{2, 4, 3, 5, 37}));
         EXPECT_EQ(Field(l[4], ConvField(kCompKcp, q7a)), 0u);
         EXPECT_EQ(Field(l[4], ConvField(kLayerType, q7a)), 0u);
         // The kernel height is stored minus one and the width as it is, so a 3x3 kernel gives 2
         // and 3.
         EXPECT_EQ(Field(l[4], ConvField(kKernelHeightM1, q7a)), 2u);
         EXPECT_EQ(Field(l[4], ConvField(kKernelWidth, q7a)), 3u);
         EXPECT_EQ(Field(l[3], 4), 0u);
         EXPECT_EQ(Field(l[3], 5), 0u);
         EXPECT_EQ(Field(l[3], 1), 1u);  // bias present
         // Sumin slice, last slice, base and row are 0 without a sumin.
         for (size_t i = q7a ? 3 : 4; i < (q7a ? 7u : 8u); ++i) EXPECT_EQ(Field(l[1], i), 0u) << i;
         // Output base 32 / 4 and weight base 64 / 4; the bias column goes to Conv on Q7A.
         EXPECT_EQ(Field(l[0], 4), 8u);
         EXPECT_EQ(Field(l[1], q7a ? 1 : 2), 16u);
         EXPECT_EQ(q7a ? Field(l[4], 0) : Field(l[1], 0), 24u);
         // Columns from -1: clipped to 0, padding 1 on both sides.
         EXPECT_EQ(Field(l[4], ConvField(kPadLeft, q7a)), 1u);
         EXPECT_EQ(Field(l[4], ConvField(kPadTop, q7a)), 1u);
       }},
      {"stride 2 on NHCW_8W4C_S2D",
       [](ConvPlan& s) {
         // With padding 1 the output shrinks to (8 + 2 - 3) / 2 + 1 = 4 rows and (32 + 2 - 3) / 2
         // + 1 = 16 columns, rounding down. The space-to-depth layout is required for this stride.
         s.stride = 2;
         s.feature_layout = LAYOUT_NHCW_8W4C_S2D;
         s.output_dims = {1, 4, 16, 8};
       },
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Field(l[4], q7a ? 9 : 10), 1u);
         EXPECT_EQ(Field(l[4], q7a ? 10 : 11), 1u);
       }},
      {"requested from column 15: starts at 16, left padding 1",
       [](ConvPlan& s) {
         // Output columns 16 to 23 of a 3-wide kernel with padding 1 read input columns 15 to 24,
         // which are 10 columns.
         s.written = Roi({0, 0, 16, 0}, {1, 8, 8, 8});
       },
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Field(l[4], ConvField(kPadLeft, q7a)), 1u);
         EXPECT_EQ(Field(l[2], 3), 8u);  // width 10 from 15, 9 after the shift: minus one
       }},
      {"output NHCW_16W16C gives layout codes 2 and 2",
       [](ConvPlan& s) {
         s.output_layout = LAYOUT_NHCW_16W16C;
         // The output has 16 channels to fill a block of the 16C layout; the weight follows with
         // 16 filters, as its count is taken from the output.
         s.output_dims = {1, 8, 32, 16};
       },
       [](const BInstList& l, bool) {
         EXPECT_EQ(Field(l[3], 4), 2u);
         EXPECT_EQ(Field(l[3], 5), 2u);
       }},
      {"output NHCW_8W4C_S2D sets the space-to-depth flag", [](ConvPlan& s) { s.output_layout = LAYOUT_NHCW_8W4C_S2D; },
       [](const BInstList& l, bool) { EXPECT_EQ(Field(l[3], 3), 1u); }},
      {"ReLU on an int8 output", [](ConvPlan& s) { s.relu = true; },
       [](const BInstList& l, bool) {
         EXPECT_EQ(Field(l[3], 0), 1u);
         EXPECT_EQ(Field(l[3], 2), 1u);
       }},
      {"a weight of 8x3x3x3640 still fits",
       [](ConvPlan& s) {
         // 3 * 3 * 3640 = 32760 weights stay within the limit of 32767. One more block of 4
         // channels would give 32796.
         s.weight_dims = {8, 3, 3, 3640};
         s.weight_aligned = {8, 3, 3, 3640};
       },
       [](const BInstList& l, bool) { EXPECT_EQ(l.size(), 5u); }},
      {"depthwise: channel groups 0 and layer type 2",
       [](ConvPlan& s) {
         s.kind = DEPTHWISE;
         s.feature_layout = LAYOUT_NHCW_16W16C;
         // Both channel counts change together, since a depthwise convolution gives one output
         // channel for each input channel.
         s.feature_dims = {1, 8, 32, 32};
         s.output_dims = {1, 8, 32, 32};
         s.weight_layout = LAYOUT_NCHW_16N;
       },
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Field(l[2], 4), 0u);
         EXPECT_EQ(Field(l[4], ConvField(kLayerType, q7a)), 2u);
         EXPECT_EQ(Field(l[4], ConvField(kCompKcp, q7a)), 2u);
       }},
      {"fully connected T = 62 gives 31 x 2 x 1",
       [](ConvPlan& s) {
         // The 64 channels are 2 blocks of 32, so 31 columns give T = 31 * 2 = 62 blocks, which
         // the generator splits into 31 x 2 x 1.
         s.kind = FULLY_CONNECTED;
         s.padding = 0;
         s.feature_layout = LAYOUT_NHWC_32C;
         s.feature_dims = {1, 1, 31, 64};
         s.output_dims = {1, 1, 1, 32};
         s.output_layout = LAYOUT_NHWC_32C;
         s.weight_layout = LAYOUT_NHWC_8N32C;
       },
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Field(l[2], 2), 30u);  // fc_h - 1
         EXPECT_EQ(Field(l[2], 3), 1u);   // fc_w - 1
         EXPECT_EQ(Field(l[2], 4), 0u);   // fc_c - 1
         EXPECT_EQ(Field(l[2], 0), 0u);   // channel step
         EXPECT_EQ(Field(l[2], 1), 2u);   // row step fc_w
         EXPECT_EQ(Field(l[4], ConvField(kKernelChannelStep, q7a)), 0u);
         // As for a normal kernel, this width is stored as it is, while the one in the field
         // checked above is stored minus one.
         EXPECT_EQ(Field(l[4], ConvField(kKernelWidth, q7a)), 2u);
         EXPECT_EQ(Field(l[4], ConvField(kCompKcp, q7a)), 1u);
         EXPECT_EQ(Field(l[3], 5), 1u);  // NHWC_32C output
       }},
      {"sumin of an int32 output replaces its steps",
       [](ConvPlan& s) {
         // An int32 output may add a sumin that lies on slices of its own, here from 128, and that
         // keeps the default layout while the output uses NCHW_8C.
         s.output_type = ELEMENT_TYPE_INT32;
         s.output_layout = LAYOUT_NCHW_8C;
         s.sumin = true;
       },
       [](const BInstList& l, bool q7a) {
         EXPECT_EQ(Field(l[4], ConvField(kLayerType, q7a)), 1u);
         EXPECT_NE(Field(l[3], 6), 0u);
         EXPECT_EQ(Field(l[1], q7a ? 5 : 6), 32u);  // sumin base 128 / 4
       }},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan for each case, so that one case's changes do not reach the next.
    ConvPlan plan;
    c.edit(plan);
    const BInstList q7 = Assemble(false, plan);
    const BInstList q7a = Assemble(true, plan);
    // Compares the two chips' lists with each other first; the case's own check then looks at the
    // values on each.
    ExpectTwins(q7, q7a);
    c.check(q7, false);
    c.check(q7a, true);
  }
}

// With 32 channels a column is exactly one block, so the width `t` is the block count T itself.
ConvPlan FullyConnected(uint32_t t) {
  ConvPlan plan;
  plan.kind = FULLY_CONNECTED;
  plan.padding = 0;
  plan.feature_layout = LAYOUT_NHWC_32C;
  plan.feature_dims = {1, 1, t, 32};
  plan.output_dims = {1, 1, 1, 8};
  plan.output_layout = LAYOUT_NHWC_32C;
  plan.weight_layout = LAYOUT_NHWC_8N32C;
  return plan;
}

TEST(AssembleConvTest, FullyConnectedSizeLimitsDifferBetweenTheChips) {
  // The asterisks are escaped because the text is used as a regular expression.
  constexpr const char* kQ7Limit =
      "internal error: invalid FC parameters, fc_h \\* fc_w \\* fc_c > 16384, please refer to the wiki README.md";
  // T = 16416: fc_h 27, q 608, fc_w 4 (27 x 5 is above 127), fc_c 152; above the Q7 limit only.
  const BInstList q7a = Assemble(true, FullyConnected(16416));
  ExpectComplete(q7a, true);
  // 27 * 4 * 152 = 16416, and each of the three sizes is stored minus one.
  EXPECT_EQ(Field(q7a[2], 2), 26u);
  EXPECT_EQ(Field(q7a[2], 3), 3u);
  EXPECT_EQ(Field(q7a[2], 4), 151u);
  EXPECT_DEATH(Assemble(false, FullyConnected(16416)), kQ7Limit);
  // T = 16385 = 5 x 29 x 113 decomposes into 29 x 1 x 565: the Q7 limit stops it, while on Q7A it
  // passes the limit and its 565 channel groups overflow the 9-bit field.
  EXPECT_DEATH(Assemble(false, FullyConnected(16385)), kQ7Limit);
  // 565 groups are stored as 564, above the 511 that 9 bits can hold; the message prints the
  // stored value.
  EXPECT_DEATH(Assemble(true, FullyConnected(16385)), "Internal Error at line [0-9]+: 564 Please contact QXDK Team");
}

TEST(AssembleConvTest, StrideTwoNeedsTheSpaceToDepthLayout) {
  ConvPlan plan;
  plan.stride = 2;
  // The output dims are right for stride 2, so the feature layout, left at its default, is the one
  // thing to refuse.
  plan.output_dims = {1, 4, 16, 8};
  EXPECT_DEATH(Assemble(false, plan),
               "normal or group conv feature stride=2 layout only support LAYOUT_NHCW_8W4C_S2D, but NHCW_8W4C");
}

TEST(AssembleConvTest, TooLargeWeightEndsWithStatusTwo) {
  ConvPlan plan;
  // 3 * 3 * 4096 = 36864 weights are above 32767 even before channels are rounded up to blocks of
  // 4.
  plan.weight_dims = {8, 3, 3, 4096};
  plan.weight_aligned = {8, 3, 3, 4096};
  for (const bool q7a : {false, true}) {
    // Asks for a normal exit with status 2, where EXPECT_DEATH would accept a crash as well. The
    // anchors require stderr to hold this message and nothing else.
    EXPECT_EXIT(Assemble(q7a, plan), ::testing::ExitedWithCode(2),
                "^ERROR: conv1too large weight \\(8x3x3x4096\\) for normal conv, H\\*W\\*C should <= 32767\n$");
  }
}

// The unit reads a feature's channels in whole blocks of 4 and counts a filter's weights over them:
// 5 x 5 weights over 1309 channels are 32725 but read 1312 channels, 32800 weights.
TEST(AssembleConvTest, TooLargeWeightCountsTheChannelsTheUnitReads) {
  struct Case {
    uint32_t channels;
    bool refused;
  };
  // 1308 is a multiple of 4 and gives 25 * 1308 = 32700, which fits. 1309 and 1310 are both read
  // as 1312 channels, or 32800 weights, although their own products are below the limit.
  const Case kCases[] = {{1308, false}, {1309, true}, {1310, true}};
  for (const Case& c : kCases) {
    ConvPlan plan;
    plan.kernel = 5;
    // Padding 2 keeps the 8 x 32 output size for the 5x5 kernel, so the channel count is all that
    // differs between the cases.
    plan.padding = 2;
    plan.feature_dims = {1, 8, 32, c.channels};
    for (const bool q7a : {false, true}) {
      if (c.refused) {
        EXPECT_EXIT(Assemble(q7a, plan), ::testing::ExitedWithCode(2),
                    "^ERROR: conv1too large weight \\(8x5x5x" + std::to_string(c.channels) +
                        "\\) for normal conv, H\\*W\\*C should <= 32767\n$")
            << c.channels;
      } else {
        ExpectComplete(Assemble(q7a, plan), q7a);
      }
    }
  }
}

TEST(AssembleConvTest, HighPrecisionReluEndsWithStatusTwo) {
  ConvPlan plan;
  // ReLU itself is accepted on an int8 output in the case table; together with an int32 output it
  // is refused.
  plan.relu = true;
  plan.output_type = ELEMENT_TYPE_INT32;
  plan.output_layout = LAYOUT_NCHW_8C;
  EXPECT_EXIT(Assemble(true, plan), ::testing::ExitedWithCode(2),
              "internal error: High precision conv does not support relu\n\nPlease contact QXDK team\n$");
}

TEST(AssembleConvTest, SuminAndInstRefusals) {
  ConvPlan sumin;
  sumin.output_layout = LAYOUT_NHCW_16W16C;
  sumin.output_dims = {1, 8, 32, 16};
  // The sumin is placed at slice 128 and the output at 32, so this is not an addition in place.
  // The same separate placement is accepted for an int32 output.
  sumin.sumin = true;
  sumin.sumin_layout = LAYOUT_NHCW_16W16C;
  // An int8 16W16C output adds only the sumin it overwrites in place.
  EXPECT_DEATH(Assemble(false, sumin), kEmptyInternalError);
  // A missing instruction ends with the same message, without a detail text.
  EXPECT_DEATH(AssembleConvQ7A(&Q7March(true), nullptr), kEmptyInternalError);
}

}  // namespace
}  // namespace qxdk::testing
