// Tests of the per-instruction legality checks of the march configuration: convolution, pooling,
// ROI resize, lookup table, warping, channel maximum and detection post-process.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "march/interface/compiler_options.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using march_test::ConvShape;
using march_test::MakeConv;
using march_test::MakeFeature;
using march_test::MakeTensor;
using testsupport::RegexEscape;

// What a case expects: nothing (passes), or an exit status and the exact text.
struct Want {
  // 0 means the check has to return normally, and the text is then not looked at.
  int status = 0;
  std::string text;
};
Want Passes() { return {}; }
// A model the march cannot run ends with status 1 and a fixed prefix, while a mistake in the
// user's input ends with status 2, so a case states both through the helper it picks.
Want Unsupported(const std::string& text) { return {1, "unsupported model: " + text}; }
Want UserError(const std::string& text) { return {2, "ERROR: " + text}; }

// Runs one check and compares its outcome. A passing check runs in the test process itself, so one
// that exits unexpectedly ends the whole program and not just the case.
void ExpectOutcome(const std::function<void()>& check, const Want& want, const std::string& name) {
  if (want.status == 0) {
    check();
    return;
  }
  // The expected text is escaped because it contains brackets and full stops that a pattern would
  // interpret. The leading anchor and the newline require the message to be the complete first
  // line, with nothing before or after it.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(want.status), "^" + RegexEscape(want.text) + "\n") << name;
}

// The configurations are built on the first call and then shared by the tests, so they have to be
// treated as constant. A code other than the first three falls to the default and gets doraq-e.
const MarchConfig& March(uint32_t code) {
  static const auto q7 = MakeMarchConfig(kMarchQ7);
  static const auto q7a = MakeMarchConfig(kMarchQ7A);
  static const auto v31 = MakeMarchConfig(kMarchV31);
  static const auto v3e = MakeMarchConfig(kMarchV3E);
  switch (code) {
    case kMarchQ7:
      return *q7;
    case kMarchQ7A:
      return *q7a;
    case kMarchV31:
      return *v31;
    default:
      return *v3e;
  }
}

// The start of each layer message for the convolution that MakeConv builds, which is named "conv".
const std::string kConv = "Layer \"conv\" (CONV): ";

// ---- Convolution ----

struct ConvCase {
  const char* name;
  uint32_t march;
  ConvShape shape;
  // Written to conv_type after the convolution is built, replacing whatever MakeConvInst chose
  // from the shape.
  int32_t kind;
  bool relu;
  // Passed to CheckConvolution as it is. When set, a float32 output is accepted.
  bool allow_float32;
  Want want;
};

// Varies what the output and sum-in checks look at. Input and output stay at 1x8x8x16 whatever the
// stride.
ConvShape Shape(uint32_t output_type, int32_t sumin_type = -1, HwPair<uint32_t> stride = {1, 1}) {
  ConvShape s;
  s.output_type = output_type;
  s.sumin_type = sumin_type;
  s.stride = stride;
  return s;
}

// Setting the input is enough to reach the channel limit, because MakeConv derives the weight's
// channels from it.
ConvShape Channels(uint32_t in_c) {
  ConvShape s;
  s.input = {1, 8, 8, in_c};
  return s;
}

TEST(CheckConvolutionTest, OutputTypesReluChannelsAndSuminStrides) {
  // The run-together words are part of the message being matched, so the literal has to keep them.
  const std::string strides =
      "Different H and W strides are not supported with non int8on current march for "
      "convolution with sumin.";
  // The channel limit is 2048 on velna and 8192 on doraq-e, and the rows stand at the limit or one
  // above it. For a wide sum-in, strides of 1 and 2 pass on velna but not on doraq. Strides 1 and
  // 3 on doraq break two rules, and the wanted text shows that the range of each stride is tested
  // before their equality.
  const ConvCase kCases[] = {
      {"int32 output on velna", kMarchQ7, Shape(ELEMENT_TYPE_INT32), NORMAL, false, false, Passes()},
      {"int32 output on doraq", kMarchV31, Shape(ELEMENT_TYPE_INT32), NORMAL, false, false, Passes()},
      {"int16 output on velna2", kMarchQ7A, Shape(ELEMENT_TYPE_INT16), NORMAL, false, false,
       Unsupported(kConv + "unsupported output type (int16\")")},
      {"float32 output at stage 0", kMarchQ7, Shape(ELEMENT_TYPE_FLOAT32), NORMAL, false, true, Passes()},
      {"float32 output at stage 1", kMarchV3E, Shape(ELEMENT_TYPE_FLOAT32), NORMAL, false, false,
       Unsupported(kConv + "unsupported output type (float32\")")},
      {"relu on int32 on velna", kMarchQ7, Shape(ELEMENT_TYPE_INT32), NORMAL, true, false,
       Unsupported(kConv + "This architecture does not support high precision output to be used by Relu")},
      {"relu on int32 on doraq", kMarchV31, Shape(ELEMENT_TYPE_INT32), NORMAL, true, false, Passes()},
      {"relu on int8 on velna", kMarchQ7, Shape(ELEMENT_TYPE_INT8), NORMAL, true, false, Passes()},
      {"2048 channels on velna", kMarchQ7, Channels(2048), NORMAL, false, false, Passes()},
      {"2049 channels on velna", kMarchQ7, Channels(2049), DEPTHWISE, false, false,
       Unsupported(kConv + "input channel number for each group should not exceed 2048, but 2049")},
      {"2049 channels on doraq", kMarchV31, Channels(2049), GROUP_BY_SW, false, false, Passes()},
      {"8193 channels on doraq-e", kMarchV3E, Channels(8193), NORMAL, false, false,
       Unsupported(kConv + "input channel number for each group should not exceed 8192, but 8193")},
      {"fully connected is not held to the limit", kMarchQ7, Channels(4096), FULLY_CONNECTED, false, false, Passes()},
      {"kind 6", kMarchQ7, Shape(ELEMENT_TYPE_INT8), DANGLING_DEPTHWISE, false, false,
       UserError("unexpected convolution type 6")},
      {"int8 sumin with strides 1, 2 on doraq", kMarchV31, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, {1, 2}), NORMAL,
       false, false, Passes()},
      {"int16 sumin with strides 1, 2 on velna", kMarchQ7, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, {1, 2}), NORMAL,
       false, false, Passes()},
      {"int16 sumin with strides 1, 2 on doraq", kMarchV31, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, {1, 2}),
       NORMAL, false, false, Unsupported(kConv + strides)},
      {"int16 sumin with stride w 3 on velna", kMarchQ7, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, {1, 3}), NORMAL,
       false, false, Unsupported(kConv + "W Stride must be 1 or 2 for convolution with sumin, 3 is not supported.")},
      {"int16 sumin with stride w 3 on doraq", kMarchV31, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, {1, 3}), NORMAL,
       false, false, Unsupported(kConv + "W Stride must be 1 or 2 for convolution with sumin, 3 is not supported.")},
      {"int32 sumin with stride h 4", kMarchQ7A, Shape(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32, {4, 4}), NORMAL, false,
       false, Unsupported(kConv + "H Stride must be 1 or 2 for convolution with sumin, 4 is not supported.")},
  };
  const CompilerOptions options;
  for (const ConvCase& c : kCases) {
    auto conv = MakeConv(c.shape);
    conv->conv_type = c.kind;
    conv->has_relu = c.relu;
    // The last argument is false, so kernel and padding are not tested and a refusal comes from
    // the rule the row is about.
    ExpectOutcome([&] { March(c.march).CheckConvolution(options, *conv, c.allow_float32, false); }, c.want, c.name);
  }
}

