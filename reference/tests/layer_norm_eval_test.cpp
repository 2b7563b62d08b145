// The layer normalisation evaluator against hand-worked positions: the channel mean, the
// differences and their squares, the mean of the squares plus 1 through the layer's table, and the
// requantised product of each difference with that entry; and the settings it refuses.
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

// The parameters of a zoned int16 table (kind 2) whose left line x * k + b serves every input up
// to `left_max`: eight ranges, six tables of zeros, symmetry 0, floor and saturation.
Ints LineTable(std::int64_t b, std::int64_t k, std::int64_t left_max) {
  Ints params = {2, b, k, 0, 0, left_max};
  for (int range = 1; range < 8; ++range) params.insert(params.end(), {0, 0, 0, 0, 32767});
  params.resize(params.size() + 384, 0);
  params.insert(params.end(), {0, 0, 1});
  return params;
}

// A normalisation of x through the table 200 - v, its product shifted right by 6 into 16 bits,
// times 1 and shifted right by 1 with the layer's rounding.
std::shared_ptr<qxir::LayerNormLayer> Norm(TensorPtr x, TensorPtr y, qxir::round_mode_t round) {
  auto table = Constant("table", {1, 1, 1, 428}, qxir::Tensor::INT16, LineTable(200, -1, 32767));
  auto layer = std::make_shared<qxir::LayerNormLayer>("l", std::vector<TensorPtr>{std::move(x), table},
                                                      std::vector<TensorPtr>{std::move(y)});
  layer->round_mode = round;
  layer->accu_right_shift = {6};
  layer->output_scale = {1};
  layer->output_right_shift = {1};
  return layer;
}

TEST(LayerNormEvalTest, DifferencesFromTheMeanTimesTheTableEntryOfTheVariance) {
  // Position 0: 1, 2, 3, 6 have mean 3; d = -2, -1, 0, 3; squares 4, 1, 0, 9 of mean 3 (14 / 4
  // rounded down); 3 + 1 reads 196. d x 196 = -392, -196, 0, 588, shifted right by 6 (down):
  // -7, -4, 0, 9; then by 1: floor -4, -2, 0, 4; half up -3, -2, 0, 5.
  // Position 1: -5, -5, -4, -4 have mean -4.5, rounded down -5; d = 0, 0, 1, 1; squares of mean 0
  // (2 / 4 rounded down); 0 + 1 reads 199: 0, 0, 199 >> 6 = 3, then 3 >> 1 = 1 (half up 2).
  auto x = Tensor("x", {1, 1, 2, 4}, qxir::Tensor::INT8);
  auto y = Tensor("y", {1, 1, 2, 4}, qxir::Tensor::INT8);
  const std::vector<Given> in = {{x, {1, 2, 3, 6, -5, -5, -4, -4}}};
  EXPECT_EQ(RunLayer(Norm(x, y, qxir::round_mode_t::FLOOR), in), (Ints{-4, -2, 0, 4, 0, 0, 1, 1}));
  EXPECT_EQ(RunLayer(Norm(x, y, qxir::round_mode_t::ROUND), in), (Ints{-3, -2, 0, 5, 0, 0, 2, 2}));
}

TEST(LayerNormEvalTest, AnInt16InputHalvesItsDifferencesAndShiftsItsSquares) {
  // 1000, 3000 have mean 2000; d = (-1000 + 1) >> 1 = -500 (half up) and 500; both squares
  // 250000 >> 15 rounded half up are 8, of mean 8, plus 1 reads 191. -500 x 191 = -95500 >> 6 =
  // -1493 (down), >> 1 = -747; 95500 >> 6 = 1492, >> 1 = 746.
  auto x = Tensor("x", {1, 1, 1, 2}, qxir::Tensor::INT16);
  auto y = Tensor("y", {1, 1, 1, 2}, qxir::Tensor::INT16);
  EXPECT_EQ(RunLayer(Norm(x, y, qxir::round_mode_t::FLOOR), {{x, {1000, 3000}}}), (Ints{-747, 746}));
}

TEST(LayerNormEvalTest, RefusesWhatTheUnitsDoNotCompute) {
  auto x = Tensor("x", {1, 1, 1, 2}, qxir::Tensor::INT8);
  auto y = Tensor("y", {1, 1, 1, 2}, qxir::Tensor::INT8);
  auto scaled = Norm(x, y, qxir::round_mode_t::FLOOR);
  scaled->gamma_ = {1, 3};
  auto offset = Norm(x, y, qxir::round_mode_t::FLOOR);
  offset->beta_ = {2};
  auto wide = Norm(x, Tensor("w", {1, 1, 1, 2}, qxir::Tensor::INT32), qxir::round_mode_t::FLOOR);
  auto alone = std::make_shared<qxir::LayerNormLayer>("l", std::vector<TensorPtr>{x}, std::vector<TensorPtr>{y});
  const struct {
    const char* name;
    LayerPtr layer;
    const char* message;
  } kCases[] = {
      {"a gamma", scaled,
       "gamma_ other than 1 or beta_, gamma_shift_, beta_shift_ other than 0 are not evaluated: the normalisation "
       "the units compute applies neither"},
      {"a beta", offset,
       "gamma_ other than 1 or beta_, gamma_shift_, beta_shift_ other than 0 are not evaluated: the normalisation "
       "the units compute applies neither"},
      {"an int32 output", wide, "tensor w has element type int32; a layer normalisation takes int8 or int16"},
      {"no table", alone, "has 1 inputs and 1 outputs, needs 2 and 1"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ErrorOf([&] {
                RunLayer(c.layer, {{x, {1, 2}}});
              }),
              std::string("ERROR: layer l (LayerNorm): ") + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
