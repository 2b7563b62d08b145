// The convolution instruction: construction, group counts, sum-in lookup, validation, the
// restriction text, the window, the in-place and tiling rules and the selector transitions.
#include "inst/conv_insts.h"

#include <gtest/gtest.h>

#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Death tests match a regular expression, and many messages here contain braces, brackets or
// parentheses, so the text is escaped. Where a test writes "internal error: \n" directly, it
// expects a stop with no message text.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// The dims are filters, kernel height, kernel width and input channels per group. The bias below
// holds one 32-bit value for each filter.
std::shared_ptr<Tensor> Weight(const T4<uint32_t>& dims) { return MakeTensorOfKind("w", kTensorWeight, dims); }
std::shared_ptr<Tensor> Bias(uint32_t filters) {
  return MakeTensorOfKind("b", kTensorBias, {1, 1, 1, filters}, ELEMENT_TYPE_INT32);
}

// A 3x3 convolution over `in_dims` giving `out_dims`, with stride `stride` and padding 1.
std::shared_ptr<ConvInst> Conv(const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims, uint32_t group,
                               std::shared_ptr<Tensor> sumin = nullptr, uint32_t stride = 1) {
  // The weight's last extent is the channels of one group: 32 input channels in 4 groups give 8.
  // The division happens before the convolution exists, so group must not be 0 here; the test of
  // zero groups sets that count afterwards.
  return MakeConvInst("conv", MakeFeature("in", in_dims), Weight({out_dims.c, 3, 3, in_dims.c / group}),
                      Bias(out_dims.c), std::move(sumin), MakeFeature("out", out_dims), {3, 3}, {1, 1},
                      {stride, stride}, group);
}

TEST(ConvInstTest, ConstructionValuesAndOutputKind) {
  auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 32}, 1);
  EXPECT_EQ(conv->GetType(), CONV);
  // Feature, weight and bias are inputs 0 to 2. A null sum-in adds no entry; a real one becomes
  // input 3.
  EXPECT_EQ(conv->GetInputNumber(), 3u);
  EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{3, 3}));
  EXPECT_EQ(conv->padding, (HwPair<int32_t>{1, 1}));
  EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1}));
  EXPECT_EQ(conv->dilation, (HwPair<uint32_t>{1, 1}));
  EXPECT_EQ(conv->conv_type, UNKNOWN);
  EXPECT_EQ(conv->conv_selector, CONV_ALL);
  EXPECT_EQ(conv->zero_left_column_number, 0u);
  EXPECT_FALSE(conv->has_relu);
  EXPECT_FALSE(conv->enable_rounding);
  EXPECT_EQ(conv->lut_attr, nullptr);
  EXPECT_EQ(conv->sq_param, nullptr);
  EXPECT_EQ(conv->GetOutput()->attributes->output_kind, 1u);

  auto with_sumin = Conv({1, 8, 8, 16}, {1, 8, 8, 32}, 1, MakeFeature("sumin", {1, 8, 8, 32}));
  EXPECT_EQ(with_sumin->GetInputNumber(), 4u);
  EXPECT_EQ(with_sumin->GetSuminInput(), with_sumin->GetInput(3));
}

TEST(ConvInstTest, ChildOutputMustAlreadyCarryKindOne) {
  auto root = MakeFeature("root", {1, 8, 8, 32});
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 8, 32}));
  // The constructor gives a root output kind 1 by itself but refuses a view whose root does not
  // carry it yet. The death test runs in a child process, so the root is still unmarked when
  // SetOutputKind is called below.
  auto make = [&] {
    MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 16}), Weight({32, 3, 3, 16}), Bias(32), nullptr, child, {3, 3},
                 {1, 1}, {1, 1}, 1);
  };
  EXPECT_DEATH(make(), "internal error: \n");
  root->SetOutputKind(1);
  make();
  EXPECT_EQ(root->attributes->output_kind, 1u);
}

TEST(ConvInstTest, OutputWithoutMapperDefersTheGroupCounts) {
  auto conv = MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 32}), Weight({64, 3, 3, 8}), Bias(64), nullptr,
                           Tensor::CreateDefaultFeature("out"), {3, 3}, {1, 1}, {1, 1}, 4);
  // The declared count is kept even though the per-group counts can't be derived from an output
  // without a mapper. They stay 0, which marks them as not set.
  EXPECT_EQ(conv->group_number, 4u);
  EXPECT_EQ(conv->group_input_channel, 0u);
  EXPECT_EQ(conv->group_output_channel, 0u);
  // Without per-group counts there is no group count to give: the queries stop before dividing.
  EXPECT_DEATH(conv->GetGroupNumber(), InternalError("input channel per group is not set for grouped conv"));
  // Validation reports the same state as a plain false, so it can be asked where GetGroupNumber
  // would end the process.
  EXPECT_FALSE(conv->ValidateQuiet());
}

