// PassTransformMean: a 1x1 convolution on the first generation, a channel sum and a
// multiplication on the second, with transposes around a mean that is not over the channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/conv_post_process.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;

struct MeanGraph {
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<MeanInst> mean;
};

MeanGraph MakeMean(const std::string& name, int32_t axis, const D& in, const D& out,
                   uint32_t out_type = ELEMENT_TYPE_INT8, uint32_t in_type = ELEMENT_TYPE_INT8) {
  MeanGraph g;
  g.x = MakeFeature("x_" + name, in, in_type);
  g.y = MakeFeature("y_" + name, out, out_type);
  g.mean = MakeMeanInst(name, axis, g.x, g.y);
  return g;
}

// One direct run, whose change count it returns; the fixture then holds the new list.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassTransformMean().Run(*f.pm);
  return f.pm->num_changes_;
}

template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

TEST(PassTransformMeanTest, FirstGenerationConvolutionConstants) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t c;
    int8_t weight;
    int8_t shift;
  };
  const Case kCases[] = {{"velna, 64 channels", kMarchQ7, 64, 64, 12},
                         {"velna, 3 channels", kMarchQ7, 3, 85, 8},
                         {"velna, 2 channels", kMarchQ7, 2, 64, 7},
                         {"velna, 1 channel", kMarchQ7, 1, 1, 0}};
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", 3, {1, 2, 3, c.c}, {1, 2, 3, 1});
    kernel::SQuantiParam q;
    q.output_scale = {5};
    g.mean->SetSQuantiParam(q);
    PassFixture f(c.march, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c.name;
    auto& conv = As<ConvInst>(f.pm->insts_[0]);
    EXPECT_EQ(conv.inputs.size(), 3u) << c.name;
    EXPECT_EQ(conv.inputs[0], g.x) << c.name;
    EXPECT_EQ(conv.outputs[0], g.y) << c.name;
    EXPECT_EQ(conv.original_inst, g.mean) << c.name;
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    EXPECT_EQ(conv.sq_param->output_scale, std::vector<int32_t>{5}) << c.name;
    EXPECT_NE(conv.sq_param, g.mean->sq_param) << c.name << ": a copy, not the mean's record";
    EXPECT_EQ(conv.group_number, 1u) << c.name;

    const Tensor& weight = *conv.inputs[1];
    EXPECT_EQ(weight.name, "Weight_for_CONV_of_m1x1x1x" + std::to_string(c.c)) << c.name;
    EXPECT_TRUE(weight.IsWeight()) << c.name;
    EXPECT_EQ(weight.GetRealDim(), (D{1, 1, 1, c.c})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(c.c, c.weight)) << c.name;
    EXPECT_EQ(weight.GetShifts().at(0), c.shift) << c.name;
    EXPECT_TRUE(weight.HasUniformShift()) << c.name;

    const Tensor& bias = *conv.inputs[2];
    EXPECT_EQ(bias.name, "Bias_for_CONV_of_m1x1x1x1") << c.name;
    EXPECT_TRUE(bias.IsBias()) << c.name;
    EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(bias.GetData<int8_t>(), std::vector<int8_t>{0}) << c.name;
  }
}

TEST(PassTransformMeanTest, SecondGenerationSumShiftAndMultiplier) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t c;
    uint32_t out_type;
    uint32_t sum_shift;
    int16_t multiplier;
    int8_t multiplier_shift;
  };
  // An int8 mean whose input and output shifts differ keeps this form (one that shares its shift
  // takes an exact one).
  const Case kCases[] = {
      {"doraq int8, 1000 channels", kMarchV31, 1000, ELEMENT_TYPE_INT8, 2, 16777, 22},
      {"doraq-e int8, 255 channels", kMarchV3E, 255, ELEMENT_TYPE_INT8, 0, 16448, 22},
      {"doraq int16, 1000 channels", kMarchV31, 1000, ELEMENT_TYPE_INT16, 10, 16777, 14},
      {"doraq-k317-03 int16, 1 channel", kMarchV3S, 1, ELEMENT_TYPE_INT16, 0, 16384, 14},
  };
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", 3, {1, 2, 3, c.c}, {1, 2, 3, 1}, c.out_type);
    g.x->SetShift(3);
    g.y->SetShift(2);
    auto reader = MakeTestInst(CONV, "reader", {g.y}, {MakeFeature("z", {1, 2, 3, 1}, c.out_type)});
    PassFixture f(c.march, {g.mean, reader});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"CHANNEL_SUM_of_m", "ELEMENTWISE_MUL_of_m", "reader"}))
        << c.name;
    auto& sum = As<ChannelSumInst>(f.pm->insts_[0]);
    EXPECT_EQ(sum.inputs[0], g.x) << c.name;
    EXPECT_EQ(sum.param, c.sum_shift) << c.name;
    const Tensor& sum_out = *sum.outputs[0];
    EXPECT_EQ(sum_out.name, "CHANNEL_SUM_FEATURE_of_m") << c.name;
    EXPECT_EQ(sum_out.GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    EXPECT_EQ(sum_out.GetRealDim(), (D{1, 2, 3, 1})) << c.name;
    EXPECT_TRUE(sum_out.IsRoot()) << c.name;

    auto& mul = As<ElementwiseInst>(f.pm->insts_[1]);
    EXPECT_EQ(mul.mode, ElementwiseInst::MUL) << c.name;
    ASSERT_EQ(mul.inputs.size(), 2u) << c.name;
    EXPECT_EQ(mul.inputs[0], sum.outputs[0]) << c.name;
    EXPECT_EQ(mul.outputs[0], g.y) << c.name;
    const Tensor& m = *mul.inputs[1];
    EXPECT_EQ(m.name, "ELEMENTWISE_MUL_FEATURE_of_m") << c.name;
    EXPECT_EQ(m.GetTensorType(), kTensorLiteralFeature) << c.name;
    EXPECT_EQ(m.GetData<int16_t>(), std::vector<int16_t>(6, c.multiplier)) << c.name;
    EXPECT_EQ(m.GetShifts().at(0), c.multiplier_shift) << c.name;
    EXPECT_EQ(sum.original_inst, g.mean) << c.name;
    EXPECT_EQ(mul.original_inst, g.mean) << c.name;
  }
}

// What a convolution's post-process with a record makes of an accumulator: bias added, shifted
// right by the accumulator shift, held to int16, times the output scale, shifted right, held to int8.
int64_t PostProcessed(int64_t acc, int64_t bias, const kernel::SQuantiParam& q) {
  const int64_t d = std::clamp<int64_t>((acc + bias) >> q.accu_right_shift.at(0), INT16_MIN, INT16_MAX);
  return std::clamp<int64_t>((d * q.output_scale.at(0)) >> q.output_right_shift.at(0), INT8_MIN, INT8_MAX);
}

