// The detection post-process evaluator against hand-decoded candidates of two feature levels: the
// best class (the first of equal scores), the class's own threshold, the integer box decoding with
// its exponent table, the clipping of one level, the class offset, the score order, the
// suppression within one class and its score margin, the box limit, the list of each image in
// that image's own size, the bucket sort's order of equal scores, the first generation's stable
// sort through a second run of its unit, and the candidate list's overflow.
//
// The R-CNN post-process evaluator against a hand-worked list of proposals: the best foreground
// class by softmax, the score threshold, the end of the list, the refinement by the class's
// deltas, the clipping to the image and the suppression within one class, in score order.
//
// The filter evaluator against a hand-made 2 x 2 map: a score equal to the threshold, a tie of
// the channel maximum, a negative threshold, int16 records, the post-process modes, and the forms
// it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/all_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;

qxir::Tensor Floats(const TensorPtr& tensor, const std::vector<float>& floats) {
  qxir::Tensor filled = *tensor;
  filled.data.assign(floats.size() * 4, 0);
  for (std::size_t i = 0; i < floats.size(); ++i) SetFloat(filled, i, floats[i]);
  return filled;
}

struct Rcnn {
  TensorPtr boxes = Tensor("boxes", {1, 7, 6}, qxir::Tensor::INT16);
  TensorPtr scores = Tensor("scores", {7, 1, 1, 3}, qxir::Tensor::F32);
  TensorPtr deltas = Tensor("deltas", {7, 1, 1, 12}, qxir::Tensor::F32);
  std::shared_ptr<qxir::RcnnPostProcessLayer> layer;

  Rcnn() {
    qxir::RcnnPostProcessAttr attr;
    attr.original_img_h = 100;
    attr.original_img_w = 120;
    attr.nms_threshold = 0.5f;
    attr.class_number = 2;
    attr.nms_top_n = 4;
    attr.score_threshold = 0.3f;
    attr.bbox_delta_mean = {0, 0, 0, 0};
    attr.bbox_delta_std = {1, 1, 1, 1};
    layer = std::make_shared<qxir::RcnnPostProcessLayer>(
        "l", std::vector<TensorPtr>{boxes, scores, deltas, nullptr},
        std::vector<TensorPtr>{Tensor("list", {1, 4, 6}, qxir::Tensor::INT16),
                               Tensor("floats", {1, 4, 6}, qxir::Tensor::F32)},
        attr);
  }

  Evaluation Run(const std::vector<float>& logits) const {
    // Quarter-pixel boxes: P0 (10, 10)-(50, 50); P1 and P2 (12, 12)-(52, 52); P3 anywhere;
    // P4 (100, 75)-(150, 125), beyond the image; P5 ends the list before P6.
    const Ints corners = {40, 40, 200, 200, 0,   0,   48,  48, 208, 208, 0,  0,  48, 48, 208, 208, 0, 0,  0,  0, 40,
                          40, 0,  0,   400, 300, 600, 500, 0,  0,   -1,  -1, -1, -1, 0,  0,   0,   0, 40, 40, 0, 0};
    std::vector<float> d(7 * 12, 0.0f);
    d[2 * 12 + 2 * 4] = 0.5f;  // P2's dx of class 2 moves it half its width right
    return Evaluate(
        {layer},
        {{"boxes", WithInts(*boxes, corners)}, {"scores", Floats(scores, logits)}, {"deltas", Floats(deltas, d)}});
  }
};

// Two levels of one anchor and two classes each. The anchors (quarter pixels): 8 x 8 pixels centred
// at (4, 4) for level 0 (stride 8), 16 x 16 centred at (8, 8) for level 1 (stride 16). The centre
// exponent is 2 and the exponent table (entry i is i - 120, so 8 is e^0) has the shift 3, so a
// box of deltas 0 is its anchor less one pixel: x = 2 (d0 aw + 4 xc), half width (e aw - 32) / 2,
// left and right (x -+ half width) >> 3.
struct Dpp {
  TensorPtr p0 = Tensor("p0", {1, 2, 2, 6});
  TensorPtr p1 = Tensor("p1", {1, 1, 2, 6});
  std::shared_ptr<qxir::DetectionPostProcessLayer> layer;

  TensorPtr info;  // the image information, when the image size is not fixed

