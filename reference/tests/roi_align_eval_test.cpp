// RoiAlign against hand-worked samples of a 2 x 3 map at the stride 1 (box corners in quarter
// pixels, so two fraction bits): whole and fractional positions with the truncated intermediate
// line, the zero and border paddings beyond the last column, the shrinking padding, 2 x 2
// poolings, skipped boxes, the level a box's size chooses; the FPN resize of either generation;
// and the forms the evaluator refuses by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/roi_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;
using Attr = qxir::RoiAlignAttr;

const Ints kMap = {10, 21, 30, 40, 50, 60};  // rows 10 21 30 / 40 50 60
const Ints kCoarse = {-5, 7};                // 1 x 2, the second level at the stride 2

struct Align {
  std::int32_t ph = 1, pw = 1;
  Attr::padding_mode_t padding = Attr::ZERO;
  Attr::pool_method_t method = Attr::AVG;
  std::int32_t stages = 0, most = 0;
  bool two_levels = false;
  bool correct = false;
  std::uint32_t march = kMarchUnset;
};

// The pooled values of one box.
Ints Aligned(const Align& s, const Ints& box) {
  std::vector<TensorPtr> inputs = {Tensor("map", {1, 2, 3, 1})};
  std::vector<Given> given = {{inputs[0], kMap}};
  Attr a;
  a.output_shape = {s.ph, s.pw};
  a.feature_stride_h = {1};
  a.feature_stride_w = {1};
  if (s.two_levels) {
    inputs.push_back(Tensor("coarse", {1, 1, 2, 1}));
    given.push_back({inputs[1], kCoarse});
    a.feature_stride_h = {1, 2};
    a.feature_stride_w = {1, 2};
  }
  a.base_image_scale = 4;
  a.middle_layer_id = 0;
  a.padding_mode = s.padding;
  a.pool_method = s.method;
  a.num_pooling = s.stages;
  a.max_num_pooling = s.most;
  a.correct_roi = s.correct;
  auto boxes = Tensor("boxes", {1, 1, 6}, qxir::Tensor::INT16);
  inputs.push_back(boxes);
  Ints six = box;
  six.resize(6, 0);
  given.push_back({boxes, six});
  auto out = Tensor("out", {1, static_cast<std::uint32_t>(s.ph), static_cast<std::uint32_t>(s.pw), 1});
  auto layer = std::make_shared<qxir::ROIAlignLayer>("l", inputs, std::vector<TensorPtr>{out}, a);
  TensorValues values;
  for (const Given& g : given) values.emplace(g.tensor->name, WithInts(*g.tensor, g.ints));
  EvaluateOptions options;
  options.march = s.march;
  return evaltest::Ints(Evaluate({layer}, values, options).tensors.at("out"));
}

