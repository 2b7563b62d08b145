// The first generation's elementwise routines one by one: addition and subtraction as a
// convolution, the channel broadcast by convolution, the buffered and broadcast multiplications,
// the multiply-add form with constants and the widening of operands to 16 bits.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/elementwise_lowering.h"
#include "testsupport/pass/pass_test_support.h"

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
  // Row j reads lane j mod g of its group. With k 16 and g 8, channel 9 has its entry at index 9 x
  // 8 + 1 = 73, lane 1 of the second group, which is input channel 9 again. With g equal to k this
  // is the plain identity matrix.
  std::vector<int8_t> w(static_cast<size_t>(k) * g, 0);
  for (uint32_t j = 0; j < k; ++j) w[static_cast<size_t>(j) * g + j % g] = entry;
  return w;
}

// The names are returned in input order, because an operand's position decides its role: the
// comparisons with these lists check the order as much as the presence.
std::vector<std::string> InputNamesOf(const Inst& inst) {
  std::vector<std::string> names;
  for (const auto& t : inst.inputs) names.push_back(t->name);
  return names;
}

const ConvInst& AsConv(const std::shared_ptr<Inst>& inst) {
  // A gtest assertion that returns early needs a void function, so a wrong type is only recorded
  // here and the static cast still runs. When this line fails, read the later failures of the same
  // test as consequences.
  EXPECT_EQ(inst->GetType(), CONV) << inst->name;
  return static_cast<const ConvInst&>(*inst);
}

// ---- Addition and subtraction as convolution ----

struct AddToConvCase {
  const char* name;
  int32_t mode;
  uint32_t k;
  int8_t s0, s1;
  // True when the second operand is expected at input 0 as the convolved feature. The remaining
  // operand is then expected at input 3, where the convolution adds it without a weight.
  bool feature_is_i1;
  const char* weight_name;
  // The diagonal value, plus or minus 1 << weight_shift. Together with the weight shift it stands
  // for a factor of 1 or -1: -4 at shift 2 is -1.
  int8_t entry;
  int8_t weight_shift;
  int32_t kind;
  // The expected group count: k / 8 where k is a multiple of 8, otherwise 1. Eight channels are
  // still the grouped kind although they form a single group.
  uint32_t groups;
};

TEST(ConvertElementwiseAddToConvTest, ChoosesTheFeatureAndBuildsUnitWeights) {
  // The product lies at feature shift plus weight shift. For the subtraction with shifts 5 and 3
  // that is 3 + 2 = 5, the shift of the operand that is added. The last row needs 7 - 1 = 6 and
  // the entry -64, which is the largest left shift the pass accepts.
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
    EXPECT_EQ(conv.inputs[0], c.feature_is_i1 ? i1 : i0) << c.name;
    EXPECT_EQ(conv.inputs[3], c.feature_is_i1 ? i0 : i1) << c.name << ": the other operand is the sumin";
    EXPECT_EQ(conv.outputs.at(0), out) << c.name;
    const Tensor& weight = *conv.inputs[1];
    // Groups are eight channels wide when k allows it. Twelve channels do not split into eights,
    // so their weight is a full 12 x 1 x 1 x 12 identity instead of k x 8 values.
    const uint32_t g = c.k % 8 == 0 ? 8 : c.k;
    EXPECT_EQ(weight.name, c.weight_name) << c.name;
    EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>{c.k, 1, 1, g})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), DiagonalWeights(c.k, g, c.entry)) << c.name;
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(c.k, c.weight_shift)) << c.name;
    const Tensor& bias = *conv.inputs[2];
    EXPECT_EQ(bias.name, "rounding_bias") << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(c.k, 0)) << c.name << ": truncation adds nothing";
    EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(c.k, 0)) << c.name;
    EXPECT_EQ(conv.conv_type, c.kind) << c.name;
    EXPECT_EQ(conv.group_number, c.groups) << c.name;
    EXPECT_EQ(conv.kernel, (std::array<uint32_t, 2>{1, 1})) << c.name;
    EXPECT_EQ(conv.stride, (std::array<uint32_t, 2>{1, 1})) << c.name;
    // The link to the replaced instruction lets later code find the layer from which the
    // convolution came.
    EXPECT_EQ(conv.original_inst.get(), e.get()) << c.name;
  }
}

TEST(ConvertElementwiseAddToConvTest, RoundingTakesTheMarchBias) {
  auto i0 = MakeTensor("i0", {1, 2, 2, 8}, 4);
  auto i1 = MakeTensor("i1", {1, 2, 2, 8}, 6);
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {i0, i1}, MakeTensor("o", {1, 2, 2, 8}, 3));
  // param holds the rounding mode: 0 truncates, 1 rounds, and other values are refused.
  e->param = 1;
  PassFixture f(kMarchQ7A, {e});
  pass::ConvertElementwiseAddToConv(*f.pm);
  const Tensor& bias = *f.pm->insts_.at(0)->inputs.at(2);
  // Feature shift 6, weight shift 0, output 3: three bits go, half an output unit is 1 << 3.
  EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, 1));
  // A bias of 1 at shift 4 is worth 1/16, which is half of the output's unit of 1/8 at shift 3.
  // Adding it before the truncating shift rounds the sum.
  EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(8, 4));
}

TEST(ConvertElementwiseAddToConvTest, ScaleQuantisedRoundingIsLeftToTheBiasEncoding) {
  // The bias encoding folds the rounding into the post-process that truncates after the output
  // scale; here the sum only asks for it, with a zero bias.
  for (const int32_t rounding : {0, 1}) {
    auto i0 = MakeTensor("i0", {1, 2, 2, 8}, 0);
    auto i1 = MakeTensor("i1", {1, 2, 2, 8}, 0);
    auto e = MakeElementwiseInst("e", ElementwiseInst::S_ADD, {i0, i1}, MakeTensor("o", {1, 2, 2, 8}, 0));
    e->param = rounding;
    // The record's shifts and scales fit their fields as they are, so the output scale 28 and
    // shift 6 have to arrive in the convolution's record unchanged, whichever rounding is asked
    // for.
    kernel::SQuantiParam p;
    p.output_scale.assign(8, 28);
    p.accu_right_shift.assign(8, 3);
    p.output_right_shift.assign(8, 6);
    p.input_left_shift.assign(8, 6);
    p.sumin_scale.assign(8, 14);
    p.sumin_left_shift.assign(8, 0);
    e->SetSQuantiParam(p);
    PassFixture f(kMarchQ7A, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << rounding;
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    // The request travels as a flag on the convolution. The bias checked next stays 0 in both
    // runs; a half unit added here as well would be counted twice once the bias encoding adds its
    // own.
    EXPECT_EQ(conv.enable_rounding, rounding == 1);
    EXPECT_EQ(conv.inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(8, 0)) << rounding;
    ASSERT_NE(conv.sq_param, nullptr);
    EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(8, 0)) << rounding;
    EXPECT_EQ(conv.sq_param->output_scale, std::vector<int32_t>(8, 28)) << rounding;
    EXPECT_EQ(conv.sq_param->output_right_shift, std::vector<int8_t>(8, 6)) << rounding;
  }
}

TEST(ConvertElementwiseAddToConvTest, LeavesWhatNoConvolutionExpresses) {
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<int8_t> s0, s1;
    const char* warning;
  };
  // The first row has shift differences of 7 in opposite directions, so swapping the operands only
  // moves the problem to the other channel. In the second the negated operand would need 8 - 1 = 7
  // on both channels. The limit is 6.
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
    // Two sweeps over the same graph, as a runner makes them: the warning may appear once over
    // both, and neither sweep may count a change, or the runner would not come to rest.
    pass::ConvertElementwiseAddToConv(*f.pm);
    pass::ConvertElementwiseAddToConv(*f.pm);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.name << ": written once";
    EXPECT_EQ(f.pm->num_changes_, 0U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    EXPECT_EQ(f.pm->insts_[0], e) << c.name;
  }
}

TEST(ConvertElementwiseAddToConvTest, PassesOverOthers) {
  // The three instructions fail different conditions: one has a single operand, one adds int16
  // values, which the int8 convolution form does not take, and one is a multiplication, here of a
  // tensor with itself.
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

TEST(ConvertElementwiseAddToConvTest, TilesALiteralAndBroadcastsAFeature) {
  auto literal = MakeTensor("k", {1, 1, 1, 16}, 2, kTensorLiteral);
  std::vector<int8_t> channel(16);
  // The values run from -5 to 10 and are all different, so a tile written with a wrong channel
  // offset shows up in the comparison.
  for (int i = 0; i < 16; ++i) channel[i] = static_cast<int8_t>(i - 5);
  literal->SetData(channel);
  auto x = MakeTensor("x", {1, 8, 8, 16}, 2);
  PassFixture f(kMarchQ7,
                {MakeElementwiseInst("tile", ElementwiseInst::ADD, {literal, x}, MakeTensor("o", {1, 8, 8, 16}, 2))});
  pass::ConvertElementwiseAddToConv(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  // The values of a literal are known while lowering, so the pass repeats them in the tensor
  // itself and adds no instruction. The same tensor object then has the full 8 x 8 map.
  EXPECT_EQ(literal->GetRealDim(), (T4<uint32_t>{1, 8, 8, 16})) << "tiled in place";
  std::vector<int8_t> tiled;
  // Channels are the innermost dimension, so the tiled data is the 16-value list written once for
  // each of the 64 positions.
  for (int p = 0; p < 64; ++p) tiled.insert(tiled.end(), channel.begin(), channel.end());
  EXPECT_EQ(literal->GetData<int8_t>(), tiled);

  // The values of a feature exist only at run time. Its one row therefore needs an instruction
  // that copies it to the height of the other operand, placed ahead of the convolution.
  auto row = MakeTensor("row", {1, 1, 8, 16}, 2);
  auto y = MakeTensor("y", {1, 8, 8, 16}, 2);
  PassFixture g(kMarchQ7,
                {MakeElementwiseInst("bc", ElementwiseInst::ADD, {row, y}, MakeTensor("o", {1, 8, 8, 16}, 2))});
  pass::ConvertElementwiseAddToConv(*g.pm);
  ASSERT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"BROADCAST_row", "conv_of_bc"}));
  ASSERT_EQ(g.pm->insts_[0]->GetType(), ROI_RESIZE);
  const auto& resize = static_cast<const RoiResizeInst&>(*g.pm->insts_[0]);
  EXPECT_EQ(resize.inputs.at(0), row);
  const Tensor& copy = *resize.outputs.at(0);
  EXPECT_EQ(copy.name, "BROADCAST_row");
  EXPECT_EQ(copy.GetRealDim(), (T4<uint32_t>{1, 8, 8, 16}));
  EXPECT_TRUE(copy.IsRoot());
  EXPECT_EQ(copy.GetTensorType(), kTensorFeature);
  EXPECT_EQ(resize.resizing_roi_size_, (HwPair<int32_t>{1, 8}));
  // The steps are fixed-point numbers with 8 fraction bits: 256 is one column per output column,
  // and 0 stays on the same row for all eight output rows.
  EXPECT_EQ(resize.step_with_decimal_, (HwPair<int32_t>{0, 256})) << "the one row is read again";
  EXPECT_EQ(resize.step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
  EXPECT_EQ(resize.pad_mode_, 0);
  EXPECT_EQ(resize.intermediate_result_type_, 1);
  const auto& conv = AsConv(g.pm->insts_[1]);
  // Both operands have shift 2, so either may serve as the feature. The check accepts the
  // broadcast copy in both roles and does not tie the test to one choice.
  EXPECT_TRUE(conv.inputs[0] == resize.outputs[0] || conv.inputs[3] == resize.outputs[0]);
  EXPECT_EQ(row->GetRealDim(), (T4<uint32_t>{1, 1, 8, 16})) << "the operand itself keeps its shape";
}