TEST(PassTransformMeanTest, Int8MeanOverChannelsIsOneExactConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t c;
    int8_t weight;
    int32_t bias;
    int32_t scale;
    int8_t right;
  };
  // The channel sum S times 2 plus 1 keeps the quotient clear of the integers; a power of two
  // divides exactly.
  const Case kCases[] = {
      {"velna2, 3 channels", kMarchQ7A, 3, 2, 1, 341, 11},
      {"doraq, 5 channels", kMarchV31, 5, 2, 1, 819, 13},
      {"doraq-e, 64 channels", kMarchV3E, 64, 1, 0, 1, 6},
      {"doraq-k317-03, 100 channels", kMarchV3S, 100, 2, 1, 5243, 20},
      {"velna2, 7 channels", kMarchQ7A, 7, 2, 1, 585, 13},
  };
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", 3, {1, 2, 3, c.c}, {1, 2, 3, 1});
    PassFixture f(c.march, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c.name;
    auto& conv = As<ConvInst>(f.pm->insts_[0]);
    EXPECT_EQ(conv.inputs[0], g.x) << c.name;
    EXPECT_EQ(conv.outputs[0], g.y) << c.name;
    EXPECT_EQ(conv.original_inst, g.mean) << c.name;
    EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{1, 1})) << c.name;
    EXPECT_EQ(conv.group_number, 1u) << c.name;
    const Tensor& weight = *conv.inputs.at(1);
    EXPECT_EQ(weight.GetRealDim(), (D{1, 1, 1, c.c})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(c.c, c.weight)) << c.name;
    const Tensor& bias = *conv.inputs.at(2);
    ASSERT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>{c.bias}) << c.name;
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    const kernel::SQuantiParam& q = *conv.sq_param;
    EXPECT_EQ(q.output_scale, std::vector<int32_t>{c.scale}) << c.name;
    EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>{0}) << c.name;
    EXPECT_EQ(q.output_right_shift, std::vector<int8_t>{c.right}) << c.name;
    EXPECT_EQ(q.bias_left_shift, std::vector<int8_t>{0}) << c.name;
    // Every channel sum of int8 values gives its mean rounded toward minus infinity.
    const int64_t n = c.c;
    for (int64_t sum = -128 * n; sum <= 127 * n; ++sum) {
      const int64_t floor = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
      ASSERT_EQ(PostProcessed(sum * c.weight, c.bias, q), floor) << c.name << " for the sum " << sum;
    }
  }
}

// What the march's post-process (velna's, or the second generation's without an output scale)
// makes of the accumulator `acc` of a convolution of the list.
int64_t VelnaPostProcessed(const PassFixture& f, const Inst& conv, int64_t acc) {
  std::shared_ptr<conv_kernel::PostProcess> record = f.pm->march_config_->GetConvPostProcess(conv);
  const Tensor& bias = *conv.inputs.at(2);
  record->bias_data = {bias.GetElementType() == ELEMENT_TYPE_INT32 ? bias.GetData<int32_t>().at(0)
                                                                   : bias.GetData<int8_t>().at(0)};
  record->saturate_min = INT8_MIN;
  record->saturate_max = INT8_MAX;
  return record->Compute({0, 0, 0, 0}, static_cast<int32_t>(acc));
}

// velna's post-process has no output scale. A channel count whose byte reciprocal divides every
// channel sum keeps the one convolution; any other takes an estimate of the mean and a second
// convolution over the input and the estimate, whose two byte weights divide exactly.
TEST(PassTransformMeanTest, VelnaMeanOverChannelsIsExact) {
  for (const uint32_t c : {2u, 16u, 64u}) {
    MeanGraph g = MakeMean("m", 3, {1, 2, 3, c}, {1, 2, 3, 1});
    PassFixture f(kMarchQ7, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c << " channels";
  }
  // 116 and 189 take an estimate of another byte weight than the reciprocal's.
  for (const uint32_t c : {3u, 5u, 7u, 23u, 100u, 116u, 189u, 200u}) {
    MeanGraph g = MakeMean("m", 3, {1, 2, 3, c}, {1, 2, 3, 1});
    g.x->SetShift(3);
    g.y->SetShift(3);
    PassFixture f(kMarchQ7, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"CONV_of_m_estimate", "CONCAT_of_m", "CONV_of_m"}))
        << c << " channels";
    auto& estimate = As<ConvInst>(f.pm->insts_[0]);
    auto& concat = As<ConcatSplitInst>(f.pm->insts_[1]);
    auto& conv = As<ConvInst>(f.pm->insts_[2]);
    EXPECT_EQ(estimate.inputs[0], g.x);
    ASSERT_EQ(concat.inputs.size(), 2u);
    EXPECT_EQ(concat.inputs[0], g.x);
    EXPECT_EQ(concat.inputs[1], estimate.outputs[0]);
    EXPECT_EQ(concat.direction, 3);
    EXPECT_EQ(concat.outputs.at(0)->GetRealDim(), (D{1, 2, 3, c + 1}));
    EXPECT_EQ(conv.inputs[0], concat.outputs.at(0));
    EXPECT_EQ(conv.outputs[0], g.y);
    for (const Inst* inst : {static_cast<Inst*>(&estimate), static_cast<Inst*>(&concat), static_cast<Inst*>(&conv)}) {
      EXPECT_EQ(inst->original_inst, g.mean);
    }
    const std::vector<int8_t> first = estimate.inputs.at(1)->GetData<int8_t>();
    const std::vector<int8_t> second = conv.inputs.at(1)->GetData<int8_t>();
    ASSERT_EQ(first.size(), c);
    ASSERT_EQ(second.size(), c + 1u);
    EXPECT_EQ(std::count(first.begin(), first.end(), first[0]), static_cast<int64_t>(c));
    EXPECT_EQ(std::count(second.begin(), second.end() - 1, second[0]), static_cast<int64_t>(c));
    // Every channel sum of int8 values gives its mean rounded toward minus infinity.
    const int64_t n = c;
    for (int64_t sum = -128 * n; sum <= 127 * n; ++sum) {
      const int64_t p = VelnaPostProcessed(f, estimate, sum * first[0]);
      const int64_t floor = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
      ASSERT_EQ(VelnaPostProcessed(f, conv, sum * second[0] + p * second[c]), floor)
          << c << " channels, for the sum " << sum;
    }
  }
}