  explicit Dpp(const qxdk::DetectionPostProcessAttr& attr, const TensorPtr& first = nullptr,
               const TensorPtr& second = nullptr, TensorPtr image_info = nullptr)
      : info(std::move(image_info)) {
    if (first) p0 = first;
    if (second) p1 = second;
    Ints exp(256);
    for (std::size_t i = 0; i < exp.size(); ++i) exp[i] = static_cast<std::int64_t>(i) - 120;
    layer = std::make_shared<qxir::DetectionPostProcessLayer>(
        "detect",
        std::vector<TensorPtr>{p0, p1,
                               Constant("anchors", {2, 4}, qxir::Tensor::INT32, {32, 32, 16, 16, 64, 64, 32, 32}),
                               Constant("exp", {256}, qxir::Tensor::INT32, exp, {3}), info},
        std::vector<TensorPtr>{Tensor("out", {1, 4, 6}, qxir::Tensor::INT32)}, attr);
  }

  static qxdk::DetectionPostProcessAttr Attr() {
    qxdk::DetectionPostProcessAttr attr;
    attr.nms_output_bbox_num = 5;
    attr.score_shift = 2;
    attr.box_filter_threshold = 10;
    attr.image_h = 32;
    attr.image_w = 30;
    attr.use_clipping_list = {0, 1};
    attr.anchor_start_addr = {0, 1};
    attr.class_num_list = {2, 2};
    attr.class_offset_list = {0, 2};
    attr.class_threshold_indexes = {0};
    attr.class_threshold_values = {30};
    attr.feature_stride_h = {8, 16};
    attr.feature_stride_w = {8, 16};
    attr.num_anchors = {1, 1};
    return attr;
  }

  qxir::Tensor Run(const Ints& level0, const Ints& level1, const Ints& image_sizes = {},
                   std::uint32_t march = kMarchUnset) const {
    std::vector<Given> given = {{p0, level0}, {p1, level1}};
    if (info) given.push_back({info, image_sizes});
    EvaluateOptions options;
    options.march = march;
    const Evaluation result = EvaluateWith({layer}, given, options);
    return result.tensors.at("out");
  }
};

// Per position: the deltas d0 to d3, then the scores of classes 0 and 1.
// A (0, 0): class 1 scores 50; (2, 2)-(30, 30).
// B (0, 1): class 1 scores 40, moved left by d0 = -3: x = 2 (-96 + 192), (10, 2)-(38, 30); it
//   overlaps A by 768 of 1280 (at least 128 / 256) and goes unless the margin exceeds 10.
// C (1, 0): class 0 scores 20, above box_filter_threshold but below class 0's own 30.
// D (1, 1): classes 0 and 1 both score 35, class 0 wins and passes its 30; d2 = 4 widens it by
//   e = 12: half width 176, (26, 34)-(70, 62).
const Ints kLevel0 = {0, 0, 0, 0, 10, 50, -3, 0, 0, 0, 0, 40, 0, 0, 0, 0, 20, 5, 0, 0, 4, 0, 35, 35};
// Level 1, clipped to the image of 30 x 32 pixels (116 and 124 quarter pixels), classes from 2:
// E (0, 0): class 3 scores 60; (2, 2)-(62, 62).
// F (0, 1): class 3 scores 45; (66, 2)-(126, 62), its right clipped to 116.
const Ints kLevel1 = {0, 0, 0, 0, 0, 60, 0, 0, 0, 0, -5, 45};

