// The softmax evaluator against a hand-worked pair of tables: the largest value of each position
// subtracted, the exponent table, the shifted sum, the reciprocal table and the requantisation;
// and its one-input form, table exponents divided by their sum into float32.
#include <gtest/gtest.h>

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
      {"int16 input",
       Tensor("x16", {1, 1, 1, 2}, qxir::Tensor::INT16, {4}),
       qxir::Tensor::F32,
       {},
       "input x16 has element type int16; the table form takes int8 or int32 (the floating-point form is not "
       "evaluated)"},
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
