// Convolution group counts, the optional sum-in inputs, the element-wise output shift and the
// part offsets of a split.
#include <gtest/gtest.h>

#include <utility>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/tests/test_doubles.h"
#include "inst/view_insts.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;

// EXPECT_DEATH matches its text as a regular expression, so the message is escaped to have its
// punctuation taken literally.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// Builds an ungrouped convolution whose weight spans all in_c input channels. Tests that need
// groups write the group members afterwards, and the weight shape stays as it was built. A null
// sumin leaves three inputs: feature, weight and bias.
std::shared_ptr<ConvInst> Conv(uint32_t in_c, uint32_t out_c, std::shared_ptr<Tensor> sumin = nullptr) {
  return MakeConvInst("conv", MakeFeature("in", {1, 8, 8, in_c}),
                      MakeTensorOfKind("w", kTensorWeight, {out_c, 1, 1, in_c}),
                      MakeTensorOfKind("b", kTensorBias, {1, 1, 1, out_c}, ELEMENT_TYPE_INT32), std::move(sumin),
                      MakeFeature("out", {1, 8, 8, out_c}), {1, 1}, {0, 0}, {1, 1}, 1);
}

TEST(GroupQueriesTest, GroupsOverUnevenChannels) {
  // 30 channels in groups of 8: AlignCeil gives 32, four groups, no remainder.
  auto conv = Conv(30, 64);
  conv->group_number = 4;
  conv->group_input_channel = 8;
  conv->group_output_channel = 16;
  // The pair holds the channels per group and the remainder. Unrounded, 30 channels would be three
  // groups of 8 with 6 left over, so the 0 depends on rounding up to 32 first.
  EXPECT_EQ(conv->GetGroupInputChannel(), (std::pair<uint32_t, uint32_t>{8, 0}));
  EXPECT_EQ(conv->GetGroupNumber(), 4u);
}

// The rule under test: with one group both per-group counts must be 0, and with more than one
// group both must be set. Each row breaks it for one count only, so that the message names that
// count.
TEST(GroupQueriesDeathTest, CountsThatCannotGiveAGroupNumber) {
  struct Case {
    const char* name;
    uint32_t groups;
    uint32_t in_per_group;
    uint32_t out_per_group;
    const char* message;
  };
  const Case kCases[] = {
      {"normal conv with input count", 1, 8, 0, "input channel per group must be internally set to 0 for normal conv"},
      {"normal conv with output count", 1, 0, 8,
       "output channel per group must be internally set to 0 for normal conv"},
      {"grouped without input count", 4, 0, 16, "input channel per group is not set for grouped conv"},
      {"grouped without output count", 4, 8, 0, "output channel per group is not set for grouped conv"},
  };
  for (const Case& c : kCases) {
    auto conv = Conv(32, 64);
    conv->group_number = c.groups;
    conv->group_input_channel = c.in_per_group;
    conv->group_output_channel = c.out_per_group;
    // The death check runs the call in a process of its own, so conv is still usable here for the
    // checks that follow.
    EXPECT_DEATH(conv->GetGroupNumber(), InternalError(c.message)) << c.name;
    EXPECT_DEATH(conv->GetGroupInputChannel(), InternalError(c.message)) << c.name;
    // For the grouped rows, validation has to report the same bad counts by returning false
    // instead of ending the process.
    if (c.groups != 1) {
      EXPECT_FALSE(conv->ValidateQuiet()) << c.name;
    }
  }
}

