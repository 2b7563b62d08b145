// The scale-quantised arithmetic kinds, Softmax and LayerNorm: modes, rounding, the lists each
// record takes, the sum axis, and the count and attribute refusals.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

TEST(SElementwiseConverterTest, ModesRoundingAndRecords) {
  Model r;
  auto sub = MakeLayer<qxir::SElementwiseSub>("sub", {F("a"), F("b")}, {F("o")});
  sub->output_scale = {1};
  sub->accu_right_shift = {2};
  sub->output_right_shift = {3};
  sub->input_scale = {4};
  sub->input_left_shift = {5};
  sub->sumin_scale = {6};
  sub->sumin_left_shift = {7};
  auto mul = MakeLayer<qxir::SElementwiseMul>("mul", {F("a"), F("b")}, {F("o2")});
  mul->enable_rounding = true;
  mul->output_scale = {1};
  mul->sumin_scale = {6};
  auto mul_ceil = MakeLayer<qxir::SElementwiseMul>("mulc", {F("a"), F("b")}, {F("o3")});
  mul_ceil->round_mode = qxir::round_mode_t::CEIL;
  struct Case {
    const char* name;
    InstList insts;
    int32_t mode, rounding;
    size_t sumin_scales, input_scales;
  };
  const Case kCases[] = {
      {"sub takes seven lists", ConvertSElementwiseSub(r.converter, *sub), 13, 0, 1, 1},
      {"mul unset with rounding", ConvertSElementwiseMul(r.converter, *mul), 14, 1, 0, 0},
      {"mul ceil", ConvertSElementwiseMul(r.converter, *mul_ceil), 14, 2, 0, 0},
  };
  for (const auto& c : kCases) {
    const auto& inst = dynamic_cast<const ElementwiseInst&>(*c.insts.at(0));
    EXPECT_EQ(inst.mode, c.mode) << c.name;
    EXPECT_EQ(inst.param, c.rounding) << c.name;
    ASSERT_NE(inst.sq_param, nullptr) << c.name;
    EXPECT_EQ(inst.sq_param->sumin_scale.size(), c.sumin_scales) << c.name;
    EXPECT_EQ(inst.sq_param->input_scale.size(), c.input_scales) << c.name;
    EXPECT_TRUE(inst.sq_param->bias_left_shift.empty()) << c.name;
  }
}

