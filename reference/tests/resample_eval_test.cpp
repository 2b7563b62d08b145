// The resampling evaluators against hand-worked samples of a 2 x 3 image. The warping: whole-pixel
// and fractional displacements, both interpolations, the padding value and the border, the
// vector's component order, a strided grid with an offset, unsigned bytes, the deformable mode's
// pairs moved by their kernel taps. The ROI resize: the whole image, an enlargement past the
// image, the centre alignment, an inner rectangle at another precision. Both: the forms they do
// not evaluate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;
constexpr auto kInt8 = qxir::Tensor::INT8;
constexpr auto kUint8 = qxir::Tensor::UINT8;

const Ints kImage = {10, 20, 30, 40, 50, 60};  // rows 10 20 30 / 40 50 60

struct Warp {
  std::uint32_t shift = 0;  // fraction bits of the vectors
  bool bilinear = true;
  bool boundary = false;
  bool y_then_x = false;
  bool rounding = true;
  std::int32_t stride = 1;
  qxir::SpatialPair offset{0, 0};
  qxir::Tensor::element_type_t in_type = kInt8;
  qxir::Tensor::element_type_t out_type = kInt8;
  std::vector<std::uint32_t> grid = {1, 2, 3};  // n, h, w of the vector field and the output
};

std::shared_ptr<qxir::WarpingLayer> MakeWarp(const Warp& w) {
  auto image = Tensor("image", {1, 2, 3, 1}, w.in_type);
  auto field =
      Tensor("field", {w.grid[0], w.grid[1], w.grid[2], 2}, qxir::Tensor::INT16, {static_cast<std::int32_t>(w.shift)});
  auto out = Tensor("out", {w.grid[0], w.grid[1], w.grid[2], 1}, w.out_type);
  auto layer =
      std::make_shared<qxir::WarpingLayer>("l", std::vector<TensorPtr>{image, field}, std::vector<TensorPtr>{out});
  layer->stride = {w.stride, w.stride};
  layer->mapping_offset = w.offset;
  layer->padding_value = 7;
  layer->is_mapping_y_then_x = w.y_then_x;
  layer->is_input_uint8 = w.in_type == kUint8;
  layer->is_output_uint8 = w.out_type == kUint8;
  layer->enable_rounding = w.rounding;
  layer->interpolation_mode = w.bilinear ? qxir::WarpingLayer::BILINEAR : qxir::WarpingLayer::NEAREST;
  layer->pad_mode = w.boundary ? qxir::WarpingLayer::BOUNDARY : qxir::WarpingLayer::CONSTANT;
  return layer;
}

// The same vector (first, second) at every grid point.
Ints Field(const Warp& w, std::int64_t first, std::int64_t second) {
  Ints field;
  for (std::uint32_t i = 0; i < w.grid[0] * w.grid[1] * w.grid[2]; ++i) field.insert(field.end(), {first, second});
  return field;
}

Ints Warped(const Warp& w, const Ints& image, std::int64_t first, std::int64_t second) {
  auto layer = MakeWarp(w);
  return RunLayer(layer, {{layer->input_tensors[0], image}, {layer->input_tensors[1], Field(w, first, second)}});
}