// The second generation's int8 mean whose sums leave no single convolution with an output scale
// exact (they fill int16, so no bit is left to keep the quotient clear of the integers) takes an
// estimate and a second convolution over the input and the estimate, over the channels after the
// transpose of an axis H or W; every channel sum then gives its mean rounded toward minus infinity.
// Where no byte estimate will do (255 and 1000), the estimate is a convolution with an output
// scale, joined as as many channels as the weight of the estimate takes bytes.
TEST(PassTransformMeanTest, SecondGenerationInt8MeanTakesAnEstimateWhereNoScaleDivides) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    D in;
    uint32_t count;
  };
  const Case kCases[] = {
      {"doraq, 200 channels", kMarchV31, 3, {1, 2, 3, 200}, 200},
      {"doraq-e, 136 channels", kMarchV3E, 3, {1, 2, 2, 136}, 136},
      {"doraq-k317-03, 224 over W", kMarchV3S, 2, {1, 2, 224, 3}, 224},
      {"doraq, 255 channels", kMarchV31, 3, {1, 2, 3, 255}, 255},
      {"doraq-e, 1000 over W", kMarchV3E, 2, {1, 2, 1000, 3}, 1000},
  };
  for (const Case& c : kCases) {
    D out = c.in;
    (c.axis == 2 ? out.w : out.c) = 1;
    MeanGraph g = MakeMean("m", c.axis, c.in, out);
    g.x->SetShift(2);
    g.y->SetShift(2);
    PassFixture f(c.march, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    std::vector<std::string> names = {"CONV_of_m_estimate", "CONCAT_of_m", "CONV_of_m"};
    if (c.axis != 3) {
      names.insert(names.begin(), "TRANS_x_m");
      names.push_back("TRANS_y_m");
    }
    ASSERT_EQ(InstNames(f.pm->insts_), names) << c.name;
    const size_t at = c.axis != 3 ? 1 : 0;
    auto& estimate = As<ConvInst>(f.pm->insts_[at]);
    auto& concat = As<ConcatSplitInst>(f.pm->insts_[at + 1]);
    auto& conv = As<ConvInst>(f.pm->insts_[at + 2]);
    const std::shared_ptr<Tensor> source = c.axis != 3 ? f.pm->insts_[0]->outputs[0] : g.x;
    EXPECT_EQ(estimate.inputs[0], source) << c.name;
    ASSERT_GE(concat.inputs.size(), 2u) << c.name;
    EXPECT_EQ(concat.inputs[0], source) << c.name;
    for (size_t i = 1; i < concat.inputs.size(); ++i) EXPECT_EQ(concat.inputs[i], estimate.outputs[0]) << c.name;
    EXPECT_EQ(concat.direction, 3) << c.name;
    EXPECT_EQ(conv.inputs[0], concat.outputs.at(0)) << c.name;
    EXPECT_EQ(conv.outputs[0], c.axis != 3 ? f.pm->insts_.back()->inputs[0] : g.y) << c.name;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.mean) << c.name << ", " << inst->name;
    const std::vector<int8_t> first = estimate.inputs.at(1)->GetData<int8_t>();
    const std::vector<int8_t> second = conv.inputs.at(1)->GetData<int8_t>();
    ASSERT_EQ(first.size(), c.count) << c.name;
    ASSERT_EQ(second.size(), c.count + concat.inputs.size() - 1) << c.name;
    EXPECT_EQ(std::count(first.begin(), first.end(), first[0]), static_cast<int64_t>(c.count)) << c.name;
    EXPECT_EQ(std::count(second.begin(), second.begin() + c.count, second[0]), static_cast<int64_t>(c.count)) << c.name;
    int64_t estimate_weight = 0;
    for (size_t i = c.count; i < second.size(); ++i) estimate_weight += second[i];
    const int64_t n = c.count;
    for (int64_t sum = -128 * n; sum <= 127 * n; ++sum) {
      const int64_t p = VelnaPostProcessed(f, estimate, sum * first[0]);
      const int64_t floor = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
      ASSERT_EQ(VelnaPostProcessed(f, conv, sum * second[0] + p * estimate_weight), floor)
          << c.name << ", for the sum " << sum;
    }
  }
}

// On velna a mean over H or W is a depthwise kernel spanning the axis: the byte reciprocal's where
// it divides every sum (2 and 4), else an estimate, joined to the input as one more entry along
// the axis, and a kernel one longer whose two byte weights divide exactly. An axis whose kernel
// would be longer than 7 is refused, naming the layer.
TEST(PassTransformMeanTest, VelnaMeanOverHeightOrWidthIsExactDepthwise) {
  struct Case {
    int32_t axis;
    D in;
    D out;
    bool estimate;
  };
  const Case kCases[] = {
      {1, {1, 2, 3, 5}, {1, 1, 3, 5}, false}, {2, {1, 3, 4, 5}, {1, 3, 1, 5}, false},
      {1, {1, 3, 4, 5}, {1, 1, 4, 5}, true},  {2, {1, 2, 5, 3}, {1, 2, 1, 3}, true},
      {1, {1, 6, 2, 9}, {1, 1, 2, 9}, true},
  };
  for (const Case& c : kCases) {
    const uint32_t n = c.axis == 1 ? c.in.h : c.in.w;
    const std::string name = "axis " + std::to_string(c.axis) + " of " + std::to_string(n);
    MeanGraph g = MakeMean("m", c.axis, c.in, c.out);
    g.x->SetShift(3);
    g.y->SetShift(3);
    PassFixture f(kMarchQ7, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << name;
    const HwPair<uint32_t> along{c.axis == 1 ? 1u : 0u, c.axis == 2 ? 1u : 0u};
    auto kernel_of = [&](uint32_t length) {
      return HwPair<uint32_t>{along[0] != 0 ? length : 1, along[1] != 0 ? length : 1};
    };
    // The weights of channel 0's kernel, checked to repeat on every channel.
    auto depthwise = [&](const ConvInst& conv, uint32_t length) {
      EXPECT_EQ(conv.kernel, kernel_of(length)) << name;
      EXPECT_EQ(conv.group_number, c.in.c) << name;
      EXPECT_EQ(conv.original_inst, g.mean) << name;
      const std::vector<int8_t> w = conv.inputs.at(1)->GetData<int8_t>();
      EXPECT_EQ(w.size(), size_t{length} * c.in.c) << name;
      for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], w[i % length]) << name << ", weight " << i;
      return std::vector<int8_t>(w.begin(), w.begin() + length);
    };
    const int64_t count = n;
    auto floor = [&](int64_t sum) { return sum >= 0 ? sum / count : -((-sum + count - 1) / count); };
    if (!c.estimate) {
      ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << name;
      auto& conv = As<ConvInst>(f.pm->insts_[0]);
      EXPECT_EQ(conv.inputs[0], g.x) << name;
      EXPECT_EQ(conv.outputs[0], g.y) << name;
      const std::vector<int8_t> w = depthwise(conv, n);
      EXPECT_EQ(std::count(w.begin(), w.end(), w[0]), count) << name;
      for (int64_t sum = -128 * count; sum <= 127 * count; ++sum) {
        ASSERT_EQ(VelnaPostProcessed(f, conv, sum * w[0]), floor(sum)) << name << ", for the sum " << sum;
      }
      continue;
    }
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"CONV_of_m_estimate", "CONCAT_of_m", "CONV_of_m"}))
        << name;
    auto& estimate = As<ConvInst>(f.pm->insts_[0]);
    auto& concat = As<ConcatSplitInst>(f.pm->insts_[1]);
    auto& conv = As<ConvInst>(f.pm->insts_[2]);
    EXPECT_EQ(estimate.inputs[0], g.x) << name;
    EXPECT_EQ(estimate.outputs[0]->GetRealDim(), c.out) << name;
    ASSERT_EQ(concat.inputs.size(), 2u) << name;
    EXPECT_EQ(concat.inputs[0], g.x) << name;
    EXPECT_EQ(concat.inputs[1], estimate.outputs[0]) << name;
    EXPECT_EQ(concat.direction, c.axis) << name;
    D joined = c.in;
    (c.axis == 1 ? joined.h : joined.w) = n + 1;
    EXPECT_EQ(concat.outputs.at(0)->GetRealDim(), joined) << name;
    EXPECT_EQ(concat.original_inst, g.mean) << name;
    EXPECT_EQ(conv.inputs[0], concat.outputs.at(0)) << name;
    EXPECT_EQ(conv.outputs[0], g.y) << name;
    const std::vector<int8_t> first = depthwise(estimate, n);
    const std::vector<int8_t> second = depthwise(conv, n + 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), first[0]), count) << name;
    EXPECT_EQ(std::count(second.begin(), second.end() - 1, second[0]), count) << name;
    // Every sum of int8 values along the axis gives its mean rounded toward minus infinity.
    for (int64_t sum = -128 * count; sum <= 127 * count; ++sum) {
      const int64_t p = VelnaPostProcessed(f, estimate, sum * first[0]);
      ASSERT_EQ(VelnaPostProcessed(f, conv, sum * second[0] + p * second[n]), floor(sum))
          << name << ", for the sum " << sum;
    }
  }
}