TEST(DetectionEvalTest, DetectionPostProcessDecodesThresholdsSortsAndSuppresses) {
  const Ints e = {2, 2, 62, 62, 60 | 3 << 8}, a = {2, 2, 30, 30, 50 | 1 << 8}, f = {66, 2, 116, 62, 45 | 3 << 8};
  const Ints b = {10, 2, 38, 30, 40 | 1 << 8}, d = {26, 34, 70, 62, 35}, empty = {-1, -1, -1, -1, -1};
  const auto join = [](std::initializer_list<Ints> records) {
    Ints all;
    for (const Ints& r : records) all.insert(all.end(), r.begin(), r.end());
    return all;
  };
  struct Case {
    const char* what;
    int margin;
    int limit;
    Ints want;
  };
  const Case cases[] = {
      {"B goes under A", 0, 5, join({{64, 0, 0, 0, 0}, e, a, f, d, empty})},
      {"a margin above A's lead keeps B", 11, 5, join({{80, 0, 0, 0, 0}, e, a, f, b, d})},
      {"three boxes at most", 0, 3, join({{48, 0, 0, 0, 0}, e, a, f})},
  };
  for (const Case& c : cases) {
    qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
    attr.nms_margin = c.margin;
    attr.nms_output_bbox_num = c.limit;
    const qxir::Tensor out = Dpp(attr).Run(kLevel0, kLevel1);
    EXPECT_EQ(out.element_type, qxir::Tensor::INT16) << c.what;
    EXPECT_EQ(out.shape, (std::vector<std::uint32_t>{1, 1, static_cast<std::uint32_t>(c.limit + 1), 5})) << c.what;
    EXPECT_EQ(evaltest::Ints(out), c.want) << c.what;
  }
}

TEST(DetectionEvalTest, DetectionPostProcessListsTheBoxesOfEachImageInItsOwnSize) {
  // Two images, each with A's box (2, 2)-(30, 30) on level 0, now clipped, and nothing on level 1:
  // the first image is 5 pixels high and 6 wide (bounds 16 and 20), the second 32 x 30.
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  attr.use_clipping_list = {1, 1};
  attr.image_size_fixed = false;
  attr.nms_output_bbox_num = 2;
  const Dpp dpp(attr, Tensor("a", {2, 1, 1, 6}), Tensor("b", {2, 1, 1, 6}),
                Tensor("info", {2, 1, 1, 2}, qxir::Tensor::INT32));
  const Ints a_twice = {0, 0, 0, 0, 10, 50, 0, 0, 0, 0, 10, 50};
  const Ints below_twice = {0, 0, 0, 0, -1, -1, 0, 0, 0, 0, -1, -1};
  const qxir::Tensor out = dpp.Run(a_twice, below_twice, {5, 6, 32, 30});
  EXPECT_EQ(out.shape, (std::vector<std::uint32_t>{2, 1, 3, 5}));
  EXPECT_EQ(evaltest::Ints(out), (Ints{16, 0, 0, 0, 0, 2, 2, 20, 16, 50 | 1 << 8, -1, -1, -1, -1, -1,
                                       16, 0, 0, 0, 0, 2, 2, 30, 30, 50 | 1 << 8, -1, -1, -1, -1, -1}));
}

TEST(DetectionEvalTest, DetectionPostProcessOrdersEqualScoresByItsSort) {
  // One level of four boxes in a row, apart from each other, scoring 10, 20, 10, 20: the bucket
  // sort places them 3, 1, 0, 2; the stable sort 1, 3, 0, 2.
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  attr.class_num_list = {1, 1};
  attr.class_threshold_indexes = {};
  attr.class_threshold_values = {};
  attr.use_clipping_list = {0, 0};
  attr.box_filter_threshold = 0;
  const TensorPtr row = Tensor("row", {1, 1, 4, 5});
  const TensorPtr none = Tensor("none", {1, 1, 1, 5});
  const Ints scores = {0, 0, 0, 0, 10, 0, 0, 0, 0, 20, 0, 0, 0, 0, 10, 0, 0, 0, 0, 20};
  const Ints below = {0, 0, 0, 0, -1};
  const auto left_edges = [](const qxir::Tensor& out) {
    Ints lefts;
    for (std::size_t k = 1; k <= 4; ++k) lefts.push_back(GetInt(out, k * 5));
    return lefts;
  };
  EXPECT_EQ(left_edges(Dpp(attr, row, none).Run(scores, below)), (Ints{98, 34, 2, 66}));
  attr.stable_sort = true;
  EXPECT_EQ(left_edges(Dpp(attr, row, none).Run(scores, below)), (Ints{34, 98, 2, 66}));
}

