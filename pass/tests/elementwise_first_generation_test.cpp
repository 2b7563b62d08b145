// The first generation's elementwise routines one by one: addition and subtraction as a
// convolution, the channel broadcast by convolution, the buffered and broadcast multiplications,
// the multiply-add form with constants and the widening of operands to 16 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_insts.h"
#include "pass/elementwise_lowering.h"
#include "pass/tests/pass_test_support.h"

namespace qxdk::testing {
namespace {

// A root tensor of `kind` with the default mapper, extent `dims` and one shift.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, const T4<uint32_t>& dims, int8_t shift = 0,
                                   int32_t kind = kTensorFeature, uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->SetShift(shift);
  return t;
}

// The expected unit weights: K x g values, `entry` at (j, j mod g), 0 elsewhere.
std::vector<int8_t> DiagonalWeights(uint32_t k, uint32_t g, int8_t entry) {
  std::vector<int8_t> w(static_cast<size_t>(k) * g, 0);
  // With k = 16 and g = 8, row 9 has its entry in column 1, at index 9 * 8 + 1 = 73: the column
  // counts within the row's own group.
  for (uint32_t j = 0; j < k; ++j) w[static_cast<size_t>(j) * g + j % g] = entry;
  return w;
}

// Borrows the instruction, so the list that owns it has to outlive the returned reference.
const ConvInst& AsConv(const std::shared_ptr<Inst>& inst) {
  EXPECT_EQ(inst->GetType(), CONV) << inst->name;
  return static_cast<const ConvInst&>(*inst);
}

// ---- Addition and subtraction as convolution ----

struct AddToConvCase {
  const char* name;
  int32_t mode;
  uint32_t k;
  // Shifts of the two operands, the larger one being the finer. The output shift is 3 in every
  // case.
  int8_t s0, s1;
  // Tells which operand becomes the convolution's input 0; the other one is expected as input 3.
  bool feature_is_i1;
  const char* weight_name;
  // The magnitude is 1 << weight_shift, negative for a subtraction: shift 2 gives -4 and shift 6
  // gives -64.
  int8_t entry;
  int8_t weight_shift;
  int32_t kind;
  uint32_t groups;
};

// Each case converts one addition or subtraction of equally shaped operands and reads back the
// whole convolution: operand roles, weights, bias, kind and groups. The weights pass each channel
// through on its own, while the second operand is added by way of the sumin.
TEST(ConvertElementwiseAddToConvTest, ChoosesTheFeatureAndBuildsUnitWeights) {
  const AddToConvCase kCases[] = {
      // a = -2 < b = 2: the finer i1 is the feature, it needs no left shift.
      {"K 16, shifts 4 and 6", ElementwiseInst::ADD, 16, 4, 6, true, "unit_weight", 1, 0, ConvKind::GROUP_BY_SW, 2},
      {"K 12, one group", ElementwiseInst::ADD, 12, 4, 6, true, "unit_weight", 1, 0, ConvKind::NORMAL, 1},
      {"finer first operand", ElementwiseInst::ADD, 8, 6, 4, false, "unit_weight", 1, 0, ConvKind::GROUP_BY_SW, 1},
      {"equal shifts", ElementwiseInst::ADD, 8, 3, 3, false, "unit_weight", 1, 0, ConvKind::GROUP_BY_SW, 1},
      // a - b: b is the feature, shifted left by 5 - 3 = 2 and negated.
      {"SUB -4 with shift 2", ElementwiseInst::SUB, 16, 5, 3, true, "negative_unit_weight", -4, 2,
       ConvKind::GROUP_BY_SW, 2},
      {"SUB at the limit 6", ElementwiseInst::SUB, 4, 7, 1, true, "negative_unit_weight", -64, 6, ConvKind::NORMAL, 1},
  };
  for (const auto& c : kCases) {
    auto i0 = MakeTensor("i0", {1, 8, 8, c.k}, c.s0);
    auto i1 = MakeTensor("i1", {1, 8, 8, c.k}, c.s1);
    auto out = MakeTensor("o", {1, 8, 8, c.k}, 3);
    auto e = MakeElementwiseInst("e", c.mode, {i0, i1}, out);
    PassFixture f(kMarchQ7, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    EXPECT_EQ(conv.name, "conv_of_e") << c.name;
    ASSERT_EQ(conv.inputs.size(), 4U) << c.name;
    // Compares pointers, so the convolution must read the very tensors of the elementwise
    // instruction and not copies of them.
    EXPECT_EQ(conv.inputs[0], c.feature_is_i1 ? i1 : i0) << c.name;
    EXPECT_EQ(conv.inputs[3], c.feature_is_i1 ? i0 : i1) << c.name << ": the other operand is the sumin";
    EXPECT_EQ(conv.outputs.at(0), out) << c.name;
    const Tensor& weight = *conv.inputs[1];
    // A channel count divisible by 8 is split into groups of 8, any other count stays one group:
    // 16 channels give 2 groups, 12 and 4 give one. With 8 channels there is also one group, yet
    // the kind is still GROUP_BY_SW.
    const uint32_t g = c.k % 8 == 0 ? 8 : c.k;
    EXPECT_EQ(weight.name, c.weight_name) << c.name;
    EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>{c.k, 1, 1, g})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), DiagonalWeights(c.k, g, c.entry)) << c.name;
    // There is one shift per channel, even though all channels share the same value here.
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(c.k, c.weight_shift)) << c.name;
    const Tensor& bias = *conv.inputs[2];
    EXPECT_EQ(bias.name, "rounding_bias") << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(c.k, 0)) << c.name << ": truncation adds nothing";
    EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(c.k, 0)) << c.name;
    EXPECT_EQ(conv.conv_type, c.kind) << c.name;
    EXPECT_EQ(conv.group_number, c.groups) << c.name;
    EXPECT_EQ(conv.kernel, (std::array<uint32_t, 2>{1, 1})) << c.name;
    EXPECT_EQ(conv.stride, (std::array<uint32_t, 2>{1, 1})) << c.name;
    // The convolution keeps a link to the instruction it replaced.
    EXPECT_EQ(conv.original_inst.get(), e.get()) << c.name;
  }
}