// With an unknown kind the group arithmetic is checked instead, and a mismatch counts as the
// user's mistake, with status 2.
TEST(CheckConvolutionTest, UnknownKindChecksTheGroupsAsUserErrors) {
  struct Case {
    const char* name;
    uint32_t in_c, out_c, groups, weight_c;
    Want want;
  };
  // Each failing row breaks one rule: 30 is not a multiple of 4, 32 / 4 = 8 differs from a kernel
  // depth of 4, and 7 kernels cannot be shared among 4 groups. The last row satisfies the three
  // together.
  const Case kCases[] = {
      {"30 channels in 4 groups", 30, 8, 4, 7,
       UserError(kConv + "input feature's channel number is not a multiple of group number.")},
      {"per-group channels differ from the kernel's", 32, 8, 4, 4,
       UserError(kConv + "channel num in each group of input feature is not equal to channel num of kernels.")},
      {"kernels not a multiple of the groups", 32, 7, 4, 8,
       UserError(kConv + "weight data's channel number is not a multiple of group number.")},
      {"consistent groups", 32, 8, 4, 8, Passes()},
  };
  const CompilerOptions options;
  for (const Case& c : kCases) {
    auto conv = MakeConv(ConvShape{});
    // MakeConv produces tensors that fit each other, so the mismatched ones are put in afterwards.
    conv->inputs[0] = MakeFeature("in", {1, 8, 8, c.in_c});
    conv->inputs[1] = MakeTensor("w", kTensorWeight, {c.out_c, 3, 3, c.weight_c});
    conv->outputs[0] = MakeFeature("out", {1, 8, 8, c.out_c});
    conv->group_number = c.groups;
    // Rounded up, so 30 channels in 4 groups give (30 + 3) / 4 = 8 per group, and the 7 kernels
    // give 2.
    conv->group_input_channel = (c.in_c + c.groups - 1) / c.groups;
    conv->group_output_channel = (c.out_c + c.groups - 1) / c.groups;
    conv->conv_type = UNKNOWN;
    ExpectOutcome([&] { March(kMarchQ7).CheckConvolution(options, *conv, true, true); }, c.want, c.name);
  }
}

// The depth that counts is found by following links: from the rigid weight to the one it was
// reordered from, and from there to the tensor that one was derived from.
TEST(CheckConvolutionTest, TheWeightIsTheOneARigidWeightWasReorderedFromAndDerivedFrom) {
  auto conv = MakeConv(Channels(16));
  conv->conv_type = NORMAL;
  // The only tensor in the chain with more than 2048 channels, so a message that quotes 4096
  // proves that both links were followed.
  auto source = MakeTensor("source", kTensorWeight, {16, 3, 3, 4096});
  auto original = MakeTensor("original", kTensorWeight, {16, 3, 3, 16});
  original->attributes->source_tensor = source;
  auto& rigid = *conv->inputs[1];
  rigid.attributes->stage_flags[kIsRigid] = true;
  rigid.attributes->rigid_weight_source = original;
  EXPECT_EXIT(March(kMarchQ7).CheckConvolution(CompilerOptions{}, *conv, false, false), ::testing::ExitedWithCode(1),
              RegexEscape(kConv + "input channel number for each group should not exceed 2048, but 4096"));
  // Not rigid: the weight itself, through its own derivation only.
  rigid.attributes->stage_flags[kIsRigid] = false;
  // The links are still in place, but without the flag the reorder source is ignored. The weight's
  // own 16 channels are within the limit, so the call returns.
  March(kMarchQ7).CheckConvolution(CompilerOptions{}, *conv, false, false);
}

TEST(CheckConvolutionTest, KernelAndPaddingAreTestedOnlyWhenAsked) {
  ConvShape s;
  s.kernel = {3, 3};
  // Padding of 5 around a 3x3 kernel is more than the kernel's own size, which gives the march a
  // window it has no input alignment for.
  s.padding = {5, 5};
  auto conv = MakeConv(s);
  conv->conv_type = NORMAL;
  const MarchConfig& march = March(kMarchQ7);
  WindowParams w;
  conv->GetWindowParams(w);
  // Confirms the premise first: if the march did have an alignment for this window, the refusal
  // expected below could not occur and the test would say nothing.
  ASSERT_FALSE(
      march.GetConvInputAlignment(NORMAL, 3, 3, {w.pad_top, w.pad_left, w.pad_bottom, w.pad_right}, false).Ok());
  // The same convolution passes while the last argument is false, so a caller that wants the
  // window tested has to ask for it.
  march.CheckConvolution(CompilerOptions{}, *conv, false, false);
  EXPECT_EXIT(march.CheckConvolution(CompilerOptions{}, *conv, false, true), ::testing::ExitedWithCode(1),
              RegexEscape(kConv + "kernel and padding are not supported"));
  // Any other Inst kind returns at once.
  march_test::KindInst other(POOLING, {MakeFeature("a", {1, 2, 2, 2})}, {MakeFeature("b", {1, 2, 2, 2})});
  // The window test is requested here too, yet an instruction that is not a convolution is left
  // alone.
  march.CheckConvolution(CompilerOptions{}, other, false, true);
}

