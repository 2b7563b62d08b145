// The softmax evaluator against a hand-worked pair of tables: the largest value of each position
// subtracted, the exponent table, the shifted sum, the reciprocal table and the requantisation.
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
  auto alone = std::make_shared<qxir::SoftmaxLayer>("l", std::vector<TensorPtr>{x}, std::vector<TensorPtr>{y});
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(flat, {{x, {1, 2}}});
            }),
            "ERROR: layer l (Softmax): preserve_shape is clear; the table form keeps the input's shape");
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(alone, {{x, {1, 2}}});
            }),
            "ERROR: layer l (Softmax): has no exponent and reciprocal tables; the form that divides on the CPU in "
            "floating point is not evaluated");
}

}  // namespace
}  // namespace qxdk::reference