// Along W a kernel longer than 7 reads the row folded into rows of its width, moving by its
// height; where the rows hold more entries than the input and the estimate, further copies of the
// estimate join with weight 0.
TEST(PassTransformMeanTest, VelnaFoldsALongRowIntoRows) {
  struct Case {
    uint32_t w;
    HwPair<uint32_t> estimate_kernel;
    HwPair<uint32_t> kernel;
    size_t estimate_copies;
  };
  const Case kCases[] = {{9, {3, 3}, {2, 5}, 1}, {12, {2, 6}, {2, 7}, 2}};
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", 2, {1, 2, c.w, 3}, {1, 2, 1, 3});
    PassFixture f(kMarchQ7, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.w;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"FOLD_of_CONV_of_m_estimate", "CONV_of_m_estimate",
                                                                 "CONCAT_of_m", "FOLD_of_CONV_of_m", "CONV_of_m"}))
        << c.w;
    auto& fold_x = As<ReshapeInst>(f.pm->insts_[0]);
    auto& estimate = As<ConvInst>(f.pm->insts_[1]);
    auto& concat = As<ConcatSplitInst>(f.pm->insts_[2]);
    auto& fold_joined = As<ReshapeInst>(f.pm->insts_[3]);
    auto& conv = As<ConvInst>(f.pm->insts_[4]);
    EXPECT_EQ(fold_x.inputs[0], g.x) << c.w;
    EXPECT_EQ(fold_x.outputs[0]->GetRealDim(), (D{1, 2 * c.estimate_kernel[0], c.estimate_kernel[1], 3})) << c.w;
    EXPECT_EQ(estimate.inputs[0], fold_x.outputs[0]) << c.w;
    EXPECT_EQ(estimate.kernel, c.estimate_kernel) << c.w;
    EXPECT_EQ(estimate.stride, (HwPair<uint32_t>{c.estimate_kernel[0], 1})) << c.w;
    EXPECT_EQ(estimate.outputs[0]->GetRealDim(), (D{1, 2, 1, 3})) << c.w;
    ASSERT_EQ(concat.inputs.size(), 1 + c.estimate_copies) << c.w;
    EXPECT_EQ(concat.inputs[0], g.x) << c.w;
    for (size_t i = 1; i < concat.inputs.size(); ++i) EXPECT_EQ(concat.inputs[i], estimate.outputs[0]) << c.w;
    const uint32_t entries = c.kernel[0] * c.kernel[1];
    EXPECT_EQ(concat.outputs[0]->GetRealDim(), (D{1, 2, entries, 3})) << c.w;
    EXPECT_EQ(fold_joined.inputs[0], concat.outputs[0]) << c.w;
    EXPECT_EQ(fold_joined.outputs[0]->GetRealDim(), (D{1, 2 * c.kernel[0], c.kernel[1], 3})) << c.w;
    EXPECT_EQ(conv.inputs[0], fold_joined.outputs[0]) << c.w;
    EXPECT_EQ(conv.outputs[0], g.y) << c.w;
    EXPECT_EQ(conv.kernel, c.kernel) << c.w;
    EXPECT_EQ(conv.stride, (HwPair<uint32_t>{c.kernel[0], 1})) << c.w;
    const std::vector<int8_t> w = conv.inputs.at(1)->GetData<int8_t>();
    ASSERT_EQ(w.size(), size_t{entries} * 3) << c.w;
    // The copies past the first estimate weigh nothing.
    for (uint32_t k = 0; k < 3; ++k) {
      for (uint32_t i = c.w + 1; i < entries; ++i) EXPECT_EQ(w[k * entries + i], 0) << c.w << ", entry " << i;
      EXPECT_NE(w[k * entries + c.w], 0) << c.w;
    }
  }
}

// A mean over H that no kernel along H holds, of rows of few channels (3, padded to 32), runs
// along W between two exchanges of H and W.
TEST(PassTransformMeanTest, VelnaRunsALongMeanOverHeightAlongWidth) {
  MeanGraph g = MakeMean("m", 1, {1, 9, 2, 3}, {1, 1, 2, 3});
  PassFixture f(kMarchQ7, {g.mean});
  ASSERT_EQ(RunOnce(f), 1u);
  const std::vector<std::string> names = InstNames(f.pm->insts_);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "TRANS_" + g.x->name);
  EXPECT_EQ(names.back(), "TRANS_" + g.y->name);
  auto& in = As<TransposeInst>(f.pm->insts_.front());
  auto& back = As<TransposeInst>(f.pm->insts_.back());
  EXPECT_EQ(in.inputs[0], g.x);
  EXPECT_EQ(in.outputs[0]->GetRealDim(), (D{1, 2, 9, 3}));
  EXPECT_EQ(back.inputs[0]->GetRealDim(), (D{1, 2, 1, 3}));
  EXPECT_EQ(back.outputs[0], g.y);
  for (const TransposeInst* t : {&in, &back}) {
    EXPECT_EQ(t->GetPerm(), (std::vector<uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(t->original_inst, g.mean);
  }
  auto& conv = As<ConvInst>(f.pm->insts_[5]);
  EXPECT_EQ(conv.outputs[0], back.inputs[0]);
  EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{2, 5}));
}