// ---- Pooling ----

TEST(CheckPoolingTest, GlobalPoolingKernelMustCoverTheInput) {
  struct Case {
    const char* name;
    T4<uint32_t> input;
    // 2 is global pooling, the one mode here whose kernel is compared with the input size.
    int32_t mode;
    Want want;
  };
  // The first input is one column wider than the kernel, and a single differing side is enough for
  // the refusal. The same mismatch in mode 0 passes.
  const Case kCases[] = {
      {"7x7 over 1x7x8x64",
       {1, 7, 8, 64},
       2,
       Unsupported("Layer \"gap\" (POOLING): kernel (7x7) and input feature size (1x7x8x64) do not match")},
      {"7x7 over 1x7x7x64", {1, 7, 7, 64}, 2, Passes()},
      // A window the pooling unit does not take (7x7, stride 1) is for the pooling lowering.
      {"ordinary pooling passes", {1, 7, 8, 64}, 0, Passes()},
  };
  for (const Case& c : kCases) {
    auto pool =
        std::make_shared<PoolingInst>("gap", MakeFeature("in", c.input), MakeFeature("out", {1, 1, 1, 64}),
                                      HwPair<uint32_t>{7, 7}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, c.mode);
    // Both generations have to give the same outcome and the same text.
    for (uint32_t march : {kMarchQ7, kMarchV31}) {
      ExpectOutcome([&] { March(march).CheckPooling(*pool); }, c.want, c.name);
    }
  }
  auto pool = std::make_shared<PoolingInst>("gap", MakeFeature("in", {1, 7, 7, 64}), MakeFeature("out", {1, 1, 1, 64}),
                                            HwPair<uint32_t>{7, 7}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
  // A second input is neither of the permitted numbers, 1 and 4. The failure is a stop through
  // EXPECT_DEATH, because it means a malformed instruction and not an unsupported model.
  pool->inputs.push_back(MakeFeature("extra", {1, 1, 1, 64}));
  EXPECT_DEATH(March(kMarchQ7).CheckPooling(*pool), "large GAP input number is 4, other GAP input number is 1");
}

// A global average with an int32 output writes its sum: the second generation refuses a record
// that would scale or shift it, the first a window it sums in its fully connected form.
TEST(CheckPoolingTest, Int32GlobalAverages) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> input;
    // Scale, accumulator shift and output shift go unchanged into the quantisation record, and an
    // empty scale means that the record carries none.
    std::vector<int32_t> scale;
    std::vector<int8_t> accu;
    std::vector<int8_t> shift;
    Want want;
  };
  // The texts are matched in full, so a change of wording in the check has to be made here as
  // well.
  const std::string shifted =
      "layer \"gap\": a scale-quantised global average pooling with an int32 output and an output scale or shift "
      "is not supported on the second generation, whose pooling units write the sum of an int32 output as it is";
  const std::string wide =
      "layer \"gap\": a global average pooling with an int32 output over a window above 7 x 7 is not supported on "
      "the first generation, whose fully connected form of such a window writes int8 results";
  // On doraq a non-zero shift in one channel out of eight is enough to refuse, while shifts that
  // are all 0 change nothing and pass. On doraq-e the scale alone is enough, since its output
  // shift is 0. On velna2 the quantisation is harmless and the window decides: 7 x 9 exceeds 7 in
  // one direction.
  const Case kCases[] = {
      {"shifts of 0 on doraq", kMarchV31, {1, 9, 9, 8}, {}, {}, {0, 0, 0, 0, 0, 0, 0, 0}, Passes()},
      {"one output shift on doraq", kMarchV31, {1, 9, 9, 8}, {}, {}, {0, 0, 1, 0, 0, 0, 0, 0}, Unsupported(shifted)},
      {"a scale on doraq-e", kMarchV3E, {1, 5, 5, 8}, {20000}, {1}, {0}, Unsupported(shifted)},
      {"7 x 7 on velna2", kMarchQ7A, {1, 7, 7, 8}, {}, {}, {0}, Passes()},
      {"7 x 9 on velna2", kMarchQ7A, {1, 7, 9, 8}, {}, {}, {0}, Unsupported(wide)},
  };
  for (const Case& c : kCases) {
    // The kernel is taken from the input's own size, so the rule that a global kernel must cover
    // its input cannot answer first.
    auto pool = std::make_shared<PoolingInst>(
        "gap", MakeFeature("in", c.input), MakeFeature("out", {1, 1, 1, 8}, ELEMENT_TYPE_INT32),
        HwPair<uint32_t>{c.input.h, c.input.w}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    kernel::SQuantiParam q;
    q.output_scale = c.scale;
    q.accu_right_shift = c.accu;
    q.output_right_shift = c.shift;
    pool->SetSQuantiParam(q);
    ExpectOutcome([&] { March(c.march).CheckPooling(*pool); }, c.want, c.name);
  }
}