TEST(ConvInstTest, SetGroupNumberStoresPerGroupCounts) {
  auto conv = Conv({1, 8, 8, 32}, {1, 8, 8, 64}, 4);
  // 32 input channels and 64 output channels over 4 groups give 8 and 16.
  EXPECT_EQ(conv->group_input_channel, 8u);
  EXPECT_EQ(conv->group_output_channel, 16u);
  EXPECT_EQ(conv->GetGroupNumber(), 4u);
  EXPECT_EQ(conv->GetGroupInputChannel(), (std::pair<uint32_t, uint32_t>{8, 0}));
  EXPECT_EQ(conv->GetChannelPerGroup(true), (std::pair<uint32_t, uint32_t>{16, 0}));

  // One group clears the counts, whatever they held, and validates.
  EXPECT_TRUE(conv->SetGroupNumber(1));
  // Zero is the stored form for a single group. The queries below then answer with the full
  // channel counts, 32 and 64, instead of the stored zeros.
  EXPECT_EQ(conv->group_input_channel, 0u);
  EXPECT_EQ(conv->group_output_channel, 0u);
  EXPECT_EQ(conv->GetGroupNumber(), 1u);
  EXPECT_EQ(conv->GetGroupInputChannel(), (std::pair<uint32_t, uint32_t>{32, 0}));
  EXPECT_EQ(conv->GetChannelPerGroup(true), (std::pair<uint32_t, uint32_t>{64, 0}));
}

TEST(ConvInstTest, GroupFailures) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    T4<uint32_t> out;
    uint32_t group;
    const char* message;
  };
  const Case kCases[] = {
      {"zero groups", {1, 8, 8, 32}, {1, 8, 8, 64}, 0, "group_number must be positive"},
      {"input channels", {1, 8, 8, 30}, {1, 8, 8, 64}, 4, "input total channel must be divisible by group number"},
      {"output channels", {1, 8, 8, 32}, {1, 8, 8, 62}, 4, "output total channel must be divisible by group number"},
  };
  for (const Case& c : kCases) {
    // Built valid with one group first, and the operands replaced afterwards, so that the failure
    // comes from SetGroupNumber itself and not from the construction.
    auto conv = Conv({1, 8, 8, 32}, {1, 8, 8, 64}, 1);
    conv->inputs[0] = MakeFeature("in", c.in);
    conv->outputs[0] = MakeFeature("out", c.out);
    EXPECT_DEATH(conv->SetGroupNumber(c.group), InternalError(c.message)) << c.name;
  }

  auto conv = Conv({1, 8, 8, 32}, {1, 8, 8, 64}, 4);
  // 32 channels at 16 per group make 2 groups, not the declared 4.
  conv->group_input_channel = 16;
  EXPECT_DEATH(conv->GetGroupNumber(), InternalError("inconsistent group number calculated from input"));
  // The input count goes back to 8 so that the output alone disagrees: 64 channels at 32 per group
  // make 2.
  conv->group_input_channel = 8;
  conv->group_output_channel = 32;
  EXPECT_DEATH(conv->GetGroupNumber(), InternalError("inconsistent group number calculated from output"));
  EXPECT_DEATH(conv->GetChannelPerGroup(true), InternalError("inconsistent group number calculated from output"));
  // The argument turns the check on or off. With false the stored 32 comes back although it does
  // not fit the declared 4 groups, which the line above refuses.
  EXPECT_EQ(conv->GetChannelPerGroup(false).first, 32u);

  auto single = Conv({1, 8, 8, 32}, {1, 8, 8, 64}, 1);
  // A leftover count on an ungrouped convolution is refused as well, so code that sets
  // group_number to 1 by hand has to clear both counts.
  single->group_input_channel = 3;
  EXPECT_DEATH(single->GetGroupNumber(),
               InternalError("input channel per group must be internally set to 0 for normal conv"));
  single->group_input_channel = 0;
  single->group_output_channel = 3;
  EXPECT_DEATH(single->GetChannelPerGroup(true),
               InternalError("output channel per group must be internally set to 0 for normal conv"));
}

