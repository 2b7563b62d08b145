// The poolings' and reductions' values, worked out by hand in each case's comment: the integer
// average of the window, padding in sums and maxima, the requantisation of the scaled kinds with its
// rounding, the first position of a maximum, the arithmetic of a march that approximates a mean, and
// the layers the evaluation refuses.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_case.h"

namespace qxdk::reference {
namespace {

using namespace qxdk::reference::testing;
using Shape = std::vector<std::uint32_t>;
using Type = qxir::Tensor::element_type_t;

struct Case {
  const char* name;
  std::shared_ptr<qxir::Layer> layer;
  Ints input;
  Ints want;
};

// A one-input layer of kind L from an input of `in` to an output of `out`.
template <class L>
std::shared_ptr<L> Make(const Shape& in, const Shape& out, Type out_type = qxir::Tensor::INT8) {
  return std::make_shared<L>("pool", std::vector{Feature("x", in)}, std::vector{Feature("y", out, out_type)});
}

template <class L>
std::shared_ptr<L> Window(const Shape& in, const Shape& out, qxir::SpatialPair kernel, qxir::SpatialPair stride,
                          qxir::SpatialPair padding) {
  auto layer = Make<L>(in, out);
  layer->kernel = kernel;
  layer->stride = stride;
  layer->padding = padding;
  return layer;
}

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(OutputOf(c.layer, {{c.layer->input_tensors[0], c.input}}), c.want) << c.name;
  }
}

TEST(PoolEvalTest, PlainPoolingsAverageByTheScaledReciprocalAndKeepTheLargestValue) {
  auto boundary = Window<qxir::MaxPoolingLayer>({1, 1, 1, 1}, {1, 3, 3, 1}, {1, 1}, {1, 1}, {1, 1});
  boundary->pad_mode = qxir::MaxPoolingLayer::BOUNDARY;
  auto global_avg = Make<qxir::GlobalAvgPoolingLayer>({1, 7, 7, 1}, {1, 1, 1, 1});
  global_avg->result_right_shift = 10;
  ExpectCases({
      // 2 x 2 windows: multiplier 512 / 4 = 128; (10 + 20 + 30 + 40) x 128 >> 9 = 25.
      {"2 x 2 average",
       Window<qxir::AvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1}, {2, 2}, {2, 2}, {0, 0}),
       {10, 20, 30, 40},
       {25}},
      // 3 x 3: the multiplier 512 / 9 = 56.9 rounds down to 56; nine 9s give 81 x 56 >> 9 = 8.
      {"3 x 3 average",
       Window<qxir::AvgPoolingLayer>({1, 3, 3, 1}, {1, 1, 1, 1}, {3, 3}, {1, 1}, {0, 0}),
       Ints(9, 9),
       {8}},
      // Padding 1 around one value: every window holds 100 and three zeros: 100 x 128 >> 9 = 25.
      {"padding counts as zero",
       Window<qxir::AvgPoolingLayer>({1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2}, {2, 2}, {1, 1}),
       {100},
       {25}},
      // -1 x 128 >> 9 rounds toward minus infinity: -1.
      {"average floor",
       Window<qxir::AvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1}, {2, 2}, {2, 2}, {0, 0}),
       {-1, 0, 0, 0},
       {-1}},
      // 7 x 7 with result_right_shift 10: multiplier trunc(1024 / 49) = 20; 49 x 49 = 2401,
      // 2401 x 20 >> 10 = 46.
      {"global average", global_avg, Ints(49, 49), {46}},
      // Padding 1 on each side of a 2 x 2 map: each window holds one input value, which is the
      // maximum although it is negative (padding takes no part).
      {"max over padding",
       Window<qxir::MaxPoolingLayer>({1, 2, 2, 1}, {1, 2, 2, 1}, {2, 2}, {2, 2}, {1, 1}),
       {-5, -3, -7, -9},
       {-5, -3, -7, -9}},
      // A 1 x 1 window over padding 1 of a single value: the padded windows give the int8 minimum,
      // or with boundary padding the value itself.
      {"max constant padding",
       Window<qxir::MaxPoolingLayer>({1, 1, 1, 1}, {1, 3, 3, 1}, {1, 1}, {1, 1}, {1, 1}),
       {5},
       {-128, -128, -128, -128, 5, -128, -128, -128, -128}},
      {"max boundary padding", boundary, {5}, Ints(9, 5)},
      // A window far larger than the map reads the map alone.
      {"huge window",
       Window<qxir::MaxPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1}, {1 << 30, 1 << 30}, {1, 1}, {0, 0}),
       {3, -4, 8, 1},
       {8}},
      // Per channel over the whole map: 4 and -1.
      {"global max",
       Make<qxir::GlobalMaxPoolingLayer>({1, 2, 2, 2}, {1, 1, 1, 2}),
       {1, -1, 4, -2, 3, -3, 2, -4},
       {4, -1}},
  });
}