// The second generation averages a scale-quantised window on its element-wise unit, which writes
// 8-bit values alone; a 1 x 1 window runs as a convolution and a global average on the DSU, and the
// first generation has its own rules.
TEST(CheckPoolingTest, ScaledWindowAverageWidths) {
  struct Case {
    const char* name;
    uint32_t march;
    // The side of a square window. The stride is 2 for all rows, so over the 8 x 8 input a side of
    // 2 gives 4 x 4 and a side of 3 gives 3 x 3.
    uint32_t kernel;
    T4<uint32_t> output;
    uint32_t type;
    int32_t mode;
    Want want;
  };
  const std::string wide =
      "layer \"pool\": a scale-quantised average pooling into the int16 output \"out\" is not supported on the "
      "second generation, whose element-wise pooling writes 8-bit averages alone";
  // Two rows are refused, and the others each change one thing that lifts the refusal: the int8
  // width, a 1 x 1 window, global mode, or a first-generation march.
  const Case kCases[] = {
      {"2 x 2 into int8 on doraq", kMarchV31, 2, {1, 4, 4, 8}, ELEMENT_TYPE_INT8, 1, Passes()},
      {"2 x 2 into int16 on doraq", kMarchV31, 2, {1, 4, 4, 8}, ELEMENT_TYPE_INT16, 1, Unsupported(wide)},
      {"3 x 3 into int16 on doraq-e", kMarchV3E, 3, {1, 3, 3, 8}, ELEMENT_TYPE_INT16, 1, Unsupported(wide)},
      {"1 x 1 into int16 on doraq", kMarchV31, 1, {1, 4, 4, 8}, ELEMENT_TYPE_INT16, 1, Passes()},
      {"global into int16 on doraq", kMarchV31, 8, {1, 1, 1, 8}, ELEMENT_TYPE_INT16, 2, Passes()},
      {"2 x 2 into int16 on velna2", kMarchQ7A, 2, {1, 4, 4, 8}, ELEMENT_TYPE_INT16, 1, Passes()},
  };
  for (const Case& c : kCases) {
    auto pool = std::make_shared<PoolingInst>(
        "pool", MakeFeature("in", {1, 8, 8, 8}), MakeFeature("out", c.output, c.type),
        HwPair<uint32_t>{c.kernel, c.kernel}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, c.mode);
    // The same record is set for each row, as a scale is what makes the pooling scale-quantised
    // and brings the width rule into play.
    kernel::SQuantiParam q;
    q.output_scale = {20000};
    q.accu_right_shift = {1};
    q.output_right_shift = {15};
    pool->SetSQuantiParam(q);
    ExpectOutcome([&] { March(c.march).CheckPooling(*pool); }, c.want, c.name);
  }
}

// ---- ROI resize ----

TEST(CheckRoiResizeStepsTest, StepLimitFollowsThePrecisionBits) {
  struct Case {
    const char* name;
    uint32_t march;
    // Number of fractional bits in the step. It has to be the march's own value, 8 on the first
    // generation and 16 on the second, or the check stops before it looks at the steps.
    int32_t precision;
    HwPair<int32_t> step;
    Want want;
  };
  const std::string prefix = "Layer \"resize\" (ROI_RESIZE): ";
  // The limits match 2^(8 + precision) - 1: 65535 for 8 bits and 16777215 for 16. Height and width
  // are tested separately, so a row exceeds the limit in one direction and keeps 1 in the other.
  const Case kCases[] = {
      {"65535 on velna", kMarchQ7, 8, {65535, 65535}, Passes()},
      {"65536 in H on velna", kMarchQ7, 8, {65536, 1}, Unsupported(prefix + "H step should <= 65535, but 65536")},
      {"65536 in W on velna2", kMarchQ7A, 8, {1, 65536}, Unsupported(prefix + "W step should <= 65535, but 65536")},
      {"16777215 on doraq", kMarchV31, 16, {16777215, 16777215}, Passes()},
      {"16777216 on doraq-e",
       kMarchV3E,
       16,
       {16777216, 1},
       Unsupported(prefix + "H step should <= 16777215, but 16777216")},
  };
  for (const Case& c : kCases) {
    auto resize = std::make_shared<RoiResizeInst>(
        "resize", MakeFeature("in", {1, 8, 8, 8}), MakeFeature("out", {1, 4, 4, 8}), HwPair<int32_t>{0, 0},
        HwPair<int32_t>{8, 8}, c.step, HwPair<int32_t>{c.precision, c.precision}, 0, 0);
    ExpectOutcome([&] { March(c.march).CheckRoiResizeSteps(*resize); }, c.want, c.name);
  }
  // Height has the 8 bits velna expects and width has 16, so one wrong direction is enough to stop
  // the check.
  auto resize = std::make_shared<RoiResizeInst>(
      "resize", MakeFeature("in", {1, 8, 8, 8}), MakeFeature("out", {1, 4, 4, 8}), HwPair<int32_t>{0, 0},
      HwPair<int32_t>{8, 8}, HwPair<int32_t>{1, 1}, HwPair<int32_t>{8, 16}, 0, 0);
  EXPECT_DEATH(March(kMarchQ7).CheckRoiResizeSteps(*resize),
               "RoiResize precision bit number should already be aligned to MARCH");
  // The step bits are put right first, because they are tested before the weight bits and would
  // hide the second message.
  resize->step_decimal_bit_num_ = {8, 8};
  resize->interpolation_weight_bit_num_ = {8, 7};
  EXPECT_DEATH(March(kMarchQ7).CheckRoiResizeSteps(*resize),
               "RoiResize interpolation weight bit number should already be aligned to MARCH");
}

// ---- Lookup table ----