TEST(ConvertElementwiseAddToConvTest, RoundingTakesTheMarchBias) {
  auto i0 = MakeTensor("i0", {1, 2, 2, 8}, 4);
  auto i1 = MakeTensor("i1", {1, 2, 2, 8}, 6);
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {i0, i1}, MakeTensor("o", {1, 2, 2, 8}, 3));
  // Selects rounding. The other tests leave param at its default, which truncates, and a value of
  // 2 is refused in the death test below.
  e->param = 1;
  PassFixture f(kMarchQ7A, {e});
  pass::ConvertElementwiseAddToConv(*f.pm);
  const Tensor& bias = *f.pm->insts_.at(0)->inputs.at(2);
  // Feature shift 6, weight shift 0, output 3: three bits go, half an output unit is 1 << 3.
  EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, 1));
  // A bias of 1 at shift 4 stands for 1/16, half of the output step of 1/8 at shift 3.
  EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(8, 4));
}

// Operands whose shifts lie too far apart are left as they are with a warning, not treated as an
// error.
TEST(ConvertElementwiseAddToConvTest, LeavesWhatNoConvolutionExpresses) {
  struct Case {
    const char* name;
    int32_t mode;
    // One shift per channel, so a single channel can rule out a choice of feature that suits the
    // other one.
    std::vector<int8_t> s0, s1;
    const char* warning;
  };
  // The left shift is the other operand's shift less the feature's, and 6 is the largest accepted.
  // In sub_81 the second operand is the one that takes the negated weights, and it would need 8 -
  // 1 = 7. The warning says "add" for a subtraction too.
  const Case kCases[] = {
      // Each orientation needs a left shift of 7 on one channel.
      {"add_07", ElementwiseInst::ADD, {0, 7}, {7, 0}, "WARNING: cannot convert elementwise add add_07 to conv\n"},
      {"sub_81", ElementwiseInst::SUB, {8, 8}, {1, 1}, "WARNING: cannot convert elementwise add sub_81 to conv\n"},
  };
  for (const auto& c : kCases) {
    auto i0 = MakeTensor("i0", {1, 4, 4, 2});
    auto i1 = MakeTensor("i1", {1, 4, 4, 2});
    i0->SetShifts(c.s0);
    i1->SetShifts(c.s1);
    auto e = MakeElementwiseInst(c.name, c.mode, {i0, i1}, MakeTensor("o", {1, 4, 4, 2}, 0));
    PassFixture f(kMarchQ7, {e});
    ::testing::internal::CaptureStderr();
    pass::ConvertElementwiseAddToConv(*f.pm);
    // The pass runner sweeps until nothing changes and so meets a refused instruction again; the
    // second call stands for such a later sweep and must not repeat the warning.
    pass::ConvertElementwiseAddToConv(*f.pm);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.name << ": written once";
    // Counting a refusal as a change would keep the runner sweeping until its limit ends the
    // program.
    EXPECT_EQ(f.pm->num_changes_, 0U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    EXPECT_EQ(f.pm->insts_[0], e) << c.name;
  }
}

// Each instruction fails to qualify for its own reason: abs has a single operand, wide works on
// 16-bit elements, and mul is neither an addition nor a subtraction. None of them is an error, and
// the list keeps its order.
TEST(ConvertElementwiseAddToConvTest, PassesOverOthers) {
  auto abs =
      MakeElementwiseInst("abs", ElementwiseInst::ABS, {MakeTensor("x", {1, 4, 4, 8})}, MakeTensor("y", {1, 4, 4, 8}));
  auto wide = MakeElementwiseInst("wide", ElementwiseInst::ADD,
                                  {MakeTensor("a", {1, 4, 4, 8}, 0, kTensorFeature, ELEMENT_TYPE_INT16),
                                   MakeTensor("b", {1, 4, 4, 8}, 0, kTensorFeature, ELEMENT_TYPE_INT16)},
                                  MakeTensor("c", {1, 4, 4, 8}, 0, kTensorFeature, ELEMENT_TYPE_INT16));
  auto m = MakeTensor("m", {1, 4, 4, 8});
  auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL, {m, m}, MakeTensor("p", {1, 4, 4, 8}));
  PassFixture f(kMarchQ7, {abs, wide, mul});
  pass::ConvertElementwiseAddToConv(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0U);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"abs", "wide", "mul"}));
}