// A tile's clone of a grouped convolution reads and writes views of its operands: the group count
// holds only when both views cover as many groups as the convolution declares, and asking never
// stops the compiler. Fitting gives the clone the groups its views hold when both hold the same
// whole number of them, at least two.
TEST(ConvInstTest, GroupNumberOverTheOperandViews) {
  struct Case {
    const char* name;
    uint32_t group;
    uint32_t in_channels;   // of the feature's view, in a root of 32
    uint32_t out_channels;  // of the output's view, in a root of 64
    bool holds;
    uint32_t fitted;       // the group count after fitting; 0: fitting fails and leaves it
    // Both offsets default to 0, so a case that leaves them out has views that begin at the first
    // channel.
    int32_t in_first = 0;  // the first channel of the feature's view
    int32_t out_first = 0;
  };
  // With 4 groups, one group is 8 feature channels and 16 output channels. Views of 16 and 32 hold
  // 2 groups each and fit. Views of 12 and 24 hold one and a half, and a feature view starting at
  // channel 4 or an output view starting at 8 begins inside a group. With 32 groups the sizes are
  // 1 and 2, so views of 16 and 32 fit as 16 groups.
  const Case kCases[] = {
      {"whole views", 4, 32, 64, true, 4},
      {"ungrouped over a cut feature", 1, 16, 64, true, 1},
      {"both cut to two groups", 4, 16, 32, false, 2},
      {"both cut to the last two groups", 4, 16, 32, false, 2, 16, 32},
      {"feature view begins inside a group", 4, 16, 32, false, 0, 4, 32},
      {"output view begins inside a group", 4, 16, 32, false, 0, 16, 8},
      {"feature cut, output whole", 4, 16, 64, false, 0},
      {"feature whole, output cut", 4, 32, 32, false, 0},
      {"both cut to one group", 4, 8, 16, false, 0},
      {"both cut inside a group", 4, 12, 24, false, 0},
      {"depthwise, both cut", 32, 16, 32, false, 16},
      {"depthwise, feature cut", 32, 16, 64, false, 0},
  };
  for (const Case& c : kCases) {
    auto conv = Conv({1, 8, 8, 32}, {1, 8, 8, 64}, c.group);
    // The view is cut after construction, as for a tile: the per-group counts still come from the
    // whole operands when the questions below are asked.
    conv->inputs[0] = conv->inputs[0]->CreateChild(Roi({0, 0, 0, c.in_first}, {1, 8, 8, c.in_channels}));
    conv->outputs[0] = conv->outputs[0]->CreateChild(Roi({0, 0, 0, c.out_first}, {1, 8, 8, c.out_channels}));
    // Asked before the fitting, which rewrites group_number and would make the answer true for the
    // fitted cases.
    EXPECT_EQ(conv->ChannelsHoldGroupNumber(), c.holds) << c.name;
    if (!c.holds) {
      EXPECT_DEATH(conv->GetGroupNumber(), "inconsistent group number calculated from") << c.name;
    }
    EXPECT_EQ(conv->FitGroupNumberToViews(), c.fitted != 0) << c.name;
    if (c.fitted == 0) {
      EXPECT_EQ(conv->group_number, c.group) << c.name;
      // After a failed fitting the count still disagrees with the views, so GetGroupNumber below
      // would end the process.
      continue;
    }
    EXPECT_EQ(conv->group_number, c.fitted) << c.name;
    // Not just the field: the query also checks the per-group counts against the views, so fitting
    // must leave all of them in agreement.
    EXPECT_EQ(conv->GetGroupNumber(), c.fitted) << c.name;
    EXPECT_TRUE(conv->ValidateStrict()) << c.name;
  }
  auto unset = MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 32}), Weight({64, 3, 3, 8}), Bias(64), nullptr,
                            Tensor::CreateDefaultFeature("out"), {3, 3}, {1, 1}, {1, 1}, 4);
  // The per-group counts are 0 here. Both calls answer false, where GetGroupNumber would stop.
  EXPECT_FALSE(unset->ChannelsHoldGroupNumber());
  EXPECT_FALSE(unset->FitGroupNumberToViews());
}