TEST(DetectionEvalTest, DetectionPostProcessSortsStablyOnTheFirstGenerationThroughItsReferenceRun) {
  // One level of four boxes in a row scoring 20, 10, 20, 20. With d2 = -10 the first box's width
  // exponent is -2: half its width is (-2 x 32 - 32) / 2 < 0 and the unit drops it as inverted.
  // The first generation's unit runs twice: on the maps (candidates 1, 2, 3, which its bucket sort
  // places 3, 2, 1) and with zero deltas (candidates 0 to 3, placed 0, 3, 2, 1, none dropped); its
  // CPU step orders equal scores by the origin of the second run's box of the same rank, so box 3
  // takes box 0's column and comes before box 2. Where no box is dropped the ranks agree and the
  // order is the stable one; the second generation's unit sorts stably itself.
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  attr.class_num_list = {1, 1};
  attr.class_threshold_indexes = {};
  attr.class_threshold_values = {};
  attr.use_clipping_list = {0, 0};
  attr.box_filter_threshold = 0;
  attr.stable_sort = true;
  const TensorPtr row = Tensor("row", {1, 1, 4, 5});
  const TensorPtr none = Tensor("none", {1, 1, 1, 5});
  const auto left_edges = [](const qxir::Tensor& out) {
    Ints lefts;
    for (std::int64_t k = 1; k <= GetInt(out, 0) / 16; ++k)
      lefts.push_back(GetInt(out, static_cast<std::size_t>(k) * 5));
    return lefts;
  };
  struct Case {
    const char* name;
    std::int64_t first_width_delta;
    std::uint32_t march;
    Ints want;
  };
  const Case cases[] = {
      {"every box kept, the layer's order", 0, kMarchUnset, {2, 66, 98, 34}},
      {"every box kept, on velna", 0, kMarchQ7, {2, 66, 98, 34}},
      {"the first box dropped, the layer's order", -10, kMarchUnset, {66, 98, 34}},
      {"the first box dropped, on velna", -10, kMarchQ7, {98, 66, 34}},
      {"the first box dropped, on velna2", -10, kMarchQ7A, {98, 66, 34}},
      {"the first box dropped, on doraq", -10, kMarchV31, {66, 98, 34}},
  };
  for (const Case& c : cases) {
    const Ints boxes = {0, 0, c.first_width_delta, 0, 20, 0, 0, 0, 0, 10, 0, 0, 0, 0, 20, 0, 0, 0, 0, 20};
    EXPECT_EQ(left_edges(Dpp(attr, row, none).Run(boxes, {0, 0, 0, 0, -1}, {}, c.march)), c.want) << c.name;
  }
}