TEST(RoiAlignEvalTest, SamplesEachBoxOnItsLevelAndPoolsTheGrid) {
  struct Case {
    const char* name;
    Align align;
    Ints box;  // left, top, right, bottom
    Ints want;
  };
  const Case kCases[] = {
      {"a whole position", {}, {0, 0, 0, 0}, {10}},
      {"half way in both directions", {}, {2, 2, 2, 2}, {30}},
      // 10 x 3/4 + 21 / 4 = 12.75 truncated to 12 before the rows are mixed: 19, not 20.
      {"a quarter in: the line between the rows is truncated first", {}, {1, 1, 1, 1}, {19}},
      // Steps of 5 quarters from column 2: the second sample, at 13, lies past the map's end (12).
      {"zero padding: a sample past the last column reads zeros", {.pw = 2}, {8, 0, 14, 0}, {30, 0}},
      {"border: a sample past the last column extrapolates from it",
       {.pw = 2, .padding = Attr::BORDER},
       {8, 0, 14, 0},
       {30, -8}},
      {"in the last column: its right neighbour is the zero padding", {}, {10, 0, 10, 0}, {15}},
      // Over 8 quarters the shrinking padding (the first generation's CPU) steps by 8 / (2 - 1):
      // columns 0 and 2, where the zero padding steps by (8 + 4) / 2 to column 1.5.
      {"the shrinking padding: the first and last samples lie on the box's edges",
       {.pw = 2, .padding = Attr::SHRINK, .march = kMarchQ7},
       {0, 0, 8, 0},
       {10, 30}},
      {"the zero padding of the same box", {.pw = 2}, {0, 0, 8, 0}, {10, 25}},
      // The grid's corners 10, 30, 40 and 60 pooled: 140 / 4.
      {"one stage over the shrinking padding's grid of the box's corners",
       {.padding = Attr::SHRINK, .stages = 1, .most = 1, .march = kMarchQ7},
       {0, 0, 8, 4},
       {35}},
      // Steps of 8 quarters from column 1: the second sample, at column 3, is past the map, where
      // the first generation's resizer repeats the last column (30) and the CPU would extrapolate
      // it to 0.
      {"the shrinking padding: past the last column the resizer repeats it",
       {.pw = 2, .padding = Attr::SHRINK, .march = kMarchQ7},
       {4, 0, 12, 0},
       {21, 30}},
      // Its end at row 3 moves onto the last row, 1: steps of 4 quarters.
      {"the shrinking padding ends a box past the last row on it",
       {.ph = 2, .padding = Attr::SHRINK, .march = kMarchQ7},
       {0, 0, 0, 12},
       {10, 40}},
      {"one stage of average pooling rounds down", {.stages = 1, .most = 1}, {0, 0, 4, 4}, {30}},
      {"one stage of maximum pooling", {.method = Attr::MAX, .stages = 1, .most = 1}, {0, 0, 4, 4}, {50}},
      // The box covers 2 x 2 pixels: log2(2 / 1) rounds to one stage.
      {"a stage count the box chooses", {.stages = -1, .most = 1}, {0, 0, 4, 4}, {30}},
      {"a box whose right edge is 3 quarters before its left is computed", {}, {3, 0, 0, 0}, {18}},
      {"a box whose right edge is 4 quarters before its left is skipped", {}, {4, 0, 0, 0}, {0}},
      {"a box of one pixel is skipped when zero-sized boxes are corrected", {.correct = true}, {0, 0, 0, 0}, {0}},
      {"a box starting past the map is skipped", {}, {12, 0, 16, 0}, {0}},
      // Boxes of 2 and 8 pixels against the base size 4 at the first level: levels -1 (kept at
      // 0) and 1.
      {"a small box stays on the first level", {.two_levels = true}, {0, 0, 4, 4}, {10}},
      {"a large box goes to the second level", {.two_levels = true}, {0, 0, 28, 28}, {-5}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Aligned(c.align, c.box), c.want) << c.name;
}

// On doraq and doraq-e the segment generates the boxes it can, which the DSU samples with one
// rounding of both weights, its taps inside the rows and columns it loads; the boxes it cannot
// generate, and every box on doraq-k317-03, are the CPU's.
TEST(RoiAlignEvalTest, GeneratedBoxesTakeTheDsuArithmetic) {
  struct Case {
    const char* name;
    Align align;
    Ints box;  // left, top, right, bottom
    Ints want;
  };
  const Case kCases[] = {
      // 10 x 9/16 + 21 x 3/16 + 40 x 3/16 + 50 / 16 = 20.19, rounded once: 20, where the CPU has 19.
      {"doraq: a quarter in, rounded once", {.march = kMarchV31}, {1, 1, 1, 1}, {20}},
      {"doraq-e: the same", {.march = kMarchV3E}, {1, 1, 1, 1}, {20}},
      {"doraq-k317-03: the CPU's", {.march = kMarchV3S}, {1, 1, 1, 1}, {19}},
      {"doraq: zero padding past the last column", {.pw = 2, .march = kMarchV31}, {8, 0, 14, 0}, {30, 0}},
      {"doraq: the border repeats the last column",
       {.pw = 2, .padding = Attr::BORDER, .march = kMarchV31},
       {8, 0, 14, 0},
       {30, 30}},
      {"doraq: one stage of average pooling rounds down",
       {.stages = 1, .most = 1, .march = kMarchV31},
       {0, 0, 4, 4},
       {30}},
      // A start left of the map is not generated: the CPU extrapolates from column 0.
      {"doraq: a box starting left of the map is the CPU's", {.march = kMarchV31}, {-1, 1, 3, 1}, {14}},
      {"the same box without a march", {}, {-1, 1, 3, 1}, {14}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Aligned(c.align, c.box), c.want) << c.name;
}

// The FPN resize of one int16 corner box (pixels, roi_shift fraction bits) of the 2 x 3 map.
struct Fpn {
  std::int32_t ph = 1, pw = 2;
  Attr::padding_mode_t padding = Attr::ZERO;
  std::int8_t step_shift = 16;
  std::int8_t roi_shift = 0;
  float square = 0.0f, scale_h = 1.0f, scale_w = 1.0f;
  std::uint32_t march = kMarchV31;
  bool legacy = true;
};

std::shared_ptr<qxir::ROIAlignLayer> FpnLayer(const Fpn& s, const std::vector<TensorPtr>& inputs) {
  Attr a;
  a.output_shape = {s.ph, s.pw};
  a.padding_mode = s.padding;
  a.is_fpn_roiresize = true;
  a.legacy_roi = s.legacy;
  a.step_shift = s.step_shift;
  a.roi_shift = s.roi_shift;
  a.box_augmentation_params = {1.0f, s.square, s.scale_h, s.scale_w, 0.0f};
  auto out = Tensor("out", {1, static_cast<std::uint32_t>(s.ph), static_cast<std::uint32_t>(s.pw), 1});
  return std::make_shared<qxir::ROIAlignLayer>("l", inputs, std::vector<TensorPtr>{out}, a);
}

Ints Resized(const Fpn& s, const Ints& box) {
  std::vector<TensorPtr> inputs = {Tensor("map", {1, 2, 3, 1}), Tensor("boxes", {1, 1, 6}, qxir::Tensor::INT16)};
  Ints six = box;
  six.resize(6, 0);
  TensorValues values;
  values.emplace("map", WithInts(*inputs[0], kMap));
  values.emplace("boxes", WithInts(*inputs[1], six));
  EvaluateOptions options;
  options.march = s.march;
  return evaltest::Ints(Evaluate({FpnLayer(s, inputs)}, values, options).tensors.at("out"));
}

// The FPN resize samples the box moved onto the map at steps of its size over the output's, the
// first generation with 8 fraction bits and two truncated blends, the second with 16 and one
// rounding.
TEST(RoiAlignEvalTest, FpnResizeTakesEachGenerationsArithmetic) {
  struct Case {
    const char* name;
    Fpn fpn;
    Ints box;  // left, top, right, bottom, the box holding its last pixel
    Ints want;
  };
  const Case kCases[] = {
      {"doraq: whole steps give the map", {.ph = 2, .pw = 3}, {0, 0, 2, 1}, {10, 21, 30, 40, 50, 60}},
      // Steps of 1.5 columns: (21 + 30) / 2 = 25.5.
      {"doraq: half way along a row, rounded once", {}, {0, 0, 2, 1}, {10, 26}},
      {"doraq-e: the same", {.march = kMarchV3E}, {0, 0, 2, 1}, {10, 26}},
      {"velna: the same, each blend truncated", {.step_shift = 8, .march = kMarchQ7}, {0, 0, 2, 1}, {10, 25}},
      {"velna2: the same", {.step_shift = 8, .march = kMarchQ7A}, {0, 0, 2, 1}, {10, 25}},
      {"velna: 16 fraction bits of the box are cut to 8", {.march = kMarchQ7}, {0, 0, 2, 1}, {10, 25}},
      // (3 - 1) / (2 - 1) columns: the samples fall on the box's first and last pixels.
      {"velna: the shrinking padding spans the box's edges",
       {.padding = Attr::SHRINK, .step_shift = 8, .march = kMarchQ7},
       {0, 0, 2, 1},
       {10, 30}},
      // Half-column steps from the last column: 30 / 2 beside the zero padding.
      {"doraq-e: zero padding past the last column", {.march = kMarchV3E}, {2, 0, 2, 0}, {30, 15}},
      {"doraq-e: the border repeats the last column",
       {.padding = Attr::BORDER, .march = kMarchV3E},
       {2, 0, 2, 0},
       {30, 30}},
      {"velna: zero padding past the last column", {.step_shift = 8, .march = kMarchQ7}, {2, 0, 2, 0}, {30, 15}},
      {"velna: the border repeats the last column",
       {.padding = Attr::BORDER, .step_shift = 8, .march = kMarchQ7},
       {2, 0, 2, 0},
       {30, 30}},
      // One pixel at column 1 twice as wide about its centre: columns 0.5 to 2.5.
      {"doraq: the width scaled about the box's centre", {.scale_w = 2.0f}, {1, 0, 1, 0}, {16, 26}},
      {"doraq: a box one pixel wide and two tall made square", {.square = 1.0f}, {1, 0, 1, 1}, {16, 26}},
      // 15 and 11 quarter pixels: 3.75 x 2.75 pixels, clipped to the map's 3 x 2.
      {"doraq: corners in quarter pixels, clipped to the map", {.roi_shift = 2}, {0, 0, 11, 7}, {10, 26}},
      {"a box that ends before it starts is cleared", {}, {2, 0, 1, 0}, {0, 0}},
      {"doraq-k317-03: the DSU's arithmetic, whose compile is refused", {.march = kMarchV3S}, {0, 0, 2, 1}, {10, 26}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Resized(c.fpn, c.box), c.want) << c.name;
}

TEST(RoiAlignEvalTest, FpnResizeFormsNotEvaluatedAreRefusedByName) {
  const auto error = [](const Fpn& s, const Ints& box) {
    return ErrorOf([&] {
      std::vector<TensorPtr> inputs = {Tensor("map", {1, 2, 3, 1}), Tensor("boxes", {1, 1, 6}, qxir::Tensor::INT16)};
      Ints six = box;
      six.resize(6, 0);
      TensorValues values;
      values.emplace("map", WithInts(*inputs[0], kMap));
      values.emplace("boxes", WithInts(*inputs[1], six));
      EvaluateOptions options;
      options.march = s.march;
      Evaluate({FpnLayer(s, inputs)}, values, options);
    });
  };
  EXPECT_EQ(error({.march = kMarchUnset}, {0, 0, 2, 1}),
            "ERROR: layer l (RoiAlign): the FPN resize computes a march's arithmetic: a march must be given");
  EXPECT_EQ(error({.legacy = false}, {0, 0, 2, 1}),
            "ERROR: layer l (RoiAlign): boxes other than float32 or int16 corners (legacy_roi) are not evaluated");
  // The float mode reads entries of four floats: rows of six are not its boxes.
  EXPECT_EQ(
      ErrorOf([&] {
        std::vector<TensorPtr> inputs = {Tensor("map", {1, 2, 3, 1}), Tensor("boxes", {1, 1, 6}, qxir::Tensor::F32)};
        TensorValues values;
        values.emplace("map", WithInts(*inputs[0], kMap));
        values.emplace("boxes", *inputs[1]);
        values.at("boxes").data.assign(24, 0);
        EvaluateOptions options;
        options.march = kMarchV31;
        Evaluate({FpnLayer({}, inputs)}, values, options);
      }),
      "ERROR: layer l (RoiAlign): float boxes in rows of 6 values: the segment reads them as entries of 4 values");
  // A box outside the map is not counted towards any level, so no generated code clears its slot.
  EXPECT_EQ(error({}, {5, 0, 6, 0}), "ERROR: layer l (RoiAlign): box 0 is skipped where no generated code clears it");
}

TEST(RoiAlignEvalTest, FormsNotEvaluatedAreRefusedByName) {
  const auto error = [](Align s, auto change) {
    return ErrorOf([&] {
      std::vector<TensorPtr> inputs = {Tensor("map", {1, 2, 3, 1}), Tensor("boxes", {1, 1, 6}, qxir::Tensor::INT16)};
      Attr a;
      a.output_shape = {s.ph, s.pw};
      a.padding_mode = s.padding;
      a.num_pooling = s.stages;
      a.max_num_pooling = s.most;
      change(a, inputs);
      auto out = Tensor("out", {1, 1, 1, 1});
      auto layer = std::make_shared<qxir::ROIAlignLayer>("l", inputs, std::vector<TensorPtr>{out}, a);
      RunLayer(layer, {{inputs[0], kMap}, {inputs[1], {0, 0, 4, 4, 0, 0}}});
    });
  };
  const auto none = [](Attr&, std::vector<TensorPtr>&) {};
  EXPECT_EQ(error({.padding = Attr::NEAREST}, none),
            "ERROR: layer l (RoiAlign): a padding mode other than shrink, zero and border is not evaluated");
  // The box it keeps on the level ends at the level's stored extent, which is the march's.
  EXPECT_EQ(error({.padding = Attr::SHRINK}, none),
            "ERROR: layer l (RoiAlign): the shrinking padding keeps each box inside its level's stored extent, "
            "which is the march's: a march must be given");
  EXPECT_EQ(error({},
                  [](Attr& a, std::vector<TensorPtr>&) {
                    a.use_box_scale = true;
                    a.box_scale_params = {0.1f, 0.1f, 0.1f};
                  }),
            "ERROR: layer l (RoiAlign): box_scale_params holds 3 values, use_box_scale takes 4");
  EXPECT_EQ(error({},
                  [](Attr& a, std::vector<TensorPtr>&) {
                    a.box_augmentation = true;
                    a.box_augmentation_params = {1, 0, 0, 0};
                  }),
            "ERROR: layer l (RoiAlign): box_augmentation_params holds 4 values, box_augmentation takes 5");
  // The clip bound is the extent the march stores the level in.
  EXPECT_EQ(error({},
                  [](Attr& a, std::vector<TensorPtr>&) {
                    a.box_augmentation = true;
                    a.clip_box = true;
                  }),
            "ERROR: layer l (RoiAlign): box_augmentation with clip_box clips each box to its level's stored extent, "
            "which is the march's: a march must be given");
  EXPECT_EQ(error({}, [](Attr&, std::vector<TensorPtr>& in) { in[1]->element_type = qxir::Tensor::INT32; }),
            "ERROR: layer l (RoiAlign): boxes of another element type than int16 are not evaluated");
  // The runtime's work buffers hold one stage; the box would need two.
  EXPECT_EQ(error({.stages = 2, .most = 1}, none),
            "ERROR: layer l (RoiAlign): box 0 needs 2 pooling stages, more than the 1 that max_num_pooling allows");
}

}  // namespace
}  // namespace qxdk::reference