TEST(CheckLutRangesTest, RangesSymmetryAndIdxBits) {
  // A baseline that passes: the dense range -100 to 100 lies inside the sparse range -200 to 200,
  // and the x range equals the sparse one.
  LutParams ok;
  ok.idx_bits = 4;
  ok.dense_min = -100, ok.dense_max = 100, ok.sparse_min = -200, ok.sparse_max = 200, ok.x_min = -200, ok.x_max = 200;
  const std::string prefix = "Layer \"lut\" (LUT): ";
  struct Case {
    const char* name;
    uint32_t march;
    // Changes the row's own copy of the baseline, so a row states nothing but its departure from a
    // valid table.
    std::function<void(LutParams&)> edit;
    Want want;
  };
  // x_min -150 is refused although it lies within the sparse range, which starts at -200, and
  // x_max 150 is refused likewise. A dense range from -100 to -100 counts as empty. With
  // sparse_min 101 the order of the tables is reported, not the x range that no longer fits
  // either.
  const Case kCases[] = {
      {"the integer ranges pass", kMarchV31, [](LutParams&) {}, Passes()},
      {"velna has no lut", kMarchQ7, [](LutParams&) {},
       Unsupported(prefix + "This architecture does not support Lut operator")},
      {"idx_bits 5", kMarchV31, [](LutParams& p) { p.idx_bits = 5; },
       Unsupported(prefix + "Lut operator: this architecture only support fixed idx_bits with the value of 4")},
      {"x_min -150", kMarchV31, [](LutParams& p) { p.x_min = -150; },
       Unsupported(prefix + "Lut operator: not valid min_x for LUT.")},
      {"x_max 150", kMarchV31, [](LutParams& p) { p.x_max = 150; },
       Unsupported(prefix + "Lut operator: not valid max_x for LUT.")},
      {"sparse above dense", kMarchV31, [](LutParams& p) { p.sparse_min = 101; },
       Unsupported(prefix + "Lut operator: not valid min max for dense and sparse tables.")},
      {"empty dense range", kMarchV31, [](LutParams& p) { p.dense_max = -100; },
       Unsupported(prefix + "Lut operator: not valid min max for LUT.")},
      {"float form reads the float fields", kMarchV31,
       [](LutParams& p) {
         // The integer fields keep values that pass, so a refusal proves that the float fields
         // were read. There x_min is -1.5 while the sparse range starts at -2.
         p.use_float_min_max = 1;
         p.dense_min_float = -1, p.dense_max_float = 1, p.sparse_min_float = -2, p.sparse_max_float = 2;
         p.x_min_float = -1.5f, p.x_max_float = 2;
       },
       Unsupported(prefix + "Lut operator: not valid min_x for LUT.")},
      {"symmetry_k 2", kMarchV31,
       [](LutParams& p) {
         // symmetry_k is carried by lut_kind and is looked at only while symmetry is enabled; the
         // row after this one has the same 2 without it and passes.
         p.enable_symmetry = 1;
         p.lut_kind = 2;
       },
       Unsupported(prefix + "Only 1 and -1 is supported for symmetry_k for lut operator")},
      {"symmetry_k 2 without symmetry", kMarchV31, [](LutParams& p) { p.lut_kind = 2; }, Passes()},
      {"symmetry_b 32768 with k -1", kMarchV3E,
       [](LutParams& p) {
         p.enable_symmetry = 1;
         p.lut_kind = -1;
         // One above the largest int16 value, 32767. The range matters for a factor of -1 alone,
         // and the next row passes the same number with a factor of 1.
         p.symmetry_value = 32768;
       },
       Unsupported(prefix + "Only int16 range is supported for symmetry_b for lut operator")},
      {"symmetry_b 32768 with k 1", kMarchV3E,
       [](LutParams& p) {
         p.enable_symmetry = 1;
         p.lut_kind = 1;
         p.symmetry_value = 32768;
       },
       Passes()},
  };
  for (const Case& c : kCases) {
    // Copying the baseline keeps an edit from carrying over to later rows.
    LutParams p = ok;
    c.edit(p);
    auto lut = MakeLutInst("lut", MakeFeature("in", {1, 2, 2, 8}), MakeFeature("out", {1, 2, 2, 8}), p);
    ExpectOutcome([&] { March(c.march).CheckLutRanges(*lut); }, c.want, c.name);
  }
  // A table already in hardware form is not looked at, even where the march has no lut.
  LutParams bad = ok;
  bad.idx_bits = 9;
  auto lut = MakeLutInst("lut", MakeFeature("in", {1, 2, 2, 8}), MakeFeature("out", {1, 2, 2, 8}), bad);
  // With this attribute set the table counts as already converted, which ends the check before the
  // march and the 9 index bits are considered.
  lut->lut_attr = lut::LutAttrV31ForInt8::Create();
  March(kMarchQ7).CheckLutRanges(*lut);
}

// ---- Warping ----