// Two batches of a map and an operand of one: a constant, of one value per channel or of a whole
// map, is repeated for each batch and the sum is a convolution; a feature of one batch is left to
// the CPU multiply-add, which reads it for each batch of the output.
TEST(ConvertElementwiseAddToConvTest, AnOperandOfOneBatchIsRepeatedOrLeft) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    bool literal;
  };
  const Case kCases[] = {
      {"constant_per_channel", {1, 1, 1, 8}, true},
      {"constant_map", {1, 2, 3, 8}, true},
      {"feature_map", {1, 2, 3, 8}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto operand = MakeTensor("b", c.dims, 2, c.literal ? kTensorLiteral : kTensorFeature);
    const uint32_t count = c.dims.reduceMultiply();
    std::vector<int8_t> values(count);
    // The values repeat every 13 entries while a pixel has 8 channels, so neighbouring pixels of
    // the 2 x 3 map differ and a batch copied from a wrong position is noticed.
    for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(i % 13 - 6);
    if (c.literal) operand->SetData(values);
    auto x = MakeTensor("x", {2, 2, 3, 8}, 2);
    auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {x, operand}, MakeTensor("o", {2, 2, 3, 8}, 2));
    PassFixture f(kMarchQ7, {e});
    ::testing::internal::CaptureStderr();
    pass::ConvertElementwiseAddToConv(*f.pm);
    // The captured text is fetched before the next assertion, so that a test that stops there does
    // not leave stderr captured.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(f.pm->insts_.size(), 1U);
    // The feature keeps its single batch, its shape and its instruction. The warning is the sign
    // that the addition was considered and left.
    if (!c.literal) {
      EXPECT_EQ(f.pm->insts_[0], e);
      EXPECT_EQ(warnings, "WARNING: cannot convert elementwise add e to conv\n");
      EXPECT_EQ(operand->GetRealDim(), c.dims);
      continue;
    }
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    EXPECT_EQ(conv.inputs[0]->GetRealDim(), (T4<uint32_t>{2, 2, 3, 8}));
    EXPECT_EQ(conv.inputs[3]->GetRealDim(), (T4<uint32_t>{2, 2, 3, 8}));
    // Each batch of the operand holds its one batch, over every pixel.
    std::vector<int8_t> batch;
    for (uint32_t p = 0; p < 6; ++p) {
      // A constant with one value per channel supplies the same 8 values to each of the six
      // pixels. A whole map supplies pixel p from offset 8 p, so pixel 5 takes the values 40 to 47
      // of 48.
      const uint32_t from = count == 8 ? 0 : p * 8;
      batch.insert(batch.end(), values.begin() + from, values.begin() + from + 8);
    }
    // The expected data is the 48-value batch twice, 96 values in all, because the batch is the
    // outermost dimension.
    std::vector<int8_t> want = batch;
    want.insert(want.end(), batch.begin(), batch.end());
    EXPECT_EQ(operand->GetRealDim(), (T4<uint32_t>{2, 2, 3, 8}));
    EXPECT_EQ(operand->GetData<int8_t>(), want);
  }
}

TEST(ConvertElementwiseAddToConvTest, ScaledAdditionPutsTheInputScalesInTheWeights) {
  // Operand b has the finer shift, 5 against 1, and would be the feature of a plain addition. A
  // scale-quantised one takes the first operand whatever the shifts are, because the record's
  // input scale belongs to that operand.
  auto e = MakeElementwiseInst("sa", ElementwiseInst::S_ADD,
                               {MakeTensor("a", {1, 2, 2, 4}, 1), MakeTensor("b", {1, 2, 2, 4}, 5)},
                               MakeTensor("o", {1, 2, 2, 4}, 1));
  kernel::SQuantiParam param;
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
  // The weight is a 4 x 4 matrix whose diagonal holds the input scales, one per channel. A scale
  // of 127 is the most an int8 weight can hold.
  EXPECT_EQ(conv.inputs[1]->GetData<int8_t>(), (std::vector<int8_t>{3, 0, 0, 0, 0, 127, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1}));
  // Had the scales stayed in the record, a later stage could apply them a second time on top of
  // the weights.
  EXPECT_TRUE(e->sq_param->input_scale.empty()) << "the scales moved into the weights";
  ASSERT_NE(conv.sq_param, nullptr);
  EXPECT_TRUE(conv.sq_param->input_scale.empty());
  EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(4, 0));
  EXPECT_EQ(conv.sq_param->output_scale, param.output_scale);
}

// A scaled sum of four channels: both operands and the output of shift 0.
std::shared_ptr<ElementwiseInst> ScaledSum(std::vector<int8_t> input_left_shift, std::vector<int32_t> sumin_scale,
                                           std::vector<int8_t> sumin_left_shift, std::vector<int8_t> accu_right_shift) {
  auto e = MakeElementwiseInst("sa", ElementwiseInst::S_ADD,
                               {MakeTensor("a", {1, 2, 2, 4}, 0), MakeTensor("b", {1, 2, 2, 4}, 0)},
                               MakeTensor("o", {1, 2, 2, 4}, 0));
  kernel::SQuantiParam param;
  param.input_left_shift = std::move(input_left_shift);
  param.sumin_scale = std::move(sumin_scale);
  param.sumin_left_shift = std::move(sumin_left_shift);
  param.accu_right_shift = std::move(accu_right_shift);
  // One entry stands for all four channels. The pass repeats such lists, and the callers of this
  // helper compare the results with lists of four.
  param.output_scale = {20000};
  param.output_right_shift = {20};
  e->SetSQuantiParam(param);
  return e;
}

// The sum is (x << input shift) + y x scale << sum-in shift, followed by the accumulator shift.
// Changing both term shifts and the accumulator shift by the same amount keeps its value, which is
// the freedom the pass uses.
TEST(ConvertElementwiseAddToConvTest, ScaledSumShiftsFitTheWeightsAndTheBiasWord) {
  // The bias word holds no negative shift: an even sum-in scale takes it, else both terms and the
  // accumulator shift take it; a shift beyond its field moves off all three where they can give
  // it; an absent sum-in shift is 0.
  struct Case {
    const char* name;
    int8_t input_shift;
    int32_t sumin_scale;
    std::vector<int8_t> sumin_shift;
    int8_t accu;
    int8_t want_weight;
    int32_t want_sumin_scale;
    int8_t want_sumin_shift, want_accu;
  };
  // With 300 and shift -1 the scale is halved to 150. The odd 301 cannot be halved, so everything
  // is doubled: the weight 1 << 5 becomes 64, the sum-in shift 0 and the accumulator shift 2. In
  // the last row 1 << 8 does not fit an int8 weight; taking 2 off each shift gives the weight 64
  // and the shifts 1 and 2.
  const Case kCases[] = {
      {"even scale", 5, 300, {-1}, 1, 32, 150, 0, 1},
      {"odd scale", 5, 301, {-1}, 1, 64, 301, 0, 2},
      {"absent", 6, 300, {}, 1, 64, 300, 0, 1},
      {"beyond the weight", 8, 7, {3}, 4, 64, 7, 1, 2},
  };
  for (const Case& c : kCases) {
    auto e = ScaledSum({c.input_shift}, {c.sumin_scale}, c.sumin_shift, {c.accu});
    PassFixture f(kMarchQ7A, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    std::vector<int8_t> weights(16, 0);
    // One weight is expected for each of the four channels on the diagonal, though the record
    // gives a single input shift.
    for (size_t j = 0; j < 4; ++j) weights[j * 4 + j] = c.want_weight;
    EXPECT_EQ(conv.inputs[1]->GetData<int8_t>(), weights) << c.name;
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    EXPECT_EQ(conv.sq_param->sumin_scale, std::vector<int32_t>(4, c.want_sumin_scale)) << c.name;
    EXPECT_EQ(conv.sq_param->sumin_left_shift, std::vector<int8_t>(4, c.want_sumin_shift)) << c.name;
    EXPECT_EQ(conv.sq_param->accu_right_shift, std::vector<int8_t>(4, c.want_accu)) << c.name;
  }
}

TEST(ConvertElementwiseAddToConvTest, ScaledInputWithoutASuminScaleTakesTheSuminUnscaled) {
  // The input operand by its scale and the sum-in by a left shift alone: the bias word's sum-in
  // scale is 1 for every channel, the shifts as given.
  auto e = ScaledSum({}, {}, {2}, {1});
  // The input scale replaces the input left shift, which the helper leaves empty here, since the
  // pass refuses a record that has both.
  e->sq_param->input_scale = {3, 5, 7, 9};
  PassFixture f(kMarchQ7A, {e});
  pass::ConvertElementwiseAddToConv(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  const ConvInst& conv = AsConv(f.pm->insts_[0]);
  EXPECT_EQ(conv.inputs[1]->GetData<int8_t>(), (std::vector<int8_t>{3, 0, 0, 0, 0, 5, 0, 0, 0, 0, 7, 0, 0, 0, 0, 9}));
  ASSERT_NE(conv.sq_param, nullptr);
  // An empty list cannot be encoded as it is: a missing factor means 1, not 0, which would drop
  // the second operand from the sum.
  EXPECT_EQ(conv.sq_param->sumin_scale, std::vector<int32_t>(4, 1));
  EXPECT_EQ(conv.sq_param->sumin_left_shift, std::vector<int8_t>(4, 2));
  EXPECT_EQ(conv.sq_param->accu_right_shift, std::vector<int8_t>(4, 1));
}

// Each record exceeds one field by one. Shift 6 with the odd scale 301 must be doubled to the
// factor 128. A sum-in shift of 16 cannot be lowered, because the input shift of 0 has nothing to
// give. An accumulator shift of 31 would have to grow to 32 to absorb the -1.
TEST(ConvertElementwiseAddToConvDeathTest, ScaledSumShiftsBeyondTheirFieldsAreRefusedByName) {
  const auto convert = [](std::shared_ptr<ElementwiseInst> e) {
    PassFixture f(kMarchQ7A, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
  };
  EXPECT_EXIT(convert(ScaledSum({6}, {301}, {-1}, {1})), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"sa\": the input operand's factor 128 of output channel 0 is beyond the "
              "-128 to 127 of the first generation's int8 weight\n$");
  EXPECT_EXIT(convert(ScaledSum({0}, {7}, {16}, {1})), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"sa\": the sum-in left shift 16 of output channel 0 is beyond the 0 to 15 "
              "of the first generation's bias word\n$");
  EXPECT_EXIT(convert(ScaledSum({0}, {7}, {-1}, {31})), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"sa\": the accumulator right shift 32 of output channel 0 is beyond the 0 "
              "to 31 of the first generation's bias word\n$");
}

TEST(ConvertElementwiseAddToConvDeathTest, RefusesShapesAndRecordsItCannotExpress) {
  // Builds and converts inside the death-test statement, so the abort happens in the child process
  // and the parent can go on to the next case.
  auto convert = [](std::shared_ptr<ElementwiseInst> e) {
    PassFixture f(kMarchQ7, {e});
    pass::ConvertElementwiseAddToConv(*f.pm);
  };
  // The operands agree in height and width but have 16 and 8 channels. Neither count is 1, so no
  // repetition makes one fit the other.
  EXPECT_DEATH(convert(MakeElementwiseInst("e", ElementwiseInst::ADD,
                                           {MakeTensor("a", {1, 8, 8, 16}), MakeTensor("b", {1, 8, 8, 8})},
                                           MakeTensor("o", {1, 8, 8, 16}))),
               "elementwise add two inputs shape\\(H,W\\) not same and cannot broadcast");
  // Both fields would determine the same weight, the factor of the first operand. The pass does
  // not multiply them but refuses the record.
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
  // The instruction list is empty, so the march itself is what stops the pass. Other marches than
  // the first generation must not run it, even on a graph where it would have nothing to do.
  EXPECT_DEATH(
      {
        PassFixture f(kMarchV31, {});
        pass::ConvertElementwiseAddToConv(*f.pm);
      },
      "internal error");
  // Tiling rewrites a tensor's data in place, which only a constant has. The next check adds that
  // the data must be int8.
  EXPECT_DEATH(pass::TileLiteralOverHW(MakeTensor("f", {1, 1, 1, 4}), {1, 2, 2, 4}), "t->IsLiteral\\(\\)");
  EXPECT_DEATH(
      pass::TileLiteralOverHW(MakeTensor("k", {1, 1, 1, 4}, 0, kTensorLiteral, ELEMENT_TYPE_INT16), {1, 2, 2, 4}),
      "t->GetElementType\\(\\) == ELEMENT_TYPE_INT8");
}

// ---- Rescale lowering on Q7A ----

std::shared_ptr<RescaleInst> MakeRescale(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                         const kernel::SQuantiParam& param) {
  auto rescale = std::make_shared<RescaleInst>("rs", std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                               std::vector<std::shared_ptr<Tensor>>{std::move(out)});
  rescale->SetSQuantiParam(param);
  return rescale;
}

// Gives each channel the same scale and right shift. The lists for the accumulator and the bias
// are left empty, and the lowering has to supply them.
kernel::SQuantiParam RescaleParam(uint32_t c, int32_t scale, int8_t right_shift) {
  kernel::SQuantiParam p;
  p.output_scale.assign(c, scale);
  p.output_right_shift.assign(c, right_shift);
  return p;
}

TEST(LowerRescaleInstsTest, Q7ARunsAFeatureThroughAnIdentityConvolution) {
  struct Case {
    const char* name;
    uint32_t c;
    uint32_t group_width;
    uint32_t groups;
    int32_t kind;
  };
  const Case kCases[] = {
      {"16 channels, two groups of 8", 16, 8, 2, ConvKind::GROUP_BY_SW},
      {"12 channels, one group", 12, 12, 1, ConvKind::NORMAL},
  };
  for (const auto& c : kCases) {
    auto in = MakeTensor("in", {1, 4, 4, c.c}, 2);
    auto out = MakeTensor("out", {1, 4, 4, c.c}, 1);
    kernel::SQuantiParam param = RescaleParam(c.c, 3, 5);
    // rescale_flag_ is not set here, and the expected zero bias shows that the pass takes such a
    // rescale as truncating.
    auto rescale = MakeRescale(in, out, param);
    PassFixture f(kMarchQ7A, {rescale});
    pass::LowerRescaleInsts(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    EXPECT_EQ(conv.name, "rs") << c.name;
    // Three inputs mean that nothing is summed in: a rescale has one operand, so the convolution
    // gets a feature, a weight and a bias.
    ASSERT_EQ(conv.inputs.size(), 3U) << c.name;
    EXPECT_EQ(conv.inputs[0], in) << c.name;
    EXPECT_EQ(conv.outputs.at(0), out) << c.name;
    const Tensor& weight = *conv.inputs[1];
    EXPECT_EQ(weight.name, "uint_weight") << c.name;
    EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>{c.c, 1, 1, c.group_width})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), DiagonalWeights(c.c, c.group_width, 1)) << c.name;
    EXPECT_EQ(conv.group_number, c.groups) << c.name;
    EXPECT_EQ(conv.conv_type, c.kind) << c.name;
    EXPECT_EQ(conv.original_inst.get(), rescale.get()) << c.name;
    // A rescale that does not round truncates as the post-process does: nothing is added.
    const Tensor& bias = *conv.inputs[2];
    EXPECT_EQ(bias.name, "const_bias") << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(c.c, 0)) << c.name;
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    // The rescale's record has no accumulator or bias shift. The convolution needs both, and zeros
    // let the int8 value reach the output scale unchanged.
    EXPECT_EQ(conv.sq_param->accu_right_shift, std::vector<int8_t>(c.c, 0)) << c.name;
    EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(c.c, 0)) << c.name;
    EXPECT_EQ(conv.sq_param->output_scale, param.output_scale) << c.name;
    EXPECT_EQ(conv.sq_param->output_right_shift, param.output_right_shift) << c.name;
  }
}