// A mean over H that no kernel along H holds reads each row, W pixels of C channels padded to
// blocks of 32, as one pixel of a row: the kernels read the rows folded from the input's own
// bytes, and the output's one pixel is read again as its row. With an estimate, the folded rows
// and a row below them that holds the estimate are joined: of an odd width the estimate's kernel,
// padded on both sides, writes that row (the estimate its middle); of an even one copies of the
// estimate are joined. Rows of more than 32,768 channels, rows of more padding channels than
// values, and an input another layer reads too keep the exchanges.
TEST(PassTransformMeanTest, FirstGenerationReadsTheRowsOfAMeanOverHeightAsPixels) {
  struct Case {
    const char* name;
    uint32_t march;
    D in;
    HwPair<uint32_t> fold;  // rows and width of the folded input
    bool estimate;
    bool copies;  // the estimate's row joined from copies
  };
  const Case kCases[] = {
      {"9 rows of 2 x 16", kMarchQ7, {1, 9, 2, 16}, {3, 3}, true, false},
      {"14 rows of 6 x 40", kMarchQ7A, {1, 14, 6, 40}, {2, 7}, true, false},
      {"12 rows of 3 x 20, two batches", kMarchQ7, {2, 12, 3, 20}, {4, 3}, true, false},
      {"24 rows of 2 x 33", kMarchQ7A, {1, 24, 2, 33}, {4, 6}, true, true},
      {"8 rows of 5 x 24", kMarchQ7, {1, 8, 5, 24}, {2, 4}, false, false},
      {"28 rows of 28 x 1000", kMarchQ7, {1, 28, 28, 1000}, {4, 7}, true, false},
  };
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", 1, c.in, {c.in.n, 1, c.in.w, c.in.c});
    g.x->SetShift(3);
    g.y->SetShift(3);
    PassFixture f(c.march, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    const uint32_t pixel = c.in.w * ((c.in.c + 31) / 32 * 32);
    const auto [rows, width] = c.fold;
    std::vector<std::string> names = {"FOLD_of_CONV_of_m", "CONV_of_m", "PIXEL_AS_ROW_of_m"};
    if (c.estimate) {
      names = {"FOLD_of_ROWS_of_x_m", "CONV_of_m_estimate", "CONCAT_of_m", "CONV_of_m", "PIXEL_AS_ROW_of_m"};
      if (c.copies) names.insert(names.begin() + 2, "CONCAT_of_m_estimate");
    }
    ASSERT_EQ(InstNames(f.pm->insts_), names) << c.name;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.mean) << c.name << ", " << inst->name;
    auto& fold = As<ReshapeInst>(f.pm->insts_.front());
    EXPECT_EQ(fold.inputs.at(0), g.x) << c.name;
    EXPECT_EQ(fold.reshape_mode_, 9) << c.name;
    EXPECT_TRUE(fold.GetViewMode()) << c.name;
    const D folded{c.in.n, rows, width, pixel};
    EXPECT_EQ(fold.outputs.at(0)->GetRealDim(), folded) << c.name;
    auto& back = As<ReshapeInst>(f.pm->insts_.back());
    EXPECT_EQ(back.reshape_mode_, 9) << c.name;
    EXPECT_TRUE(back.GetViewMode()) << c.name;
    EXPECT_EQ(back.inputs.at(0)->GetRealDim(), (D{c.in.n, 1, 1, pixel})) << c.name;
    EXPECT_EQ(back.outputs.at(0), g.y) << c.name;
    auto& conv = As<ConvInst>(f.pm->insts_[f.pm->insts_.size() - 2]);
    EXPECT_EQ(conv.outputs.at(0), back.inputs.at(0)) << c.name;
    EXPECT_EQ(conv.GetGroupNumber(), pixel) << c.name;
    const uint32_t n = c.in.h;
    if (!c.estimate) {
      EXPECT_EQ(conv.inputs.at(0), fold.outputs.at(0)) << c.name;
      EXPECT_EQ(conv.kernel, c.fold) << c.name;
      EXPECT_EQ(conv.stride, (HwPair<uint32_t>{rows, 1})) << c.name;
      continue;
    }
    auto& estimate = As<ConvInst>(f.pm->insts_[1]);
    auto& concat = As<ConcatSplitInst>(f.pm->insts_[f.pm->insts_.size() - 3]);
    EXPECT_EQ(estimate.inputs.at(0), fold.outputs.at(0)) << c.name;
    EXPECT_EQ(estimate.kernel, c.fold) << c.name;
    EXPECT_EQ(estimate.padding, (HwPair<int32_t>{0, c.copies ? 0 : static_cast<int32_t>(width / 2)})) << c.name;
    EXPECT_EQ(estimate.outputs.at(0)->GetRealDim(), (D{c.in.n, 1, c.copies ? 1 : width, pixel})) << c.name;
    EXPECT_EQ(concat.direction, 1) << c.name;
    ASSERT_EQ(concat.inputs.size(), 2u) << c.name;
    EXPECT_EQ(concat.inputs[0], fold.outputs.at(0)) << c.name;
    EXPECT_EQ(concat.inputs[1]->GetRealDim(), (D{c.in.n, 1, width, pixel})) << c.name;
    if (c.copies) {
      auto& copies = As<ConcatSplitInst>(f.pm->insts_[2]);
      EXPECT_EQ(copies.direction, 2) << c.name;
      EXPECT_EQ(copies.inputs, std::vector<std::shared_ptr<Tensor>>(width, estimate.outputs.at(0))) << c.name;
      EXPECT_EQ(copies.outputs.at(0), concat.inputs[1]) << c.name;
    } else {
      EXPECT_EQ(concat.inputs[1], estimate.outputs.at(0)) << c.name;
    }
    EXPECT_EQ(conv.inputs.at(0), concat.outputs.at(0)) << c.name;
    EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{rows + 1, width})) << c.name;
    // The input's entries, then the estimate at its place in the row below, every other entry 0.
    const std::vector<int8_t> first = estimate.inputs.at(1)->GetData<int8_t>();
    const std::vector<int8_t> second = conv.inputs.at(1)->GetData<int8_t>();
    ASSERT_EQ(first.size(), static_cast<size_t>(pixel) * n) << c.name;
    ASSERT_EQ(second.size(), static_cast<size_t>(pixel) * (rows + 1) * width) << c.name;
    const uint32_t estimate_at = n + (c.copies ? 0 : width / 2);
    for (uint32_t i = 0; i < (rows + 1) * width; ++i) {
      const int8_t want = i < n ? second[0] : i == estimate_at ? second[estimate_at] : 0;
      EXPECT_EQ(second[i], want) << c.name << ", entry " << i;
    }
    EXPECT_NE(second[estimate_at], 0) << c.name;
    // Every sum of int8 values gives its mean rounded toward minus infinity.
    for (int64_t sum = -128 * int64_t{n}; sum <= 127 * int64_t{n}; ++sum) {
      const int64_t p = VelnaPostProcessed(f, estimate, sum * first[0]);
      const int64_t floor = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
      ASSERT_EQ(VelnaPostProcessed(f, conv, sum * second[0] + p * second[estimate_at]), floor)
          << c.name << ", for the sum " << sum;
    }
  }
  // The exchanges: rows of 1,100 x 16 (35,200 channels), of 2 x 15 (64 channels, 34 of them
  // padding), and an input another layer reads.
  struct Kept {
    const char* name;
    D in;
    bool other_reader;
  };
  const Kept kKept[] = {
      {"1100 x 16", {1, 9, 1100, 16}, false},
      {"2 x 15", {1, 9, 2, 15}, false},
      {"another reader", {1, 9, 2, 16}, true},
  };
  for (const Kept& c : kKept) {
    MeanGraph g = MakeMean("m", 1, c.in, {1, 1, c.in.w, c.in.c});
    std::vector<std::shared_ptr<Inst>> insts{g.mean};
    if (c.other_reader) insts.push_back(MakeMoveTensorInst("other", g.x, MakeFeature("other", c.in)));
    PassFixture f(kMarchQ7, insts);
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    const std::vector<std::string> names = InstNames(f.pm->insts_);
    ASSERT_EQ(names.size(), c.other_reader ? 8u : 7u) << c.name;
    EXPECT_EQ(names.front(), "TRANS_" + g.x->name) << c.name;
    EXPECT_EQ(names[6], "TRANS_" + g.y->name) << c.name;
  }
}