TEST(PoolEvalTest, AGlobalAverageShiftsItsSumBeforeTheMultiplier) {
  // 7 x 7 at result_right_shift 10: multiplier trunc(1024 / 49) = 20, whatever the sum shift.
  auto shifted = [](std::uint32_t sum_shift) {
    auto layer = Make<qxir::GlobalAvgPoolingLayer>({1, 7, 7, 1}, {1, 1, 1, 1});
    layer->result_right_shift = 10;
    layer->sum_right_shift = sum_shift;
    return layer;
  };
  ExpectCases({
      // 2401 >> 2 = 600; 600 x 20 >> 10 = 11 (without the shift 46).
      {"sum shift 2", shifted(2), Ints(49, 49), {11}},
      // -2401 >> 2 rounds down to -601; -601 x 20 = -12020 >> 10 = -12.
      {"negative sum rounds down", shifted(2), Ints(49, -49), {-12}},
      // 49 x 100 = 4900 >> 12 = 1; 20 >> 10 = 0.
      {"sum shifted to 1", shifted(12), Ints(49, 100), {0}},
  });
}

// A float32 output holds the real value of the shifted sum times the multiplier, at each channel's
// input shift plus the result shift, unrounded; the output's own shift scales nothing.
TEST(PoolEvalTest, AGlobalAverageIntoFloat32GivesTheRealValueOfItsProduct) {
  struct RealCase {
    const char* name;
    Shape in;
    std::vector<std::int32_t> in_shift;
    std::uint32_t result_shift, sum_shift;
    Ints input;
    std::vector<double> want;
  };
  const RealCase cases[] = {
      // 2401 x trunc(1024 / 49) = 48020, at shift 4 + 10: 2.930908203125 (the int8 output 46 at
      // shift 4 would be 2.875).
      {"7 x 7", {1, 7, 7, 1}, {4}, 10, 0, Ints(49, 49), {48020.0 / 16384}},
      // 2 x 2 at shift 9: multiplier 128; sums 10 and -5 at input shifts 4 and 2: 1280 / 2^13 and
      // -640 / 2^11.
      {"per-channel shifts", {1, 2, 2, 2}, {4, 2}, 9, 0, {1, -1, 2, -1, 3, -1, 4, -2}, {0.15625, -0.3125}},
      // -2401 >> 2 rounds down to -601; -601 x 20 = -12020 at shift 0 + 10.
      {"sum shift", {1, 7, 7, 1}, {0}, 10, 2, Ints(49, -49), {-12020.0 / 1024}},
  };
  for (const RealCase& c : cases) {
    auto layer = std::make_shared<qxir::GlobalAvgPoolingLayer>(
        "pool", std::vector{Feature("x", c.in, qxir::Tensor::INT8, c.in_shift)},
        std::vector{Feature("y", {1, 1, 1, c.in[3]}, qxir::Tensor::F32, {7})});
    layer->result_right_shift = c.result_shift;
    layer->sum_right_shift = c.sum_shift;
    const Evaluation result = Evaluate({layer}, {{"x", Filled(*layer->input_tensors[0], c.input)}}, {});
    const qxir::Tensor& y = result.tensors.at("y");
    ASSERT_EQ(y.element_type, qxir::Tensor::F32) << c.name;
    std::vector<double> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(GetFloat(y, i));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PoolEvalTest, AHeatMapGivesThePositionOfEachWindowsMaximumChannelMajor) {
  auto heatmap = [](const Shape& in, const Shape& out, qxir::SpatialPair kernel, qxir::SpatialPair padding) {
    auto layer = Window<qxir::MaxPoolingLayer>(in, out, kernel, {1, 1}, padding);
    layer->heatmap_mode = true;
    return layer;
  };
  ExpectCases({
      // A 2 x 3 map of two channels, 2 x 2 windows at columns 0 and 1. Channel 0 rows (1 5 2) and
      // (3 0 5): the maxima 5 at position 1, then 5 first at position 0 (again at 3). Channel 1 rows
      // (-3 -4 -2) and (-1 -5 -1): -1 at position 2, then -1 at 3. Channel-major: 1, 0 then 2, 3.
      {"first position of the maximum",
       heatmap({1, 2, 3, 2}, {1, 1, 2, 2}, {2, 2}, {0, 0}),
       {1, -3, 5, -4, 2, -2, 3, -1, 0, -5, 5, -1},
       {1, 0, 2, 3}},
      // One value padded by 1 into four 2 x 2 windows; it sits at position 3, 2, 1 and 0 of them.
      {"positive value among padding", heatmap({1, 1, 1, 1}, {1, 2, 2, 1}, {2, 2}, {1, 1}), {5}, {3, 2, 1, 0}},
      // Padding holds 0, above -5: the first padded tap of each window wins.
      {"padding holds zero", heatmap({1, 1, 1, 1}, {1, 2, 2, 1}, {2, 2}, {1, 1}), {-5}, {0, 0, 0, 1}},
  });
}

TEST(PoolEvalTest, ScaledPoolingsRequantiseTheirSum) {
  auto savg = [](bool) {
    auto layer = Window<qxir::SAvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1}, {2, 2}, {2, 2}, {0, 0});
    layer->accu_right_shift = {1};
    layer->output_scale = {3};
    layer->output_right_shift = {2};
    return layer;
  };
  auto sglobal = [](bool rounding) {
    auto layer = Make<qxir::SGlobalAvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1});
    layer->accu_right_shift = {1};
    layer->output_scale = {3};
    layer->output_right_shift = {2};
    layer->enable_rounding = rounding;
    return layer;
  };
  const Ints x{10, 20, 30, 41};
  ExpectCases({
      // Sum 101; rounding half up at both shifts: (101 + 1) >> 1 = 51, x 3 = 153, (153 + 2) >> 2 = 38.
      {"window, rounding", savg(true), x, {38}},
      // Rounding down: 101 >> 1 = 50, x 3 = 150, 150 >> 2 = 37.
      {"global, floor", sglobal(false), x, {37}},
      {"global, rounding", sglobal(true), x, {38}},
  });
}