// What the Q7A post-process makes of int8 x through an identity convolution of weight w, bias b
// (bias shift 0), accumulator shift 0, scale s and output shift r: ((w x + b), saturated to int16,
// times s) >> r, saturated to int8.
int64_t IdentityConvValue(int64_t x, int64_t w, int64_t b, int64_t s, int32_t r) {
  // The intermediate saturates before the scale is applied, so a large weight or bias could lose
  // values here. With weight 1, bias 0, scale 3 and shift 5 the input 100 gives 300 >> 5 = 9.
  const int64_t d = std::clamp<int64_t>(w * x + b, INT16_MIN, INT16_MAX);
  // The right shift rounds towards minus infinity: -300 >> 5 is -10, not -9. The saturation to
  // int8 follows the shift.
  return std::clamp<int64_t>((d * s) >> r, INT8_MIN, INT8_MAX);
}

// (x s + 2^(r-1)) >> r, saturated to int8: the rounded rescale.
int64_t RoundedRescale(int64_t x, int64_t s, int32_t r) {
  // r must be at least 1, since r - 1 is itself a shift count; callers handle a shift of 0 on
  // their own. With scale 3 and shift 5, input 5 gives (15 + 16) >> 5 = 0 and input 6 gives (18 +
  // 16) >> 5 = 1.
  return std::clamp<int64_t>((x * s + (int64_t{1} << (r - 1))) >> r, INT8_MIN, INT8_MAX);
}

TEST(LowerRescaleInstsTest, Q7ARoundsExactlyThroughTheIdentityConvolution) {
  struct Case {
    const char* name;
    std::vector<int32_t> scales;
    std::vector<int8_t> shifts;
  };
  // Even the small scale is not trivial. With weight 1, bias 5 gives 21 x 3 >> 5 = 1 for input 16,
  // where rounding gives 64 >> 5 = 2, and bias 6 gives 33 >> 5 = 1 for input 5, where rounding
  // gives 0. The weight, scale or shift has to change too.
  const Case kCases[] = {
      {"a small scale", {3, 3}, {5, 5}},
      {"scales and shifts as the parameter fill makes them", {24355, 32767}, {17, 14}},
      {"one channel truncates, one rounds", {29136, 23884}, {0, 14}},
  };
  for (const auto& c : kCases) {
    auto in = MakeTensor("in", {1, 4, 4, 2}, 2);
    auto out = MakeTensor("out", {1, 4, 4, 2}, 2);
    kernel::SQuantiParam param;
    param.output_scale = c.scales;
    param.output_right_shift = c.shifts;
    auto rescale = MakeRescale(in, out, param);
    rescale->rescale_flag_ = true;
    PassFixture f(kMarchQ7A, {rescale});
    pass::LowerRescaleInsts(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    const ConvInst& conv = AsConv(f.pm->insts_[0]);
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    // Weight, bias, scale and shift are read back from the convolution and not compared with fixed
    // numbers. The pass may choose any combination, as long as the values that come out are right.
    const std::vector<int8_t>& weights = conv.inputs[1]->GetData<int8_t>();
    const std::vector<int32_t>& bias = conv.inputs[2]->GetData<int32_t>();
    EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(2, 0)) << c.name;
    EXPECT_EQ(conv.sq_param->accu_right_shift, std::vector<int8_t>(2, 0)) << c.name;
    for (uint32_t j = 0; j < 2; ++j) {
      const int64_t w = weights.at(j * 2 + j);
      const int32_t r = conv.sq_param->output_right_shift.at(j);
      // All 256 int8 inputs are tried, because a wrong bias may differ from the rounded value at a
      // few inputs only. The loop variable is wider than int8, so it can pass 127 and end.
      for (int64_t x = INT8_MIN; x <= INT8_MAX; ++x) {
        // A shift of 0 leaves no fraction to round, so the expected value is the saturated
        // product. It also keeps the rounding helper from shifting by -1.
        const int64_t want = c.shifts[j] == 0 ? std::clamp<int64_t>(x * c.scales[j], INT8_MIN, INT8_MAX)
                                              : RoundedRescale(x, c.scales[j], c.shifts[j]);
        ASSERT_EQ(IdentityConvValue(x, w, bias.at(j), conv.sq_param->output_scale.at(j), r), want)
            << c.name << ", channel " << j << ", x " << x;
      }
    }
  }
}

TEST(LowerRescaleInstsTest, Q7ARoundsOnTheMultiplyAddWhenNoConvolutionIsExact) {
  // Scale 20000 and right shift 15: no weight and bias of the convolution give the rounded value
  // of every int8 input.
  auto in = MakeTensor("in", {1, 4, 4, 2}, 2);
  auto out = MakeTensor("out", {1, 4, 4, 2}, 2);
  auto rescale = MakeRescale(in, out, RescaleParam(2, 20000, 15));
  rescale->rescale_flag_ = true;
  PassFixture f(kMarchQ7A, {rescale});
  pass::LowerRescaleInsts(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  ASSERT_EQ(f.pm->insts_[0]->GetType(), ELEMENTWISE);
  const auto& mul_add = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(mul_add.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
  EXPECT_EQ(mul_add.inputs.at(2)->GetData<int8_t>(), (std::vector<int8_t>{1, 1})) << "half an output unit";
  // A negative entry shifts left: the addend 1 becomes 1 << 14 = 16384, half of the 1 << 15 that
  // the last shift divides by. Storing the half unit as 1 and a shift keeps it within int8.
  EXPECT_EQ(mul_add.inputs.at(4)->GetData<int8_t>(), (std::vector<int8_t>{-14, -14}));
  EXPECT_EQ(mul_add.original_inst.get(), rescale.get());
}

// The convolution unit reads 8-bit features and writes no int16 output: a rescale of a 16-bit
// feature or into int16 values runs on the multiply-add, rounding or not.
TEST(LowerRescaleInstsTest, Q7ARescalesOnTheMultiplyAddWhatNoConvolutionReadsOrWrites) {
  struct Case {
    const char* name;
    uint32_t in_type;
    uint32_t out_type;
    bool rounding;
    std::vector<int8_t> addend;
  };
  // A truncating rescale needs no half unit, so its addend is a single 0. The rounding one has an
  // addend of 1 for each of the three channels, to be moved by a shift per channel.
  const Case kCases[] = {
      {"int16 truncated into int8", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, false, {0}},
      {"int16 truncated into int16", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, false, {0}},
      {"int16 rounded into int8", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, true, {1, 1, 1}},
      {"int8 truncated into int16", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, false, {0}},
  };
  for (const auto& c : kCases) {
    auto in = MakeTensor("in", {1, 4, 4, 3}, 2, kTensorFeature, c.in_type);
    auto out = MakeTensor("out", {1, 4, 4, 3}, 1, kTensorFeature, c.out_type);
    auto rescale = MakeRescale(in, out, RescaleParam(3, 3, 5));
    rescale->rescale_flag_ = c.rounding;
    PassFixture f(kMarchQ7A, {rescale});
    pass::LowerRescaleInsts(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    ASSERT_EQ(f.pm->insts_[0]->GetType(), ELEMENTWISE) << c.name;
    const auto& mul_add = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
    EXPECT_EQ(mul_add.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS) << c.name;
    // The six inputs in order are the feature, the scale, the addend, the shift of the product,
    // the shift of the addend and the final right shift. The record's output shift of 5 must land
    // in the last one.
    ASSERT_EQ(mul_add.inputs.size(), 6U) << c.name;
    EXPECT_EQ(mul_add.inputs[0], in) << c.name;
    EXPECT_EQ(mul_add.outputs.at(0), out) << c.name;
    EXPECT_EQ(mul_add.inputs[2]->GetData<int8_t>(), c.addend) << c.name;
    EXPECT_EQ(mul_add.inputs[5]->GetData<int8_t>(), (std::vector<int8_t>{5, 5, 5})) << c.name;
    EXPECT_EQ(mul_add.original_inst.get(), rescale.get()) << c.name;
  }
}

TEST(LowerRescaleInstsTest, Q7AFoldsAConstantWithTheRescalesRounding) {
  struct Case {
    const char* name;
    bool rounding;
    std::vector<int8_t> want;
  };
  // Scale 3, right shift 2: 5 -> 3.75, -5 -> -3.75, 2 -> 1.5, -2 -> -1.5.
  const Case kCases[] = {
      {"truncating", false, {3, -4, 1, -2}},
      {"rounding half up", true, {4, -4, 2, -1}},
  };
  // Rounding adds 2 before the shift by 2: 15 + 2 gives 4 and -15 + 2 = -13 gives -4, while -6 + 2
  // = -4 gives exactly -1. Without it -6 >> 2 is -2, so halves go up and truncation goes down.
  for (const auto& c : kCases) {
    auto in = MakeTensor("k", {1, 1, 2, 2}, 0, kTensorLiteral);
    in->SetData(std::vector<int8_t>{5, -5, 2, -2});
    auto out = MakeTensor("o", {1, 1, 2, 2}, 0);
    auto rescale = MakeRescale(in, out, RescaleParam(2, 3, 2));
    rescale->rescale_flag_ = c.rounding;
    // This instruction reads the folded tensor and stands for the layer after the rescale. It
    // stays in the graph when the rescale disappears.
    auto keep = MakeTestInst(MOVE_TENSOR, "keep", {out}, {MakeTensor("t", {1, 1, 2, 2})});
    PassFixture f(kMarchQ7A, {rescale, keep});
    pass::LowerRescaleInsts(*f.pm);
    EXPECT_EQ(out->GetData<int8_t>(), c.want) << c.name;
  }
}

TEST(LowerRescaleInstsTest, Q7AFoldsAConstantAndSaturates) {
  auto in8 = MakeTensor("k8", {1, 1, 2, 2}, 0, kTensorLiteral);
  in8->SetData(std::vector<int8_t>{100, -100, 5, -6});
  auto out8 = MakeTensor("o8", {1, 1, 2, 2}, 0);
  // Scale 4, right shift 1: twice the value; the rounding bias 1 / 4 rounds to nothing.
  auto first = MakeRescale(in8, out8, RescaleParam(2, 4, 1));
  auto in16 = MakeTensor("k16", {1, 1, 1, 2}, 0, kTensorLiteral, ELEMENT_TYPE_INT16);
  in16->SetData(std::vector<int16_t>{20000, -20000});
  auto out16 = MakeTensor("o16", {1, 1, 1, 2}, 0, kTensorFeature, ELEMENT_TYPE_INT16);
  auto second = MakeRescale(in16, out16, RescaleParam(2, 3, 0));
  auto keep = MakeTestInst(MOVE_TENSOR, "keep", {out8}, {MakeTensor("t", {1, 1, 2, 2})});
  PassFixture f(kMarchQ7A, {first, keep, second});
  pass::LowerRescaleInsts(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 2U);
  EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"keep"}) << "both rescales are dropped";
  EXPECT_EQ(out8->GetData<int8_t>(), (std::vector<int8_t>{127, -128, 10, -12}));
  // The output of a folded rescale has no producer any more. It carries the computed values itself
  // and changes its kind, so its readers find a constant.
  EXPECT_EQ(out8->GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(out16->GetData<int16_t>(), (std::vector<int16_t>{32767, -32768}));
  EXPECT_EQ(out16->GetTensorType(), kTensorLiteralFeature);
}

TEST(LowerRescaleInstsDeathTest, Q7AFoldsOnlyInt8AndInt16Constants) {
  // Folding computes on the constant's stored values, and the pass does so for the two narrow
  // types alone. The message prints the element type as a number, which this pattern repeats.
  EXPECT_DEATH(
      {
        auto in = MakeTensor("k", {1, 1, 1, 2}, 0, kTensorLiteral, ELEMENT_TYPE_INT32);
        in->SetData(std::vector<int32_t>{1, 2});
        PassFixture f(kMarchQ7A, {MakeRescale(in, MakeTensor("o", {1, 1, 1, 2}), RescaleParam(2, 1, 0))});
        pass::LowerRescaleInsts(*f.pm);
      },
      "Unexpected element_type 3");
  // A rescale has exactly one operand. A second one points to a malformed graph and is reported as
  // an internal error, not as an unsupported model.
  EXPECT_DEATH(
      {
        auto rescale = std::make_shared<RescaleInst>(
            "rs", std::vector<std::shared_ptr<Tensor>>{MakeTensor("a", {1, 1, 1, 2}), MakeTensor("b", {1, 1, 1, 2})},
            std::vector<std::shared_ptr<Tensor>>{MakeTensor("o", {1, 1, 1, 2})});
        PassFixture f(kMarchQ7A, {rescale});
        pass::LowerRescaleInsts(*f.pm);
      },
      "internal error");
}

// ---- Channel broadcast of multiplication operands ----

TEST(BroadcastMulOperandAlongCByConvTest, CopiesTheOneChannelByAUnitConvolution) {
  // The two operands agree in height and width, and one has a single channel against 32. That is
  // the pattern this routine handles.
  auto a = MakeTensor("a", {1, 4, 4, 32}, 1);
  auto x = MakeTensor("x", {1, 4, 4, 1}, 3);
  auto e = MakeElementwiseInst("e", ElementwiseInst::MUL, {a, x}, MakeTensor("o", {1, 4, 4, 32}, 4));
  PassFixture f(kMarchQ7, {e});
  pass::BroadcastMulOperandAlongCByConv(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"e_broadcast_c", "e"}));
  const ConvInst& conv = AsConv(f.pm->insts_[0]);
  EXPECT_EQ(conv.inputs.size(), 3U) << "no sumin";
  EXPECT_EQ(conv.inputs[0], x);
  EXPECT_EQ(conv.inputs[1]->name, "unit_weight_of_e_broadcast_c");
  // Each of the 32 output channels reads the one input channel with weight 1, so 32 values suffice
  // and the convolution is a plain copy. It needs no groups, as there is just one channel to read.
  EXPECT_EQ(conv.inputs[1]->GetRealDim(), (T4<uint32_t>{32, 1, 1, 1}));
  EXPECT_EQ(conv.inputs[1]->GetData<int8_t>(), std::vector<int8_t>(32, 1));
  EXPECT_EQ(conv.inputs[2]->name, "bias_of_e_broadcast_c");
  EXPECT_EQ(conv.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(32, 0));
  EXPECT_EQ(conv.conv_type, ConvKind::NORMAL);
  EXPECT_EQ(conv.group_number, 1U);
  EXPECT_EQ(conv.original_inst.get(), e.get());
  const std::shared_ptr<Tensor> widened = conv.outputs.at(0);
  EXPECT_EQ(widened->name, "x_to_conv");
  EXPECT_EQ(widened->GetRealDim(), (T4<uint32_t>{1, 4, 4, 32}));
  EXPECT_TRUE(widened->IsRoot());
  EXPECT_EQ(e->inputs[0], a);
  // The multiplication is rewired in place and keeps its identity; its first operand is untouched.
  // Only the input slot of the narrow tensor changes, so other readers of that tensor would still
  // see one channel.
  EXPECT_EQ(e->inputs[1], widened);
  EXPECT_EQ(x->GetRealDim().c, 1U) << "the narrow feature is only read";

  // The counter is cleared by hand, because the passes only add to it and the second sweep is
  // judged on its own.
  f.pm->num_changes_ = 0;
  pass::BroadcastMulOperandAlongCByConv(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0U) << "both operands now have 32 channels";
}

