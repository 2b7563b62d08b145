// The convolution family's values, worked out by hand in each case's comment: padding, strides,
// dilation and groups; the shift alignment of bias, sum-in and output with its rounding and
// saturation; the scale-quantised post-process; the transposed, 3-D and fully connected forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/all_layers.h"
#include "reference/tests/layer_case.h"

namespace qxdk::reference {
namespace {

using namespace qxdk::reference::testing;
using Type = qxir::Tensor::element_type_t;
using Shape = std::vector<std::uint32_t>;

// The operands of one convolution case; an empty bias or sum-in is absent.
struct Operand {
  Shape shape;
  Ints values{};
  std::vector<std::int32_t> shift = {0};
  Type type = qxir::Tensor::INT8;
};

std::vector<TensorPtr> ConvInputs(const TensorPtr& feature, const Operand& weight, const Operand& bias,
                                  const TensorPtr& sumin) {
  TensorPtr w = Constant("w", weight.shape, weight.type, weight.values, weight.shift);
  TensorPtr b = bias.values.empty() ? nullptr : Constant("b", bias.shape, qxir::Tensor::INT32, bias.values, bias.shift);
  return {feature, w, b, sumin};
}

struct ConvCase {
  const char* name;
  Operand input;
  Operand weight;
  Operand bias;
  Operand sumin;
  Operand output;
  qxir::SpatialPair stride{1, 1};
  qxir::SpatialPair padding{0, 0};
  qxir::SpatialPair dilation{1, 1};
  bool rounding = false;
  Ints want;
};

TEST(ConvEvalTest, ConvolutionAlignsShiftsAndFollowsTheGeometry) {
  const ConvCase kCases[] = {
      // 1..9 in a 3 x 3 map, a 3 x 3 kernel of ones, padding 1: each output is the sum of the
      // neighbourhood inside the map, e.g. the corner 1 + 2 + 4 + 5 = 12, the centre 45.
      {"zero padding",
       {{1, 3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
       {{1, 3, 3, 1}, Ints(9, 1)},
       {},
       {},
       {{1, 3, 3, 1}, {}, {0}, qxir::Tensor::INT16},
       {1, 1},
       {1, 1},
       {1, 1},
       false,
       {12, 21, 16, 27, 45, 33, 24, 39, 28}},
      // x(h, w) = 5h + w over 5 x 5; taps (2oh + 2kh, 2ow + 2kw) weighted 1, 2, 3, 4:
      // out(0, 0) = 0 + 2 * 2 + 3 * 10 + 4 * 12 = 82, out(0, 1) = 2 + 8 + 36 + 56 = 102,
      // out(1, 0) = 10 + 24 + 60 + 88 = 182, out(1, 1) = 12 + 28 + 66 + 96 = 202.
      {"stride and dilation",
       {{1, 5, 5, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
       {{1, 2, 2, 1}, {1, 2, 3, 4}},
       {},
       {},
       {{1, 2, 2, 1}, {}, {0}, qxir::Tensor::INT16},
       {2, 2},
       {0, 0},
       {2, 2},
       false,
       {82, 102, 182, 202}},
      // Four channels, weights of two: two groups. Channel 0 sums 1 + 2 = 3 of group 0; channel 1
      // weighs group 1's 3 and 4 by 1 and -1: -1.
      {"groups",
       {{1, 1, 1, 4}, {1, 2, 3, 4}},
       {{2, 1, 1, 2}, {1, 1, 1, -1}},
       {},
       {},
       {{1, 1, 1, 2}},
       {1, 1},
       {0, 0},
       {1, 1},
       false,
       {3, -1}},
      // Input shift 2, weight shift 1: the accumulator has shift 3. Channel 0: 3 * 2 + 5 * 1 = 11,
      // bias 1 at shift 1 shifted left by 2: 15; output shift 1: 15 / 4 = 3.75 gives 3 (floor).
      // Channel 1: -2 * 3 = -6, no bias: -1.5 gives -2.
      {"shift alignment, floor",
       {{1, 1, 1, 2}, {3, 5}, {2}},
       {{2, 1, 1, 2}, {2, 1, -2, 0}, {1}},
       {{2}, {1, 0}, {1}},
       {},
       {{1, 1, 1, 2}, {}, {1}},
       {1, 1},
       {0, 0},
       {1, 1},
       false,
       {3, -2}},
      // The same, rounding half up: 3.75 gives 4, -1.5 gives -1.
      {"shift alignment, rounding",
       {{1, 1, 1, 2}, {3, 5}, {2}},
       {{2, 1, 1, 2}, {2, 1, -2, 0}, {1}},
       {{2}, {1, 0}, {1}},
       {},
       {{1, 1, 1, 2}, {}, {1}},
       {1, 1},
       {0, 0},
       {1, 1},
       true,
       {4, -1}},
      // Per-channel weight shifts 0 and 1 against output shift 0: 7 >> 0 and 7 >> 1.
      {"per-channel weight shifts",
       {{1, 1, 1, 1}, {7}},
       {{2, 1, 1, 1}, {1, 1}, {0, 1}},
       {},
       {},
       {{1, 1, 1, 2}},
       {1, 1},
       {0, 0},
       {1, 1},
       false,
       {7, 3}},
      // 100 + 100 = 200 and -200 saturate to the int8 range.
      {"saturation",
       {{1, 1, 1, 2}, {100, 100}},
       {{2, 1, 1, 2}, {1, 1, -1, -1}},
       {},
       {},
       {{1, 1, 1, 2}},
       {1, 1},
       {0, 0},
       {1, 1},
       false,
       {127, -128}},
      // Weight shift 2: accumulator 3 at shift 2; the sum-in 5 at shift 1 joins shifted left by 1
      // (10): 13, output shift 0: 13 / 4 gives 3.
      {"sum-in",
       {{1, 1, 1, 1}, {3}},
       {{1, 1, 1, 1}, {1}, {2}},
       {},
       {{1, 1, 1, 1}, {5}, {1}},
       {{1, 1, 1, 1}},
       {1, 1},
       {0, 0},
       {1, 1},
       false,
       {3}},
  };
  for (const ConvCase& c : kCases) {
    const TensorPtr x = Feature("x", c.input.shape, c.input.type, c.input.shift);
    const TensorPtr s = c.sumin.values.empty() ? nullptr : Feature("s", c.sumin.shape, c.sumin.type, c.sumin.shift);
    const TensorPtr out = Feature("out", c.output.shape, c.output.type, c.output.shift);
    auto conv = std::make_shared<qxir::ConvolutionLayer>("conv", ConvInputs(x, c.weight, c.bias, s), std::vector{out},
                                                         c.stride, c.padding);
    conv->dilation = c.dilation;
    conv->enable_rounding = c.rounding;
    std::vector<std::pair<TensorPtr, Ints>> inputs{{x, c.input.values}};
    if (s) inputs.push_back({s, c.sumin.values});
    EXPECT_EQ(OutputOf(conv, inputs), c.want) << c.name;
  }
}

// The quantisation vectors of a scale-quantised case.
struct Vectors {
  std::vector<std::int8_t> bias_left_shift;
  std::vector<std::int32_t> output_scale;
  std::vector<std::int8_t> accu_right_shift;
  std::vector<std::int8_t> output_right_shift;
  std::vector<std::int8_t> sumin_left_shift;
  std::vector<std::int32_t> sumin_scale;
};

struct ScaledCase {
  const char* name;
  Ints input;
  Ints weight;
  Ints bias;
  Ints sumin;
  Type output_type;
  Vectors v;
  bool rounding;
  Ints want;
};

template <class L>
void SetVectors(L& layer, const Vectors& v) {
  layer.bias_left_shift = v.bias_left_shift;
  layer.output_scale = v.output_scale;
  layer.accu_right_shift = v.accu_right_shift;
  layer.output_right_shift = v.output_right_shift;
  layer.sumin_left_shift = v.sumin_left_shift;
  layer.sumin_scale = v.sumin_scale;
}

TEST(ConvEvalTest, ScaledConvolutionsRequantiseWithTheirVectors) {
  const ScaledCase kCases[] = {
      // 10 x 3 = 30, bias 5 << 2 = 20: 50; 50 >> 1 = 25, times 3 = 75; 75 >> 2 = 18.75 gives 18.
      {"scale stage", {10}, {3}, {5}, {}, qxir::Tensor::INT8, {{2}, {3}, {1}, {2}, {}, {}}, false, {18}},
      // The same rounding half up: 19.
      {"rounding", {10}, {3}, {5}, {}, qxir::Tensor::INT8, {{2}, {3}, {1}, {2}, {}, {}}, true, {19}},
      // 100 x 100 + 30000 = 40000 is cut to 32767 before the scale 2: 65534 >> 2 = 16383 (20000
      // without the 16-bit stage).
      {"16-bit stage", {100}, {100}, {30000}, {}, qxir::Tensor::INT16, {{0}, {2}, {0}, {2}, {}, {}}, false, {16383}},
      // An int32 output takes 30 + 20 = 50 without the scale stage.
      {"int32 output", {10}, {3}, {5}, {}, qxir::Tensor::INT32, {{2}, {3}, {1}, {0}, {}, {}}, false, {50}},
      // Sum-in 7 x 3 << 1 = 42; 30 + 42 = 72 >> 3 = 9.
      {"sum-in", {10}, {3}, {}, {7}, qxir::Tensor::INT8, {{}, {}, {}, {3}, {1}, {3}}, false, {9}},
      // A negative sum-in left shift shifts right: 21 >> 1 = 10; 40 >> 3 = 5.
      {"sum-in right shift", {10}, {3}, {}, {7}, qxir::Tensor::INT8, {{}, {}, {}, {3}, {-1}, {3}}, false, {5}},
      // A negative bias left shift is an arithmetic right shift: -5 >> 1 = -3; 30 - 3 = 27.
      {"bias right shift", {10}, {3}, {-5}, {}, qxir::Tensor::INT8, {{-1}, {}, {}, {0}, {}, {}}, false, {27}},
  };
  for (const ScaledCase& c : kCases) {
    const TensorPtr x = Feature("x", {1, 1, 1, 1});
    const TensorPtr s = c.sumin.empty() ? nullptr : Feature("s", {1, 1, 1, 1});
    const TensorPtr out = Feature("out", {1, 1, 1, 1}, c.output_type);
    const auto inputs = ConvInputs(x, {{1, 1, 1, 1}, c.weight}, {{1}, c.bias}, s);
    std::vector<std::pair<TensorPtr, Ints>> given{{x, c.input}};
    if (s) given.push_back({s, c.sumin});
    auto conv = std::make_shared<qxir::SConvolutionLayer>("sconv", inputs, std::vector{out});
    conv->stride = {1, 1};
    SetVectors(*conv, c.v);
    conv->enable_rounding = c.rounding;
    EXPECT_EQ(OutputOf(conv, given), c.want) << c.name;
    // A 1 x 1 transposed convolution with stride 1 computes the same.
    auto deconv = std::make_shared<qxir::SDeconvolutionLayer>("sdeconv", inputs, std::vector{out});
    deconv->stride = {1, 1};
    SetVectors(*deconv, c.v);
    deconv->enable_rounding = c.rounding;
    EXPECT_EQ(OutputOf(deconv, given), c.want) << c.name << " (transposed)";
  }
}

TEST(ConvEvalTest, DeconvolutionScattersEachInputThroughTheKernel) {
  struct Case {
    const char* name;
    Operand input;
    Operand weight;
    Shape output;
    qxir::SpatialPair stride, padding;
    Ints want;
  };
  const Case kCases[] = {
      // Stride 2 and a 2 x 2 kernel: out(2i + kh, 2j + kw) = x(i, j) x w(kh, kw), no overlap.
      {"stride 2",
       {{1, 2, 2, 1}, {1, 2, 3, 4}},
       {{1, 2, 2, 1}, {1, 10, 100, 1000}, {0}, qxir::Tensor::INT16},
       {1, 4, 4, 1},
       {2, 2},
       {0, 0},
       {1, 10, 2, 20, 100, 1000, 200, 2000, 3, 30, 4, 40, 300, 3000, 400, 4000}},
      // Stride 1, padding 1 over a row [1, 2, 3] with the kernel [1, 10, 100]: out(o) gathers
      // x(i) w(k) with i - 1 + k = o: 10 + 2 = 12, 100 + 20 + 3 = 123, 200 + 30 = 230.
      {"overlap and padding",
       {{1, 1, 3, 1}, {1, 2, 3}},
       {{1, 1, 3, 1}, {1, 10, 100}},
       {1, 1, 3, 1},
       {1, 1},
       {0, 1},
       {12, 123, 230}},
      // Two output channels of weights of one: two groups, each channel from its own input.
      {"groups", {{1, 1, 1, 2}, {2, 3}}, {{2, 1, 1, 1}, {5, 7}}, {1, 1, 1, 2}, {1, 1}, {0, 0}, {10, 21}},
  };
  for (const Case& c : kCases) {
    const TensorPtr x = Feature("x", c.input.shape);
    const TensorPtr out = Feature("out", c.output, qxir::Tensor::INT16);
    auto deconv = std::make_shared<qxir::DeconvolutionLayer>(
        "deconv", ConvInputs(x, c.weight, {}, nullptr), std::vector{out}, c.stride, c.padding, qxir::SpatialPair{0, 0});
    EXPECT_EQ(OutputOf(deconv, {{x, c.input.values}}), c.want) << c.name;
  }
}

TEST(ConvEvalTest, Conv3dSlidesOverDepthToo) {
  // Input depth [1, 2, 3], kernel depth 2 weighted 1 and 10: 1 + 20 = 21 and 2 + 30 = 32; with one
  // plane of padding before the depth, first the padding and 1: 10.
  struct Case {
    const char* name;
    std::vector<std::int32_t> padding;
    Shape output;
    Ints want;
  };
  const Case kCases[] = {{"no padding", {0, 0, 0}, {1, 1, 1, 2, 1}, {21, 32}},
                         {"padding before", {0, 0, 1, 0, 0, 0}, {1, 1, 1, 3, 1}, {10, 21, 32}}};
  for (const Case& c : kCases) {
    const TensorPtr x = Feature("x", {1, 1, 1, 3, 1});
    const TensorPtr out = Feature("out", c.output);
    auto conv = std::make_shared<qxir::Conv3dLayer>("conv3d", ConvInputs(x, {{1, 1, 1, 2, 1}, {1, 10}}, {}, nullptr),
                                                    std::vector{out});
    conv->kernel_ = {1, 1, 2};
    conv->stride_ = {1, 1, 1};
    conv->dilation_ = {1, 1, 1};
    conv->padding_ = c.padding;
    conv->output_right_shift_ = {0};
    EXPECT_EQ(OutputOf(conv, {{x, {1, 2, 3}}}), c.want) << c.name;
  }
}

TEST(ConvEvalTest, FullyConnectedAndPolynomialLayersMapTheChannels) {
  // Rows [1, 2, 3] and [4, 5, 6] through the weights [1, 0, -1] (bias 10) and [1, 1, 1]:
  // 1 - 3 + 10 = 8 and 6; 4 - 6 + 10 = 8 and 15.
  const TensorPtr x = Feature("x", {2, 3});
  const TensorPtr out = Feature("out", {2, 2});
  auto linear = std::make_shared<qxir::SLinear>(
      "fc", ConvInputs(x, {{2, 1, 1, 3}, {1, 0, -1, 1, 1, 1}}, {{2}, {10, 0}}, nullptr), std::vector{out});
  linear->output_right_shift_ = {0};
  EXPECT_EQ(OutputOf(linear, {{x, {1, 2, 3, 4, 5, 6}}}), (Ints{8, 6, 8, 15}));

  // Input [3, 4] at shift 2, weights at shift 0, biases at shift 2, output shift 1 (a right shift
  // by 1): (3 + 4 + 4) / 2 = 5.5 gives 5, 6 / 2 = 3, (-4 + 8) / 2 = 2.
  const TensorPtr p = Feature("p", {1, 1, 1, 2}, qxir::Tensor::INT8, {2});
  const TensorPtr py = Feature("py", {1, 1, 1, 3}, qxir::Tensor::INT8, {1});
  auto poly = std::make_shared<qxir::LinearPolynomial>(
      "poly",
      std::vector{p, Constant("pw", {3, 1, 1, 2}, qxir::Tensor::INT8, {1, 1, 2, 0, 0, -1}),
                  Constant("pb", {3}, qxir::Tensor::INT32, {4, 0, 8}, {2})},
      std::vector{py});
  EXPECT_EQ(OutputOf(poly, {{p, {3, 4}}}), (Ints{5, 3, 2}));

  // Per channel: each channel by its own weight, 3 x 2 and 4 x 3.
  const TensorPtr pc = Feature("pc", {1, 1, 1, 2});
  auto per_channel =
      std::make_shared<qxir::LinearPolynomial>("poly",
                                               std::vector{pc, Constant("pw", {2, 1, 1, 1}, qxir::Tensor::INT8, {2, 3}),
                                                           Constant("pb", {2}, qxir::Tensor::INT32, {0, 0})},
                                               std::vector{Feature("pcy", {1, 1, 1, 2})});
  per_channel->per_channel_mode = true;
  EXPECT_EQ(OutputOf(per_channel, {{pc, {3, 4}}}), (Ints{6, 12}));
}

TEST(ConvEvalTest, FourteenBitPolynomialsTakeTheMarchsTwoConvolutions) {
  // Features at shift 0, weights at shift 6 and outputs at shift 0 unless given: the exact value is
  // floor(sum of x w / 64). Of 96 = 64 + 32 times 2, the low sum 64 rounds to 0 at 1 / 128 on the
  // march (2, not 3); of 40 the per-channel rounding at 1 / 64 gives 1 where the exact value is 0.
  // Four low bytes of 63 times 127 sum to 32004, whose rounded 250 the int8 low result cuts to 127:
  // 127 x 2 / 4 = 63 at the output shift -2, where the exact value is 32004 / 256 = 125.
  struct Case {
    const char* name;
    bool per_channel;
    Ints weights;
    Ints x;
    std::int32_t output_shift;
    Ints exact;
    Ints on_march;
  };
  const Case kCases[] = {
      {"full matrix, the low sum rounded away", false, {96, -65}, {2, 0}, 0, {3}, {2}},
      {"full matrix, the same either way", false, {96, -65}, {2, 1}, 0, {1}, {1}},
      {"per channel, the low sum rounded up", true, {40, 10}, {1, 1}, 0, {0, 0}, {1, 0}},
      {"full matrix, a low sum past int8", false, {63, 63, 63, 63}, {127, 127, 127, 127}, -2, {125}, {63}},
  };
  for (const Case& c : kCases) {
    const std::uint32_t c_in = static_cast<std::uint32_t>(c.x.size());
    const std::uint32_t n = c.per_channel ? c_in : 1;
    const TensorPtr x = Feature("x", {1, 1, 1, c_in});
    auto poly = std::make_shared<qxir::LinearPolynomial>(
        "poly",
        std::vector{x, Constant("w", {n, 1, 1, c.per_channel ? 1 : c_in}, qxir::Tensor::INT16, c.weights, {6}),
                    Constant("b", {n}, qxir::Tensor::INT32, Ints(n, 0), {6})},
        std::vector{Feature("y", {1, 1, 1, n}, qxir::Tensor::INT8, {c.output_shift})});
    poly->precision = 14;
    poly->per_channel_mode = c.per_channel;
    EXPECT_EQ(OutputOf(poly, {{x, c.x}}), c.exact) << c.name;
    for (std::uint32_t march : {kMarchQ7, kMarchV31}) {
      EvaluateOptions options;
      options.march = march;
      EXPECT_EQ(OutputOf(poly, {{x, c.x}}, options), c.on_march) << c.name << " on march " << march;
    }
  }
  // A weight past 14 bits has no two bytes the march could take.
  const TensorPtr x = Feature("x", {1, 1, 1, 1});
  auto wide = std::make_shared<qxir::LinearPolynomial>(
      "poly",
      std::vector{x, Constant("w", {1, 1, 1, 1}, qxir::Tensor::INT16, {9000}, {6}),
                  Constant("b", {1}, qxir::Tensor::INT32, {0}, {6})},
      std::vector{Feature("y", {1, 1, 1, 1})});
  wide->precision = 14;
  EvaluateOptions options;
  options.march = kMarchQ7A;
  EXPECT_EQ(ErrorOf([&] {
              OutputOf(wide, {{x, {1}}}, options);
            }),
            "ERROR: layer poly (LinearPolynomial): weight w holds 9000, which does not fit 14 bits");
}

TEST(ConvEvalTest, UndefinedSettingsEndWithAnErrorNamingTheLayer) {
  const TensorPtr x = Feature("x", {1, 1, 1, 4});
  const TensorPtr out = Feature("out", {1, 1, 1, 2});
  auto conv = [&](Operand weight) {
    return std::make_shared<qxir::ConvolutionLayer>("c1", ConvInputs(x, weight, {}, nullptr), std::vector{out},
                                                    qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  };
  auto sconv = [&](const Vectors& v) {
    auto layer = std::make_shared<qxir::SConvolutionLayer>("s1", ConvInputs(x, {{2, 1, 1, 4}, Ints(8, 1)}, {}, nullptr),
                                                           std::vector{out});
    layer->stride = {1, 1};
    SetVectors(*layer, v);
    return layer;
  };
  const Ints four{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    std::string want;
  };
  const Case kCases[] = {
      {"groups", conv({{2, 1, 1, 3}, Ints(6, 1)}),
       "ERROR: layer c1 (Convolution): feature channel count 4 is no multiple of the weight's channel count 3"},
      {"weight shifts", conv({{2, 1, 1, 4}, Ints(8, 1), {0, 0, 0}}),
       "ERROR: layer c1 (Convolution): tensor w has 3 shifts for 2 channels (one shift, or one per channel)"},
      {"short weight", conv({{2, 1, 1, 4}, Ints(3, 1)}),
       "ERROR: layer c1 (Convolution): constant w holds 3 bytes where its shape of int8 needs 8"},
      {"no output shift", sconv({}), "ERROR: layer s1 (SConvolution): output_right_shift is empty"},
      {"half a scale stage", sconv({{}, {3}, {}, {0}, {}, {}}),
       "ERROR: layer s1 (SConvolution): accu_right_shift is empty while output_scale is given: the scale stage of "
       "the output is not defined"},
      {"vector length", sconv({{}, {}, {}, {1, 2, 3}, {}, {}}),
       "ERROR: layer s1 (SConvolution): output_right_shift holds 3 entries for 2 channels (one entry, or one per "
       "channel)"},
      {"negative right shift", sconv({{}, {}, {}, {-1}, {}, {}}),
       "ERROR: layer s1 (SConvolution): output_right_shift -1 of channel 0 is negative"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ErrorOf([&] { OutputOf(c.layer, {{x, four}}); }), c.want) << c.name;
}

// A ReLU that alone reads a convolution's 32-bit output is the convolution's own rectifier: it
// keeps 0 and up, far past int16, and clears the negatives. With a second reader the ReLU stands
// alone, and a 32-bit ReLU alone has no bound.
TEST(ConvEvalTest, ReluOfAConvolutions32BitOutputIsItsRectifier) {
  const TensorPtr x = Feature("x", {1, 1, 1, 2});
  const TensorPtr wide = Feature("wide", {1, 1, 1, 2}, qxir::Tensor::INT32);
  const TensorPtr y = Feature("y", {1, 1, 1, 2}, qxir::Tensor::INT32);
  // Channel 0: 100 x 1000 + 100 x 1000 = 200000; channel 1: -100 x 1000 = -100000.
  auto conv = std::make_shared<qxir::ConvolutionLayer>(
      "conv", ConvInputs(x, {{2, 1, 1, 2}, {1000, 1000, -1000, 0}, {0}, qxir::Tensor::INT16}, {}, nullptr),
      std::vector{wide}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  auto relu = std::make_shared<qxir::ReluLayer>("relu", std::vector{wide}, std::vector{y});
  TensorValues given{{"x", Filled(*x, {100, 100})}};
  const Evaluation result = Evaluate({conv, relu}, given);
  const qxir::Tensor& out = result.tensors.at("y");
  EXPECT_EQ((Ints{GetInt(out, 0), GetInt(out, 1)}), (Ints{200000, 0}));

  const TensorPtr z = Feature("z", {1, 1, 1, 2}, qxir::Tensor::INT32);
  auto copy = std::make_shared<qxir::ReluLayer>("other", std::vector{wide}, std::vector{z});
  EXPECT_EQ(ErrorOf([&] {
              Evaluate({conv, relu, copy}, given);
            }),
            "ERROR: layer relu (Relu): input wide has element type int32; a ReLU bound is defined for int8 and int16");
}

}  // namespace
}  // namespace qxdk::reference
