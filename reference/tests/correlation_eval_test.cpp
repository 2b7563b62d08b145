// The correlation evaluators against hand-worked values over two 3 x 3 features of two channels:
// a(y, x) = (3y + x + 1, -20) and b(y, x) = (9 - 3y - x, (-1)^(y + x)). Products and differences,
// the padding read as zeros, the displacement order of the channels, the strides, the window sum of
// a 3 x 3 kernel and the rounding of every step; the scale-quantised form's record shifts, its
// factor, rounding half up and saturation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxir/conv_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;

Ints FeatureA() {
  Ints v;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) v.insert(v.end(), {3 * y + x + 1, -20});
  }
  return v;
}

Ints FeatureB() {
  Ints v;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) v.insert(v.end(), {9 - 3 * y - x, (y + x) % 2 == 0 ? 1 : -1});
  }
  return v;
}

struct Geometry {
  std::uint32_t kernel = 1;
  std::uint32_t displacement = 1;
  std::uint32_t stride1 = 1;
  std::uint32_t stride2 = 1;
  std::uint32_t pad = 1;
  bool multiply = true;
  std::int32_t shift = 0;         // of both inputs
  std::int32_t output_shift = 0;  // of the output
  std::vector<std::uint32_t> out = {1, 3, 3, 9};
};

template <class Layer>
std::shared_ptr<Layer> MakeLayer(const Geometry& g) {
  auto a = Tensor("a", {1, 3, 3, 2}, qxir::Tensor::INT8, {g.shift});
  auto b = Tensor("b", {1, 3, 3, 2}, qxir::Tensor::INT8, {g.shift});
  auto out = Tensor("out", g.out, qxir::Tensor::INT8, {g.output_shift});
  auto layer = std::make_shared<Layer>("corr", std::vector<TensorPtr>{a, b}, std::vector<TensorPtr>{out});
  layer->kernel_size = g.kernel;
  layer->max_displacement = g.displacement;
  layer->stride1 = g.stride1;
  layer->stride2 = g.stride2;
  layer->pad_size = g.pad;
  layer->is_multiply = g.multiply;
  return layer;
}

struct Scale {
  std::uint32_t inter = 0;
  std::int8_t accu = 0;
  std::int32_t scale = 1;
  std::int8_t right = 0;
};

std::shared_ptr<qxir::SCorrelation> MakeScaled(const Geometry& g, const Scale& s) {
  auto layer = MakeLayer<qxir::SCorrelation>(g);
  layer->inter_right_shift = s.inter;
  layer->accu_right_shift = {s.accu};
  layer->output_scale = {s.scale};
  layer->output_right_shift = {s.right};
  return layer;
}

// One output value: position (y, x), channel (displacement) i.
struct Value {
  std::uint32_t y, x, i;
  std::int64_t want;
};

struct Case {
  const char* name;
  std::shared_ptr<qxir::Layer> layer;
  std::vector<Value> values;
};

void ExpectValues(const Case& c) {
  const Ints out =
      RunLayer(c.layer, {{c.layer->input_tensors[0], FeatureA()}, {c.layer->input_tensors[1], FeatureB()}});
  const std::vector<std::uint32_t>& shape = c.layer->output_tensors[0]->shape;
  for (const Value& v : c.values) {
    EXPECT_EQ(out.at(Index4(shape, 0, v.y, v.x, v.i)), v.want)
        << c.name << " at " << v.y << "," << v.x << " ch " << v.i;
  }
}