TEST(PassTransformMeanDeathTest, VelnaRefusesAMeanWhoseKernelWouldBeTooLong) {
  struct Case {
    uint32_t march;
    int32_t axis;
    D in;
    D out;
    const char* message;
  };
  const Case kCases[] = {
      {kMarchQ7,
       1,
       {1, 49, 2, 3},
       {1, 1, 2, 3},
       "unsupported model: layer \"m\": a mean over H is not exact on velna: a mean of 49 entries takes a kernel of "
       "50 with its estimate, more than a kernel it runs holds: 7 on a side, or 7 x 7 over the axis folded into rows"},
      {kMarchQ7,
       2,
       {1, 2, 50, 3},
       {1, 2, 1, 3},
       "unsupported model: layer \"m\": a mean over W is not exact on velna: its 50 entries fit no kernel it runs: 7 "
       "on a side, or 7 x 7 over the axis folded into rows"},
      {kMarchQ7A,
       2,
       {1, 2, 11, 3},
       {1, 2, 1, 3},
       "unsupported model: layer \"m\": a mean over W is not exact on velna2: its 11 entries fit no kernel it runs: "
       "7 on a side, or 7 x 7 over the axis folded into rows"},
      {kMarchQ7,
       2,
       {1, 2, 49, 3},
       {1, 2, 1, 3},
       "unsupported model: layer \"m\": a mean over W is not exact on velna: a mean of 49 entries takes a kernel of "
       "50 with its estimate, more than a kernel it runs holds: 7 on a side, or 7 x 7 over the axis folded into rows"},
      {kMarchQ7A,
       1,
       {1, 13, 2, 3},
       {1, 1, 2, 3},
       "unsupported model: layer \"m\": a mean over H is not exact on velna2: its 13 entries fit no kernel it runs: "
       "7 on a side, or 7 x 7 over the axis folded into rows"},
      {kMarchQ7,
       1,
       {1, 3, 2, 3},
       {1, 1, 2, 3},
       "unsupported model: layer \"m\": a mean over H is not exact on velna: it runs only an int8 mean whose input "
       "and output share one shift"},
  };
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", c.axis, c.in, c.out);
    if (c.in.h == 3) g.y->SetShift(2);
    PassFixture f(c.march, {g.mean});
    EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(1), c.message) << c.message;
  }
}

// An int8 mean over H or W on velna2 and the second generation is one depthwise convolution whose
// kernel spans the axis, with the same weights 2 (or 1), half-unit bias and record on every channel.
TEST(PassTransformMeanTest, Int8MeanOverHeightOrWidthIsOneExactDepthwiseConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    D out;
    HwPair<uint32_t> kernel;
    D weight_dims;
    int8_t weight;
    int32_t bias;
    int32_t scale;
    int8_t right;
  };
  const Case kCases[] = {
      {"doraq, over H of 5", kMarchV31, 1, {1, 1, 3, 8}, {5, 1}, {8, 5, 1, 1}, 2, 1, 819, 13},
      {"velna2, over H of 5", kMarchQ7A, 1, {1, 1, 3, 8}, {5, 1}, {8, 5, 1, 1}, 2, 1, 819, 13},
      {"velna2, over W of 3", kMarchQ7A, 2, {1, 5, 1, 8}, {1, 3}, {8, 1, 3, 1}, 2, 1, 341, 11},
      {"doraq-e, over W of 3", kMarchV3E, 2, {1, 5, 1, 8}, {1, 3}, {8, 1, 3, 1}, 2, 1, 341, 11},
      {"doraq-k317-03, over H of 5", kMarchV3S, 1, {1, 1, 3, 8}, {5, 1}, {8, 5, 1, 1}, 2, 1, 819, 13},
  };
  for (const Case& c : kCases) {
    MeanGraph g = MakeMean("m", c.axis, {1, 5, 3, 8}, c.out);
    PassFixture f(c.march, {g.mean});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c.name;
    auto& conv = As<ConvInst>(f.pm->insts_[0]);
    EXPECT_EQ(conv.inputs[0], g.x) << c.name;
    EXPECT_EQ(conv.outputs[0], g.y) << c.name;
    EXPECT_EQ(conv.original_inst, g.mean) << c.name;
    EXPECT_EQ(conv.kernel, c.kernel) << c.name;
    EXPECT_EQ(conv.group_number, 8u) << c.name;
    const Tensor& weight = *conv.inputs.at(1);
    EXPECT_EQ(weight.GetRealDim(), c.weight_dims) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(c.weight_dims.reduceMultiply(), c.weight)) << c.name;
    EXPECT_EQ(conv.inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(8, c.bias)) << c.name;
    ASSERT_NE(conv.sq_param, nullptr) << c.name;
    const kernel::SQuantiParam& q = *conv.sq_param;
    EXPECT_EQ(q.output_scale, std::vector<int32_t>(8, c.scale)) << c.name;
    EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>(8, 0)) << c.name;
    EXPECT_EQ(q.output_right_shift, std::vector<int8_t>(8, c.right)) << c.name;
    EXPECT_EQ(q.bias_left_shift, std::vector<int8_t>(8, 0)) << c.name;
    const int64_t n = c.kernel[0] * c.kernel[1];
    for (int64_t sum = -128 * n; sum <= 127 * n; ++sum) {
      const int64_t floor = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
      ASSERT_EQ(PostProcessed(sum * c.weight, c.bias, q), floor) << c.name << " for the sum " << sum;
    }
  }
}