TEST(SElementwiseConverterDeathTest, InputCountsNameTheMode) {
  Model r;
  auto div = MakeLayer<qxir::SElementwiseDiv>("div", {F("a"), F("b")}, {F("o")});
  EXPECT_EXIT(ConvertSElementwiseDiv(r.converter, *div), ::testing::ExitedWithCode(2),
              "^ERROR: div has 2 inputs, should be 3 for type 15\n");
  auto add = MakeLayer<qxir::SElementwiseAdd>("add", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EXIT(ConvertSElementwiseAdd(r.converter, *add), ::testing::ExitedWithCode(2),
              "^ERROR: add has 3 inputs, should be 2 for type 12\n");
}

TEST(SumMeanRescaleConverterTest, AxesAndRecords) {
  struct Case {
    int32_t dim, axis;
  };
  for (const auto& c : {Case{2, 2}, Case{7, 3}, Case{-1, 3}}) {
    Model r;
    auto sum = MakeLayer<qxir::SSumLayer>("sum", {F("a")}, {F("o")});
    sum->dim = c.dim;
    const InstList list = ConvertSSum(r.converter, *sum);
    const auto& inst = dynamic_cast<const SumInst&>(*list.at(0));
    EXPECT_EQ(inst.reduce_direction, c.axis) << c.dim;
    EXPECT_EQ(inst.reduce_dim_index, c.dim) << c.dim;
    EXPECT_EQ(inst.param_b, 0);
    EXPECT_EQ(inst.param_c, 0xFFFFFFFFu);
  }
  Model r;
  auto mean = MakeLayer<qxir::SMeanLayer>("mean", {F("a")}, {F("o")});
  mean->dim = 1;
  mean->output_scale = std::vector<int32_t>(16, 9);
  const InstList means = ConvertSMean(r.converter, *mean);
  const auto& m = dynamic_cast<const MeanInst&>(*means.at(0));
  EXPECT_EQ(m.axis_, 1);
  EXPECT_EQ(m.sq_param->bias_left_shift, std::vector<int8_t>(16, 0));
  EXPECT_EQ(m.sq_param->sumin_scale, std::vector<int32_t>(16, 0));
  mean->dim = 4;
  EXPECT_EXIT(ConvertSMean(r.converter, *mean), ::testing::ExitedWithCode(2), "^ERROR: mean has invalid dim\n");
  auto rescale = MakeLayer<qxir::Rescale>("rs", {F("a")}, {F("o4")});
  rescale->enable_rounding = false;
  rescale->output_scale = {3};
  const InstList rescaled = ConvertRescale(r.converter, *rescale);
  const auto& rs = dynamic_cast<const RescaleInst&>(*rescaled.at(0));
  EXPECT_FALSE(rs.rescale_flag_);
  EXPECT_TRUE(rs.sq_param->accu_right_shift.empty());
  EXPECT_EQ(rs.sq_param->output_scale, std::vector<int32_t>{3});
}

TEST(SoftmaxLayerNormConverterTest, FormsShiftsAndCounts) {
  Model r;
  auto one = MakeLayer<qxir::SoftmaxLayer>("sm", {F("a")}, {F("o")});
  one->round_mode = qxir::round_mode_t::ROUND;
  one->middle_right_shift = 5;
  const InstList ones = ConvertSoftmax(r.converter, *one);
  const auto& s1 = dynamic_cast<const SoftmaxOutputInst&>(*ones.at(0));
  EXPECT_EQ(s1.softmax_param_d_, 0);
  EXPECT_EQ(s1.sq_param, nullptr);
  EXPECT_EQ(s1.softmax_flag_a_, 5);
  auto three = MakeLayer<qxir::SoftmaxLayer>("sm3", {F("a"), F("b"), F("c")}, {F("o2")});
  three->round_mode = qxir::round_mode_t::ROUND;
  three->preserve_shape = true;
  const InstList threes = ConvertSoftmax(r.converter, *three);
  const auto& s3 = dynamic_cast<const SoftmaxOutputInst&>(*threes.at(0));
  EXPECT_EQ(s3.softmax_param_d_, 1);
  EXPECT_NE(s3.sq_param, nullptr);
  EXPECT_TRUE(s3.preserve_shape_);
  auto two = MakeLayer<qxir::SoftmaxLayer>("sm2", {F("a"), F("b")}, {F("o3")});
  EXPECT_EXIT(ConvertSoftmax(r.converter, *two), ::testing::ExitedWithCode(2),
              "^ERROR: sm2 has 2 inputs, should be 1 or 3\n");

  auto norm = MakeLayer<qxir::LayerNormLayer>("ln", {F("a"), F("b")}, {F("o4")});
  norm->gamma_shift_ = {3, 130, -1};
  norm->round_mode = qxir::round_mode_t::CEIL;
  const InstList norms = ConvertLayerNorm(r.converter, *norm);
  const auto& ln = dynamic_cast<const LayerNormInst&>(*norms.at(0));
  EXPECT_EQ(ln.gamma_shifts_, (std::vector<int8_t>{3, -126, -1}));
  EXPECT_EQ(ln.layer_norm_param_, 2);
  auto lone = MakeLayer<qxir::LayerNormLayer>("ln1", {F("a")}, {F("o5")});
  EXPECT_EXIT(ConvertLayerNorm(r.converter, *lone), ::testing::ExitedWithCode(2),
              "^ERROR: ln1 has 1 inputs, should be 2\n");
}

}  // namespace
}  // namespace qxdk
