// Binding weights, biases and constants: plain and scale-quantised convolutions, linear
// polynomials and the constant inputs of element-wise instructions.
#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/mxnet/mxnet_param_binding.h"
#include "inst/all_insts.h"
#include "mxnet_binding_fixture.h"

namespace qxdk {
namespace {

using testing::BindAll;
using testing::ExpectBindFailures;
using testing::MakeBindFeature;
using testing::MakeBindTensor;
using testing::MakeParamArray;
using testing::ParamLists;

// A 1x1 convolution of a 4-channel feature with `filters` filters; every tensor names its own
// shift array.
struct Conv {
  // Kept beside the instruction so that tests can inspect each tensor after the bind. The sum-in
  // stays null unless it is asked for.
  std::shared_ptr<Tensor> feature, weight, bias, sumin, out;
  std::shared_ptr<ConvInst> inst;
};
// The defaults give a plain int8 convolution with a bias. It becomes scale-quantised only when a
// test attaches a record of names.
Conv MakeConv(uint32_t filters, const std::string& bias_name = "conv_bias", uint32_t out_type = ELEMENT_TYPE_INT8,
              bool with_sumin = false) {
  Conv c;
  c.feature = MakeBindFeature("data", 4);
  c.feature->SetShift(2);
  // One row of four weights per filter. The bias below has one int32 per filter.
  c.weight = MakeBindTensor("conv_weight", {filters, 1, 1, 4}, kTensorWeight);
  c.weight->attributes->shift_history = "conv_weight_shift";
  c.bias = MakeBindTensor(bias_name, {filters, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32);
  c.bias->attributes->shift_history = "conv_bias_shift";
  if (with_sumin) {
    c.sumin = MakeBindFeature("sumin", filters);
    c.sumin->SetShift(1);
  }
  c.out = MakeBindFeature("conv_out", filters, out_type);
  // The array filed under this name can be an int8 shift or, for a float output, one float scale
  // per filter.
  c.out->attributes->shift_history = "conv_out_shift";
  c.inst = MakeConvInst("conv", c.feature, c.weight, c.bias, c.sumin, c.out, {1, 1}, {0, 0}, {1, 1}, 1);
  return c;
}

std::vector<int8_t> WeightValues(uint32_t filters) {
  std::vector<int8_t> values(filters * 4);
  // For 8 filters this gives 32 values from -10 to 21. The index is unsigned, so i - 10 wraps for
  // the first ten entries and the cast to int8 brings them back to -10 to -1.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i - 10);
  return values;
}

// Everything a plain convolution of `filters` filters reads.
ParamLists PlainConvParams(uint32_t filters) {
  ParamLists p;
  std::vector<int32_t> bias(filters);
  // Runs from -70000 for filter 0 to -63000 for filter 7, all outside the int16 range, so a
  // narrowed bias could not compare equal. The cast comes before the subtraction to keep the
  // arithmetic signed.
  for (uint32_t i = 0; i < filters; ++i) bias[i] = static_cast<int32_t>(1000 * i) - 70000;
  // The order matters to readers that go by index: the bias is array 4, counted from 0.
  p.Add("aux:conv_out_shift", MakeParamArray<int8_t>({5}))
      .Add("aux:conv_weight_shift", MakeParamArray<int8_t>({3}))
      .Add("arg:conv_weight", MakeParamArray<int8_t>({filters, 1, 1, 4}, WeightValues(filters)))
      .Add("aux:conv_bias_shift", MakeParamArray<int8_t>({4}))
      .Add("arg:conv_bias", MakeParamArray<int32_t>(bias));
  return p;
}

// `p` without the arrays named `names`.
ParamLists Without(ParamLists p, const std::vector<std::string>& names) {
  // Builds a new list so that names and arrays stay paired and in order. Names must include their
  // prefix, and a name that is not in the list is ignored.
  ParamLists kept;
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (std::find(names.begin(), names.end(), p.names[i]) == names.end()) kept.Add(p.names[i], p.arrays[i]);
  }
  return kept;
}

TEST(MxnetWeightBindingTest, PlainConvolutionGetsShiftsWeightAndBias) {
  Conv c = MakeConv(8);
  const ParamLists p = PlainConvParams(8);
  BindAll({c.inst}, p);
  EXPECT_EQ(c.out->attributes->shifts, std::vector<int8_t>{5});
  EXPECT_EQ(c.weight->attributes->shifts, std::vector<int8_t>{3});
  EXPECT_EQ(c.weight->GetData<int8_t>(), WeightValues(8));
  EXPECT_EQ(c.bias->attributes->shifts, std::vector<int8_t>{4});
  EXPECT_EQ(c.bias->GetData<int32_t>(), p.arrays[4].int32_data);
}

TEST(MxnetWeightBindingTest, BiasForms) {
  // An int8 bias widens to int32.
  Conv widened = MakeConv(2);
  // The int32 bias is taken out before the int8 one is added, so the list never holds two arrays
  // of the same name. The bias shift stays, as the data needs it.
  ParamLists p = Without(PlainConvParams(2), {"arg:conv_bias"});
  p.Add("arg:conv_bias", MakeParamArray<int8_t>({1, -1}));
  BindAll({widened.inst}, p);
  EXPECT_EQ(widened.bias->GetData<int32_t>(), (std::vector<int32_t>{1, -1}));

  // A layer without bias has the zero bias: zeros and shift 0.
  Conv zero = MakeConv(8, "zero_bias");
  // The name zero_bias is what permits this. The failure test below binds the same reduced list
  // with the name conv_bias and is refused.
  BindAll({zero.inst}, Without(PlainConvParams(8), {"arg:conv_bias", "aux:conv_bias_shift"}));
  EXPECT_EQ(zero.bias->GetData<int32_t>(), std::vector<int32_t>(8, 0));
  EXPECT_EQ(zero.bias->attributes->shifts, std::vector<int8_t>{0});
}

TEST(MxnetWeightBindingTest, PlainConvolutionFailures) {
  auto bind = [](const std::string& bias_name, ParamLists p) {
    return [bias_name, p] { BindAll({MakeConv(8, bias_name).inst}, p); };
  };
  ParamLists float_weight = Without(PlainConvParams(8), {"arg:conv_weight"});
  // Shape and count are right, with 8 * 1 * 1 * 4 = 32 elements, so only the float type can be
  // refused.
  float_weight.Add("arg:conv_weight", MakeParamArray<float>({8, 1, 1, 4}, std::vector<float>(32, 1.0f)));
  ParamLists turned = Without(PlainConvParams(8), {"arg:conv_weight"});
  // Also 32 elements, so a comparison of counts would let it through. A weight must agree
  // dimension by dimension.
  turned.Add("arg:conv_weight", MakeParamArray<int8_t>({8, 4, 1, 1}, WeightValues(8)));
  // Bias data and bias shift come as a pair: either one alone is refused, and so is the lack of
  // both unless the bias is named zero_bias. A missing weight array ends with code 2, while the
  // other rows end with 1.
  ExpectBindFailures({
      {"bias of another name without data",
       bind("conv_bias", Without(PlainConvParams(8), {"arg:conv_bias", "aux:conv_bias_shift"})), 1,
       "unsupported model: Layer \"conv\": Its bias name must be \"zero_bias\""},
      {"bias shift without data", bind("conv_bias", Without(PlainConvParams(8), {"arg:conv_bias"})), 1,
       "unsupported model: Layer \"conv\": The shift and data of bias of the layer should not exist at the same time. "
       "But the shift is aux:conv_bias_shift"},
      {"bias data without shift", bind("conv_bias", Without(PlainConvParams(8), {"aux:conv_bias_shift"})), 1,
       "unsupported model: Layer \"conv\": The shift and data of bias of the layer should not exist at the same time. "
       "But the data is arg:conv_bias"},
      {"float32 weight", bind("conv_bias", float_weight), 1,
       "unsupported model: Layer \"conv\": conv_weight's inferred shape is 8x1x1x4, but param data has 0 elements\n"
       "Hint: only int8 type param data is accepted for conv_weight"},
      {"weight of another shape", bind("conv_bias", turned), 1,
       "unsupported model: Layer \"conv\": Feature shape 8,1,1,4 != param shape 8,4,1,1"},
      {"missing weight", bind("conv_bias", Without(PlainConvParams(8), {"arg:conv_weight"})), 2,
       "incompatible MXNet or corrupted json/param: Node \"arg:conv_weight\" not found in the param file"},
  });
}

// Attaching a record, even one with no names in it, is what sets the scale-quantised tests apart
// from the plain ones.
void SetQuantiNames(Conv& c, kernel::SQuantiParam names) { c.inst->SetSQuantiParam(names); }

TEST(MxnetWeightBindingTest, ScaleQuantisedConvolutionWithFloatOutput) {
  // No requantisation names: the output scales come from the output's shift name and the
  // output right shifts are zeros.
  Conv c = MakeConv(8, "zero_bias", ELEMENT_TYPE_FLOAT32);
  SetQuantiNames(c, {});
  // One scale per filter, all different, so a reordered or repeated scale would show.
  std::vector<float> scales{0.5f, 1, 2, 3, 4, 5, 6, 7};
  ParamLists p;
  p.Add("arg:conv_weight", MakeParamArray<int8_t>({8, 1, 1, 4}, WeightValues(8)))
      .Add("aux:conv_out_shift", MakeParamArray<float>(scales));
  BindAll({c.inst}, p);
  EXPECT_EQ(c.weight->GetData<int8_t>(), WeightValues(8));
  // The weight still names conv_weight_shift, but the list has no such array. With a record
  // attached the shift is 0 and its absence is no error.
  EXPECT_EQ(c.weight->attributes->shifts, std::vector<int8_t>{0});
  EXPECT_EQ(c.bias->GetData<int32_t>(), std::vector<int32_t>(8, 0));
  EXPECT_TRUE(c.out->attributes->use_scale);
  // The floats filed under conv_out_shift go to the output tensor's scales, and its shift list is
  // a single 0.
  EXPECT_EQ(c.out->attributes->scales, scales);
  EXPECT_EQ(c.out->attributes->shifts, std::vector<int8_t>{0});
  // The record gets one zero per filter, although its names are empty.
  EXPECT_EQ(c.inst->sq_param->output_right_shift, std::vector<int8_t>(8, 0));
  EXPECT_EQ(c.inst->sq_param->bias_left_shift, std::vector<int8_t>(8, 0));
  // Stays empty because the float scales went to the output tensor, not to the record.
  EXPECT_TRUE(c.inst->sq_param->output_scale.empty());
}

// Names all arrays that a convolution with a bias and no sum-in reads. The sum-in names stay
// empty, and the failure test uses this as the base for its variants.
kernel::SQuantiParam AllNames() {
  kernel::SQuantiParam names;
  names.bias_left_shift_name = "bls";
  names.output_scale_name = "os";
  names.accu_right_shift_name = "ars";
  names.output_right_shift_name = "ors";
  return names;
}

ParamLists SQuantiParams() {
  ParamLists p;
  // Every array has two entries, one per filter, and the aux: keys are the names from AllNames.
  // Since no two arrays are alike, values bound to the wrong field would be noticed.
  p.Add("arg:conv_weight", MakeParamArray<int8_t>({2, 1, 1, 4}, WeightValues(2)))
      .Add("arg:conv_bias", MakeParamArray<int32_t>({9, -9}))
      .Add("aux:bls", MakeParamArray<int8_t>({1, 2}))
      .Add("aux:os", MakeParamArray<int32_t>({300, 400}))
      .Add("aux:ars", MakeParamArray<int8_t>({3, 4}))
      .Add("aux:ors", MakeParamArray<int8_t>({5, 6}));
  return p;
}

TEST(MxnetWeightBindingTest, ScaleQuantisedConvolutionFillsItsRecord) {
  Conv c = MakeConv(2);
  SetQuantiNames(c, AllNames());
  BindAll({c.inst}, SQuantiParams());
  const kernel::SQuantiParam& q = *c.inst->sq_param;
  EXPECT_EQ(q.bias_left_shift, (std::vector<int8_t>{1, 2}));
  EXPECT_EQ(q.output_scale, (std::vector<int32_t>{300, 400}));
  EXPECT_EQ(q.accu_right_shift, (std::vector<int8_t>{3, 4}));
  EXPECT_EQ(q.output_right_shift, (std::vector<int8_t>{5, 6}));
  // Neither a sum-in nor a name for its scale was given, so nothing is filled in.
  EXPECT_TRUE(q.sumin_scale.empty());
  EXPECT_EQ(c.bias->GetData<int32_t>(), (std::vector<int32_t>{9, -9}));
  // The bias has no tensor shift in this form; its per-filter shifts 1 and 2 are in the record's
  // bias_left_shift.
  EXPECT_EQ(c.bias->attributes->shifts, std::vector<int8_t>{0});
  EXPECT_EQ(c.out->attributes->shifts, std::vector<int8_t>{0});
  // Integer output scales stay in the record, in contrast to the float output above, which sets
  // this flag.
  EXPECT_FALSE(c.out->attributes->use_scale);
}

TEST(MxnetWeightBindingTest, ScaleQuantisedConvolutionFailures) {
  // The action builds its own convolution when it runs. The sum-in is off by default, so only the
  // first row has one.
  auto bind = [](kernel::SQuantiParam names, ParamLists p, bool sumin = false) {
    return [names, p, sumin] {
      Conv c = MakeConv(2, "conv_bias", ELEMENT_TYPE_INT8, sumin);
      SetQuantiNames(c, names);
      BindAll({c.inst}, p);
    };
  };
  // Each variant changes one name of a complete set, so a row can fail for one reason only.
  kernel::SQuantiParam no_scale = AllNames();
  no_scale.output_scale_name.clear();
  kernel::SQuantiParam no_bias_shift = AllNames();
  no_bias_shift.bias_left_shift_name.clear();
  kernel::SQuantiParam sumin_shift_only = AllNames();
  // No array called sls exists in the list. The expected message is about the missing sum-in, so
  // that is found before any lookup of the array.
  sumin_shift_only.sumin_left_shift_name = "sls";
  ParamLists short_scale = Without(SQuantiParams(), {"aux:os"});
  // One scale for two filters. A single value is not spread over the filters here, unlike the
  // single scale of a leaky ReLU.
  short_scale.Add("aux:os", MakeParamArray<int32_t>({300}));
  ExpectBindFailures({
      {"sum-in without its scale", bind(AllNames(), SQuantiParams(), true), 2,
       "ERROR: SAlphaPlusConvoluton conv has sumin but not have sumin scale"},
      {"sum-in shift without a sum-in", bind(sumin_shift_only, SQuantiParams()), 2,
       "ERROR: SAlphaPlusConvoluton conv has sumin shift but not have sumin"},
      {"bias without its shift", bind(no_bias_shift, SQuantiParams()), 2,
       "ERROR: SAlphaPlusConvoluton conv has bias but not have bias shift"},
      {"integer output without its scale", bind(no_scale, SQuantiParams()), 1,
       "unsupported model: SAlphaPlusConvoluton convaux scale data name cannot be empty"},
      {"one scale for two filters", bind(AllNames(), short_scale), 1,
       "unsupported model: SAlphaPlusConvoluton aux:os dim should be [2], but get [1]"},
  });
}

// A transposed convolution of a 2-channel feature into 4 channels; the file holds its weight
// as (2, 1, 1, 4) filters, which the binding regroups into the weight's (4, 1, 1, 2).
std::shared_ptr<Inst> MakeDeconv(const std::string& bias_name = "deconv_bias") {
  auto feature = MakeBindFeature("data", 2);
  feature->SetShift(1);
  // No shift name is set for this weight. The parameter list offers its shift as
  // deconv_weight_shift_history, the tensor's name with a suffix.
  auto weight = MakeBindTensor("deconv_weight", {4, 1, 1, 2}, kTensorWeight);
  auto bias = MakeBindTensor(bias_name, {4, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32);
  auto out = MakeBindFeature("deconv_out", 4);
  out->attributes->shift_history = "deconv_out_shift";
  return std::make_shared<DeconvInst>("deconv", feature, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1},
                                      HwPair<int32_t>{0, 0}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 4, 1,
                                      false);
}
ParamLists DeconvParams() {
  ParamLists p;
  // No bias arrays are included, so only a transposed convolution whose bias is called zero_bias
  // can bind with this list.
  p.Add("aux:deconv_out_shift", MakeParamArray<int8_t>({5}))
      .Add("aux:deconv_weight_shift_history", MakeParamArray<int8_t>({3}))
      .Add("arg:deconv_weight", MakeParamArray<int8_t>({2, 1, 1, 4}, {0, 1, 2, 3, 4, 5, 6, 7}));
  return p;
}

TEST(MxnetWeightBindingTest, DeconvolutionRegroupsItsWeight) {
  auto deconv = MakeDeconv("zero_bias");
  BindAll({deconv}, DeconvParams());
  // Filters and channels swap places: weight[c][k] = file[k][c].
  EXPECT_EQ(deconv->GetInput(1)->GetData<int8_t>(), (std::vector<int8_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(deconv->GetInput(1)->attributes->shifts, std::vector<int8_t>{3});
  // One zero for each of the 4 output channels, not for each of the 2 input channels.
  EXPECT_EQ(deconv->GetInput(2)->GetData<int32_t>(), std::vector<int32_t>(4, 0));
  EXPECT_EQ(deconv->GetOutput()->attributes->shifts, std::vector<int8_t>{5});

  ParamLists float_weight = Without(DeconvParams(), {"arg:deconv_weight"});
  float_weight.Add("arg:deconv_weight", MakeParamArray<float>({2, 1, 1, 4}, std::vector<float>(8, 1.0f)));
  ParamLists other_shape = Without(DeconvParams(), {"arg:deconv_weight"});
  // Eight elements like the valid weight, but the wrong shape. The message shows 4,1,2,1 because
  // the first and last dimensions have already changed places when the shapes are compared.
  other_shape.Add("arg:deconv_weight", MakeParamArray<int8_t>({1, 1, 2, 4}, std::vector<int8_t>(8, 1)));
  ExpectBindFailures({
      {"float32 weight", [=] { BindAll({MakeDeconv("zero_bias")}, float_weight); }, 1,
       "unsupported model: Layer \"deconv\": deconv_weight's inferred shape is 4x1x1x2, but param data has 0 "
       "elements\nHint: only int8 type param data is accepted for deconv_weight"},
      {"weight of another shape", [=] { BindAll({MakeDeconv("zero_bias")}, other_shape); }, 1,
       "unsupported model: Layer \"deconv\": Feature shape 4,1,1,2 != param shape 4,1,2,1"},
      {"bias without data", [] { BindAll({MakeDeconv()}, DeconvParams()); }, 1,
       "unsupported model: Layer \"deconv\": Its bias name must be \"zero_bias\""},
  });
}

// A linear polynomial over 3 channels of `precision` bits with a weight of (3, 4).
struct Polynomial {
  std::shared_ptr<Tensor> feature, weight, bias, out;
  std::shared_ptr<Inst> inst;
};
// A precision of 8 gives an int8 weight tensor and any other value an int32 one.
Polynomial MakePolynomial(uint32_t precision) {
  Polynomial p;
  p.feature = MakeBindFeature("data", 3);
  p.feature->SetShift(2);
  p.weight = MakeBindTensor("poly_weight", {3, 1, 1, 4}, kTensorWeight,
                            precision == 8 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT32);
  // Only the weight names a shift array. The bias gets no name here, and the feature's shift of 2
  // is what the output is expected to take.
  p.weight->attributes->shift_history = "poly_weight_shift";
  p.bias = MakeBindTensor("poly_bias", {3, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32);
  p.out = MakeBindFeature("poly_out", 3);
  p.inst = std::make_shared<LinearPolynomial>("poly", std::vector{p.feature, p.weight, p.bias}, std::vector{p.out},
                                              precision, true);
  return p;
}
ParamLists PolynomialParams(const std::vector<int32_t>& weights) {
  ParamLists p;
  p.Add("aux:poly_weight_shift", MakeParamArray<int8_t>({6}))
      .Add("arg:poly_weight", MakeParamArray<int32_t>({3, 4}, weights))
      .Add("arg:poly_bias", MakeParamArray<int32_t>({7, 8, 9}));
  return p;
}

TEST(MxnetWeightBindingTest, LinearPolynomialOfFourteenBits) {
  std::vector<int32_t> weights(12, 0);
  // 4094 and -4096 are the outermost values accepted here: the loop below shows that 4095 and
  // -4097, one step further on each side, are refused.
  weights[0] = 4094;
  weights[1] = -4096;
  Polynomial poly = MakePolynomial(16);
  BindAll({poly.inst}, PolynomialParams(weights));
  EXPECT_EQ(poly.weight->GetData<int32_t>(), weights);
  // The bias has no shift of its own: it takes the weight's.
  EXPECT_EQ(poly.bias->attributes->shifts, std::vector<int8_t>{6});
  EXPECT_EQ(poly.bias->GetData<int32_t>(), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(poly.out->attributes->shifts, std::vector<int8_t>{2});

  // Only entry 1 changes, which is why the message speaks of "the 1 data": the number is the
  // entry's index. Entry 0 stays at its accepted 4094.
  for (int32_t outside : {4095, -4097}) {
    weights[1] = outside;
    EXPECT_DEATH(BindAll({MakePolynomial(16).inst}, PolynomialParams(weights)),
                 "internal error: Layer \"poly\": poly_weight's precision should be 14bit, but the 1 data is beyond "
                 "the 14-bit range\\.")
        << outside;
  }
  // The count of 12 is right and every value would fit in int8, so the refusal rests on the
  // array's type alone.
  EXPECT_EXIT(BindAll({MakePolynomial(8).inst}, PolynomialParams(std::vector<int32_t>(12, 1))),
              ::testing::ExitedWithCode(1),
              "^unsupported model: Layer \"poly\": poly_weight's inferred shape is 3x1x1x4, but param data has 0 "
              "elements\nHint: the param data type of poly_weight should be int8\n$");
}

TEST(MxnetWeightBindingTest, ElementwiseConstantInputs) {
  // Returns the constant together with its instruction so that the test can look at the tensor
  // after the bind. Each failure row calls it again and so starts from an unbound tensor.
  auto make = [] {
    auto a = MakeBindFeature("a", 2);
    a->SetShift(1);
    // Declared as 1x4x4x2 with no explicit type. The bind replaces both shape and type with those
    // of the array, here 1x1x1x2 and int32.
    auto constant = MakeBindTensor("const", {1, 4, 4, 2}, kTensorLiteralFeature);
    constant->attributes->shift_history = "const_shift";
    auto sum = MakeBindFeature("sum", 2);
    sum->attributes->shift_history = "sum_shift";
    return std::make_pair(constant, MakeElementwiseInst("add", ElementwiseInst::ADD, {a, constant}, sum));
  };
  auto [constant, add] = make();
  ParamLists p;
  // Neither value fits in int8, so they survive only if the tensor takes over the array's int32
  // type.
  p.Add("arg:const", MakeParamArray<int32_t>({1, 1, 1, 2}, {-300, 300}))
      .Add("aux:const_shift", MakeParamArray<int8_t>({4}))
      .Add("aux:sum_shift", MakeParamArray<int8_t>({3}));
  BindAll({add}, p);
  EXPECT_EQ(constant->GetRealDim(), (T4<uint32_t>{1, 1, 1, 2}));
  EXPECT_EQ(constant->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(constant->GetData<int32_t>(), (std::vector<int32_t>{-300, 300}));
  EXPECT_EQ(constant->attributes->shifts, std::vector<int8_t>{4});
  EXPECT_EQ(add->GetOutput()->attributes->shifts, std::vector<int8_t>{3});

  ParamLists unsigned_constant = Without(p, {"arg:const"});
  // The shape matches the valid constant, so only the type is refused. The 3 at the end of the
  // message is the code for uint8.
  unsigned_constant.Add("arg:const", MakeParamArray<uint8_t>({1, 1, 1, 2}, {1, 2}));
  ExpectBindFailures({
      {"uint8 constant", [=] { BindAll({make().second}, unsigned_constant); }, 1,
       "unsupported model: elementwise (mul_add) constant input type support int8,int32, get 3"},
      {"missing constant", [=] { BindAll({make().second}, Without(p, {"arg:const"})); }, 2,
       "incompatible MXNet or corrupted json/param: cannot find constant tensor data in param file. arg:const"},
  });
}

}  // namespace
}  // namespace qxdk