TEST(CheckWarpingSupportTest, StridesAndMotionVector) {
  struct Case {
    const char* name;
    uint32_t march;
    HwPair<uint32_t> stride;
    int8_t shift;
    // Becomes the per_channel_quanti flag of the motion field, not of the image.
    bool vector_quantized;
    Want want;
    // The defaulted fields come last so that rows on strides and shifts can leave them out. Beside
    // 0 and 1, modes 2 and 3 stand for the yuv and uv planes.
    int32_t mode = 0;  // 1: deformable
    // Two channels make one motion-vector pair, so 6 channels are 3 pairs.
    uint32_t field_channels = 2;
    uint32_t image_channels = 8;
    int32_t interpolation = 0;  // 0 bilinear, 1 nearest
  };
  const std::string prefix = "Layer \"warp\" (WARPING): ";
  const std::string planes = " plane mode is not supported: the second generation warps feature maps, not image planes";
  // Unequal strides are reported before their size is judged. A shift of -1 is read as the
  // unsigned byte 255 and so fails the upper limit of 8. Several deformable pairs need image
  // channels in multiples of 8: 16 passes with 3 pairs and 12 fails with 2, while a single pair or
  // a plain warping takes 12. On velna2 the generation is refused before the plane mode is looked
  // at.
  const Case kCases[] = {
      {"velna refuses any warping", kMarchQ7, {1, 1}, 0, false, Unsupported("warping operator \"warp\"")},
      {"strides 1, 1", kMarchV31, {1, 1}, 8, false, Passes()},
      {"strides 2, 1",
       kMarchV31,
       {2, 1},
       0,
       false,
       Unsupported("warping stride should be squared: " + prefix + "its strides are 2 and 1")},
      {"strides 3, 3",
       kMarchV3E,
       {3, 3},
       0,
       false,
       Unsupported("warping stride should be 1 or 2: " + prefix + "its strides are 3 and 3")},
      {"vector-quantized field",
       kMarchV31,
       {2, 2},
       0,
       true,
       Unsupported(prefix + "motion vector should not be vector-quantized")},
      {"shift 9",
       kMarchV31,
       {2, 2},
       9,
       false,
       Unsupported(prefix + "motion vector shift should be within [0, 8], but 9")},
      {"shift -1 reads as 255",
       kMarchV31,
       {1, 1},
       -1,
       false,
       Unsupported(prefix + "motion vector shift should be within [0, 8], but 255")},
      // Each motion-vector pair of a deformable warping writes its own copy of the image's channels.
      {"deformable, 3 pairs over 16 channels", kMarchV31, {1, 1}, 0, false, Passes(), 1, 6, 16},
      {"deformable, one pair over 12 channels", kMarchV3E, {1, 1}, 0, false, Passes(), 1, 2, 12},
      {"plain, over 12 channels", kMarchV31, {1, 1}, 0, false, Passes(), 0, 2, 12},
      {"deformable, 2 pairs over 12 channels",
       kMarchV3E,
       {1, 1},
       0,
       false,
       Unsupported(prefix +
                   "a deformable warping of 2 motion-vector pairs over an image of 12 channels, and each pair's "
                   "instruction writes a multiple of 8"),
       1,
       4,
       12},
      // The plane modes, which the first generation refuses with every warping.
      {"yuv", kMarchV31, {1, 1}, 0, false, Unsupported(prefix + "a warping in the yuv" + planes), 2},
      {"uv", kMarchV3E, {1, 1}, 0, false, Unsupported(prefix + "a warping in the uv" + planes), 3},
      {"yuv on velna2", kMarchQ7A, {1, 1}, 0, false, Unsupported("warping operator \"warp\""), 2},
      // The interpolations: bilinear (0) and nearest (1) only.
      {"nearest", kMarchV31, {1, 1}, 0, false, Passes(), 0, 2, 8, 1},
      {"interpolation 2",
       kMarchV31,
       {1, 1},
       0,
       false,
       Unsupported(prefix + "interpolation_mode CHECK failed: 2 is neither bilinear (0) nor nearest (1)"),
       0,
       2,
       8,
       2},
      {"interpolation -1",
       kMarchV3E,
       {1, 1},
       0,
       false,
       Unsupported(prefix + "interpolation_mode CHECK failed: -1 is neither bilinear (0) nor nearest (1)"),
       0,
       2,
       8,
       -1},
  };
  for (const Case& c : kCases) {
    auto field = MakeFeature("field", {1, 8, 8, c.field_channels});
    field->attributes->shifts = {c.shift};
    field->attributes->per_channel_quanti = c.vector_quantized;
    // Each pair contributes a full copy of the image's channels: 16 channels and 6 field channels
    // give 16 x 6 / 2 = 48, and a plain warping with one pair keeps the image's count.
    const uint32_t out_channels = c.image_channels * c.field_channels / 2;
    auto warp = MakeWarpingInst("warp", MakeFeature("in", {1, 8, 8, c.image_channels}), field,
                                MakeFeature("out", {1, 8, 8, out_channels}));
    warp->warping_mode_ = c.mode;
    // This field holds the interpolation code. Like the mode and the strides, it is set directly
    // after MakeWarpingInst, which is not given these values.
    warp->warping_param_d_ = c.interpolation;
    warp->stride_h_ = c.stride[0];
    warp->stride_w_ = c.stride[1];
    ExpectOutcome([&] { March(c.march).CheckWarpingSupport(*warp); }, c.want, c.name);
  }
}

// ---- Channel maximum ----

TEST(CheckChannelMaxTest, ElementTypesAndChannelLimits) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t in_type, out_type;
    // With more than one group a separate, smaller channel limit applies on the first generation.
    uint32_t channels, groups;
    Want want;
  };
  const std::string prefix = "Layer \"cmax\" (CHANNEL_MAX): ";
  // Plain limits are 2048 channels on velna and at least 8192 on doraq. With 2 groups velna stops
  // at 128, while doraq takes 100000. On velna2 the int16 to int8 row is reported as a mismatch of
  // types, so that comparison comes before the test of the type itself. The missing blanks in the
  // doraq text belong to the message.
  const Case kCases[] = {
      {"int8 on velna", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 2048, 1, Passes()},
      {"int16 on velna", kMarchQ7, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, 16, 1,
       Unsupported(prefix + "ChannelMax does not support element type int16")},
      {"int16 to int8 on velna2", kMarchQ7A, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, 16, 1,
       Unsupported(prefix + "ChannelMax input and output should have the same element type, but int16 and int8")},
      {"int16 on doraq", kMarchV31, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, 16, 1, Passes()},
      {"int16 to int8 on doraq", kMarchV31, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, 16, 1,
       Unsupported(prefix + "It is not support that input element is int16andint8")},
      {"int32 on doraq-e", kMarchV3E, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT32, 16, 1,
       Unsupported(prefix + "ChannelMax does not support element type int32")},
      {"2049 channels on velna", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 2049, 1,
       Unsupported(prefix + "ChannelMax input channel is too large. Actual input channels: 2049, supported number of "
                            "channels: 2048")},
      {"8192 channels on doraq", kMarchV31, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 8192, 1, Passes()},
      {"G 2 with 128 channels on velna", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 128, 2, Passes()},
      {"G 2 with 129 channels on velna", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 129, 2,
       Unsupported(prefix + "Group ChannelMax input channel is too large. Actual input channels: 129, supported "
                            "number of channels: 128")},
      {"G 2 with 100000 channels on doraq", kMarchV31, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 100000, 2, Passes()},
  };
  for (const Case& c : kCases) {
    // The output has two channels per group, so a single group writes 2 and two groups write 4.
    auto cmax = MakeChannelMaxInst("cmax", MakeFeature("in", {1, 2, 2, c.channels}, c.in_type),
                                   MakeFeature("out", {1, 2, 2, 2 * c.groups}, c.out_type));
    cmax->group_number = c.groups;
    ExpectOutcome([&] { March(c.march).CheckChannelMax(*cmax); }, c.want, c.name);
  }
  // A channel max a reduction was converted to, and a copy a pass made of it, answer by the
  // reduction's name.
  auto reduced = MakeChannelMaxInst("reducechannel_max", MakeFeature("in", {1, 2, 2, 8}, ELEMENT_TYPE_INT16),
                                    MakeFeature("out", {1, 2, 2, 1}, ELEMENT_TYPE_INT16));
  // Messages prefer this name, so the user sees the layer as it was written and not the
  // instruction that replaced it.
  reduced->layer_name = "reduce";
  const std::shared_ptr<Inst> copy = reduced->Clone();
  // Only the instruction's name changes. The clone keeps the layer name, so both instructions have
  // to produce the same message.
  copy->name = "reducechannel_max_split_index";
  for (const Inst* inst : std::vector<const Inst*>{reduced.get(), copy.get()}) {
    EXPECT_EXIT(March(kMarchQ7).CheckChannelMax(*inst), ::testing::ExitedWithCode(1),
                RegexEscape("unsupported model: Layer \"reduce\" (CHANNEL_MAX): ChannelMax does not support element "
                            "type int16"))
        << inst->name;
  }
  auto in = MakeFeature("in", {1, 2, 2, 4});
  in->attributes->per_channel_quanti = true;
  auto cmax = MakeChannelMaxInst("cmax", in, MakeFeature("out", {1, 2, 2, 2}));
  // The prefix ends in a blank and the text begins with one, so the message has two in a row and
  // the literal has to keep them.
  EXPECT_EXIT(March(kMarchQ7).CheckChannelMax(*cmax), ::testing::ExitedWithCode(1),
              RegexEscape("unsupported model: " + prefix + " does not support vector-quantized input (in)"));
}