// Told a march that computes a mean only approximately, the evaluation takes the march's
// arithmetic; every other mean, and every mean without a march, keeps its exact value.
TEST(PoolEvalTest, AMeanTakesTheArithmeticOfAMarchThatApproximatesIt) {
  struct MarchCase {
    const char* name;
    uint32_t march;
    Shape in;
    Type type;
    int dim;
    int64_t entry;  // every input element
    int64_t want;
  };
  const MarchCase kCases[] = {
      // (56 x 32767 >> 6) = 28671, x 18724 >> 14 = 32765 (32765.4); the mean is 32767.
      {"doraq, int16 over 56 columns", kMarchV31, {1, 1, 56, 1}, qxir::Tensor::INT16, 2, 32767, 32765},
      // 504 >> 6 = 7, x 18724 >> 14 = 7 (7.9998); the mean is 9.
      {"doraq-e, int16 over 56 columns of 9", kMarchV3E, {1, 1, 56, 1}, qxir::Tensor::INT16, 2, 9, 7},
      {"no march", kMarchUnset, {1, 1, 56, 1}, qxir::Tensor::INT16, 2, 32767, 32767},
      {"doraq, int16 over 64 columns", kMarchV31, {1, 1, 64, 1}, qxir::Tensor::INT16, 2, 32767, 32767},
      {"doraq, int8 over 56 columns", kMarchV31, {1, 1, 56, 1}, qxir::Tensor::INT8, 2, 127, 127},
      {"velna2, int8 over 200 channels", kMarchQ7A, {1, 1, 1, 200}, qxir::Tensor::INT8, 3, 127, 127},
  };
  for (const MarchCase& c : kCases) {
    Shape out = c.in;
    out[static_cast<size_t>(c.dim)] = 1;
    auto layer = std::make_shared<qxir::MeanLayer>("mean", std::vector{Feature("x", c.in, c.type)},
                                                   std::vector{Feature("y", out, c.type)});
    layer->dim = c.dim;
    EvaluateOptions options;
    options.march = c.march;
    const Ints input(size_t{c.in[2]} * c.in[3], c.entry);
    EXPECT_EQ(OutputOf(layer, {{layer->input_tensors[0], input}}, options), Ints{c.want}) << c.name;
  }
}