TEST(ConvInstTest, BroadcastFeatureCountsTheWeightChannels) {
  auto feature = MakeFeature("in", {1, 8, 8, 1});
  // The feature has a single channel that is broadcast, so its own extent says nothing about the
  // group size. The count comes from the weight: 32 channels in 2 groups give 16. Taken from the
  // feature, 1 would not divide by 2 and the call would stop.
  feature->attributes->broadcast_flags = T4<uint32_t>(0, 0, 0, 1);
  auto conv = MakeConvInst("conv", feature, Weight({64, 3, 3, 32}), Bias(64), nullptr,
                           MakeFeature("out", {1, 8, 8, 64}), {3, 3}, {1, 1}, {1, 1}, 1);
  EXPECT_TRUE(conv->SetGroupNumber(2));
  EXPECT_EQ(conv->group_input_channel, 16u);
  EXPECT_EQ(conv->group_output_channel, 32u);
}

TEST(ConvInstTest, ValidateQuietlyOrReporting) {
  // Invalid in two ways: the feature has no channels and the output has no mapper.
  auto conv = MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 0}), Weight({8, 3, 3, 1}), Bias(8), nullptr,
                           Tensor::CreateDefaultFeature("out"), {3, 3}, {1, 1}, {1, 1}, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(conv->ValidateQuiet());
  EXPECT_FALSE(conv->Validate(false));
  // A false result must come without a message in both forms above; callers use them to probe.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_DEATH(conv->ValidateStrict(), "unreachable code: .*Instruction validation fails");
  EXPECT_TRUE(Conv({1, 8, 8, 32}, {1, 8, 8, 64}, 4)->ValidateStrict());
}

TEST(ConvInstTest, RestrictionText) {
  auto conv = Conv({1, 8, 8, 32}, {1, 4, 4, 64}, 4, nullptr, 2);
  // The type is set by hand, since construction leaves it UNKNOWN. The text prints it as the
  // number 3, while GetConvTypeName gives the word. Changing the order of the enum would change
  // the text.
  conv->conv_type = DEPTHWISE;
  conv->zero_left_column_number = 2;
  conv->has_relu = true;
  EXPECT_EQ(conv->DescribeRestrictions(),
            "Stencil 2D: \n"
            "  kernel = 3x3\n"
            "  padding= 1x1\n"
            "  stride= 2x2\n"
            "group number = 4\n"
            "group input channel = 8\n"
            "group output channel = 16\n"
            "conv type = 3\n"
            "zero left column number = 2\n"
            "has relu = 1\n"
            "enable rounding = 0\n");
  EXPECT_EQ(conv->GetConvTypeName(), "DEPTHWISE");
}

TEST(ConvInstTest, WindowPaddings) {
  struct Case {
    const char* name;
    uint32_t stride;
    uint32_t out;
    int32_t bottom_right;
  };
  // Bottom and right padding follow from the output extent and not from the padding member. Stride
  // 1 needs (8 - 1) * 1 + 3 = 10 rows, which is 8 plus 1 on top plus 1 below. Stride 2 needs (4 -
  // 1) * 2 + 3 = 9, so the top padding covers it and 0 is left below.
  const Case kCases[] = {{"stride 1 keeps the extent", 1, 8, 1}, {"stride 2 halves it", 2, 4, 0}};
  for (const Case& c : kCases) {
    auto conv = Conv({1, 8, 8, 16}, {1, c.out, c.out, 16}, 1, nullptr, c.stride);
    WindowParams w;
    conv->GetWindowParams(w);
    EXPECT_EQ(w.input_h, 8) << c.name;
    EXPECT_EQ(w.output_w, static_cast<int32_t>(c.out)) << c.name;
    EXPECT_EQ(w.kernel_h, 3) << c.name;
    EXPECT_EQ(w.stride_w, static_cast<int32_t>(c.stride)) << c.name;
    EXPECT_EQ(w.pad_top, 1) << c.name;
    EXPECT_EQ(w.pad_left, 1) << c.name;
    EXPECT_EQ(w.pad_bottom, c.bottom_right) << c.name;
    EXPECT_EQ(w.pad_right, c.bottom_right) << c.name;
  }
  auto unmapped = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
  // The output extent is part of that calculation, so an output without a mapper stops the call.
  unmapped->outputs[0] = Tensor::CreateDefaultFeature("bare");
  WindowParams w;
  EXPECT_DEATH(unmapped->GetWindowParams(w), InternalError("should SetRealDimVectorAndMapper first"));
}