// An operand smaller in height or width is brought to full size in one of two ways. A literal has
// its data repeated in place and needs no new instruction, while a feature gets a resize put ahead
// of the convolution.
TEST(ConvertElementwiseAddToConvTest, TilesALiteralAndBroadcastsAFeature) {
  auto literal = MakeTensor("k", {1, 1, 1, 16}, 2, kTensorLiteral);
  std::vector<int8_t> channel(16);
  // The values run from -5 to 10, all different, so a copy laid out in the wrong order would show.
  for (int i = 0; i < 16; ++i) channel[i] = static_cast<int8_t>(i - 5);
  literal->SetData(channel);
  auto x = MakeTensor("x", {1, 8, 8, 16}, 2);
  PassFixture f(kMarchQ7,
                {MakeElementwiseInst("tile", ElementwiseInst::ADD, {literal, x}, MakeTensor("o", {1, 8, 8, 16}, 2))});
  pass::ConvertElementwiseAddToConv(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  EXPECT_EQ(literal->GetRealDim(), (T4<uint32_t>{1, 8, 8, 16})) << "tiled in place";
  std::vector<int8_t> tiled;
  // One copy of the 16 channel values for each of the 8 x 8 positions, as the channel is the
  // innermost dimension.
  for (int p = 0; p < 64; ++p) tiled.insert(tiled.end(), channel.begin(), channel.end());
  EXPECT_EQ(literal->GetData<int8_t>(), tiled);

  // Only the height differs, 1 against 8, so the resize has to repeat rows and leave the columns
  // alone.
  auto row = MakeTensor("row", {1, 1, 8, 16}, 2);
  auto y = MakeTensor("y", {1, 8, 8, 16}, 2);
  PassFixture g(kMarchQ7,
                {MakeElementwiseInst("bc", ElementwiseInst::ADD, {row, y}, MakeTensor("o", {1, 8, 8, 16}, 2))});
  pass::ConvertElementwiseAddToConv(*g.pm);
  // The resize must stand ahead of the convolution, which reads its output.
  ASSERT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"BROADCAST_row", "conv_of_bc"}));
  ASSERT_EQ(g.pm->insts_[0]->GetType(), ROI_RESIZE);
  const auto& resize = static_cast<const RoiResizeInst&>(*g.pm->insts_[0]);
  EXPECT_EQ(resize.inputs.at(0), row);
  const Tensor& copy = *resize.outputs.at(0);
  EXPECT_EQ(copy.name, "BROADCAST_row");
  EXPECT_EQ(copy.GetRealDim(), (T4<uint32_t>{1, 8, 8, 16}));
  EXPECT_TRUE(copy.IsRoot());
  EXPECT_EQ(copy.GetTensorType(), kTensorFeature);
  // The pair is height, then width: the region read is the operand's single row of 8 columns.
  EXPECT_EQ(resize.resizing_roi_size_, (HwPair<int32_t>{1, 8}));
  // Steps carry 8 fractional bits, so 256 moves one whole column per output column and 0 stays on
  // the same row.
  EXPECT_EQ(resize.step_with_decimal_, (HwPair<int32_t>{0, 256})) << "the one row is read again";
  EXPECT_EQ(resize.step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
  EXPECT_EQ(resize.pad_mode_, 0);
  EXPECT_EQ(resize.intermediate_result_type_, 1);
  const auto& conv = AsConv(g.pm->insts_[1]);
  // Both operands have shift 2, so the test accepts the broadcast copy as either the feature or
  // the sumin.
  EXPECT_TRUE(conv.inputs[0] == resize.outputs[0] || conv.inputs[3] == resize.outputs[0]);
  EXPECT_EQ(row->GetRealDim(), (T4<uint32_t>{1, 1, 8, 16})) << "the operand itself keeps its shape";
}