TEST(PoolEvalTest, ReductionsAlongOneAxis) {
  auto mean = [](const Shape& in, const Shape& out, int dim) {
    auto layer = Make<qxir::MeanLayer>(in, out);
    layer->dim = dim;
    return layer;
  };
  auto smean = Make<qxir::SMeanLayer>({1, 1, 1, 3}, {1, 1, 1, 1});
  smean->dim = 3;
  smean->accu_right_shift = {1};
  smean->output_scale = {3};
  smean->output_right_shift = {2};
  auto reduce = [](const Shape& in, const Shape& out, std::uint32_t axis, bool index) {
    auto layer = Make<qxir::ReduceMaxLayer>(in, out);
    layer->reduce_axis = axis;
    layer->return_index = index;
    return layer;
  };
  auto ssum = [](int dim, const Shape& out) {
    auto layer = Make<qxir::SSumLayer>({1, 2, 1, 2}, out);
    layer->dim = dim;
    layer->output_right_shift = {1};
    return layer;
  };
  ExpectCases({
      // 7 / 3 = 2.33 gives 2; -7 / 3 = -2.33 gives -3 (toward minus infinity).
      {"mean over channels", mean({1, 1, 2, 3}, {1, 1, 2, 1}, 3), {1, 2, 4, -1, -2, -4}, {2, -3}},
      // Over H, per channel: (1 + 4) / 2 = 2, (10 + 20) / 2 = 15.
      {"mean over rows", mean({1, 2, 1, 2}, {1, 1, 1, 2}, 1), {1, 10, 4, 20}, {2, 15}},
      // Sum 60 >> 1 = 30, x 3 = 90, 90 >> 2 = 22 (22.5 rounded down).
      {"scaled mean", smean, {10, 20, 30}, {22}},
      // Along W of two channels: 5 (first at position 1) and 7 (first at position 0).
      {"reduce max values", reduce({1, 1, 3, 2}, {1, 1, 1, 2}, 2, false), {1, 7, 5, 7, 5, 2}, {5, 7}},
      {"reduce max indices", reduce({1, 1, 3, 2}, {1, 1, 1, 2}, 2, true), {1, 7, 5, 7, 5, 2}, {1, 0}},
      {"reduce max of a matrix", reduce({2, 3}, {2, 1}, 1, false), {3, 1, 2, -1, -5, 0}, {3, 0}},
      // The default dim sums the channels: 1 + 2 = 3 >> 1 = 1 and 3 + 4 = 7 >> 1 = 3; dim 1 sums
      // the rows: (1 + 3) >> 1 = 2 and (2 + 4) >> 1 = 3.
      {"sum, default dim", ssum(std::numeric_limits<std::int32_t>::max(), {1, 2, 1, 1}), {1, 2, 3, 4}, {1, 3}},
      {"sum over rows", ssum(1, {1, 1, 1, 2}), {1, 2, 3, 4}, {2, 3}},
  });
}

TEST(PoolEvalTest, ReduceMinAsThePythonModuleBuildsIt) {
  // min(x) = -1 - max(-1 - x): a subtraction from a constant of -1, the maximum, a second
  // subtraction. Over [3, -128, 127, 0]: -1 - max(-4, 127, -128, -1) = -128; over [5, 2, 9, 6]:
  // -1 - (-3) = 2.
  const TensorPtr x = Feature("x", {1, 1, 2, 4});
  const TensorPtr negated = Feature("negated", {1, 1, 2, 4});
  const TensorPtr maxima = Feature("maxima", {1, 1, 2, 1});
  const TensorPtr out = Feature("out", {1, 1, 2, 1});
  auto reduce = std::make_shared<qxir::ReduceMaxLayer>("max", std::vector{negated}, std::vector{maxima});
  reduce->reduce_axis = 3;
  const std::vector<std::shared_ptr<qxir::Layer>> model = {
      std::make_shared<qxir::ElementwiseSub>(
          "before", std::vector{Constant("ones", {1, 1, 2, 4}, qxir::Tensor::INT8, Ints(8, -1)), x},
          std::vector{negated}),
      reduce,
      std::make_shared<qxir::ElementwiseSub>(
          "after", std::vector{Constant("ones_after", {1, 1, 2, 1}, qxir::Tensor::INT8, Ints(2, -1)), maxima},
          std::vector{out}),
  };
  TensorValues given;
  given["x"] = Filled(*x, {3, -128, 127, 0, 5, 2, 9, 6});
  const Evaluation evaluation = Evaluate(model, given);
  const qxir::Tensor& result = evaluation.tensors.at("out");
  EXPECT_EQ(GetInt(result, 0), -128);
  EXPECT_EQ(GetInt(result, 1), 2);
}