TEST(BroadcastMulOperandAlongCByConvTest, RepeatsAConstantInPlaceAndSkipsOtherShapes) {
  // The constant has one value and eight channels are needed, so the pass repeats -7 eight times
  // in the tensor it already has. It renames the tensor but adds no instruction.
  auto k = MakeTensor("k", {1, 1, 1, 1}, 2, kTensorLiteral);
  k->SetData(std::vector<int8_t>{-7});
  auto e =
      MakeElementwiseInst("e", ElementwiseInst::MUL, {k, MakeTensor("y", {1, 1, 1, 8})}, MakeTensor("o", {1, 1, 1, 8}));
  // Different h and w, or one channel on both sides: nothing to broadcast here.
  auto spatial = MakeElementwiseInst("spatial", ElementwiseInst::MUL,
                                     {MakeTensor("p", {1, 4, 4, 1}), MakeTensor("q", {1, 2, 2, 16})},
                                     MakeTensor("pq", {1, 4, 4, 16}));
  auto narrow = MakeElementwiseInst("narrow", ElementwiseInst::MUL,
                                    {MakeTensor("r", {1, 4, 4, 1}), MakeTensor("s", {1, 4, 4, 1})},
                                    MakeTensor("rs", {1, 4, 4, 1}));
  PassFixture f(kMarchQ7A, {e, spatial, narrow});
  pass::BroadcastMulOperandAlongCByConv(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"e", "spatial", "narrow"})) << "no convolution";
  EXPECT_EQ(e->inputs[0], k);
  EXPECT_EQ(k->name, "k_to_broadcast");
  EXPECT_EQ(k->GetRealDim(), (T4<uint32_t>{1, 1, 1, 8}));
  EXPECT_EQ(k->GetData<int8_t>(), std::vector<int8_t>(8, -7));
}

TEST(BroadcastMulOperandAlongCByConvDeathTest, RefusesRoundingModesAndWideConstants) {
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::MUL,
                                     {MakeTensor("a", {1, 4, 4, 8}), MakeTensor("b", {1, 4, 4, 1})},
                                     MakeTensor("o", {1, 4, 4, 8}));
        e->param = 2;
        PassFixture f(kMarchQ7, {e});
        pass::BroadcastMulOperandAlongCByConv(*f.pm);
      },
      "Other round mode not supported");
  // The in-place repetition copies int8 values. A wider constant trips an assertion rather than
  // having its bytes read as int8.
  EXPECT_DEATH(
      {
        auto k = MakeTensor("k", {1, 4, 4, 1}, 0, kTensorLiteral, ELEMENT_TYPE_INT16);
        auto e = MakeElementwiseInst("e", ElementwiseInst::MUL, {k, MakeTensor("b", {1, 4, 4, 8})},
                                     MakeTensor("o", {1, 4, 4, 8}));
        PassFixture f(kMarchQ7, {e});
        pass::BroadcastMulOperandAlongCByConv(*f.pm);
      },
      "input->GetElementType\\(\\) == ELEMENT_TYPE_INT8");
}

// ---- Buffered and broadcast multiplication ----

std::shared_ptr<ElementwiseInst> MakeMul(int32_t mode, const T4<uint32_t>& a, const T4<uint32_t>& b,
                                         const T4<uint32_t>& out) {
  return MakeElementwiseInst("m", mode, {MakeTensor("a", a, 2), MakeTensor("b", b, 3)}, MakeTensor("o", out, 4));
}

// Neighbouring channels get different shifts and scales, so a test using this record notices when
// the entries are swapped or reduced to one.
kernel::SQuantiParam MulParam(uint32_t c) {
  kernel::SQuantiParam p;
  for (uint32_t i = 0; i < c; ++i) {
    p.accu_right_shift.push_back(static_cast<int8_t>(i % 3));
    p.output_scale.push_back(static_cast<int32_t>(1 + i));
    p.output_right_shift.push_back(static_cast<int8_t>(4 + i % 2));
  }
  return p;
}

struct BufferCase {
  const char* name;
  T4<uint32_t> dims;
  // The expected n, h, w, c of the three scratch buffers, in the order in which they follow the
  // two operands.
  T4<uint32_t> fs, f1ro, fw;
  uint32_t bias_entries;
};

TEST(ConvertMulToBufferedMulTest, AppendsScratchBuffersAndABias) {
  // The map of one batch is flattened into g channels. For 8 x 8 x 16 that is 1024, and the kernel
  // buffer has 1024 / 16 x 9 = 576 rows. The batch count stays outside g: two batches of 192
  // channels give a first dimension of 2.
  const BufferCase kCases[] = {
      {"8 x 8 x 16", {1, 8, 8, 16}, {1, 1, 16, 1024}, {1, 1, 1, 1024}, {1, 576, 8, 4}, 1024},
      // w aligned to 8 and c to 4: g = 3 x 8 x 8 = 192, the kernel rows 192 / 16 x 9.
      {"2 x 3 x 5 x 6", {2, 3, 5, 6}, {2, 1, 16, 192}, {2, 1, 1, 192}, {1, 108, 8, 4}, 192},
      // g = 100 x 104 x 12 = 124800: the bias holds one slice of at most 8192 channels.
      {"100 x 100 x 10", {1, 100, 100, 10}, {1, 1, 16, 124800}, {1, 1, 1, 124800}, {1, 70200, 8, 4}, 8192},
  };
  for (const auto& c : kCases) {
    auto e = MakeMul(ElementwiseInst::MUL, c.dims, c.dims, c.dims);
    PassFixture f(kMarchQ7, {e});
    pass::ConvertMulToBufferedMul(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    EXPECT_EQ(e->mode, ElementwiseInst::Q7_BUFFERED_MUL) << c.name;
    ASSERT_EQ(InputNamesOf(*e),
              (std::vector<std::string>{"a", "b", "Buf_for_fs_m", "Buf_for_f1ro_m", "Buf_for_fw_m", "Buf_as_fb_m"}))
        << c.name;
    EXPECT_EQ(e->inputs[2]->GetRealDim(), c.fs) << c.name;
    EXPECT_EQ(e->inputs[3]->GetRealDim(), c.f1ro) << c.name;
    EXPECT_EQ(e->inputs[4]->GetRealDim(), c.fw) << c.name;
    // Inputs 2 to 4 are the scratch buffers. Input 5 is a real bias with values and is checked
    // apart.
    for (int i = 2; i < 5; ++i) {
      EXPECT_EQ(e->inputs[i]->GetTensorType(), kTensorSramBuffer) << c.name << ": working store, not a feature";
      EXPECT_EQ(e->inputs[i]->GetElementType(), ELEMENT_TYPE_INT8) << c.name;
      EXPECT_EQ(e->inputs[i]->attributes->shifts, std::vector<int8_t>{0}) << c.name;
    }
    const Tensor& fb = *e->inputs[5];
    EXPECT_EQ(fb.GetTensorType(), kTensorBias) << c.name;
    EXPECT_EQ(fb.GetRealDim(), T4<uint32_t>(c.bias_entries, 1, 1, 1)) << c.name << ": one per flattened channel";
    EXPECT_EQ(fb.GetData<int32_t>(), std::vector<int32_t>(c.bias_entries, 0)) << c.name << ": truncation";
    EXPECT_EQ(fb.GetShifts(), std::vector<int8_t>(c.bias_entries, 0)) << c.name;
    EXPECT_EQ(e->outputs[0]->attributes->output_kind, 1U) << c.name;
    // The changed mode keeps the second sweep from adding the buffers once more.
    f.pm->num_changes_ = 0;
    pass::ConvertMulToBufferedMul(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0U) << c.name;
  }
}

TEST(ConvertMulToBufferedMulTest, LeavesWhatTheBuffersCannotHold) {
  // Each of the three breaks one condition. Flattening mixes the layer's channels, so the output
  // shifts 4 and 5 have no single value. The second has one position and is left to the broadcast
  // form. The third has operands of different height.
  auto uneven = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 2}, {1, 8, 8, 2}, {1, 8, 8, 2});
  uneven->outputs[0]->SetShifts({4, 5});
  auto point = MakeMul(ElementwiseInst::MUL, {1, 1, 1, 2}, {1, 1, 1, 2}, {1, 1, 1, 2});
  auto shapes = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 2}, {1, 1, 8, 2}, {1, 8, 8, 2});
  PassFixture f(kMarchQ7, {uneven, point, shapes});
  pass::ConvertMulToBufferedMul(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0U);
  for (const auto& inst : f.pm->insts_) EXPECT_EQ(static_cast<ElementwiseInst&>(*inst).mode, ElementwiseInst::MUL);

  auto e = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 2}, {1, 8, 8, 2}, {1, 8, 8, 2});
  // On another generation the routine returns without a change, where the conversion of additions
  // stops the process. It may therefore be run for any march tested here.
  PassFixture g(kMarchV31, {e});
  pass::ConvertMulToBufferedMul(*g.pm);
  EXPECT_EQ(e->mode, ElementwiseInst::MUL) << "only the first generation buffers";
}