TEST(ResampleEvalTest, WarpingSamplesTheImageAtEachMovedPosition) {
  struct Case {
    const char* name;
    Warp warp;
    Ints image;
    std::int64_t first, second;  // the vector as the field holds it
    Ints want;
  };
  const Case kCases[] = {
      {"one pixel right, the last column padded", {}, kImage, 1, 0, {20, 30, 7, 50, 60, 7}},
      {"one pixel down, the vertical component first", {.y_then_x = true}, kImage, 1, 0, {40, 50, 60, 7, 7, 7}},
      {"one pixel left at the border", {.boundary = true}, kImage, -1, 0, {10, 10, 20, 40, 40, 50}},
      // x = 1/2: the mean of two columns, rounded half up or truncated.
      {"half a pixel right, rounded", {.shift = 1}, kImage, 1, 0, {15, 25, 19, 45, 55, 34}},
      {"half a pixel right, truncated", {.shift = 1, .rounding = false}, kImage, 1, 0, {15, 25, 18, 45, 55, 33}},
      {"half a pixel right, nearest", {.shift = 1, .bilinear = false}, kImage, 1, 0, {20, 30, 7, 50, 60, 7}},
      // x = -1/4: a quarter of the column to the left, three quarters of the own one.
      {"a quarter pixel left", {.shift = 2}, kImage, -1, 0, {9, 18, 28, 32, 48, 58}},
      // y = 1/2 blends the rows, the second row with the padding below it.
      {"half a pixel down", {.shift = 1}, kImage, 0, 1, {25, 35, 45, 24, 29, 34}},
      {"a strided grid from column 1", {.stride = 2, .offset = {0, 1}, .grid = {1, 1, 2}}, kImage, 0, 0, {20, 7}},
      {"unsigned bytes in and out",
       {.in_type = kUint8, .out_type = kUint8},
       {200, 210, 220, 230, 240, 250},
       1,
       0,
       {210, 220, 7, 240, 250, 7}},
      {"unsigned bytes into signed ones",
       {.in_type = kUint8},
       {200, 210, 220, 230, 240, 250},
       0,
       0,
       {72, 82, 92, 102, 112, 122}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Warped(c.warp, c.image, c.first, c.second), c.want) << c.name;
}

// The deformable mode: two vector pairs over a kernel of `width` taps a row, each pair writing
// the image's one channel moved by its tap; the output holds the pairs' channels side by side.
TEST(ResampleEvalTest, DeformableWarpingMovesEachPairByItsKernelTap) {
  struct Case {
    const char* name;
    std::int32_t width;
    Ints pair0, pair1;  // the vector of each pair at every grid point
    Ints want;
  };
  const Case kCases[] = {
      {"taps (0, 0) and (0, 1)", 2, {0, 0}, {0, 0}, {10, 20, 20, 30, 30, 7, 40, 50, 50, 60, 60, 7}},
      {"taps (0, 0) and (1, 0)", 1, {0, 0}, {0, 0}, {10, 40, 20, 50, 30, 60, 40, 7, 50, 7, 60, 7}},
      {"no width: every pair on the same grid", 0, {0, 0}, {1, 0}, {10, 20, 20, 30, 30, 7, 40, 50, 50, 60, 60, 7}},
      {"the second vector takes its tap back", 2, {1, 0}, {-1, 0}, {20, 10, 30, 20, 7, 30, 50, 40, 60, 50, 7, 60}},
  };
  for (const Case& c : kCases) {
    auto layer = MakeWarp({});
    layer->mode = qxir::WarpingLayer::DFCONV;
    layer->kernel_shape = {1, c.width};
    layer->input_tensors[1]->shape = {1, 2, 3, 4};
    layer->output_tensors[0]->shape = {1, 2, 3, 2};
    Ints field;
    for (int i = 0; i < 6; ++i) field.insert(field.end(), {c.pair0[0], c.pair0[1], c.pair1[0], c.pair1[1]});
    EXPECT_EQ(RunLayer(layer, {{layer->input_tensors[0], kImage}, {layer->input_tensors[1], field}}), c.want) << c.name;
  }
}

TEST(ResampleEvalTest, WarpingsNotEvaluatedAreRefusedByName) {
  auto planes = MakeWarp({});
  planes->mode = qxir::WarpingLayer::YUV;
  auto fine = MakeWarp({.shift = 9});
  auto strided = MakeWarp({.stride = 3});
  auto odd = MakeWarp({});
  odd->mode = qxir::WarpingLayer::DFCONV;
  odd->input_tensors[1]->shape = {1, 2, 2, 3};  // the 12 values every refusal is given
  struct Refusal {
    const char* name;
    std::shared_ptr<qxir::WarpingLayer> layer;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"planes", planes, "ERROR: layer l (Warping): a warping of mode 2 is not evaluated"},
      {"nine fraction bits", fine, "ERROR: layer l (Warping): motion vector shift 9 is not in [0, 8]"},
      {"stride 3", strided, "ERROR: layer l (Warping): stride must be 1 or 2, the same in height and width"},
      {"a deformable field of an odd count", odd,
       "ERROR: layer l (Warping): motion vectors of 3 values, not a positive even number"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ErrorOf([&] {
                RunLayer(r.layer, {{r.layer->input_tensors[0], kImage}, {r.layer->input_tensors[1], Ints(12, 0)}});
              }),
              r.text)
        << r.name;
  }
}