TEST(PoolEvalTest, ChannelMaximaAndSums) {
  auto channel_max = [](const Shape& in, const Shape& out, bool score, bool index, int groups) {
    auto layer = Make<qxir::ChannelMaxLayer>(in, out);
    layer->keep_score = score;
    layer->keep_index = index;
    layer->group_number = groups;
    layer->class_offset = 10;
    return layer;
  };
  const Ints pixels{5, 9, 9, -1, -3, -2};
  // An input quantised per channel (as a front end's convolution output is) and its two output
  // channels: the check of the shifts once read past the output's two.
  auto per_channel = channel_max({1, 1, 2, 3}, {1, 1, 2, 2}, true, true, 1);
  per_channel->input_tensors[0]->shift = {4, 4, 4};
  per_channel->output_tensors[0]->shift = {4, 4};
  ExpectCases({
      {"index and score, a shift per channel", per_channel, pixels, {11, 9, 10, -1}},
      // Pixel 0: 9 first at channel 1, index 10 + 1; pixel 1: -1 at channel 0. Index, then score.
      {"index and score", channel_max({1, 1, 2, 3}, {1, 1, 2, 2}, true, true, 1), pixels, {11, 9, 10, -1}},
      {"index only", channel_max({1, 1, 2, 3}, {1, 1, 2, 1}, false, true, 1), pixels, {11, 10}},
      // Three groups of two channels: 2, 5, -1.
      {"grouped scores", channel_max({1, 1, 1, 6}, {1, 1, 1, 3}, true, false, 3), {1, 2, 5, 4, -1, -2}, {2, 5, -1}},
      // Indices count within their group: 1, 0 and 0, each plus the offset 10.
      {"grouped indices", channel_max({1, 1, 1, 6}, {1, 1, 1, 3}, false, true, 3), {1, 2, 5, 4, -1, -2}, {11, 10, 10}},
      // Two groups of three: 5 at 2 and 4 at 0, each group's index followed by its score.
      {"grouped indices and scores",
       channel_max({1, 1, 1, 6}, {1, 1, 1, 4}, true, true, 2),
       {1, 2, 5, 4, -1, -2},
       {12, 5, 10, 4}},
      // 100 + 100 + 100 - 50 = 250 without 8-bit saturation; in an int8 output it saturates.
      {"channel sum",
       Make<qxir::ChannelSumLayer>({1, 1, 1, 4}, {1, 1, 1, 1}, qxir::Tensor::INT16),
       {100, 100, 100, -50},
       {250}},
      {"channel sum saturates", Make<qxir::ChannelSumLayer>({1, 1, 1, 4}, {1, 1, 1, 1}), {100, 100, 100, -50}, {127}},
  });
}

// A dilation by a kernel_h x kernel_w window from an input of `in` to an output of `out`, its values
// compared as `type`.
std::shared_ptr<qxir::DilateLayer> Dilate(const Shape& in, const Shape& out, qxir::SpatialPair kernel,
                                          const std::string& type = "int8") {
  auto layer = Make<qxir::DilateLayer>(in, out);
  layer->kernel = kernel;
  layer->element_type_ = type;
  return layer;
}

