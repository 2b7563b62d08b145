// The softmax evaluator against a hand-worked pair of tables: the largest value of each position
// subtracted, the exponent table, the shifted sum, the reciprocal table and the requantisation;
// and its one-input form, table exponents divided by their sum into float32.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;

// The parameters of a zoned int16 table (kind 2) whose left line (x * k + b), up to `left_max`,
// serves every input the test gives: eight ranges, six tables of zeros, symmetry 0, floor, and
// saturation.
Ints LineTable(std::int64_t b, std::int64_t k, std::int64_t left_max) {
  Ints params = {2, b, k, 0, 0, left_max};
  for (int range = 1; range < 8; ++range) params.insert(params.end(), {0, 0, 0, 0, 32767});
  params.resize(params.size() + 384, 0);
  params.insert(params.end(), {0, 0, 1});
  return params;
}

std::shared_ptr<qxir::SoftmaxLayer> Softmax(TensorPtr x, TensorPtr y, bool rounding) {
  // Exponent: d + 100 for the differences d <= 0; reciprocal: 200 - s for every sum s.
  auto exponent = Constant("exponent", {428}, qxir::Tensor::INT16, LineTable(100, 1, 0));
  auto reciprocal = Constant("reciprocal", {428}, qxir::Tensor::INT16, LineTable(200, -1, 32767));
  auto layer = std::make_shared<qxir::SoftmaxLayer>("l", std::vector<TensorPtr>{std::move(x), exponent, reciprocal},
                                                    std::vector<TensorPtr>{std::move(y)});
  layer->preserve_shape = true;
  layer->middle_right_shift = 1;
  layer->accu_right_shift = {6};
  layer->output_scale = {1};
  layer->output_right_shift = {1};
  layer->enable_rounding = rounding;
  return layer;
}

TEST(SoftmaxEvalTest, ExponentsDividedThroughTheReciprocalTable) {
  // Position 0: 1, 3 give differences -2, 0, exponents 98, 100, sum 198 >> 1 = 99, reciprocal
  // 101; 98 * 101 = 9898 >> 6 = 154 and 10100 >> 6 = 157, then >> 1: floor 77, 78, half up 77, 79.
  // Position 1: 5, 5 give 100, 100, sum 100, reciprocal 100, 10000 >> 6 = 156, >> 1 = 78.
  auto x = Tensor("x", {1, 1, 2, 2});
  auto y = Tensor("y", {1, 1, 2, 2});
  EXPECT_EQ(RunLayer(Softmax(x, y, false), {{x, {1, 3, 5, 5}}}), (Ints{77, 78, 78, 78}));
  EXPECT_EQ(RunLayer(Softmax(x, y, true), {{x, {1, 3, 5, 5}}}), (Ints{77, 79, 78, 78}));
  // An int16 input is halved into its differences: 2, 6 give -2, 0 as 1, 3 did.
  auto x16 = Tensor("x16", {1, 1, 1, 2}, qxir::Tensor::INT16);
  auto y16 = Tensor("y16", {1, 1, 1, 2});
  EXPECT_EQ(RunLayer(Softmax(x16, y16, false), {{x16, {2, 6}}}), (Ints{77, 78}));
}

TEST(SoftmaxEvalTest, ASumPastTheInt16RangeDividesAsItsLargestValue) {
  // 700 equal channels: exponents 100, sum 70000 >> 1 = 35000, which the channel sum saturates
  // to 32767; the reciprocal s gives 100 * 32767 >> 12 = 799, >> 1 = 399 (the low 16 bits of
  // 35000, -30536, would give -746 and -373).
  auto exponent = Constant("exponent", {428}, qxir::Tensor::INT16, LineTable(100, 1, 0));
  auto reciprocal = Constant("reciprocal", {428}, qxir::Tensor::INT16, LineTable(0, 1, 32767));
  auto x = Tensor("x", {1, 1, 1, 700});
  auto y = Tensor("y", {1, 1, 1, 700}, qxir::Tensor::INT16);
  auto layer = Softmax(x, y, false);
  layer->input_tensors = {x, exponent, reciprocal};
  layer->accu_right_shift = {12};
  EXPECT_EQ(RunLayer(layer, {{x, Ints(700, 0)}}), Ints(700, 399));
}