struct Resize {
  qxir::RoiRect roi{0, 0, 3, 2};  // left, top, right, bottom
  std::vector<std::uint32_t> out = {2, 3};
  std::uint32_t bits = 8;
  bool nearest = false;
  bool boundary = false;
  bool center = false;
  qxir::Tensor::element_type_t type = kInt8;
  bool twice = false;
};

std::shared_ptr<qxir::RoiResizeLayer> MakeResize(const Resize& r) {
  auto image = Tensor("image", {1, 2, 3, 1}, r.type);
  auto out = Tensor("out", {1, r.out[0], r.out[1], 1}, r.type);
  auto layer = std::make_shared<qxir::RoiResizeLayer>("l", std::vector<TensorPtr>{image}, std::vector<TensorPtr>{out});
  layer->roi_ = r.roi;
  layer->precision_bit_num_ = {r.bits, r.bits};
  layer->is_interpolate_twice = r.twice;
  layer->interpolation_mode_ = r.nearest ? qxir::RoiResizeLayer::NEAREST : qxir::RoiResizeLayer::BILINEAR;
  layer->pad_mode_ = r.boundary ? qxir::RoiResizeLayer::BOUNDARY : qxir::RoiResizeLayer::ZERO;
  layer->align_mode_ = r.center ? qxir::RoiResizeLayer::CENTER : qxir::RoiResizeLayer::ORIGIN;
  layer->is_input_uint8_ = layer->is_output_uint8_ = r.type == kUint8;
  return layer;
}

TEST(ResampleEvalTest, RoiResizeSamplesTheRectangleOnItsGrid) {
  struct Case {
    const char* name;
    Resize resize;
    Ints image;
    Ints want;
  };
  const Case kCases[] = {
      {"the whole image", {}, kImage, kImage},
      // Steps of half a column: the means of neighbours, rounded half up, the last one with the
      // zeros beyond the image or with the border.
      {"twice as wide", {.out = {2, 6}}, kImage, {10, 15, 20, 25, 30, 15, 40, 45, 50, 55, 60, 30}},
      {"twice as wide at the border",
       {.out = {2, 6}, .boundary = true},
       kImage,
       {10, 15, 20, 25, 30, 30, 40, 45, 50, 55, 60, 60}},
      {"twice as wide, nearest",
       {.out = {2, 6}, .nearest = true},
       kImage,
       {10, 20, 20, 30, 30, 0, 40, 50, 50, 60, 60, 0}},
      // One sample of the whole image, centred: half a row down and one column in.
      {"one centred sample", {.out = {1, 1}, .center = true}, kImage, {35}},
      {"an inner rectangle at 4 fraction bits",
       {.roi = {1, 0, 3, 2}, .out = {2, 2}, .bits = 4},
       kImage,
       {20, 30, 50, 60}},
      // Finer positions than 16 fraction bits whose steps are whole multiples of 1/65536.
      {"the whole image at 17 fraction bits", {.bits = 17}, kImage, kImage},
      {"twice as wide at 20 fraction bits",
       {.out = {2, 6}, .bits = 20},
       kImage,
       {10, 15, 20, 25, 30, 15, 40, 45, 50, 55, 60, 30}},
      {"unsigned bytes", {.type = kUint8}, {200, 210, 220, 230, 240, 250}, {200, 210, 220, 230, 240, 250}},
      // Interpolating twice truncates each stage: the rows are blended along the width and
      // floored, then blended along the height and floored again (-1.5 gives -2, where one
      // interpolation rounds it half up to -1).
      {"twice as large in two stages at the border",
       {.out = {4, 6}, .boundary = true, .twice = true},
       {1, 2, 4, -3, -6, 9},
       {1, 1, 2, 3, 4, 4, -1, -2, -2, 2, 6, 6, -3, -5, -6, 1, 9, 9, -3, -5, -6, 1, 9, 9}},
      {"twice as large in one stage at the border",
       {.out = {4, 6}, .boundary = true},
       {1, 2, 4, -3, -6, 9},
       {1, 2, 2, 3, 4, 4, -1, -1, -2, 2, 7, 7, -3, -4, -6, 2, 9, 9, -3, -4, -6, 2, 9, 9}},
      {"twice as wide in two stages with zeros beyond the image",
       {.out = {2, 6}, .twice = true},
       {1, 2, 4, -3, -6, 9},
       {1, 1, 2, 3, 4, 2, -3, -5, -6, 1, 9, 4}},
  };
  for (const Case& c : kCases) {
    auto layer = MakeResize(c.resize);
    EXPECT_EQ(RunLayer(layer, {{layer->input_tensors[0], c.image}}), c.want) << c.name;
  }
  auto fine = MakeResize({.out = {2, 7}, .bits = 17});
  auto finest = MakeResize({.bits = 32});
  struct Refusal {
    const char* name;
    std::shared_ptr<qxir::RoiResizeLayer> layer;
    const char* text;
  };
  const Refusal kRefusals[] = {
      // 3 columns into 7 at 17 fraction bits: a step of 56173 / 2^17, finer than 1/65536.
      {"a step finer than 16 fraction bits", fine,
       "ERROR: layer l (RoiResize): a start 0 or step 56173 at 17 fraction bits that is not a multiple of 1/65536 is "
       "not evaluated"},
      {"32 fraction bits", finest,
       "ERROR: layer l (RoiResize): precision_bit_num_ above 31 is not a fixed-point position"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ErrorOf([&] { RunLayer(r.layer, {{r.layer->input_tensors[0], kImage}}); }), r.text) << r.name;
  }
}