TEST(ConvertMulToBufferedMulTest, ScaledMultiplicationRoundsWithItsOneScaleOnEveryFlattenedChannel) {
  auto e = MakeMul(ElementwiseInst::S_MUL, {1, 4, 4, 4}, {1, 4, 4, 4}, {1, 4, 4, 4});
  kernel::SQuantiParam one;
  one.accu_right_shift.assign(4, 0);
  one.output_scale.assign(4, 1);
  one.output_right_shift.assign(4, 4);
  e->SetSQuantiParam(one);
  e->param = 1;
  PassFixture f(kMarchQ7, {e});
  pass::ConvertMulToBufferedMul(*f.pm);
  EXPECT_EQ(e->mode, ElementwiseInst::Q7_BUFFERED_MUL_SQUANTI);
  const kernel::SQuantiParam& p = *e->sq_param;
  // The record keeps its four entries, one per layer channel, although the bias below has one
  // entry per flattened channel. This works because the four entries are equal.
  EXPECT_EQ(p.accu_right_shift, std::vector<int8_t>(4, 0));
  EXPECT_EQ(p.output_scale, std::vector<int32_t>(4, 1));
  EXPECT_EQ(p.output_right_shift, std::vector<int8_t>(4, 4));
  EXPECT_TRUE(p.sumin_scale.empty()) << "an absent list stays absent";
  ASSERT_EQ(e->inputs.size(), 6U);
  const std::vector<int32_t>& bias = e->inputs[5]->GetData<int32_t>();
  // Half of an output unit, 1 << (4 - 1), over the scale 1; one entry for each of the 4 x 8 x 4
  // flattened channels.
  EXPECT_EQ(bias, std::vector<int32_t>(128, 8));
}

TEST(ConvertMulToBufferedMulDeathTest, RefusesScalesOrShiftsThatDifferByChannel) {
  // The flattened convolution's channels are not the layer's: a per-channel record has no form.
  EXPECT_EXIT(
      {
        auto e = MakeMul(ElementwiseInst::S_MUL, {1, 4, 4, 4}, {1, 4, 4, 4}, {1, 4, 4, 4});
        e->SetSQuantiParam(MulParam(4));
        PassFixture f(kMarchQ7A, {e});
        pass::ConvertMulToBufferedMul(*f.pm);
      },
      ::testing::ExitedWithCode(1),
      "unsupported model: layer \"m\": a scale-quantised multiplication of two feature maps applies one output "
      "scale and shift to every channel on the first generation, and its scales or shifts differ by channel");
}

// The scales of the last row differ by channel and are accepted. With one position per channel the
// depthwise form keeps the layer's own channels, so nothing is flattened and a per-channel record
// still fits.
TEST(ConvertMulToWeightAndBiasBuffersTest, PutsTheOnePositionOperandSecond) {
  struct Case {
    const char* name;
    int32_t mode;
    bool first_is_point;
    int32_t want_mode;
  };
  const Case kCases[] = {
      {"point operand first", ElementwiseInst::MUL, true, ElementwiseInst::Q7_BROADCAST_MUL},
      {"point operand second", ElementwiseInst::MUL, false, ElementwiseInst::Q7_BROADCAST_MUL},
      {"with a record", ElementwiseInst::S_MUL, false, ElementwiseInst::Q7_BROADCAST_MUL_SQUANTI},
  };
  for (const auto& c : kCases) {
    auto feature = MakeTensor("f", {1, 8, 8, 16}, 2);
    auto point = MakeTensor("p", {1, 1, 1, 16}, 3, kTensorLiteral);
    std::vector<std::shared_ptr<Tensor>> ins = {feature, point};
    // With the order reversed the pass has to swap the operands: the mode gives the second input
    // the role of the weight, so the names checked below are the same for both orders.
    if (c.first_is_point) std::swap(ins[0], ins[1]);
    auto e = MakeElementwiseInst("m", c.mode, ins, MakeTensor("o", {1, 8, 8, 16}, 4));
    if (c.mode == ElementwiseInst::S_MUL) e->SetSQuantiParam(MulParam(16));
    PassFixture f(kMarchQ7A, {e});
    pass::ConvertMulToWeightAndBiasBuffers(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    EXPECT_EQ(e->mode, c.want_mode) << c.name;
    ASSERT_EQ(InputNamesOf(*e), (std::vector<std::string>{"f", "p", "BUF1_as_weight", "BUF2_as_bias"})) << c.name;
    // The weight buffer follows the same rule as the buffered form, 9 rows for every 16 channels,
    // here applied to the 16 channels of the layer: 16 / 16 x 9 = 9.
    EXPECT_EQ(e->inputs[2]->GetRealDim(), (T4<uint32_t>{1, 9, 8, 4})) << c.name;
    EXPECT_EQ(e->inputs[2]->GetTensorType(), kTensorSramBuffer) << c.name;
    EXPECT_EQ(e->inputs[2]->GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(e->inputs[2]->attributes->shifts, std::vector<int8_t>{0}) << c.name;
    EXPECT_EQ(e->inputs[3]->GetData<int32_t>(), std::vector<int32_t>(16, 0)) << c.name;
    EXPECT_EQ(e->inputs[3]->GetRealDim(), (T4<uint32_t>{16, 1, 1, 1})) << c.name;
    EXPECT_EQ(e->outputs[0]->attributes->output_kind, 1U) << c.name;
  }
  auto other = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 16}, {1, 8, 8, 16}, {1, 8, 8, 16});
  PassFixture f(kMarchQ7, {other});
  pass::ConvertMulToWeightAndBiasBuffers(*f.pm);
  EXPECT_EQ(other->mode, ElementwiseInst::MUL) << "neither operand is one position";
}

TEST(ConvertMulToWeightAndBiasBuffersTest, OperandsOfOnePositionAndOneShapeTakeTheBroadcastFormInInt8Only) {
  // The broadcast form's depthwise convolution reads and writes int8 values; two operands of one
  // shape with wider values stay a multiplication, which the elementwise unit does.
  struct Case {
    const char* name;
    uint32_t operand_type;
    uint32_t output_type;
    int32_t want_mode;
  };
  // Operand and output types are widened separately, so the rows show that one wide tensor on
  // either side is enough to keep the plain multiplication.
  const Case kCases[] = {
      {"int8", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, ElementwiseInst::Q7_BROADCAST_MUL},
      {"int16 output", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ElementwiseInst::MUL},
      {"int16 operands", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, ElementwiseInst::MUL},
  };
  for (const Case& c : kCases) {
    const T4<uint32_t> dims{1, 1, 1, 17};
    auto e = MakeElementwiseInst("m", ElementwiseInst::MUL,
                                 {MakeTensor("a", dims, 2, kTensorFeature, c.operand_type),
                                  MakeTensor("b", dims, 3, kTensorFeature, c.operand_type)},
                                 MakeTensor("o", dims, 4, kTensorFeature, c.output_type));
    PassFixture f(kMarchQ7, {e});
    pass::ConvertMulToWeightAndBiasBuffers(*f.pm);
    EXPECT_EQ(e->mode, c.want_mode) << c.name;
    EXPECT_EQ(e->inputs.size(), c.want_mode == ElementwiseInst::MUL ? 2U : 4U) << c.name;
    EXPECT_EQ(f.pm->num_changes_, c.want_mode == ElementwiseInst::MUL ? 0U : 1U) << c.name;
  }
}

// The first case fails on the rounding mode, the second on its operands: a third input is appended
// to a multiplication that takes two, and the message names the layer.
TEST(ConvertMulToBuffersDeathTest, RefusesRoundingModesAndInputCounts) {
  EXPECT_DEATH(
      {
        auto e = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 4}, {1, 8, 8, 4}, {1, 8, 8, 4});
        e->param = 2;
        PassFixture f(kMarchQ7, {e});
        pass::ConvertMulToBufferedMul(*f.pm);
      },
      "Other round mode not supported");
  EXPECT_DEATH(
      {
        auto e = MakeMul(ElementwiseInst::MUL, {1, 8, 8, 4}, {1, 8, 8, 4}, {1, 8, 8, 4});
        e->inputs.push_back(e->inputs[0]);
        PassFixture f(kMarchQ7, {e});
        pass::ConvertMulToBufferedMul(*f.pm);
      },
      "m: Invalid elementwise_mul input size");
}

// ---- Multiply-add form and operand widening ----

TEST(ConvertToMulAddWithConstantsTest, WritesEachAsAMultiplyAdd) {
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<std::string> want_inputs;
    int8_t value;
    int8_t shift;
    size_t constant_at;
  };
  // x has shift 1 and y shift 2. An addition becomes y x 1 + x, the subtraction x - y becomes y x
  // -1 + x, and a product gets a 0 to add. That 0 has shift 5, the same as the output. constant_at
  // is 1 where the constant multiplies and 2 where it is added.
  const Case kCases[] = {
      // y is the finer operand: the product, onto whose shift x moves left.
      {"add: y x 1 + x", ElementwiseInst::ADD, {"y", "e_const1", "x"}, 1, 0, 1},
      {"mul: x x y + 0", ElementwiseInst::MUL, {"x", "y", "e_const0"}, 0, 5, 2},
      {"sub: y x -1 + x", ElementwiseInst::SUB, {"y", "e_const_neg1", "x"}, -1, 0, 1},
  };
  for (const auto& c : kCases) {
    auto e = MakeElementwiseInst("e", c.mode, {MakeTensor("x", {1, 4, 4, 8}, 1), MakeTensor("y", {1, 4, 4, 8}, 2)},
                                 MakeTensor("o", {1, 4, 4, 8}, 5));
    PassFixture f(kMarchQ7, {e});
    pass::ConvertToMulAddWithConstants(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    EXPECT_EQ(e->mode, ElementwiseInst::MUL_ADD) << c.name;
    EXPECT_EQ(InputNamesOf(*e), c.want_inputs) << c.name;
    const Tensor& constant = *e->inputs.at(c.constant_at);
    EXPECT_EQ(constant.GetData<int8_t>(), std::vector<int8_t>{c.value}) << c.name;
    EXPECT_EQ(constant.GetShifts(), std::vector<int8_t>{c.shift}) << c.name;
    EXPECT_EQ(constant.GetTensorType(), kTensorLiteralFeature) << c.name;
    // The constant is stored with a single dimension and still reads as 1 x 1 x 1 x 1, so it
    // applies to each channel and position of the operand.
    EXPECT_EQ(constant.GetRealDimVector(), std::vector<uint32_t>{1}) << c.name;
    EXPECT_EQ(constant.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1})) << c.name;
    f.pm->num_changes_ = 0;
    pass::ConvertToMulAddWithConstants(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0U) << c.name;
  }
  // The graph is empty, so the march alone is refused: these marches do both operations without
  // the rewriting.
  EXPECT_DEATH(
      {
        PassFixture f(kMarchV3E, {});
        pass::ConvertToMulAddWithConstants(*f.pm);
      },
      "V31 family supports elementwise mul and add natively.");
}

std::shared_ptr<Tensor> Literal8(const std::string& name, std::vector<int8_t> values) {
  // The channel count is taken from the list before the next statement moves the list away.
  auto t = MakeTensor(name, {1, 1, 1, static_cast<uint32_t>(values.size())}, 0, kTensorLiteralFeature);
  t->SetData(std::move(values));
  return t;
}