// A mean whose input and output shifts differ has no such convolution, so it keeps the
// transposes around a channel sum and a multiplication.
TEST(PassTransformMeanTest, SecondGenerationMeanOverHeightIsTransposedToTheChannels) {
  MeanGraph g = MakeMean("m", 1, {1, 5, 3, 8}, {1, 1, 3, 8});
  g.x->SetShift(3);
  g.y->SetShift(2);
  PassFixture f(kMarchV31, {g.mean});
  ASSERT_EQ(RunOnce(f), 1u);
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"TRANS_x_m", "CHANNEL_SUM_of_m", "ELEMENTWISE_MUL_of_m", "TRANS_y_m"}));
  auto& in = As<TransposeInst>(f.pm->insts_[0]);
  auto& out = As<TransposeInst>(f.pm->insts_[3]);
  const std::vector<uint32_t> perm = {0, 3, 2, 1};
  EXPECT_EQ(in.perm_, perm);
  EXPECT_EQ(out.perm_, perm);
  EXPECT_EQ(in.inputs[0], g.x);
  EXPECT_EQ(in.outputs[0]->name, "transposed_x_m");
  EXPECT_EQ(in.outputs[0]->GetRealDim(), (D{1, 8, 3, 5}));
  EXPECT_EQ(out.inputs[0]->name, "transposed_y_m");
  EXPECT_EQ(out.inputs[0]->GetRealDim(), (D{1, 8, 3, 1}));
  EXPECT_EQ(out.outputs[0], g.y);
  EXPECT_EQ(f.pm->insts_[1]->inputs[0], in.outputs[0]);
  EXPECT_EQ(f.pm->insts_[2]->outputs[0], out.inputs[0]);
  EXPECT_EQ(As<ChannelSumInst>(f.pm->insts_[1]).param, 0u) << "five values summed";
  for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.mean) << inst->name;
}

// The compile driver gives every feature one shift per channel; a transposed copy moves the
// channels to the mean's axis, and takes the shift they agree on, one for its own channels.
TEST(PassTransformMeanTest, SecondGenerationTransposedCopiesTakeTheSharedShift) {
  MeanGraph g = MakeMean("m", 2, {1, 5, 3, 8}, {1, 5, 1, 8});
  g.x->SetShifts(std::vector<int8_t>(8, 3));
  g.y->SetShifts(std::vector<int8_t>(8, 2));
  PassFixture f(kMarchV31, {g.mean});
  ASSERT_EQ(RunOnce(f), 1u);
  ASSERT_EQ(f.pm->insts_.size(), 4u);
  const Tensor& x_copy = *f.pm->insts_[0]->outputs[0];
  const Tensor& y_copy = *f.pm->insts_[3]->inputs[0];
  EXPECT_EQ(x_copy.GetRealDim(), (D{1, 5, 8, 3}));
  EXPECT_EQ(x_copy.GetShifts(), std::vector<int8_t>(3, 3));
  EXPECT_EQ(y_copy.GetRealDim(), (D{1, 5, 8, 1}));
  EXPECT_EQ(y_copy.GetShifts(), std::vector<int8_t>{2});
  EXPECT_EQ(f.pm->insts_[2]->inputs[0]->GetShifts(), std::vector<int8_t>{2}) << "the channel sum's tensor";
  EXPECT_EQ(g.x->GetShifts(), std::vector<int8_t>(8, 3)) << "the mean's own tensors keep their lists";
}

// A scale-quantised mean is its record applied to the sum: one convolution of weights one over
// the reduced axis, with the record (one entry stands for every channel) as its post-process.
TEST(PassTransformMeanTest, ScaledMeanIsAConvolutionOfOnes) {
  struct Case {
    const char* name;
    int32_t axis;
    D out;
    HwPair<uint32_t> kernel;
    uint32_t groups;
    D weight;
  };
  const Case kCases[] = {
      {"over the channels", 3, {1, 5, 3, 1}, {1, 1}, 1, {1, 1, 1, 8}},
      {"over H: depthwise, a kernel of the whole height", 1, {1, 1, 3, 8}, {5, 1}, 8, {8, 5, 1, 1}},
      {"over W: depthwise, a kernel of the whole width", 2, {1, 5, 1, 8}, {1, 3}, 8, {8, 1, 3, 1}},
  };
  // velna2's post-process applies the record as the second generation's does.
  for (uint32_t march : {kMarchQ7A, kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      MeanGraph g = MakeMean("m", c.axis, {1, 5, 3, 8}, c.out);
      kernel::SQuantiParam q;
      q.output_scale = {20000};
      q.accu_right_shift = {1};
      q.output_right_shift = {15};
      g.mean->SetSQuantiParam(q);
      PassFixture f(march, {g.mean});
      ASSERT_EQ(RunOnce(f), 1u) << c.name;
      ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c.name;
      auto& conv = As<ConvInst>(f.pm->insts_[0]);
      EXPECT_EQ(conv.inputs[0], g.x) << c.name;
      EXPECT_EQ(conv.outputs[0], g.y) << c.name;
      EXPECT_EQ(conv.kernel, c.kernel) << c.name;
      EXPECT_EQ(conv.group_number, c.groups) << c.name;
      const Tensor& weight = *conv.inputs[1];
      EXPECT_EQ(weight.GetRealDim(), c.weight) << c.name;
      EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(c.weight.reduceMultiply(), 1)) << c.name;
      const uint32_t k = c.weight.n;
      EXPECT_EQ(conv.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(k, 0)) << c.name;
      ASSERT_NE(conv.sq_param, nullptr) << c.name;
      EXPECT_EQ(conv.sq_param->output_scale, std::vector<int32_t>(k, 20000)) << c.name;
      EXPECT_EQ(conv.sq_param->accu_right_shift, std::vector<int8_t>(k, 1)) << c.name;
      EXPECT_EQ(conv.sq_param->output_right_shift, std::vector<int8_t>(k, 15)) << c.name;
      EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(k, 0)) << c.name;
      EXPECT_EQ(conv.original_inst, g.mean) << c.name;
    }
  }
}