TEST(SoftmaxEvalTest, RefusesTheFormsItDoesNotDefine) {
  auto x = Tensor("x", {1, 1, 1, 2});
  auto y = Tensor("y", {1, 1, 1, 2});
  auto flat = Softmax(x, y, false);
  flat->preserve_shape = false;
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(flat, {{x, {1, 2}}});
            }),
            "ERROR: layer l (Softmax): preserve_shape is clear; the table form keeps the input's shape");
}

// The one-input form: the probabilities of a softmax of `x` into float32 `y` through `exp_table`.
std::vector<float> FirstGeneration(TensorPtr x, const std::vector<std::int64_t>& values, bool preserve_shape,
                                   bool max_value_only, std::vector<std::int32_t> exp_table) {
  std::vector<std::uint32_t> shape = x->shape;
  if (max_value_only) shape.back() = 1;
  if (!preserve_shape) shape = {shape[0], 1, 1, max_value_only ? 1 : shape[1] * shape[2] * shape[3]};
  auto y = Tensor("y", shape, qxir::Tensor::F32);
  auto layer = std::make_shared<qxir::SoftmaxLayer>("l", std::vector<TensorPtr>{x}, std::vector<TensorPtr>{y});
  layer->preserve_shape = preserve_shape;
  layer->max_value_only = max_value_only;
  layer->exp_table = std::move(exp_table);
  const qxir::Tensor out = EvaluateWith({layer}, {{x, values}}).tensors.at("y");
  std::vector<float> probabilities;
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i)
    probabilities.push_back(static_cast<float>(GetFloat(out, i)));
  return probabilities;
}

// Entry 255 - d of the table serves a value d below its row's maximum, the row being a
// position's channels or the whole map; uint8 values serve as they are.
TEST(SoftmaxEvalTest, FirstGenerationDividesTableExponentsByTheirSum) {
  std::vector<std::int32_t> table(256, 0);
  table[255] = 200;  // the maximum
  table[254] = 50;   // one below it
  table[253] = 10;   // two below it
  auto x = Tensor("x", {1, 1, 2, 3});
  const std::vector<std::int64_t> values = {7, 6, 5, 4, 4, -100};
  EXPECT_EQ(FirstGeneration(x, values, true, false, table),
            (std::vector<float>{200.0f / 260, 50.0f / 260, 10.0f / 260, 200.0f / 400, 200.0f / 400, 0.0f}));
  EXPECT_EQ(FirstGeneration(x, values, true, true, table), (std::vector<float>{200.0f / 260, 200.0f / 400}));
  // Over the whole map the maximum is 7: 4 lies three below it and reads entry 252, 0.
  EXPECT_EQ(FirstGeneration(x, values, false, false, table),
            (std::vector<float>{200.0f / 260, 50.0f / 260, 10.0f / 260, 0.0f, 0.0f, 0.0f}));
  // An int32 value more than 255 below the maximum reads entry 0.
  table[0] = 1;
  auto wide = Tensor("wide", {1, 1, 1, 2}, qxir::Tensor::INT32);
  EXPECT_EQ(FirstGeneration(wide, {1000, 0}, true, false, table), (std::vector<float>{200.0f / 201, 1.0f / 201}));
}

// An empty table is derived from the input's shift s: round(64 e^(i / 2^s)) for i = -255..0.
TEST(SoftmaxEvalTest, FirstGenerationDerivesTheTableFromTheInputsShift) {
  auto x = Tensor("x", {1, 1, 1, 3}, qxir::Tensor::INT8, {4});
  // With shift 4 the last entries are 47, 50, 53, 56, 60, 64: distances 0, 2 and 5 read 64, 56 and 47.
  EXPECT_EQ(FirstGeneration(x, {5, 3, 0}, true, false, {}),
            (std::vector<float>{64.0f / 167, 56.0f / 167, 47.0f / 167}));
}