TEST(ConvInstTest, SuminIndexFollowsKindsAndTheMergedTable) {
  struct Case {
    const char* name;
    std::vector<int32_t> extra_kinds;  // kinds of the inputs after the bias
    bool merged_table;
    int32_t index;
  };
  // Without a merged table the kind of input 3 decides, and a weight there is no sum-in. With a
  // merged table one of the extra inputs is the table, so a single extra input means no sum-in,
  // and with two the sum-in is input 3.
  const Case kCases[] = {
      {"no fourth input", {}, false, -1},
      {"feature", {kTensorFeature}, false, 3},
      {"literal feature", {kTensorLiteralFeature}, false, 3},
      {"SRAM buffer", {kTensorSramBuffer}, false, 3},
      {"weight", {kTensorWeight}, false, -1},
      {"table only", {kTensorLiteral}, true, -1},
      {"table and fourth input", {kTensorLiteral, kTensorLiteral}, true, 3},
  };
  for (const Case& c : kCases) {
    auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
    for (int32_t kind : c.extra_kinds) conv->inputs.push_back(MakeTensorOfKind("x", kind, {1, 8, 8, 16}));
    if (c.merged_table) conv->lut_attr = lut::LutAttrV31ConvLut::Create();
    EXPECT_EQ(conv->GetSuminIndex(), c.index) << c.name;
  }

  auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
  // No sum-in gives a null tensor and kind 0, not a stop.
  EXPECT_EQ(conv->GetSuminInputAndKind(), (std::pair<Tensor*, int32_t>{nullptr, 0}));
  conv->inputs.push_back(MakeTensorOfKind("buffer", kTensorSramBuffer, {1, 8, 8, 16}));
  EXPECT_EQ(conv->GetSuminInputAndKind(), (std::pair<Tensor*, int32_t>{conv->GetInput(3), kTensorSramBuffer}));
  // A buffer is a sum-in as a feature is: the first generation's int8/uint8 conversion adds
  // through one.
  EXPECT_EQ(conv->GetSuminInput(), conv->GetInput(3));
  conv->lut_attr = lut::LutAttrV31ConvLut::Create();
  // The table goes in as input 4, which leaves input 3 in the place of the sum-in. A weight in
  // that place is refused by both accessors, whereas without a table the same kind merely gives
  // index -1.
  conv->inputs.push_back(MakeTensorOfKind("table", kTensorLiteral, {1, 1, 1, 64}));
  conv->inputs[3] = MakeTensorOfKind("weight", kTensorWeight, {1, 8, 8, 16});
  EXPECT_DEATH(conv->GetSuminInputAndKind(), "internal error: \n");
  EXPECT_DEATH(conv->GetSuminInput(), "internal error: \n");
}

TEST(ConvInstTest, InPlaceSuminOnTheFirstGeneration) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t output_layout;
    uint32_t sumin_layout;
    int32_t index;
  };
  // An index of 3 means that the output has to share the memory of the sum-in. The S2D form of the
  // output layout is accepted over a plain 16W16C sum-in, so the two layouts need not be
  // identical.
  const Case kCases[] = {
      {"V31", kMarchV31, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C, -1},
      {"Q7 16W16C", kMarchQ7, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C, 3},
      {"Q7A S2D", kMarchQ7A, LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C, 3},
      {"output in another layout", kMarchQ7, LAYOUT_NHWC_NATIVE, LAYOUT_NHWC_NATIVE, -1},
  };
  for (const Case& c : kCases) {
    auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1, MakeFeature("sumin", {1, 8, 8, 16}));
    conv->GetOutput()->attributes->layout = c.output_layout;
    conv->GetInput(3)->attributes->layout = c.sumin_layout;
    EXPECT_EQ(conv->GetMustInPlaceInputIndex(FakeMarchConfig(c.march, 16, 1)), c.index) << c.name;
  }
  const FakeMarchConfig q7(kMarchQ7, 16, 1);
  // Without a sum-in there is nothing to share, so the answer is -1 whatever the layouts are.
  EXPECT_EQ(Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1)->GetMustInPlaceInputIndex(q7), -1);
  auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1, MakeFeature("sumin", {1, 8, 8, 16}));
  // The output now asks for sharing, but the sum-in keeps the layout it was created with, which
  // does not match. That is a stop and not a -1.
  conv->GetOutput()->attributes->layout = LAYOUT_NHCW_16W16C;
  EXPECT_DEATH(conv->GetMustInPlaceInputIndex(q7), "internal error: \n");
}