TEST(SuminQueriesTest, ByKindOfInput3) {
  struct Case {
    const char* name;
    int32_t kind;  // of input 3; -1 for three inputs
    bool with_table;
    int32_t index;
    // Whether GetSuminInputOrBuffer returns input 3. It is kept apart from index because the SRAM
    // buffer row expects index 3 and a null result from that call.
    bool or_buffer_found;
  };
  const Case kCases[] = {
      {"three inputs", -1, false, -1, false},
      {"feature", kTensorFeature, false, 3, true},
      {"literal feature", kTensorLiteralFeature, false, 3, true},
      {"SRAM buffer", kTensorSramBuffer, false, 3, false},
      {"bias kind", kTensorBias, false, -1, false},
      {"feature before a merged table", kTensorFeature, true, 3, true},
      {"four inputs with a merged table", -1, true, -1, false},
  };
  for (const Case& c : kCases) {
    auto conv = Conv(8, 8, c.kind < 0 ? nullptr : MakeTensorOfKind("s", c.kind, {1, 8, 8, 8}));
    // The table goes in after any sum-in input. Without a sum-in it lands at index 3 itself, and
    // the queries must then not take it for one, which is what the last row checks.
    if (c.with_table) {
      conv->lut_attr = lut::LutAttrV31ConvLut::Create();
      conv->inputs.push_back(MakeTensorOfKind("table", kTensorLiteral, {1, 1, 1, 256}));
    }
    EXPECT_EQ(conv->GetSuminIndex(), c.index) << c.name;
    // inputs[3] is read only when an index is expected, because the three-input row has no such
    // element.
    Tensor* expected = c.index < 0 ? nullptr : conv->inputs[3].get();
    EXPECT_EQ(conv->GetSuminInputAndKind().first, expected) << c.name;
    // The kind is compared only when there is an input to go with it; its value beside a null
    // input is left open.
    if (expected != nullptr) {
      EXPECT_EQ(conv->GetSuminInputAndKind().second, c.kind) << c.name;
    }
    EXPECT_EQ(conv->GetSuminInputOrBuffer(), c.or_buffer_found ? conv->inputs[3].get() : nullptr) << c.name;
  }
}

// Input a has shift 3 and the output shift 2, while the caller picks the whole shift list of input
// b, so a test can also pass a list that is too short.
std::shared_ptr<ElementwiseInst> ShiftedElementwise(int32_t mode, std::vector<int8_t> second_shifts) {
  auto a = MakeFeature("a", {1, 2, 2, 2});
  auto b = MakeFeature("b", {1, 2, 2, 2});
  auto out = MakeFeature("out", {1, 2, 2, 2});
  a->attributes->shifts = {3};
  b->attributes->shifts = std::move(second_shifts);
  out->attributes->shifts = {2};
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {a, b}, out);
  // Set after building, so that one ADD instruction can stand for any mode.
  e->mode = mode;
  return e;
}

TEST(ElementwiseShiftTest, AddingAndMultiplyingModes) {
  struct Case {
    int32_t mode;
    int32_t shift;
  };
  // With 5 read from input 1 and an output shift of 2, the adding modes and DIV give 5 - 2 = 3.
  // The multiplying modes also add the 3 of input 0: 3 + 5 - 2 = 6.
  const Case kCases[] = {{ElementwiseInst::ADD, 3}, {ElementwiseInst::SUB, 3},     {ElementwiseInst::S_ADD, 3},
                         {ElementwiseInst::MUL, 6}, {ElementwiseInst::MUL_ADD, 6}, {ElementwiseInst::S_MUL, 6},
                         {ElementwiseInst::DIV, 3}};
  for (const Case& c : kCases) {
    // The second shift of input 1 is read, not its first.
    auto e = ShiftedElementwise(c.mode, {-7, 5});
    EXPECT_EQ(e->GetOutputRightShift(), c.shift) << "mode " << c.mode;
    // Computed on every call: a changed shift shows at once.
    e->GetOutput()->attributes->shifts = {0};
    // The output shift is subtracted, so lowering it from 2 to 0 raises each result by 2.
    EXPECT_EQ(e->GetOutputRightShift(), c.shift + 2) << "mode " << c.mode;
  }
}

TEST(ElementwiseShiftDeathTest, SecondInputNeedsTwoShifts) {
  // A list with one entry has no second shift to read, and the call must stop with a message
  // instead of reading past the end.
  auto e = ShiftedElementwise(ElementwiseInst::ADD, {5});
  EXPECT_DEATH(e->GetOutputRightShift(), InternalError("input 1 of element-wise instruction has too few shifts"));
}

TEST(SplitPartOffsetDeathTest, FixedOffsetOfTheOnlyPart) {
  auto split =
      MakeConcatSplitInst("split", 1, {MakeFeature("in", {1, 32, 4, 4})}, {MakeFeature("out", {1, 8, 4, 4})}, {8});
  // Part 0 would start at 0 if offsets were summed from the part sizes, so the 16 on axis 1 can
  // only come from this member.
  split->fixed_offset = 16;
  EXPECT_EQ(split->GetSmallTensorOffset(split->GetOutput(0), 0), (T4<int32_t>(0, 16, 0, 0)));
  // In a split the parts are the outputs; the input is the large tensor and has no part offset.
  EXPECT_DEATH(split->GetSmallTensorOffset(split->GetInput(0), 0), InternalError("Invalid small tensor pointer"));
}

}  // namespace
}  // namespace qxdk