TEST(WidenElementwiseOperandsTo16BitTest, ChoosesTheCheapestAllowedTriple) {
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 3>> allowed;
    std::array<uint32_t, 3> types;
    std::vector<bool> widened;
    bool settles;  // the producers' (8, 8, 16) fits without widening
  };
  // The cost of a triple is the number of operands to widen, and an operand is never narrowed.
  // With an int16 second operand (8, 8, 16) is out, and (16, 16, 16) widens the other two. In the
  // third row both triples cost one, and the earlier one wins. An int4 operand counts as 8 bits
  // and stays int4.
  const Case kCases[] = {
      {"one widening",
       {{8, 8, 16}, {16, 16, 16}},
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
       {false, false, true},
       true},
      {"only the wide triple fits",
       {{8, 8, 16}, {16, 16, 16}},
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8},
       {true, false, true},
       false},
      {"the first of equals",
       {{16, 8, 8}, {8, 16, 8}},
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
       {true, false, false},
       false},
      {"int4 reads as int8",
       {{8, 8, 16}},
       {ELEMENT_TYPE_INT4, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
       {false, false, true},
       true},
  };
  for (const auto& c : kCases) {
    std::vector<std::shared_ptr<Tensor>> ins;
    for (size_t k = 0; k < 3; ++k)
      ins.push_back(MakeTensor("f" + std::to_string(k), {1, 4, 4, 8}, 1, kTensorFeature, c.types[k]));
    auto e = MakeElementwiseInst("e", ElementwiseInst::MUL_ADD, ins, MakeTensor("o", {1, 4, 4, 8}, 2));
    e->param = 1;
    PassFixture f(kMarchQ7, {e});
    // The allowed sizes are replaced in the fixture's march, so the test does not depend on the
    // chip's own list.
    f.march->elementwise_config.allowed_bit_sizes_for_abc = c.allowed;
    pass::WidenElementwiseOperandsTo16Bit(*f.pm);
    std::vector<std::string> want_insts;
    uint64_t changes = 0;
    // Builds the expected instruction list along with the checks: one producer for each widened
    // operand, in operand order, and the original instruction last.
    for (size_t k = 0; k < 3; ++k) {
      const std::string name = "f" + std::to_string(k);
      if (!c.widened[k]) {
        EXPECT_EQ(e->inputs[k], ins[k]) << c.name << " " << k;
        continue;
      }
      ++changes;
      want_insts.push_back(name + "_8bit_to_16bit_producer");
      const Tensor& wide = *e->inputs[k];
      EXPECT_EQ(wide.name, name + "_as_int16") << c.name;
      EXPECT_EQ(wide.GetElementType(), ELEMENT_TYPE_INT16) << c.name;
      EXPECT_TRUE(wide.IsRoot()) << c.name;
      // Widening computes x x 1 + 0, which changes the storage and not the value, so the shifts
      // must be carried over as they are.
      EXPECT_EQ(wide.GetShifts(), ins[k]->GetShifts()) << c.name;
    }
    want_insts.push_back("e");
    EXPECT_EQ(f.pm->num_changes_, changes) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), want_insts) << c.name;
    // The last instruction is the original one and is skipped. The bound is written as i + 1 so
    // that it does not wrap around on an empty list.
    for (size_t i = 0; i + 1 < f.pm->insts_.size(); ++i) {
      const auto& producer = static_cast<const ElementwiseInst&>(*f.pm->insts_[i]);
      const std::string prefix = producer.inputs[0]->name + "_8bit_to_16bit";
      EXPECT_EQ(producer.mode, ElementwiseInst::MUL_ADD) << c.name;
      EXPECT_EQ(InputNamesOf(producer),
                (std::vector<std::string>{producer.inputs[0]->name, prefix + "_const1", prefix + "_const0"}))
          << c.name;
      EXPECT_EQ(producer.inputs[1]->GetData<int8_t>(), std::vector<int8_t>{1}) << c.name;
      // The added zero is int16, which makes the producer itself an (8, 8, 16) triple. Its own
      // operands then need no widening where that triple is allowed.
      EXPECT_EQ(producer.inputs[2]->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
      EXPECT_EQ(producer.inputs[2]->GetData<int16_t>(), std::vector<int16_t>{0}) << c.name;
      EXPECT_EQ(producer.param, 1) << c.name;
      EXPECT_EQ(producer.original_inst.get(), e.get()) << c.name;
    }
    // Rows marked false end here. In the row with two equal triples, for instance, (8, 8, 16) is
    // not allowed, so the producer would not fit as it stands.
    if (!c.settles) continue;
    f.pm->num_changes_ = 0;
    pass::WidenElementwiseOperandsTo16Bit(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0U) << c.name << ": the producers and E fit without widening";
  }
}

TEST(WidenElementwiseOperandsTo16BitTest, LeavesTheCpuStageOfAnInt32Accumulator) {
  // No triple holds 32 bits: the CPU operator reads the accumulator whole, and nothing is widened.
  auto accumulator = MakeTensor("acc", {1, 4, 4, 2}, 0, kTensorFeature, ELEMENT_TYPE_INT32);
  auto scale = MakeTensor("scale", {1, 1, 1, 2}, 0, kTensorLiteralFeature, ELEMENT_TYPE_INT16);
  scale->SetData(std::vector<int16_t>{28, 41});
  auto half = Literal8("half", {1, 1});
  // This is the shape of the rounding stage that follows an int32 accumulator: the half unit is 1
  // shifted left by 5, which is 32, half of the 64 that the last shift of 6 divides by.
  auto e = MakeElementwiseInst(
      "e", ElementwiseInst::MUL_ADD_WITH_SHIFTS,
      {accumulator, scale, half, Literal8("first", {0, 0}), Literal8("half_shift", {-5, -5}), Literal8("last", {6, 6})},
      MakeTensor("o", {1, 4, 4, 2}));
  PassFixture f(kMarchQ7A, {e});
  pass::WidenElementwiseOperandsTo16Bit(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0U);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  EXPECT_EQ(e->inputs[0], accumulator);
  EXPECT_EQ(half->GetElementType(), ELEMENT_TYPE_INT8);
}