TEST(PoolEvalTest, DilationsKeepTheLargestValueOfEachWindow) {
  ExpectCases({
      // A 3 x 3 window centred on each position of a 3 x 3 map: the corner windows hold four values.
      {"centred 3 x 3",
       Dilate({1, 3, 3, 1}, {1, 3, 3, 1}, {3, 3}),
       {1, -2, 3, -4, 5, -6, 7, -8, 9},
       {5, 5, 5, 7, 9, 9, 7, 9, 9}},
      // Windows (-1, 0), (0, 1) and (1, 2), as for the even window below. Compared unsigned, the byte
      // of -1 (255) is the largest and -128 (128) beats 127.
      {"uint8 bytes", Dilate({1, 1, 3, 1}, {1, 1, 3, 1}, {1, 2}, "uint8"), {127, -128, -1}, {127, -128, -1}},
      {"int8 values", Dilate({1, 1, 3, 1}, {1, 1, 3, 1}, {1, 2}), {127, -128, -1}, {127, 127, -1}},
      // A 2-wide window over 3 columns into 3 outputs reaches one column past the map, on the left
      // (rounded up): outputs read columns (-1, 0), (0, 1) and (1, 2).
      {"even window", Dilate({1, 1, 3, 1}, {1, 1, 3, 1}, {1, 2}), {4, 2, 6}, {4, 4, 6}},
      // Without reach past the map: the windows of a 2 x 2 kernel over a 2 x 3 map into 1 x 2.
      {"valid windows", Dilate({1, 2, 3, 1}, {1, 1, 2, 1}, {2, 2}), {1, 8, 2, 3, 4, 9}, {8, 9}},
      // Channels apart: each channel keeps its own maximum.
      {"per channel", Dilate({1, 1, 2, 2}, {1, 1, 2, 2}, {1, 3}), {1, -1, 3, -3}, {3, -1, 3, -1}},
  });
}

TEST(PoolEvalTest, UndefinedSettingsEndWithAnErrorNamingTheLayer) {
  // A boundary padding that a window reaches: without padding the mode changes nothing.
  auto heatmap = Window<qxir::MaxPoolingLayer>({1, 2, 2, 1}, {1, 2, 2, 1}, {2, 2}, {2, 2}, {1, 1});
  heatmap->heatmap_mode = true;
  auto rescaled = Window<qxir::AvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1}, {2, 2}, {2, 2}, {0, 0});
  rescaled->output_tensors[0]->shift = {3};
  heatmap->pad_mode = qxir::MaxPoolingLayer::BOUNDARY;
  auto sum_shift = Make<qxir::GlobalAvgPoolingLayer>({1, 2, 2, 1}, {1, 1, 1, 1});
  sum_shift->sum_right_shift = 32;
  auto axis = Make<qxir::ReduceMaxLayer>({1, 2, 2, 1}, {1, 2, 2, 1});
  axis->reduce_axis = 4;
  auto wide_index = Make<qxir::ReduceMaxLayer>({1, 1, 300, 1}, {1, 1, 1, 1});
  wide_index->reduce_axis = 2;
  wide_index->return_index = true;
  struct Error {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    std::string want;
  };
  const Error kCases[] = {
      {"heatmap of boundary padding", heatmap,
       "ERROR: layer pool (MaxPooling): pad_mode BOUNDARY with heatmap_mode: the heat map pads with zeros"},
      {"output shift", rescaled,
       "ERROR: layer pool (AveragePooling): output y has shift 3 where input x has 0: the layer does not requantise"},
      {"sum shift", sum_shift, "ERROR: layer pool (GlobalAveragePooling): sum_right_shift 32 lies outside 0 .. 31"},
      {"axis", axis, "ERROR: layer pool (ReduceMax): reduce_axis 4 is not an axis of input x of shape [1, 2, 2, 1]"},
      {"index range", wide_index,
       "ERROR: layer pool (ReduceMax): indices 0 .. 299 do not fit output y of element type int8"},
      {"dilation type", Dilate({1, 2, 2, 1}, {1, 2, 2, 1}, {3, 3}, "int16"),
       "ERROR: layer pool (DILATE): element type \"int16\" is neither \"int8\" nor \"uint8\""},
      {"dilation extent", Dilate({1, 4, 4, 1}, {1, 5, 4, 1}, {1, 1}),
       "ERROR: layer pool (DILATE): output y has shape [1, 5, 4, 1], which no placement of the 1 x 1 window over "
       "input x of shape [1, 4, 4, 1] gives"},
  };
  for (const Error& c : kCases) {
    const auto& x = c.layer->input_tensors[0];
    EXPECT_EQ(ErrorOf([&] { OutputOf(c.layer, {{x, Ints(ElementCount(x->shape), 0)}}); }), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