// A row of 7 pixels resized to 5 in blocks of `block` outputs (0: none), its step computed from
// the region: 358 / 256 a column, and 91750 / 65536 a column for a whole block.
std::shared_ptr<qxir::RoiResizeLayer> CalibratedResize(std::int32_t block) {
  auto image = Tensor("image", {1, 1, 7, 1}, kInt8);
  auto out = Tensor("out", {1, 1, 5, 1}, kInt8);
  auto layer = std::make_shared<qxir::RoiResizeLayer>("l", std::vector<TensorPtr>{image}, std::vector<TensorPtr>{out});
  layer->roi_ = {0, 0, 7, 1};
  layer->is_interpolate_twice = false;
  layer->calibrate_step_block_size_ = block;
  return layer;
}

TEST(ResampleEvalTest, CalibratedRoiResizeStartsEachBlockAtWholeBlockSteps) {
  // The fifth sample, the first of the third block of 2, starts at 4 x 91750 / 65536 = 5 + 153 / 256
  // on the first generation (its 8 fraction bits of the sum), where 4 plain steps reach 5 + 152 / 256:
  // 100 x 153 / 256 gives 60, 100 x 152 / 256 gives 59. The second generation's compile drops the
  // calibration, and a block of all 5 outputs moves by the plain step alone.
  const Ints image = {0, 0, 0, 0, 0, 0, 100};
  struct Case {
    const char* name;
    std::int32_t block;
    std::uint32_t march;
    Ints want;
  };
  const Case kCases[] = {
      {"blocks of 2 on velna", 2, kMarchQ7, {0, 0, 0, 0, 60}},
      {"blocks of 2 on velna2", 2, kMarchQ7A, {0, 0, 0, 0, 60}},
      {"blocks of 2 on doraq", 2, kMarchV31, {0, 0, 0, 0, 59}},
      {"blocks of 2 on doraq-e", 2, kMarchV3E, {0, 0, 0, 0, 59}},
      {"one block of 5 on velna", 5, kMarchQ7, {0, 0, 0, 0, 59}},
      {"no blocks on velna", 0, kMarchQ7, {0, 0, 0, 0, 59}},
  };
  for (const Case& c : kCases) {
    auto layer = CalibratedResize(c.block);
    const Evaluation evaluation = EvaluateWith({layer}, {{layer->input_tensors[0], image}}, {.march = c.march});
    EXPECT_EQ(evaltest::Ints(evaluation.tensors.at("out")), c.want) << c.name;
  }
  // Without the march the calibration has no one value; the first generation compiles no block of
  // a given step.
  auto calibrated = CalibratedResize(2);
  EXPECT_EQ(ErrorOf([&] {
              EvaluateWith({calibrated}, {{calibrated->input_tensors[0], image}});
            }),
            "ERROR: layer l (RoiResize): a calibrated step is evaluated as the march computes it, which needs the "
            "march (--march)");
  calibrated->step_ = {256, 358};
  EXPECT_EQ(ErrorOf([&] {
              EvaluateWith({calibrated}, {{calibrated->input_tensors[0], image}}, {.march = kMarchQ7});
            }),
            "ERROR: layer l (RoiResize): a calibrated resize with a given step is not evaluated on the first "
            "generation");
}

}  // namespace
}  // namespace qxdk::reference
