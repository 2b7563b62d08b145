// The R-CNN post-process evaluator against a hand-worked list of proposals: the best foreground
// class by softmax, the score threshold, the end of the list, the refinement by the class's
// deltas, the clipping to the image and the suppression within one class, in score order.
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

}  // namespace
}  // namespace qxdk::reference