TEST(CorrelationEvalTest, CorrelationAveragesTheComparisonsInThreeRoundedSteps) {
  const Case kCases[] = {
      // Two channels: the channel sum is halved, rounding down; the factor 16384 >> 14 keeps it.
      {"products",
       MakeLayer<qxir::Correlation>({}),
       {{1, 1, 4, 2},     // 25 - 20 = 5
        {1, 1, 0, 12},    // 45 - 20 = 25, displacement (-1, -1)
        {1, 1, 8, -8},    // 5 - 20 = -15, displacement (1, 1)
        {0, 0, 0, 0},     // b read in the padding
        {0, 0, 5, 14},    // 8 + 20 = 28, displacement (0, 1)
        {2, 2, 1, 28}}},  // 36 + 20 = 56, displacement (-1, 0)
      // Input shifts 1 and 1, output shift 1: the average carries shift 1, one more bit goes.
      {"products with shifts",
       MakeLayer<qxir::Correlation>({.shift = 1, .output_shift = 1}),
       {{1, 1, 0, 6}, {1, 1, 8, -4}, {1, 1, 4, 1}}},
      {"absolute differences",
       MakeLayer<qxir::Correlation>({.multiply = false}),
       {{1, 1, 4, 10},    // 0 + 21
        {0, 0, 0, 10},    // 1 + 20 against the padding
        {0, 0, 5, 13}}},  // 7 + 19
      // Displacements of 2 in steps of 2: still nine channels.
      {"displacement stride 2",
       MakeLayer<qxir::Correlation>({.displacement = 2, .stride2 = 2, .pad = 2}),
       {{1, 1, 0, 0},      // b at (-1, -1)
        {0, 0, 8, -10}}},  // 1 - 20 = -19 against b(2, 2)
      {"stride 2 over the first input",
       MakeLayer<qxir::Correlation>({.stride1 = 2, .out = {1, 1, 1, 9}}),
       {{0, 0, 5, 14}, {0, 0, 4, -6}}},  // 9 - 20 = -11 at (0, 0)
      // Kernel 3, no displacement: channel sums halved (-11 -> -6, 36 -> 18, ...), summed over the
      // patch (70), shifted by L(18) - L(2) = 3 (8), times 29127 >> 15 (7).
      {"kernel 3",
       MakeLayer<qxir::Correlation>({.kernel = 3, .displacement = 0, .out = {1, 3, 3, 1}}),
       {{1, 1, 0, 7},    // 8 x 29127 >> 15
        {0, 0, 0, 3}}},  // four positions inside: 36 >> 3 = 4, 4 x 29127 >> 15
  };
  for (const Case& c : kCases) ExpectValues(c);
}

TEST(CorrelationEvalTest, ScaledCorrelationTakesItsShiftsAndFactorFromItsRecord) {
  const Case kCases[] = {
      // Kernel 1: accu_right_shift 1 halves the channel sum, then x 3 >> 2 rounds half up.
      {"kernel 1",
       MakeScaled({}, {.inter = 5, .accu = 1, .scale = 3, .right = 2}),
       {{1, 1, 0, 9},     // 36 >> 2
        {1, 1, 8, -6},    // -24 >> 2
        {1, 1, 4, 2},     // 6 >> 2 = 1.5 up to 2
        {0, 0, 5, 11}}},  // 42 >> 2 = 10.5 up to 11
      // Kernel 3: inter_right_shift 1 per position, accu_right_shift 3 over the window (70 -> 8).
      {"kernel 3",
       MakeScaled({.kernel = 3, .displacement = 0, .out = {1, 3, 3, 1}},
                  {.inter = 1, .accu = 3, .scale = 5, .right = 3}),
       {{1, 1, 0, 5},    // 40 >> 3
        {0, 0, 0, 3}}},  // 20 >> 3 = 2.5 up to 3
      {"saturated to int8", MakeScaled({}, {.accu = 1, .scale = 100}), {{1, 1, 0, 127}, {1, 1, 8, -128}}},
      // The scale keeps its low 16 bits: 65539 multiplies by 3.
      {"scale cut to 16 bits", MakeScaled({}, {.accu = 1, .scale = 65539, .right = 2}), {{1, 1, 0, 9}}},
  };
  for (const Case& c : kCases) ExpectValues(c);
}

TEST(CorrelationEvalTest, MisshapenCorrelationsAreRefusedByName) {
  auto wrong_channels = MakeLayer<qxir::Correlation>({.out = {1, 3, 3, 4}});
  auto no_stride = MakeLayer<qxir::Correlation>({.stride2 = 0});
  auto no_scale = MakeScaled({}, {});
  no_scale->output_scale.clear();
  struct Refusal {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"four channels for nine displacements", wrong_channels,
       "ERROR: layer corr (CORRELATION): output is not of the shape the displacement window gives the inputs"},
      {"stride2 0", no_stride, "ERROR: layer corr (CORRELATION): stride2 must be above 0"},
      {"no output scale", no_scale, "ERROR: layer corr (SCORRELATION): output_scale is empty"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ErrorOf([&] {
                RunLayer(r.layer, {{r.layer->input_tensors[0], FeatureA()}, {r.layer->input_tensors[1], FeatureB()}});
              }),
              r.text)
        << r.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
