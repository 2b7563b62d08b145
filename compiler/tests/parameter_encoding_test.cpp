// Bias range checks and parameter encoding: fitting biases, sumin parts, repeated runs and the
// unsupported-model stops.
#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// A bias field holding values up to 1000 in magnitude; a larger value splits into a remainder and
// a sumin of whole thousands (up to 127 of them). A value of 77 is encoded with exponent 10.
class BiasFieldMarch : public V31Config {
 public:
  BiasFieldMarch() : V31Config(kMarchV31) {}
  bool EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const override {
    const int64_t t = value * (int64_t{1} << shift);
    *exponent = value == 77 ? 10 : 0;
    *mantissa = t;
    return std::llabs(t) <= 1000;
  }
  bool DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                              int64_t* sumin_mantissa, int32_t* sumin_exponent) const override {
    const int64_t t = value * (int64_t{1} << shift);
    *sumin_mantissa = t / 1000;
    *sumin_exponent = 0;
    *bias_mantissa = t - *sumin_mantissa * 1000;
    *bias_exponent = 0;
    return std::llabs(*sumin_mantissa) <= 127;
  }
  void EncodeConvQuantiParams(Inst&) const override { ++encoded; }
  mutable int encoded = 0;
};

std::shared_ptr<ConvInst> MakeConv(const std::vector<int32_t>& bias_values) {
  auto x = MakeFeature("x", {1, 2, 2, 2});
  x->SetShift(2);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({2, 1, 1, 2});
  weight->SetData(std::vector<int8_t>(4, 1));
  weight->SetShifts({1, 1});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({2});
  bias->SetData(bias_values);
  bias->attributes->shift_scale_axes = {3};
  bias->SetShifts({2, 2});
  auto out = MakeFeature("y", {1, 2, 2, 2});
  return MakeInst<ConvInst>("conv", x, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                            HwPair<uint32_t>{1, 1}, 1);
}

struct EncodingFixture {
  explicit EncodingFixture(std::shared_ptr<ConvInst> c) : conv(std::move(c)) {
    compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
    auto owned = std::make_unique<BiasFieldMarch>();
    march = owned.get();
    compiler->march_config = std::move(owned);
  }
  std::vector<std::string> log;
  std::shared_ptr<ConvInst> conv;
  BiasFieldMarch* march = nullptr;
  std::unique_ptr<Compiler> compiler;
};

TEST(ParameterEncodingTest, FittingBiasIsRewrittenInPlace) {
  // The bias is brought to the accumulator's scale: shift 2 + 1 - 2 = 1 doubles each value.
  EncodingFixture f(MakeConv({5, -7}));
  const std::vector<std::shared_ptr<Tensor>> inputs = f.conv->inputs;
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->inputs, inputs);
  const Tensor& bias = *f.conv->GetBiasInputStrict();
  EXPECT_EQ(bias.GetData<int32_t>(), (std::vector<int32_t>{10, -14}));
  EXPECT_EQ(bias.GetShifts(), (std::vector<int8_t>{3, 3}));
  EXPECT_FALSE(bias.attributes->per_channel_quanti);
  EXPECT_EQ(f.march->encoded, 1) << "the march encodes the convolution's parameters";
  EXPECT_EQ(f.compiler->completed_steps.count(8), 1u);
}

TEST(ParameterEncodingTest, OversizedChannelGetsASuminPartAndASecondRunChangesNothing) {
  EncodingFixture f(MakeConv({5, 600}));
  f.compiler->PrepareDataLayouts();
  ASSERT_EQ(f.conv->inputs.size(), 4u);
  const Tensor& part = *f.conv->inputs[3];
  EXPECT_EQ(part.name, "part_of_b");
  EXPECT_EQ(part.GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(part.GetRealDim(), (T4<uint32_t>{1, 2, 2, 2}));
  EXPECT_EQ(part.GetData<int8_t>(), (std::vector<int8_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(part.GetShifts(), (std::vector<int8_t>{3, 3}));
  EXPECT_EQ(f.conv->GetSuminInput(), &part);
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), (std::vector<int32_t>{10, 200}));

  const std::vector<std::shared_ptr<Tensor>> inputs = f.conv->inputs;
  const std::vector<int32_t> data = f.conv->GetBiasInputStrict()->GetData<int32_t>();
  const std::vector<int8_t> shifts = f.conv->GetBiasInputStrict()->GetShifts();
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->inputs, inputs);
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), data);
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetShifts(), shifts);
}

TEST(ParameterEncodingTest, EncodedBiasIsLeftAlone) {
  EncodingFixture f(MakeConv({5, 100000}));
  f.conv->GetBiasInputStrict()->SetEncoded();
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), (std::vector<int32_t>{5, 100000}));
  EXPECT_EQ(f.conv->inputs.size(), 3u);
}

TEST(ParameterEncodingDeathTest, BiasBeyondTheFieldStopsTheCompile) {
  struct Case {
    const char* name;
    std::vector<int32_t> values;
    const char* message;
  };
  const Case kCases[] = {
      {"value",
       {5, 100000},
       "unsupported model: Convolution \"conv\"'s bias value \\(100000 << 1\\) exceeds TNX limit\n"},
      // 77 takes exponent 10: the new shift 1 + 2 - 10 is negative.
      {"shift", {77, 5}, "unsupported model: Convolution \"conv\"'s bias shift -7 exceeds TNX limit\n"},
  };
  for (const Case& c : kCases) {
    EncodingFixture f(MakeConv(c.values));
    EXPECT_EXIT(f.compiler->PrepareDataLayouts(), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