TEST(WidenElementwiseOperandsTo16BitTest, WidensConstantsInPlaceAndOnlyTheOperands) {
  auto narrow = Literal8("k8", {-3, 100});
  auto wide = MakeTensor("k16", {1, 1, 1, 2}, 0, kTensorLiteralFeature, ELEMENT_TYPE_INT16);
  wide->SetData(std::vector<int16_t>{-300, 7});
  auto x = MakeTensor("x", {1, 4, 4, 2}, 1);
  auto e = MakeElementwiseInst("e", ElementwiseInst::MUL_ADD, {x, narrow, wide}, MakeTensor("o", {1, 4, 4, 2}, 1));
  PassFixture f(kMarchQ7, {e});
  // Only this triple is allowed: x fits as int8, the constant in second place has to grow, and the
  // third is int16 already. That makes one change.
  f.march->elementwise_config.allowed_bit_sizes_for_abc = {{8, 16, 16}};
  pass::WidenElementwiseOperandsTo16Bit(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U);
  // A constant is converted where it is, so the input slot still holds the same tensor and no
  // producing instruction appears.
  EXPECT_EQ(e->inputs[1], narrow) << "in place";
  EXPECT_EQ(narrow->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(narrow->GetData<int16_t>(), (std::vector<int16_t>{-3, 100})) << "values sign-extended";
  EXPECT_EQ(wide->GetData<int16_t>(), (std::vector<int16_t>{-300, 7}));

  // The rescale lowering's six-input form: its shift literals are not operands.
  auto in = MakeTensor("in", {1, 4, 4, 2}, 1);
  auto scale = MakeTensor("scale", {1, 1, 1, 2}, 0, kTensorLiteralFeature, ELEMENT_TYPE_INT16);
  auto zero = Literal8("zero", {0});
  auto s1 = Literal8("s1", {0, 0});
  auto s2 = Literal8("s2", {0, 0});
  auto s3 = Literal8("s3", {1, 1});
  auto rescale = MakeElementwiseInst("rs", ElementwiseInst::MUL_ADD_WITH_SHIFTS, {in, scale, zero, s1, s2, s3},
                                     MakeTensor("out", {1, 4, 4, 2}, 1));
  PassFixture g(kMarchQ7, {rescale});
  g.march->elementwise_config.allowed_bit_sizes_for_abc = {{8, 16, 16}};
  pass::WidenElementwiseOperandsTo16Bit(*g.pm);
  EXPECT_EQ(g.pm->num_changes_, 1U);
  // The zero is the third operand and must be int16 for the allowed triple. The three shift lists
  // after it only steer the operation, and widening them would change data that is read as int8.
  EXPECT_EQ(zero->GetElementType(), ELEMENT_TYPE_INT16);
  for (const auto& s : {s1, s2, s3}) EXPECT_EQ(s->GetElementType(), ELEMENT_TYPE_INT8) << s->name;
}

TEST(WidenElementwiseOperandsTo16BitDeathTest, StopsWhenNoTripleFits) {
  auto widen = [](uint32_t second_type, std::vector<std::array<uint32_t, 3>> allowed) {
    auto e = MakeElementwiseInst(
        "e", ElementwiseInst::MUL_ADD,
        {MakeTensor("a", {1, 4, 4, 2}), MakeTensor("b", {1, 4, 4, 2}, 0, kTensorFeature, second_type),
         MakeTensor("c", {1, 4, 4, 2})},
        MakeTensor("o", {1, 4, 4, 2}));
    PassFixture f(kMarchQ7, {e});
    f.march->elementwise_config.allowed_bit_sizes_for_abc = std::move(allowed);
    pass::WidenElementwiseOperandsTo16Bit(*f.pm);
  };
  // An int16 operand cannot be made narrower, so a list with nothing but 8-bit entries leaves no
  // triple to choose.
  const std::vector<std::array<uint32_t, 3>> only_8bit = {{8, 8, 8}};
  EXPECT_EXIT(widen(ELEMENT_TYPE_INT16, only_8bit), ::testing::ExitedWithCode(1),
              "unsupported model: unsupport element-wise input types");
  // A 32-bit operand is refused by the same rule, naming the layer and the operand, before any
  // triple is looked for.
  EXPECT_EXIT(widen(ELEMENT_TYPE_INT32, only_8bit), ::testing::ExitedWithCode(1),
              "unsupported model: layer \"e\": unsupport element-wise input types: the int32 operand \"b\" is not "
              "supported on the first generation, whose elementwise unit and CPU multiply-add read int4, int8 and "
              "int16 operands");
  // An empty list is a mistake in the march's description, not in the model. It therefore ends in
  // an assertion rather than in the unsupported-model message.
  EXPECT_DEATH(widen(ELEMENT_TYPE_INT8, {}), "allowed_bit_sizes_for_abc.empty\\(\\)");
}

// ---- Second revision: rounding that the truncating post-process cannot hold ----

// A 1 x 1 convolution of a 1 x 4 x 4 x 8 input into two channels with biases 3 and -5, every
// weight `weight_value` and the accumulator shift `accu`.
std::shared_ptr<ConvInst> RoundingScaledConv(std::vector<int32_t> scales, std::vector<int8_t> rights, bool rounding,
                                             int8_t weight_value = 3, int8_t accu = 2) {
  auto x = MakeTensor("x", {1, 4, 4, 8});
  auto o = MakeTensor("o", {1, 4, 4, 2});
  auto weight = MakeTensor("w", {2, 1, 1, 8}, 0, kTensorWeight);
  // Two output channels of eight inputs each need 16 weights. With weight 3 and input -128 the
  // accumulator reaches 3072 in size plus the bias, far within 16 bits.
  weight->SetData(std::vector<int8_t>(16, weight_value));
  auto bias = MakeTensor("b", {2, 1, 1, 1}, 0, kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetData(std::vector<int32_t>{3, -5});
  auto conv = MakeConvInst("conv", x, weight, bias, nullptr, o, {1, 1}, {0, 0}, {1, 1}, 1);
  kernel::SQuantiParam p;
  p.bias_left_shift.assign(2, 0);
  p.accu_right_shift.assign(2, accu);
  p.output_scale = std::move(scales);
  p.output_right_shift = std::move(rights);
  conv->SetSQuantiParam(p);
  conv->enable_rounding = rounding;
  return conv;
}

TEST(SplitRoundingScaleStagesTest, SplitsWhatTheBiasWordsCannotRound) {
  struct Case {
    const char* name;
    std::vector<int32_t> scales;
    std::vector<int8_t> rights;
    bool rounding;
    bool split;
  };
  // Rounding needs (1 << (r - 1)) / scale to be whole. Scales 1 and 4 with shift 4 give 8 and 2.
  // Scale 28 with shift 6 gives 32 / 28, and this one channel sends the whole layer through the
  // split, although scale 1 of the other channel would divide.
  const Case kCases[] = {
      {"scales dividing half a unit", {1, 4}, {4, 4}, true, false},
      {"scale 28, shift 6", {1, 28}, {4, 6}, true, true},
      {"truncating", {28, 41}, {6, 6}, false, false},
  };
  for (const Case& c : kCases) {
    auto conv = RoundingScaledConv(c.scales, c.rights, c.rounding);
    // The original output is kept here because the split gives the convolution another one.
    const std::shared_ptr<Tensor> o = conv->outputs[0];
    PassFixture f(kMarchQ7A, {conv});
    pass::SplitRoundingScaleStages(*f.pm);
    if (!c.split) {
      EXPECT_EQ(f.pm->num_changes_, 0U) << c.name;
      ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
      EXPECT_EQ(conv->outputs[0], o) << c.name;
      EXPECT_EQ(conv->enable_rounding, c.rounding) << c.name;
      continue;
    }
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 2U) << c.name;
    // The convolution keeps the accumulator after its shift, whole and unscaled.
    EXPECT_EQ(f.pm->insts_[0], conv) << c.name;
    const std::shared_ptr<Tensor> accumulator = conv->outputs.at(0);
    EXPECT_EQ(accumulator->name, "conv_accumulated") << c.name;
    EXPECT_EQ(accumulator->GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    EXPECT_EQ(accumulator->GetRealDim(), o->GetRealDim()) << c.name;
    // The rounding moves to the second stage. If the flag stayed, the accumulator would be rounded
    // once more before the scale.
    EXPECT_FALSE(conv->enable_rounding) << c.name;
    // The accumulator shift of 2 is now the convolution's output shift, as no scale follows in
    // this instruction. The two lists that held the earlier stages are emptied.
    EXPECT_EQ(conv->sq_param->output_right_shift, (std::vector<int8_t>{2, 2})) << c.name;
    EXPECT_TRUE(conv->sq_param->accu_right_shift.empty()) << c.name;
    EXPECT_TRUE(conv->sq_param->output_scale.empty()) << c.name;
    // The CPU multiply-add scales it, adds half an output unit and shifts it: ((1 << (r - 1)) +
    // x s) >> r.
    ASSERT_EQ(f.pm->insts_[1]->GetType(), ELEMENTWISE) << c.name;
    const auto& mul_add = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(mul_add.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS) << c.name;
    ASSERT_EQ(mul_add.inputs.size(), 6U) << c.name;
    EXPECT_EQ(mul_add.inputs[0], accumulator) << c.name;
    EXPECT_EQ(mul_add.outputs.at(0), o) << c.name;
    EXPECT_EQ(mul_add.inputs[1]->GetData<int16_t>(), (std::vector<int16_t>{1, 28})) << c.name;
    EXPECT_EQ(mul_add.inputs[2]->GetData<int8_t>(), (std::vector<int8_t>{1, 1})) << c.name;
    EXPECT_EQ(mul_add.inputs[3]->GetData<int8_t>(), (std::vector<int8_t>{0, 0})) << c.name;
    // The addend 1 moves left by r - 1: by 3 for shift 4, which gives 8 of 16, and by 5 for shift
    // 6, which gives 32 of 64. Each is half of its channel's output unit.
    EXPECT_EQ(mul_add.inputs[4]->GetData<int8_t>(), (std::vector<int8_t>{-3, -5})) << c.name;
    EXPECT_EQ(mul_add.inputs[5]->GetData<int8_t>(), (std::vector<int8_t>{4, 6})) << c.name;
  }
}

TEST(SplitRoundingScaleStagesTest, LeavesTheFirstChipAlone) {
  // The same convolution is split on the second revision, so the march alone makes the difference
  // here.
  auto conv = RoundingScaledConv({1, 28}, {4, 6}, true);
  PassFixture f(kMarchQ7, {conv});
  pass::SplitRoundingScaleStages(*f.pm);
  EXPECT_EQ(f.pm->insts_.size(), 1U);
  EXPECT_EQ(f.pm->num_changes_, 0U);
}

TEST(SplitRoundingScaleStagesTest, SaturatesAnAccumulatorBeyondSixteenBitsFirst) {
  // Weights of 127 over 8 channels reach 130051 with the bias and no accumulator shift, past
  // the 16-bit intermediate, where scale 3 with shift 12 gives 24, not yet saturated: a first CPU
  // stage saturates the accumulator to int16 (x 1, no shift), as the layer's intermediate does.
  // Weights of 3 stay within 16 bits and need none.
  for (const int8_t weight : {int8_t{3}, int8_t{127}}) {
    // The accumulator shift of 0 lets the full sum through. For weight 127 rounding 130051 x 3 by
    // 12 bits gives 95, whereas the saturated 32767 x 3 gives 24. Without the extra stage the
    // split would return another value than the layer.
    auto conv = RoundingScaledConv({3, 3}, {12, 12}, true, weight, 0);
    const std::shared_ptr<Tensor> o = conv->outputs[0];
    PassFixture f(kMarchQ7A, {conv});
    pass::SplitRoundingScaleStages(*f.pm);
    const bool saturated = weight == 127;
    ASSERT_EQ(f.pm->insts_.size(), saturated ? 3U : 2U) << int{weight};
    const std::shared_ptr<Tensor> accumulator = conv->outputs.at(0);
    EXPECT_EQ(accumulator->GetElementType(), ELEMENT_TYPE_INT32) << int{weight};
    // The rounding stage is the last instruction whether or not a saturating one stands before it,
    // so it is taken from the end.
    const auto& rounded = static_cast<const ElementwiseInst&>(*f.pm->insts_.back());
    EXPECT_EQ(rounded.outputs.at(0), o) << int{weight};
    EXPECT_EQ(rounded.inputs.at(1)->GetData<int16_t>(), (std::vector<int16_t>{3, 3})) << int{weight};
    EXPECT_EQ(rounded.inputs.at(5)->GetData<int8_t>(), (std::vector<int8_t>{12, 12})) << int{weight};
    if (!saturated) {
      EXPECT_EQ(rounded.inputs.at(0), accumulator);
      continue;
    }
    ASSERT_EQ(f.pm->insts_[1]->GetType(), ELEMENTWISE);
    const auto& saturate = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(saturate.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
    EXPECT_EQ(saturate.inputs.at(0), accumulator);
    EXPECT_EQ(saturate.inputs.at(1)->GetData<int16_t>(), (std::vector<int16_t>{1, 1}));
    EXPECT_EQ(saturate.inputs.at(2)->GetData<int8_t>(), (std::vector<int8_t>{0}));
    EXPECT_EQ(saturate.inputs.at(5)->GetData<int8_t>(), (std::vector<int8_t>{0, 0}));
    const std::shared_ptr<Tensor> narrow = saturate.outputs.at(0);
    // The int16 type of this output is what saturates: the instruction multiplies by 1, adds 0 and
    // shifts by nothing.
    EXPECT_EQ(narrow->GetElementType(), ELEMENT_TYPE_INT16);
    EXPECT_EQ(rounded.inputs.at(0), narrow);
  }
}

// A model output that another layer reads too is written by the CPU as a tensor of its own, which
// that layer reads, and copied into the output, so that the reader's layout does not become the
// output's; an output no other layer reads, or a tensor that is no model output, is written as it is.
TEST(SplitRoundingScaleStagesTest, AModelOutputOthersReadIsACopyOfTheRoundedTensor) {
  struct Case {
    const char* name;
    bool model_output;
    bool read_by_another;
    bool copied;
  };
  const Case kCases[] = {
      {"model output read by another layer", true, true, true},
      {"model output read by none", true, false, false},
      {"tensor read by another layer", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conv = RoundingScaledConv({1, 28}, {4, 6}, true);
    const std::shared_ptr<Tensor> o = conv->outputs[0];
    if (c.model_output) o->SetAsModelOutput();
    std::vector<std::shared_ptr<Inst>> insts{conv};
    std::shared_ptr<Inst> reader;
    if (c.read_by_another) {
      // The reader takes the tensor as its first operand, and after the pass this slot shows which
      // tensor it reads.
      reader = MakeElementwiseInst("add", ElementwiseInst::ADD, {o, MakeTensor("y", {1, 4, 4, 2})},
                                   MakeTensor("sum", {1, 4, 4, 2}));
      insts.push_back(reader);
    }
    PassFixture f(kMarchQ7A, insts);
    pass::SplitRoundingScaleStages(*f.pm);
    // The convolution and the rounding stage make two. The copy and the reader come on top where
    // the row has them: 4, 2 and 3 instructions for the three rows.
    ASSERT_EQ(f.pm->insts_.size(), 2U + (c.copied ? 1U : 0U) + (c.read_by_another ? 1U : 0U));
    const auto& rounded = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(rounded.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
    const std::shared_ptr<Tensor> written = rounded.outputs.at(0);
    if (!c.copied) {
      EXPECT_EQ(written, o);
      if (reader != nullptr) {
        EXPECT_EQ(reader->inputs.at(0), o);
      }
      continue;
    }
    EXPECT_EQ(written->name, "conv_rounded");
    EXPECT_FALSE(written->IsModelOutput());
    EXPECT_EQ(written->GetRealDim(), o->GetRealDim());
    // The copy stands between the rounding stage and the reader. The model output keeps its tensor
    // object and its mark and is written by the copy alone.
    const Inst& copy = *f.pm->insts_[2];
    EXPECT_EQ(copy.name, "COPY_as_conv");
    EXPECT_NE(dynamic_cast<const MoveTensorInst*>(&copy), nullptr);
    EXPECT_EQ(copy.inputs, (std::vector<std::shared_ptr<Tensor>>{written}));
    EXPECT_EQ(copy.outputs, (std::vector<std::shared_ptr<Tensor>>{o}));
    EXPECT_TRUE(o->IsModelOutput());
    EXPECT_EQ(f.pm->insts_[3], reader);
    // The reader is moved over to the tensor that the CPU wrote, so it no longer depends on the
    // model output or on the copy.
    EXPECT_EQ(reader->inputs.at(0), written);
  }
}

TEST(SplitRoundingScaleStagesTest, RoundingProductsTheUnitsCannotRoundGoToTheCpu) {
  // Scale 41 with shift 6 has no truncating form: the product, shifted right by the accumulator
  // shift 2 and saturated to int16, then scaled and rounded, both on the CPU. Scale 4 divides half
  // a unit and stays for the units; a truncating product stays too.
  struct Case {
    const char* name;
    int32_t scale;
    int32_t rounding;
    bool cpu;
  };
  // Half a unit at shift 6 is 32. Divided by 4 it is 8, which a bias can hold; divided by 41 it is
  // not whole. Without rounding there is no half unit, and scale 41 stays as well.
  const Case kCases[] = {{"scale 41", 41, 1, true}, {"scale 4", 4, 1, false}, {"truncating", 41, 0, false}};
  for (const Case& c : kCases) {
    auto a = MakeTensor("a", {1, 4, 4, 8});
    auto b = MakeTensor("b", {1, 4, 4, 8});
    auto o = MakeTensor("o", {1, 4, 4, 8});
    auto mul = MakeElementwiseInst("m", ElementwiseInst::S_MUL, {a, b}, o);
    mul->param = c.rounding;
    kernel::SQuantiParam p;
    p.output_scale = {c.scale};
    p.accu_right_shift = {2};
    p.output_right_shift = {6};
    mul->SetSQuantiParam(p);
    PassFixture f(kMarchQ7A, {mul});
    pass::SplitRoundingScaleStages(*f.pm);
    if (!c.cpu) {
      ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
      EXPECT_EQ(f.pm->insts_[0], mul) << c.name;
      continue;
    }
    ASSERT_EQ(f.pm->insts_.size(), 2U) << c.name;
    const auto& product = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
    EXPECT_EQ(product.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS) << c.name;
    ASSERT_EQ(product.inputs.size(), 6U) << c.name;
    EXPECT_EQ(product.inputs[0], a) << c.name;
    EXPECT_EQ(product.inputs[1], b) << c.name;
    EXPECT_EQ(product.inputs[2]->GetData<int8_t>(), (std::vector<int8_t>{0})) << c.name;
    // The accumulator shift goes to the slot that shifts the product, and the final shift of this
    // stage is 0. Nothing is rounded here; the int16 output saturates before the scale, in the
    // order of the record.
    EXPECT_EQ(product.inputs[3]->GetData<int8_t>(), std::vector<int8_t>(8, 2)) << c.name;
    EXPECT_EQ(product.inputs[5]->GetData<int8_t>(), std::vector<int8_t>(8, 0)) << c.name;
    const std::shared_ptr<Tensor> narrow = product.outputs.at(0);
    EXPECT_EQ(narrow->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    const auto& rounded = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(rounded.inputs.at(0), narrow) << c.name;
    EXPECT_EQ(rounded.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 41)) << c.name;
    // The left shift by 5 turns the addend 1 into 32, half of the unit of the final shift 6. The
    // one entry of the record is repeated for the eight channels.
    EXPECT_EQ(rounded.inputs.at(4)->GetData<int8_t>(), std::vector<int8_t>(8, -5)) << c.name;
    EXPECT_EQ(rounded.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 6)) << c.name;
    EXPECT_EQ(rounded.outputs.at(0), o) << c.name;
  }
}

// A rounding global average over a side x side x 8 map with scale `scale` and shifts `accu` and
// `right`, as the record gives it.
std::shared_ptr<PoolingInst> RoundingGlobalAverage(uint32_t side, int32_t scale, int8_t accu, int8_t right) {
  // The kernel has the size of the map, so the output is a single position. Side decides which
  // path the pass takes, a sum kept whole or a map halved first.
  auto x = MakeTensor("x", {1, side, side, 8});
  auto y = MakeTensor("y", {1, 1, 1, 8});
  auto pool = std::make_shared<PoolingInst>("gap", x, y, HwPair<uint32_t>{side, side}, HwPair<int32_t>{0, 0},
                                            HwPair<uint32_t>{1, 1}, 2);
  // Asks for rounding. The pass clears this flag when it moves the rounding to the CPU, and the
  // tests read it back to tell the two outcomes apart.
  pool->pooling_flag_a_ = true;
  kernel::SQuantiParam p;
  p.output_scale = {scale};
  p.accu_right_shift = {accu};
  p.output_right_shift = {right};
  pool->SetSQuantiParam(p);
  return pool;
}

// The CPU stages hold a scale and shifts in fields as wide as the post-process word's: beyond them a
// value would wrap into another, and the average is refused by the pooling's rules instead.
TEST(SplitRoundingScaleStagesDeathTest, AverageScalesAndShiftsBeyondTheWordAreRefused) {
  struct Case {
    const char* name;
    int32_t scale;
    int8_t accu, right;
    const char* refusal;
  };
  // Each row goes one past a single bound, 32767 for the scale or 31 for a shift, and keeps the
  // other values valid, so the refusal must name that field.
  const Case kCases[] = {
      {"output scale 32768", 32768, 3, 6,
       "ERROR: layer \"gap\": output scale 32768 of channel 0 is invalid: the post-process scales by 1 .. 32767"},
      {"output shift 32", 13, 3, 32,
       "ERROR: layer \"gap\": output_right_shift 32 of channel 0 is invalid: the post-process shifts right by 0 .. "
       "31"},
      {"accumulator shift 32", 13, 32, 6,
       "ERROR: layer \"gap\": accu_right_shift 32 of channel 0 is invalid: the post-process shifts right by 0 .. 31"},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(
        {
          PassFixture f(kMarchQ7A, {RoundingGlobalAverage(4, c.scale, c.accu, c.right)});
          pass::SplitRoundingScaleStages(*f.pm);
        },
        ::testing::ExitedWithCode(2), c.refusal)
        << c.name;
  }
  // At the bounds the average is taken.
  PassFixture f(kMarchQ7A, {RoundingGlobalAverage(4, 32767, 31, 31)});
  pass::SplitRoundingScaleStages(*f.pm);
  EXPECT_FALSE(f.pm->insts_.empty());
}

TEST(SplitRoundingScaleStagesTest, RoundingGlobalAveragesOfSmallMapsGoToTheCpu) {
  // Scale 13 with shifts 3 and 6: the words round neither. A map of at most 7 x 7 keeps its int32
  // sum; the CPU rounds it by 3 into int16, then scales by 13 and rounds by 6.
  std::shared_ptr<PoolingInst> pool = RoundingGlobalAverage(4, 13, 3, 6);
  // The pass gives the pooling another output, so the original one is kept for the last check.
  const std::shared_ptr<Tensor> y = pool->outputs.at(0);
  PassFixture f(kMarchQ7A, {pool});
  pass::SplitRoundingScaleStages(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 3U);
  const std::shared_ptr<Tensor> sum = pool->outputs.at(0);
  EXPECT_EQ(sum->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_FALSE(pool->pooling_flag_a_);
  // The pooling must deliver the bare sum: no shift and no scale, with the rounding flag cleared.
  // Any shift here would drop bits before the CPU can round them.
  EXPECT_EQ(pool->sq_param->output_right_shift, std::vector<int8_t>(8, 0));
  EXPECT_TRUE(pool->sq_param->output_scale.empty());
  const auto& average = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(average.inputs.at(0), sum);
  EXPECT_EQ(average.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 1));
  // The addend 1 shifted left by 2 is 4, half of the 8 that the shift by 3 divides by. The scale
  // of this stage is 1. A sum of 100 gives 104 >> 3 = 13, and the next stage makes (169 + 32) >> 6
  // = 3 of it.
  EXPECT_EQ(average.inputs.at(4)->GetData<int8_t>(), std::vector<int8_t>(8, -2));
  EXPECT_EQ(average.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 3));
  const std::shared_ptr<Tensor> accumulated = average.outputs.at(0);
  EXPECT_EQ(accumulated->GetElementType(), ELEMENT_TYPE_INT16);
  const auto& rounded = static_cast<const ElementwiseInst&>(*f.pm->insts_[2]);
  EXPECT_EQ(rounded.inputs.at(0), accumulated);
  EXPECT_EQ(rounded.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 13));
  EXPECT_EQ(rounded.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 6));
  EXPECT_EQ(rounded.outputs.at(0), y);
}

TEST(SplitRoundingScaleStagesTest, RoundingGlobalAveragesOfLargeMapsSumTheirHalvedMapsExactly) {
  // A 9 x 9 map, scale 13 with shifts 3 and 6: padded to 10 x 10, its 2 x 2 window sums (int32,
  // 5 x 5) are cut on the CPU into the negated high byte (127 - s) >> 8 and the low byte
  // s + 256 x that; one convolution sums the high bytes with weight -1 and one the low bytes with
  // a bias of half of 2^3; the CPU adds the first shifted left by 8 to the second and shifts by 3
  // into int16, then scales by 13 and rounds by 6.
  std::shared_ptr<PoolingInst> pool = RoundingGlobalAverage(9, 13, 3, 6);
  const std::shared_ptr<Tensor> x = pool->inputs.at(0);
  const std::shared_ptr<Tensor> y = pool->outputs.at(0);
  PassFixture f(kMarchQ7A, {pool});
  pass::SplitRoundingScaleStages(*f.pm);
  const std::vector<std::shared_ptr<Inst>>& made = f.pm->insts_;
  ASSERT_EQ(made.size(), 8U);
  const auto& pad = static_cast<const PadInst&>(*made[0]);
  EXPECT_EQ(pad.inputs.at(0), x);
  // One row and one column of zeros at the end make the odd side even for windows of 2 x 2 with
  // stride 2. Zeros leave the sum as it is.
  EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(pad.pad_value_, 0);
  EXPECT_EQ(pad.outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 10, 10, 8}));
  const ConvInst& windows = AsConv(made[1]);
  EXPECT_EQ(windows.inputs.at(0), pad.outputs.at(0));
  EXPECT_EQ(windows.kernel, (HwPair<uint32_t>{2, 2}));
  EXPECT_EQ(windows.stride, (HwPair<uint32_t>{2, 2}));
  // One weight of 1 for each of the four taps of the eight channels: every channel is summed by
  // itself.
  EXPECT_EQ(windows.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(32, 1));
  const std::shared_ptr<Tensor> sums = windows.outputs.at(0);
  EXPECT_EQ(sums->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(sums->GetRealDim(), (T4<uint32_t>{1, 5, 5, 8}));
  // A window sum lies between -512 and 508, too wide for int8. The sum 300 gives (127 - 300) >> 8
  // = -1. The offset 127 is chosen such that the low part left over fits int8.
  const auto& high = static_cast<const ElementwiseInst&>(*made[2]);
  EXPECT_EQ(high.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
  EXPECT_EQ(high.inputs.at(0), sums);
  EXPECT_EQ(high.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>{-1});
  EXPECT_EQ(high.inputs.at(2)->GetData<int8_t>(), std::vector<int8_t>{127});
  EXPECT_EQ(high.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 8));
  EXPECT_EQ(high.outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT8);
  // For the sum 300 this is 300 + (-1 << 8) = 44. At the ends, -512 gives 2 and 0, and 508 gives
  // -2 and -4, so both parts stay within int8. The stage needs the output of the one before it,
  // which fixes their order.
  const auto& low = static_cast<const ElementwiseInst&>(*made[3]);
  EXPECT_EQ(low.inputs.at(0), sums);
  EXPECT_EQ(low.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>{1});
  EXPECT_EQ(low.inputs.at(2), high.outputs.at(0));
  EXPECT_EQ(low.inputs.at(4)->GetData<int8_t>(), std::vector<int8_t>(8, -8));
  EXPECT_EQ(low.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 0));
  const ConvInst& high_sum = AsConv(made[4]);
  EXPECT_EQ(high_sum.inputs.at(0), high.outputs.at(0));
  EXPECT_EQ(high_sum.kernel, (HwPair<uint32_t>{5, 5}));
  // The high bytes were stored negated, and the weight -1 turns them back while summing. The 200
  // weights are 25 taps for each of eight channels.
  EXPECT_EQ(high_sum.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(200, -1));
  EXPECT_EQ(high_sum.inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(8, 0));
  const ConvInst& low_sum = AsConv(made[5]);
  EXPECT_EQ(low_sum.inputs.at(0), low.outputs.at(0));
  EXPECT_EQ(low_sum.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(200, 1));
  // The half unit of the shift by 3 is added here as 4. The stage that joins the two sums uses its
  // addend slot for the high sum and has no room for it.
  EXPECT_EQ(low_sum.inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(8, 4));
  EXPECT_EQ(low_sum.outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT32);
  const auto& average = static_cast<const ElementwiseInst&>(*made[6]);
  EXPECT_EQ(average.inputs.at(0), low_sum.outputs.at(0));
  EXPECT_EQ(average.inputs.at(2), high_sum.outputs.at(0));
  // The high sum moves left by 8 to regain its weight of 256, and then low plus high is the exact
  // sum of the map plus 4. One shift by 3 finishes the first rounding.
  EXPECT_EQ(average.inputs.at(4)->GetData<int8_t>(), std::vector<int8_t>(8, -8));
  EXPECT_EQ(average.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 3));
  EXPECT_EQ(average.outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT16);
  const auto& rounded = static_cast<const ElementwiseInst&>(*made[7]);
  EXPECT_EQ(rounded.inputs.at(0), average.outputs.at(0));
  EXPECT_EQ(rounded.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 13));
  EXPECT_EQ(rounded.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 6));
  EXPECT_EQ(rounded.outputs.at(0), y);
}