// ---- Detection post-process ----

std::shared_ptr<Tensor> Table(const char* name, uint32_t count, int32_t value, int8_t shift) {
  auto t = MakeTensor(name, kTensorLiteral, {1, 1, 1, count}, ELEMENT_TYPE_INT32);
  t->SetData(std::vector<int32_t>(count, value));
  t->attributes->shifts = {shift};
  return t;
}

// A detection post-process whose parameters pass everywhere unless the case changes them.
struct DppParams {
  DetectionPostProcessAttr attr;
  // Counted in values, four to an anchor: 64 values are 16 anchors, and the 260 used below are 65,
  // one above velna's limit.
  uint32_t anchor_values = 64;
  int32_t anchor_value = 100;
  int32_t exp_value = 5;
  // Not below the score shift of 6, because a score shift above the exponent table's shift is
  // refused.
  int8_t exp_shift = 7;
  // When false the exponent table has no shift at all, which is a different state from a shift of
  // 0.
  bool exp_has_shift = true;
  bool table_encoded = false;
  // The starting values satisfy both generations together: doraq insists on a stable sort, the
  // seed has to be at least 1, and 64 classes is the most velna takes.
  DppParams() {
    attr.stable_sort = true;
    attr.nms_threshold = 128;
    attr.score_shift = 6;
    attr.initial_seed = 1;
    attr.class_num_list = {64};
  }
};

// The order of the inputs matters, as the check finds the tables by position: the feature, then
// the anchors, then the exponents.
std::shared_ptr<DetectionPostProcessInst> MakeDpp(const DppParams& s) {
  auto exps = Table("exps", 16, s.exp_value, s.exp_shift);
  // Table gives each tensor a shift, so the state without one has to be produced by clearing the
  // list.
  if (!s.exp_has_shift) exps->attributes->shifts.clear();
  auto dpp = std::make_shared<DetectionPostProcessInst>(
      "dpp",
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("f", {1, 4, 4, 16}),
                                           Table("anchors", s.anchor_values, s.anchor_value, 0), exps},
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("boxes", {1, 1, 1, 64})}, s.attr);
  // This flag marks the tables as already encoded, and the check then skips the limits on
  // thresholds and tables.
  dpp->flag_d = s.table_encoded ? 1 : 0;
  return dpp;
}