TEST(DetectionEvalTest, DetectionPostProcessWalksALevelInTheBlocksItsMarchsUnitTakes) {
  // A 2 x 65 level, every position a candidate, listed unsorted: walked whole, row 0 comes before
  // row 1; the first generation's unit walks it in blocks of 64 columns, so column 64 of both
  // rows comes last. The tops (2 and 34) and lefts (2 + 32 column) of the list tell the positions.
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  attr.class_num_list = {1, 1};
  attr.class_threshold_indexes = {};
  attr.class_threshold_values = {};
  attr.use_clipping_list = {0, 0};
  attr.box_filter_threshold = 0;
  attr.skip_nms = true;
  attr.nms_output_bbox_num = 130;
  const TensorPtr map = Tensor("map", {1, 2, 65, 5});
  const TensorPtr none = Tensor("none", {1, 1, 1, 5});
  const auto positions = [](const qxir::Tensor& out) {
    std::vector<std::pair<std::int64_t, std::int64_t>> at;
    for (std::size_t k = 1; k <= 130; ++k)
      at.emplace_back((GetInt(out, k * 5 + 1) - 2) / 32, (GetInt(out, k * 5) - 2) / 32);
    return at;
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> whole, blocks;
  for (std::int64_t r = 0; r < 2; ++r) {
    for (std::int64_t c = 0; c < 65; ++c) whole.emplace_back(r, c);
  }
  for (std::int64_t first : {0, 64}) {
    for (std::int64_t r = 0; r < 2; ++r) {
      for (std::int64_t c = first; c < std::min<std::int64_t>(first + 64, 65); ++c) blocks.emplace_back(r, c);
    }
  }
  struct Case {
    const char* name;
    std::uint32_t march;
    const std::vector<std::pair<std::int64_t, std::int64_t>>& want;
  };
  const Case cases[] = {{"the layer's walk", kMarchUnset, whole},
                        {"velna", kMarchQ7, blocks},
                        {"velna2", kMarchQ7A, blocks},
                        {"doraq", kMarchV31, whole}};
  for (const Case& c : cases) {
    const qxir::Tensor out = Dpp(attr, map, none).Run(Ints(2 * 65 * 5, 0), {0, 0, 0, 0, -1}, {}, c.march);
    EXPECT_EQ(positions(out), c.want) << c.name;
  }
  // Blocks of 2 x 64 given: the layer's walk and the first generation's take them; the second
  // generation's unit takes no blocks and walks the level whole.
  attr.__h_block_size_list__ = {2, -1};
  attr.__w_block_size_list__ = {64, -1};
  const Case given[] = {{"the layer's walk of its blocks", kMarchUnset, blocks},
                        {"velna, its blocks", kMarchQ7, blocks},
                        {"doraq-e, no blocks", kMarchV3E, whole}};
  for (const Case& c : given) {
    const qxir::Tensor out = Dpp(attr, map, none).Run(Ints(2 * 65 * 5, 0), {0, 0, 0, 0, -1}, {}, c.march);
    EXPECT_EQ(positions(out), c.want) << c.name;
  }
}

TEST(DetectionEvalTest, DetectionPostProcessReplacesARegisterChosenCandidateBeyondTheList) {
  // 64 x 64 passing positions: the first 4095 fill the list; the register, seeded 1, steps to
  // 0x8000, so the last position, (63, 63), replaces candidate 0 at the head of the unsorted list.
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  attr.class_num_list = {1, 1};
  attr.class_threshold_indexes = {};
  attr.class_threshold_values = {};
  attr.use_clipping_list = {0, 0};
  attr.box_filter_threshold = 0;
  attr.skip_nms = true;
  attr.nms_output_bbox_num = 4096;
  const TensorPtr map = Tensor("map", {1, 64, 64, 5});
  const TensorPtr none = Tensor("none", {1, 1, 1, 5});
  const qxir::Tensor out = Dpp(attr, map, none).Run(Ints(64 * 64 * 5, 0), {0, 0, 0, 0, -1});
  // The header's byte count, 65520, is read as an unsigned 16-bit value.
  EXPECT_EQ(GetInt(out, 0) & 0xFFFF, 16 * 4095);
  const Ints all = evaltest::Ints(out);
  const Ints head(all.begin() + 5, all.begin() + 15);
  // (63, 63): centre 16 + 32 * 63 = 2032 on both axes; then (0, 1), the list's second candidate.
  EXPECT_EQ(head, (Ints{2018, 2018, 2046, 2046, 0, 34, 2, 62, 30, 0}));
}

TEST(DetectionEvalTest, DetectionPostProcessRefusesAFeatureMapWithoutItsChannels) {
  qxdk::DetectionPostProcessAttr attr = Dpp::Attr();
  const Dpp dpp(attr, Tensor("thin", {1, 2, 2, 5}));
  EXPECT_EQ(ErrorOf([&] { dpp.Run(Ints(20, 0), kLevel1); }),
            "ERROR: layer detect (DetectionPostProcess): feature map thin of 5 channels holds no 1 anchors of 4 box "
            "deltas and 2 class scores");
}

TEST(DetectionEvalTest, RcnnPostProcessRefinesAndSuppressesInScoreOrder) {
  const Rcnn rcnn;
  // P2's class 2 scores 1 / (1 + e^-2 + e^-3) = 0.84379 (byte 108), P0 and P1 of class 1
  // 1 / (1 + 2 e^-2) = 0.78699 (byte 100); P3's background wins (class 1 scores 0.1065, below
  // 0.3); P4 scores 1 / (1 + 2 e^-1) = 0.57612 (byte 73); P6 would score best but follows the end
  // of the list.
  const std::vector<float> logits = {0, 2, 0, 0, 2, 0, 0, -1, 2, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0};
  const Evaluation result = rcnn.Run(logits);
  // P2 of the other class comes first, refined to (32.5, 12)-(72.5, 52); P1 overlaps P0 by
  // 1521 / 1841 and goes; P4 is clipped to (119, 99). Three detections of 16 bytes, then an empty
  // slot.
  const qxir::Tensor& list = result.tensors.at("list");
  EXPECT_EQ(list.shape, (std::vector<std::uint32_t>{1, 5, 5}));
  EXPECT_EQ(evaltest::Ints(list),
            (Ints{48,           0,   0,   0,   0,   130,         48, 290, 208, 108 | 2 << 8, 40, 40, 200, 200,
                  100 | 1 << 8, 400, 300, 476, 396, 73 | 1 << 8, -1, -1,  -1,  -1,           -1}));
  const qxir::Tensor& floats = result.tensors.at("floats");
  ASSERT_EQ(floats.shape, (std::vector<std::uint32_t>{1, 5, 6}));
  const float top = 1.0f / (1.0f + std::exp(-2.0f) + std::exp(-3.0f));
  const float high = 1.0f / (1.0f + 2.0f * std::exp(-2.0f)), low = 1.0f / (1.0f + 2.0f * std::exp(-1.0f));
  const std::vector<float> want = {72, 0,    0, 0,   0,  0,   32.5, 12,  72.5, 52, top, 2,  10, 10, 50,
                                   50, high, 1, 100, 75, 119, 99,   low, 1,    -1, -1,  -1, -1, -1, -1};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(GetFloat(floats, i), want[i], 1e-5) << i;

  // With P0 below the threshold, P1 is no longer suppressed: P2, P1 and P4 fill three slots.
  std::vector<float> no_p0 = logits;
  no_p0[0] = 5;
  const Evaluation second = rcnn.Run(no_p0);
  const qxir::Tensor& without = second.tensors.at("list");
  EXPECT_EQ(GetInt(without, 0), 48);
  EXPECT_EQ(GetInt(without, 10), 48);
  EXPECT_EQ(GetInt(without, 14), 100 | 1 << 8);
}

// The box list a detection post-process writes, [1, 1, boxes + 1, 5] behind a header of the byte
// count, holds the same proposals; the count in its header ends the list.
TEST(DetectionEvalTest, RcnnPostProcessReadsTheDetectionPostProcessListBehindItsHeader) {
  const Rcnn own;
  const std::vector<float> logits = {0, 2, 0, 0, 2, 0, 0, -1, 2, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0};
  const qxir::Tensor want = own.Run(logits).tensors.at("list");
  struct Case {
    const char* name;
    std::int64_t bytes;
    std::vector<std::int64_t> first_detection;  // left, top, right, bottom, score | class << 8
  };
  const Case kCases[] = {
      {"every box counted", 7 * 16, {130, 48, 290, 208, 108 | 2 << 8}},
      {"more counted than held", 100 * 16, {130, 48, 290, 208, 108 | 2 << 8}},
      {"two boxes counted: P2 is not read", 2 * 16, {40, 40, 200, 200}},
  };
  for (const Case& c : kCases) {
    Rcnn headed;
    headed.boxes = Tensor("boxes", {1, 1, 8, 5}, qxir::Tensor::INT16);
    headed.layer->input_tensors[0] = headed.boxes;
    Ints list(8 * 5, 0);
    list[0] = c.bytes;
    const Ints corners = {40, 40, 200, 200, 48,  48,  208, 208, 48, 48, 208, 208, 0,  0,
                          40, 40, 400, 300, 600, 500, -1,  -1,  -1, -1, 0,   0,   40, 40};
    for (std::size_t k = 0; k < 7; ++k) {
      for (std::size_t i = 0; i < 4; ++i) list[(k + 1) * 5 + i] = corners[k * 4 + i];
    }
    std::vector<float> d(7 * 12, 0.0f);
    d[2 * 12 + 2 * 4] = 0.5f;
    const Evaluation result = Evaluate({headed.layer}, {{"boxes", WithInts(*headed.boxes, list)},
                                                        {"scores", Floats(headed.scores, logits)},
                                                        {"deltas", Floats(headed.deltas, d)}});
    const Ints got = evaltest::Ints(result.tensors.at("list"));
    if (c.bytes >= 7 * 16) {
      EXPECT_EQ(got, evaltest::Ints(want)) << c.name;
    }
    for (std::size_t i = 0; i < c.first_detection.size(); ++i) EXPECT_EQ(got.at(5 + i), c.first_detection[i]) << c.name;
  }
}

// A 2 x 2 map of 3 channels: (5, 7, 1), (9, 9, -3), (-4, -6, 2), (6, 2, 0) in raster order.
const Ints kFilterMap = {5, 7, 1, 9, 9, -3, -4, -6, 2, 6, 2, 0};

Ints Filtered(std::int32_t threshold, std::uint32_t first, std::uint32_t last, qxir::Tensor::element_type_t type,
              qxir::FilterLayer::post_process_mode_t mode = qxir::FilterLayer::NONE) {
  const std::uint32_t head = type == qxir::Tensor::INT16 ? 4 : 8;
  auto map = Tensor("map", {1, 2, 2, 3}, type);
  auto out = Tensor("out", {1, 2, 2, 3 + head}, type);
  auto layer = std::make_shared<qxir::FilterLayer>("f", std::vector<TensorPtr>{map}, std::vector<TensorPtr>{out});
  layer->threshold = threshold;
  layer->start_channel = first;
  layer->end_channel = last;
  layer->post_process_mode = mode;
  return RunLayer(layer, {{map, kFilterMap}});
}

TEST(DetectionEvalTest, FilterKeepsThePositionsWhoseBestScoreReachesTheThreshold) {
  const Ints zeros(11, 0);
  const auto then_zeros = [&](Ints records, std::size_t total) {
    records.resize(total, 0);
    return records;
  };
  struct Case {
    const char* name;
    std::int32_t threshold;
    std::uint32_t first, last;
    qxir::Tensor::element_type_t type;
    Ints want;
  };
  const Case kCases[] = {
      // Index, score, row and column in two bytes each, then the position's channels. The score 7
      // equals the threshold; the tie of (9, 9) keeps the first channel.
      {"a score equal to the threshold passes, a tie keeps the first channel", 7, 0, 1, qxir::Tensor::INT8,
       then_zeros({1, 0, 7, 0, 0, 0, 0, 0, 5, 7, 1, 0, 0, 9, 0, 0, 0, 1, 0, 9, 9, -3}, 44)},
      {"no position passes", 10, 0, 1, qxir::Tensor::INT8, Ints(44, 0)},
      {"a negative threshold keeps negative scores, their high byte all ones",
       -5,
       0,
       1,
       qxir::Tensor::INT8,
       {1, 0, 7,  0,  0, 0, 0, 0, 5,  7,  1, 0, 0, 9, 0, 0, 0, 1, 0, 9, 9, -3,
        0, 0, -4, -1, 1, 0, 0, 0, -4, -6, 2, 0, 0, 6, 0, 1, 0, 1, 0, 6, 2, 0}},
      // The index counts from channel 0 of the map; int16 records hold one value per field.
      {"int16, channels 1 and 2", 2, 1, 2, qxir::Tensor::INT16,
       then_zeros({1, 7, 0, 0, 5, 7, 1, 1, 9, 0, 1, 9, 9, -3, 2, 2, 1, 0, -4, -6, 2, 1, 2, 1, 1, 6, 2, 0}, 28)},
  };
  for (const Case& c : kCases) EXPECT_EQ(Filtered(c.threshold, c.first, c.last, c.type), c.want) << c.name;
}

// The mode names the decoding that follows the filter; the filter's own records do not change.
TEST(DetectionEvalTest, FilterWritesTheSameRecordsInEveryPostProcessMode) {
  const Ints plain = Filtered(-5, 0, 1, qxir::Tensor::INT8);
  for (const auto mode : {qxir::FilterLayer::DENSEBOX, qxir::FilterLayer::SSD, qxir::FilterLayer::YOLOV3}) {
    EXPECT_EQ(Filtered(-5, 0, 1, qxir::Tensor::INT8, mode), plain) << "mode " << static_cast<int>(mode);
  }
}

TEST(DetectionEvalTest, FilterFormsNotEvaluatedAreRefusedByName) {
  EXPECT_EQ(ErrorOf([] { Filtered(0, 1, 3, qxir::Tensor::INT8); }),
            "ERROR: layer f (Filter): channels 1 to 3 are not channels of the map");
  EXPECT_EQ(ErrorOf([] { Filtered(40000, 0, 1, qxir::Tensor::INT8); }),
            "ERROR: layer f (Filter): threshold 40000 is outside the 16-bit range of the scores");
}

}  // namespace
}  // namespace qxdk::reference