TEST(ConvInstTest, FullyConnectedFeatureTilesAreCutAlongC) {
  // 16-byte words, one word per block: an int8 tile of n bytes takes n / 16 rows of 1024.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t conv_type;
    bool feature;
    uint32_t tile_c;
    uint32_t first_row;
    int32_t c_flag;
  };
  // 16384 bytes are 1024 rows and fill the slice. 16368 bytes are 1023 rows: from row 0 they end
  // one short, from row 1 they reach the end, so the first row counts as well as the size.
  const Case kCases[] = {
      {"fills the slice", kMarchQ7, FULLY_CONNECTED, true, 16384, 0, 1},
      {"one row short", kMarchQ7A, FULLY_CONNECTED, true, 16368, 0, 0},
      {"one row short from row 1", kMarchQ7, FULLY_CONNECTED, true, 16368, 1, 1},
      {"not fully connected", kMarchQ7, NORMAL, true, 16384, 0, 0},
      {"the weight", kMarchQ7, FULLY_CONNECTED, false, 16384, 0, 0},
      {"second generation", kMarchV31, FULLY_CONNECTED, true, 16384, 0, 0},
  };
  for (const Case& c : kCases) {
    auto conv = Conv({1, 1, 1, 16384}, {1, 1, 1, 16}, 1);
    conv->conv_type = c.conv_type;
    // The tensor asked about is one of the convolution's own operands, and the flag is meant for
    // the feature alone; the weight gets zeros even at a size that fills the slice.
    const Tensor* tensor = c.feature ? conv->GetInput(0) : conv->GetInput(1);
    const auto flags =
        conv->GetQ7TilingFlags(tensor, {1, 1, 1, c.tile_c}, c.first_row, FakeMarchConfig(c.march, 16, 1));
    EXPECT_EQ(flags, (std::array<int32_t, 4>{0, 0, 0, c.c_flag})) << c.name;
  }
}

TEST(ConvInstTest, SelectorTransitions) {
  auto conv = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
  // An empty list of allowed old selectors puts no condition on the change.
  conv->SetConvSelector(CONV_ANY, {});
  EXPECT_EQ(conv->conv_selector, CONV_ANY);
  conv->SetConvSelector(CONV_A, {CONV_ANY});
  EXPECT_EQ(conv->conv_selector, CONV_A);
  EXPECT_DEATH(conv->SetConvSelector(CONV_B, {CONV_ANY}),
               InternalError("conv old conv selector (CONV_A) is not allowed when setting to CONV_B, old should be "
                             "{CONV_ANY}"));
  // The message lists the allowed selectors in a fixed order and not as the caller wrote them:
  // {CONV_B, CONV_ALL} is printed as {CONV_ALL, CONV_B}.
  EXPECT_DEATH(conv->SetConvSelector(CONV_B, {CONV_B, CONV_ALL}), RegexEscape("old should be {CONV_ALL, CONV_B}\n"));
  // Reports the failure without changing the selector, for a caller that has already compared. It
  // takes one expected selector and adds the one found.
  EXPECT_DEATH(conv->FailSetConvSelector(CONV_B, CONV_ANY),
               InternalError("conv old conv selector (CONV_A) is not allowed when setting to CONV_B, old should be "
                             "CONV_ANY but get CONV_A"));
}

TEST(ConvInstTest, SelectorChecksOverLists) {
  auto a = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
  auto b = Conv({1, 8, 8, 16}, {1, 8, 8, 16}, 1);
  a->conv_selector = CONV_A;
  // The first entry is not a convolution. The checks pass over it, so a mixed list can be handed
  // in whole.
  std::vector<std::shared_ptr<Inst>> insts = {std::make_shared<testing::FakeInst>(NOP, "nop", Tensors{}, Tensors{}), a};
  CheckConvSelectors({}, CONV_B);
  CheckConvSelectors({insts[0]}, CONV_B);
  CheckConvSelectors(insts, CONV_A);
  CheckConvSelectorsIn(insts, {CONV_A, CONV_B});
  // The added convolution still has CONV_ALL from its construction, which neither check below
  // accepts.
  insts.push_back(b);
  // The index in the message counts all entries of the list: the offending one is the second
  // convolution but is reported as insts[2].
  EXPECT_DEATH(CheckConvSelectors(insts, CONV_A),
               InternalError("insts[2] conv conv selector (CONV_ALL) is invalid, should be CONV_A"));
  EXPECT_DEATH(CheckConvSelectorsIn(insts, {CONV_B, CONV_A}),
               InternalError("insts[2] conv conv selector (CONV_ALL) is invalid, should be {CONV_A, CONV_B}"));
}

}  // namespace
}  // namespace qxdk