TEST(CheckDetectionPostProcessTest, LimitsOfBothGenerations) {
  const std::string prefix = "Layer \"dpp\" (DETECTION_POST_PROCESS): ";
  struct Case {
    const char* name;
    uint32_t march;
    // Edits a fresh parameter set, so each row differs from passing values by just what it tests.
    std::function<void(DppParams&)> edit;
    Want want;
  };
  // Failing numbers mostly sit one step outside the limit, such as 4096 boxes against 4095 or a
  // shift of 16 against 15. A missing exponent shift gives the same text as one out of range, and
  // an image width of 0 gives the text about the height. Anchors and exponents have to fit uint16,
  // so -1 and 65536 are refused.
  const Case kCases[] = {
      {"defaults on velna", kMarchQ7, [](DppParams&) {}, Passes()},
      {"defaults on doraq", kMarchV31, [](DppParams&) {}, Passes()},
      {"encoded tables pass on doraq whatever the thresholds", kMarchV31,
       [](DppParams& s) {
         // Without encoded tables the unstable sort and the score shift of 99 would each be
         // refused on doraq, so passing shows that the limits are skipped.
         s.table_encoded = true;
         s.attr.stable_sort = false;
         s.attr.score_shift = 99;
       },
       Passes()},
      {"encoded tables pass on velna", kMarchQ7,
       [](DppParams& s) {
         s.table_encoded = true;
         s.attr.initial_seed = 0;
       },
       Passes()},
      {"unstable sort on doraq", kMarchV31, [](DppParams& s) { s.attr.stable_sort = false; },
       Unsupported(prefix + "This march does not support unstable_sort in dpp")},
      {"unstable sort on velna", kMarchQ7, [](DppParams& s) { s.attr.stable_sort = false; }, Passes()},
      {"special sort on doraq-e", kMarchV3E, [](DppParams& s) { s.attr.use_special_sort = true; },
       Unsupported(prefix + "No need to use_special_sort in dpp for this march")},
      {"box filter 128", kMarchQ7, [](DppParams& s) { s.attr.box_filter_threshold = 128; },
       Unsupported(prefix + "box_filter_threshold must between -128 and 127")},
      {"class threshold -129", kMarchV31,
       [](DppParams& s) {
         // The index has to come with the value, since the two lists describe a class threshold
         // together. -129 is one below the int8 range.
         s.attr.class_threshold_indexes = {0};
         s.attr.class_threshold_values = {-129};
       },
       Unsupported(prefix + "class threshold must between -128 and 127")},
      {"nms margin -1", kMarchQ7, [](DppParams& s) { s.attr.nms_margin = -1; },
       Unsupported(prefix + "nms margin should between 0 and 255")},
      {"nms threshold 256", kMarchQ7, [](DppParams& s) { s.attr.nms_threshold = 256; },
       Unsupported(prefix + "nms threshold should between 0 and 255")},
      {"score shift 8", kMarchQ7, [](DppParams& s) { s.attr.score_shift = 8; },
       Unsupported(prefix + "input shift should between 0 and 7")},
      {"image h 4097", kMarchQ7, [](DppParams& s) { s.attr.image_h = 4097; },
       Unsupported(prefix + "image h should be > 0 and <= 4096")},
      {"image w 0 gives the h text", kMarchV31, [](DppParams& s) { s.attr.image_w = 0; },
       Unsupported(prefix + "image h should be > 0 and <= 4096")},
      {"exp shift 16", kMarchQ7, [](DppParams& s) { s.exp_shift = 16; },
       Unsupported(prefix + "exp shift should between 0 and 15")},
      {"exp shift -1", kMarchQ7, [](DppParams& s) { s.exp_shift = -1; },
       Unsupported(prefix + "exp shift should between 0 and 15")},
      {"exp table without shifts", kMarchV31, [](DppParams& s) { s.exp_has_shift = false; },
       Unsupported(prefix + "exp shift should between 0 and 15")},
      {"score shift 7 over exp shift 6", kMarchQ7,
       [](DppParams& s) {
         // Both shifts are within their own ranges, 0 to 7 and 0 to 15, so nothing but their
         // relation can cause the refusal.
         s.attr.score_shift = 7;
         s.exp_shift = 6;
       },
       Unsupported(prefix + "input shift should be less or equal to exp shift")},
      {"seed 0", kMarchQ7, [](DppParams& s) { s.attr.initial_seed = 0; },
       Unsupported(prefix + "seed must be between 1 and 65535 (inclusive)")},
      {"seed 65536", kMarchV31, [](DppParams& s) { s.attr.initial_seed = 65536; },
       Unsupported(prefix + "seed must be between 1 and 65535 (inclusive)")},
      {"seed 65535", kMarchV31, [](DppParams& s) { s.attr.initial_seed = 65535; }, Passes()},
      {"65 classes on velna", kMarchQ7,
       [](DppParams& s) {
         // The message quotes 65, so the limit applies to the largest entry and not to the sum of
         // 68 or to the first entry.
         s.attr.class_num_list = {3, 65};
       },
       Unsupported(prefix + "DetectionPostProcess number of classes is too large. Actual: 65 maximum supported: 64")},
      {"256 classes on doraq", kMarchV31, [](DppParams& s) { s.attr.class_num_list = {256}; }, Passes()},
      {"per-class threshold on velna2", kMarchQ7A, [](DppParams& s) { s.attr.class_threshold_indexes = {1}; },
       Unsupported(prefix + "This architecture does not support DetectionPostProcess perclass threshold")},
      {"4096 boxes", kMarchQ7, [](DppParams& s) { s.attr.nms_output_bbox_num = 4096; },
       Unsupported(prefix + "DetectionPostProcess number of box is too large. Actual: 4096 Maximum supported: 4095")},
      {"65 anchors on velna", kMarchQ7, [](DppParams& s) { s.anchor_values = 260; },
       Unsupported(prefix + "DetectionPostProcess number of anchors is too large .Actual number of anchors: "
                            "65Maximum supported: 64")},
      {"65 anchors on doraq", kMarchV31, [](DppParams& s) { s.anchor_values = 260; }, Passes()},
      {"skip nms on velna", kMarchQ7, [](DppParams& s) { s.attr.skip_nms = true; },
       Unsupported(prefix + "This architecture does not support DetectionPostProcess skip nms mode")},
      {"skip nms on doraq", kMarchV31, [](DppParams& s) { s.attr.skip_nms = true; }, Passes()},
      {"negative anchor", kMarchQ7, [](DppParams& s) { s.anchor_value = -1; },
       Unsupported(prefix + "Hardware only supports uint16. The provided anchor in param is not representable by this "
                            "element type")},
      {"exp value 65536", kMarchV31, [](DppParams& s) { s.exp_value = 65536; },
       Unsupported(prefix + "DetectionPostProcess instruction: Hardware only supports uint16 for exponent table. The "
                            "provided exponent table in param is not representable by this element type")},
  };
  for (const Case& c : kCases) {
    DppParams s;
    c.edit(s);
    auto dpp = MakeDpp(s);
    ExpectOutcome([&] { March(c.march).CheckDetectionPostProcess(*dpp); }, c.want, c.name);
  }
}

TEST(CheckDetectionPostProcessTest, SecondGenerationWarnsOnceOfBlockTilingAndGoesOn) {
  DppParams s;
  // One list for each direction, both with a real size beside -1, so a warning is expected for the
  // height and another for the width.
  s.attr.__h_block_size_list__ = {16, -1};
  s.attr.__w_block_size_list__ = {-1, 8};
  auto dpp = MakeDpp(s);
  ::testing::internal::CaptureStderr();
  March(kMarchV31).CheckDetectionPostProcess(*dpp);
  // Checking the same instruction again, even with another second-generation march, must not
  // repeat the warnings. The comparison below holds just one pair for the two calls.
  March(kMarchV3E).CheckDetectionPostProcess(*dpp);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An exact comparison, so a repeated warning, another order or extra output fails the test.
  // Returning at all shows that block tiling is not a reason to refuse the model.
  EXPECT_EQ(err,
            "WARNING: DPP layer dpp h block tiling is not supported and will be disabled.\n"
            "WARNING: DPP layer dpp w block tiling is not supported and will be disabled.\n");
  ::testing::internal::CaptureStderr();
  March(kMarchQ7).CheckDetectionPostProcess(*dpp);
  // The first generation says nothing about tiling for this instruction.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qxdk