TEST(PassTransformMeanDeathTest, Velna2RefusesAScaledMeanLongerThanItsKernels) {
  struct Case {
    const char* name;
    int32_t axis;
    D in;
    D out;
    const char* refusal;  // null: one convolution
  };
  const Case kCases[] = {
      {"7 rows", 1, {1, 7, 3, 8}, {1, 1, 3, 8}, nullptr},
      {"8 rows", 1, {1, 8, 3, 8}, {1, 1, 3, 8}, "a scale-quantised mean over H of 8 entries"},
      {"19 columns", 2, {1, 3, 19, 8}, {1, 3, 1, 8}, "a scale-quantised mean over W of 19 entries"},
      {"channels", 3, {1, 3, 19, 100}, {1, 3, 19, 1}, nullptr},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7A, kMarchV31}) {
      MeanGraph g = MakeMean("m", c.axis, c.in, c.out);
      kernel::SQuantiParam q;
      q.output_scale = {20000};
      q.accu_right_shift = {1};
      q.output_right_shift = {15};
      g.mean->SetSQuantiParam(q);
      PassFixture f(march, {g.mean});
      if (c.refusal == nullptr || march != kMarchQ7A) {
        // The second generation cuts a long kernel into pieces.
        EXPECT_EQ(RunOnce(f), 1u) << c.name;
        EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"CONV_of_m"}) << c.name;
        continue;
      }
      EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(1),
                  std::string("unsupported model: layer \"m\": ") + c.refusal +
                      " is not supported on velna2, whose kernels span at most 7 entries of an axis")
          << c.name;
    }
  }
}

TEST(PassTransformMeanTest, ThreeMeansCountOneChangeAndASecondRunNone) {
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    MeanGraph a = MakeMean("a", 3, {1, 2, 2, 4}, {1, 2, 2, 1});
    MeanGraph b = MakeMean("b", 3, {1, 2, 2, 4}, {1, 2, 2, 1});
    MeanGraph c = MakeMean("c", 3, {1, 2, 2, 4}, {1, 2, 2, 1});
    PassFixture f(march, {a.mean, b.mean, c.mean});
    EXPECT_EQ(RunOnce(f), 1u) << march;
    EXPECT_EQ(RunOnce(f), 0u) << march;
  }
  // Through the runner, with the second run of each pass that must change nothing.
  MeanGraph g = MakeMean("m", 2, {1, 2, 6, 4}, {1, 2, 1, 4});
  g.x->SetShift(3);
  g.y->SetShift(2);
  PassFixture f(kMarchV3E, {g.mean});
  pass::PassList passes{std::make_shared<pass::PassTransformMean>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->insts_.size(), 4u);
}

TEST(PassTransformMeanTest, OtherMarchesAreLeftAlone) {
  MeanGraph g = MakeMean("m", 3, {1, 2, 2, 4}, {1, 2, 2, 1});
  PassFixture f(kMarchV31, {g.mean});
  f.march->march = MakeMarchCode("X99");
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_[0], g.mean);
}

TEST(PassTransformMeanDeathTest, UserErrors) {
  // The first generation has no form for a mean over N.
  MeanGraph h = MakeMean("m", 0, {2, 5, 3, 8}, {1, 5, 3, 8});
  PassFixture first(kMarchQ7A, {h.mean});
  EXPECT_EXIT(RunOnce(first), ::testing::ExitedWithCode(2), "ERROR: calculate mean on other axis is not implement\\.");
  MeanGraph wide = MakeMean("m", 3, {1, 2, 2, 4}, {1, 2, 2, 1}, ELEMENT_TYPE_INT32);
  PassFixture second(kMarchV31, {wide.mean});
  EXPECT_EXIT(RunOnce(second), ::testing::ExitedWithCode(2), "ERROR: MeanInst : Invalid input/output element type\\.");
  // Shifts that differ per channel cannot follow the channels to the mean's axis.
  MeanGraph vector = MakeMean("m", 1, {1, 5, 3, 2}, {1, 1, 3, 2});
  vector.x->SetShifts({3, 4});
  PassFixture third(kMarchV31, {vector.mean});
  EXPECT_EXIT(RunOnce(third), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"m\" \\(MEAN\\):  does not support vector-quantized input \\(x_m\\)");
}

// Where no form of the march gives the mean exactly, the lowering's own instructions approximate
// it, and the compile says so once per layer with the largest error over every input of the
// element type; an exact form says nothing.
TEST(PassTransformMeanTest, AMeanNoFormGivesExactlyIsApproximatedWithAWarning) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    D in;
    uint32_t type;
    std::vector<std::string> insts;
    const char* warning;  // nullptr: none
  };
  const Case kCases[] = {
      {"velna, 255 channels",
       kMarchQ7,
       3,
       {1, 2, 2, 255},
       ELEMENT_TYPE_INT8,
       {"CONV_of_velna_255"},
       "WARNING: layer \"velna_255\": a mean of 255 entries over C is not exact on velna: it takes the sum times "
       "64 / 2^14 for 1 / 255, at most 1 output unit from the mean\n"},
      {"doraq, int16 over 56 columns",
       kMarchV31,
       2,
       {1, 2, 56, 3},
       ELEMENT_TYPE_INT16,
       {"TRANS_x_doraq_56", "CHANNEL_SUM_of_doraq_56", "ELEMENTWISE_MUL_of_doraq_56", "TRANS_y_doraq_56"},
       "WARNING: layer \"doraq_56\": a mean of 56 entries over W is not exact on doraq: it takes the sum shifted "
       "right by 6, times 18724 / 2^14 for 1 / 56, at most 2 output units from the mean\n"},
      {"velna, 100 channels",
       kMarchQ7,
       3,
       {1, 2, 2, 100},
       ELEMENT_TYPE_INT8,
       {"CONV_of_velna_100_estimate", "CONCAT_of_velna_100", "CONV_of_velna_100"},
       nullptr},
      {"doraq-e, int16 over 64 columns",
       kMarchV3E,
       2,
       {1, 2, 64, 3},
       ELEMENT_TYPE_INT16,
       {"TRANS_x_doraq_e_64", "CHANNEL_SUM_of_doraq_e_64", "ELEMENTWISE_MUL_of_doraq_e_64", "TRANS_y_doraq_e_64"},
       nullptr},
  };
  const std::vector<std::string> names = {"velna_255", "doraq_56", "velna_100", "doraq_e_64"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    D out = c.in;
    (c.axis == 2 ? out.w : out.c) = 1;
    MeanGraph g = MakeMean(names[i], c.axis, c.in, out, c.type, c.type);
    PassFixture f(c.march, {g.mean});
    ::testing::internal::CaptureStderr();
    RunOnce(f);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(InstNames(f.pm->insts_), c.insts) << c.name;
    EXPECT_EQ(said, c.warning == nullptr ? "" : c.warning) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