TEST(SplitRoundingScaleStagesTest, RoundingGlobalAveragesOfLargeMapsStayWhereTheWordsRound) {
  // Scale 16 with shifts 1 and 8, and scale 1 with shifts 2 and 0: the bias words of the fully
  // connected form round both shifts exactly (16 divides 2^7), so the average stays whole.
  struct Case {
    const char* name;
    int32_t scale;
    int8_t accu;
    int8_t right;
  };
  // For scale 16 half of the output unit is 128, and 128 / 16 = 8 is whole. In the second row the
  // output shift of 0 leaves just the accumulator shift to round. Both average 12 x 12 maps, so it
  // is the record and not the size that keeps them whole.
  const Case kCases[] = {{"scale 16", 16, 1, 8}, {"no output shift", 1, 2, 0}};
  for (const Case& c : kCases) {
    std::shared_ptr<PoolingInst> pool = RoundingGlobalAverage(12, c.scale, c.accu, c.right);
    const std::shared_ptr<Tensor> y = pool->outputs.at(0);
    PassFixture f(kMarchQ7A, {pool});
    pass::SplitRoundingScaleStages(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    EXPECT_EQ(pool->outputs.at(0), y) << c.name;
    EXPECT_TRUE(pool->pooling_flag_a_) << c.name;
  }
}

TEST(SplitRoundingScaleStagesTest, RoundingWindowAveragesTheWordsCannotRoundGoToTheCpu) {
  // A 3 x 3 window average: scale 13 with shifts 3 and 6 has no truncating stage, so the pooling
  // keeps its int32 sum at the input's shift and the CPU rounds it by 3 into int16, then scales by
  // 13 and rounds by 6; scales 6 and 3 with shifts 1 and 0 round in the words and stay.
  struct Case {
    const char* name;
    int32_t scale;
    int8_t accu;
    int8_t right;
    bool split;
  };
  // Half of the unit at shift 6 is 32, which 13 does not divide, so the first row is split. Scale
  // 6 with shift 1 is exactly 3 and leaves no fraction, and shift 0 has none either.
  const Case kCases[] = {{"scale 13", 13, 3, 6, true}, {"scale 6", 6, 2, 1, false}, {"scale 3", 3, 3, 0, false}};
  for (const Case& c : kCases) {
    auto x = MakeTensor("x", {1, 9, 9, 8});
    x->SetShift(5);
    auto y = MakeTensor("y", {1, 9, 9, 8});
    y->SetShift(2);
    // A window of 3 with padding 1 and stride 1 keeps the map at 9 x 9, so input and output differ
    // in their shifts, 5 and 2, but not in shape.
    auto pool = std::make_shared<PoolingInst>("avg", x, y, HwPair<uint32_t>{3, 3}, HwPair<int32_t>{1, 1},
                                              HwPair<uint32_t>{1, 1}, 1);
    pool->pooling_flag_a_ = true;
    kernel::SQuantiParam p;
    p.output_scale = {c.scale};
    p.accu_right_shift = {c.accu};
    p.output_right_shift = {c.right};
    pool->SetSQuantiParam(p);
    PassFixture f(kMarchQ7A, {pool});
    pass::SplitRoundingScaleStages(*f.pm);
    if (!c.split) {
      ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
      EXPECT_EQ(pool->outputs.at(0), y) << c.name;
      EXPECT_TRUE(pool->pooling_flag_a_) << c.name;
      continue;
    }
    ASSERT_EQ(f.pm->insts_.size(), 3U) << c.name;
    const std::shared_ptr<Tensor> sum = pool->outputs.at(0);
    EXPECT_EQ(sum->GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    // The new tensor carries the input's shift 5 and not the output's 2. The way down to the
    // output is left to the record's shifts and scale in the two CPU stages.
    EXPECT_EQ(sum->GetShifts().at(0), 5) << c.name << ": the sum is not shifted";
    EXPECT_FALSE(pool->pooling_flag_a_) << c.name;
    const auto& average = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(average.inputs.at(0), sum) << c.name;
    EXPECT_EQ(average.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 1)) << c.name;
    EXPECT_EQ(average.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 3)) << c.name;
    const std::shared_ptr<Tensor> accumulated = average.outputs.at(0);
    EXPECT_EQ(accumulated->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    const auto& rounded = static_cast<const ElementwiseInst&>(*f.pm->insts_[2]);
    EXPECT_EQ(rounded.inputs.at(0), accumulated) << c.name;
    EXPECT_EQ(rounded.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>(8, 13)) << c.name;
    EXPECT_EQ(rounded.inputs.at(5)->GetData<int8_t>(), std::vector<int8_t>(8, 6)) << c.name;
    // The last stage writes the pooling's original output, so the readers of that tensor need no
    // change.
    EXPECT_EQ(rounded.outputs.at(0), y) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