// The second operand is the finer one, with shift 5 against 1, and would be the feature in a plain
// addition. The quantisation record overrides that choice, because its input scales have to end up
// in the weights of the first operand.
TEST(ConvertElementwiseAddToConvTest, ScaledAdditionPutsTheInputScalesInTheWeights) {
  auto e = MakeElementwiseInst("sa", ElementwiseInst::S_ADD,
                               {MakeTensor("a", {1, 2, 2, 4}, 1), MakeTensor("b", {1, 2, 2, 4}, 5)},
                               MakeTensor("o", {1, 2, 2, 4}, 1));
  kernel::SQuantiParam param;
  // 127 is the largest int8 value, so the scales have to reach the int8 weights unreduced.
  param.input_scale = {3, 127, 9, 1};
  param.output_scale = {1, 1, 1, 1};
  param.output_right_shift = {0, 0, 0, 0};
  e->SetSQuantiParam(param);
  PassFixture f(kMarchQ7, {e});
  ::testing::internal::CaptureStderr();
  pass::ConvertElementwiseAddToConv(*f.pm);
  ::testing::internal::GetCapturedStderr();
  const ConvInst& conv = AsConv(f.pm->insts_.at(0));
  EXPECT_EQ(conv.inputs[0]->name, "a") << "with a record the first operand is the feature";
  // The four channels form one group, giving a 4 x 4 matrix with the scales on its diagonal, at
  // indices 0, 5, 10 and 15.
  EXPECT_EQ(conv.inputs[1]->GetData<int8_t>(), (std::vector<int8_t>{3, 0, 0, 0, 0, 127, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(e->sq_param->input_scale.empty()) << "the scales moved into the weights";
  ASSERT_NE(conv.sq_param, nullptr);
  // The convolution's own record must not carry the scales as well, since the weights already hold
  // them.
  EXPECT_TRUE(conv.sq_param->input_scale.empty());
  EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(4, 0));
  // The output side of the record passes to the convolution unchanged; only the input side is
  // absorbed.
  EXPECT_EQ(conv.sq_param->output_scale, param.output_scale);
}

// EXPECT_DEATH runs each statement in a child process and matches its error output against a
// regular expression, which is why the parentheses in the first message are escaped.
TEST(ConvertElementwiseAddToConvDeathTest, RefusesShapesAndRecordsItCannotExpress) {
  // The fixture is built inside the call, so setting up and converting both happen in the process
  // that is expected to die.
  auto convert = [](std::shared_ptr<ElementwiseInst> e) {
    PassFixture f(kMarchQ7, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
  };
  // Height and width agree here; it is the channel counts, 16 against 8, that cannot be broadcast.
  EXPECT_DEATH(convert(MakeElementwiseInst("e", ElementwiseInst::ADD,
                                           {MakeTensor("a", {1, 8, 8, 16}), MakeTensor("b", {1, 8, 8, 8})},
                                           MakeTensor("o", {1, 8, 8, 16}))),
               "elementwise add two inputs shape\\(H,W\\) not same and cannot broadcast");
  // The batch counts differ, 1 against 2, and the batch is not broadcast, not even from 1.
  EXPECT_DEATH(convert(MakeElementwiseInst("e", ElementwiseInst::ADD,
                                           {MakeTensor("a", {1, 8, 8, 16}), MakeTensor("b", {2, 8, 8, 16})},
                                           MakeTensor("o", {2, 8, 8, 16}))),
               "here only broadcast h&w");
  // A record may give its input factors as scales or as left shifts, not both. The block is a
  // macro argument, so a comma outside parentheses in it would split it in two.
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::S_ADD,
                                     {MakeTensor("a", {1, 2, 2, 4}), MakeTensor("b", {1, 2, 2, 4})},
                                     MakeTensor("o", {1, 2, 2, 4}));
        kernel::SQuantiParam both;
        both.input_scale = {1};
        both.input_left_shift = {1};
        e->SetSQuantiParam(both);
        convert(e);
      },
      " input_left_shift and input_scale are exclusive parameters");
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::ADD,
                                     {MakeTensor("a", {1, 2, 2, 4}), MakeTensor("b", {1, 2, 2, 4})},
                                     MakeTensor("o", {1, 2, 2, 4}));
        e->param = 2;
        convert(e);
      },
      "Other round mode not supported");
  // The list is empty, so the refusal depends on the march alone and comes even when there is
  // nothing to convert.
  EXPECT_DEATH(
      {
        PassFixture f(kMarchV31, {});
        pass::ConvertElementwiseAddToConv(*f.pm);
      },
      "internal error");
}

}  // namespace
}  // namespace qxdk::testing