// Another input type is converted to its real values, whose softmax is computed in float32, without
// the exponent table.
TEST(SoftmaxEvalTest, AnInt16InputTakesTheSoftmaxOfItsRealValues) {
  // Shift 8: 256, 0 and -256 are 1, 0 and -1; e^0, e^-1, e^-2 over their sum 1.503215.
  auto x = Tensor("x16", {1, 1, 2, 3}, qxir::Tensor::INT16, {8});
  const std::vector<std::int64_t> values = {256, 0, -256, 5, 5, 5};
  const std::vector<float> per_position = FirstGeneration(x, values, true, false, {});
  const std::vector<float> want = {0.66524096f, 0.24472847f, 0.09003057f, 1.0f / 3, 1.0f / 3, 1.0f / 3};
  ASSERT_EQ(per_position.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(per_position[i], want[i], 1e-6) << i;
  // Over the whole map the maximum is 1: 5 / 256 lies 0.98 below it.
  const std::vector<float> whole = FirstGeneration(x, values, false, false, {});
  const double e = std::exp(5.0 / 256 - 1);
  const double sum = 1 + std::exp(-1.0) + std::exp(-2.0) + 3 * e;
  const std::vector<double> want_whole = {1 / sum, std::exp(-1.0) / sum, std::exp(-2.0) / sum, e / sum, e / sum,
                                          e / sum};
  ASSERT_EQ(whole.size(), want_whole.size());
  for (std::size_t i = 0; i < want_whole.size(); ++i) EXPECT_NEAR(whole[i], want_whole[i], 1e-6) << i;
  // A scale instead of a shift: 2 x 0.5 and 0 x 0.5 are 1 and 0.
  auto scaled = Tensor("scaled", {1, 1, 1, 2}, qxir::Tensor::INT16, {0});
  scaled->scale = {0.5f};
  const std::vector<float> two = FirstGeneration(scaled, {2, 0}, true, false, {});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0], 0.7310586, 1e-6);
  EXPECT_NEAR(two[1], 0.2689414, 1e-6);
  // The largest value alone is a form of the table's.
  EXPECT_EQ(ErrorOf([&] { FirstGeneration(x, values, true, true, {}); }),
            "ERROR: layer l (Softmax): max_value_only is set for input x16 of element type int16; a softmax of its "
            "real values gives every probability");
}

TEST(SoftmaxEvalTest, FirstGenerationRefusesWhatItDoesNotDefine) {
  auto x = Tensor("x", {1, 1, 1, 2}, qxir::Tensor::INT8, {4});
  const struct {
    const char* name;
    TensorPtr in;
    qxir::Tensor::element_type_t out;
    std::vector<std::int32_t> table;
    const char* message;
  } kCases[] = {
      {"int8 output", x, qxir::Tensor::INT8, {}, "output y has element type int8; the probabilities are float32"},
      {"short table", x, qxir::Tensor::F32, {1, 2}, "exp_table holds 2 values, needs 256"},
      {"no shift",
       Tensor("bare", {1, 1, 1, 2}),
       qxir::Tensor::F32,
       {},
       "input bare has no shift to derive the exponent table from"},
  };
  for (const auto& c : kCases) {
    auto y = Tensor("y", {1, 1, 1, 2}, c.out);
    auto layer = std::make_shared<qxir::SoftmaxLayer>("l", std::vector<TensorPtr>{c.in}, std::vector<TensorPtr>{y});
    layer->preserve_shape = true;
    layer->exp_table = c.table;
    EXPECT_EQ(ErrorOf([&] {
                EvaluateWith({layer}, {{c.in, {1, 2}}});
              }),
              std::string("ERROR: layer l (Softmax): ") + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
