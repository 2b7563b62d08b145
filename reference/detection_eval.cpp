// The evaluators of the detection kinds that the runtime finishes on the CPU: the R-CNN
// post-process, which picks each proposal's best class, refines its box by the class's deltas,
// clips it to the image and suppresses the overlapping boxes of one class in score order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qxir/detection_layers.h"
#include "reference/evaluator.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

struct Candidate {
  float left, top, right, bottom, score;
  std::uint32_t cls;
};

// v within (0, bound), else bound when v reaches it and the bound is positive, else 0.
float Clip(float v, float bound) {
  if (v > 0.0f && v < bound) return v;
  if (v >= bound && bound > 0.0f) return bound;
  return 0.0f;
}

}  // namespace

// The outputs as the post-process writes them, per slot after a header record: the int16 list
// [1, nms_top_n + 1, 5] (the header's first element the detections' byte count, 16 per detection;
// a detection's left, top, right, bottom in quarter pixels and its score byte, the score times
// 128, under its class byte) and the float32 list [1, nms_top_n + 1, 6] (24 bytes per detection;
// left, top, right, bottom, score, class). Slots without a detection hold -1 throughout.
void EvaluateRcnnPostProcess(const qxir::Layer& layer, LayerValues& values) {
  const qxir::RcnnPostProcessAttr& a = static_cast<const qxir::RcnnPostProcessLayer&>(layer).attr;
  if (values.InputCount() < 3 || values.OutputCount() != 2) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 4 (the last may be empty) and 2");
  }
  const qxir::Tensor& boxes = values.Input(0);
  const qxir::Tensor& scores = values.Input(1);
  const qxir::Tensor& deltas = values.Input(2);
  if (a.bbox_delta_mean.size() != 4 || a.bbox_delta_std.size() != 4) {
    values.Fail("bbox_delta_mean and bbox_delta_std hold " + std::to_string(a.bbox_delta_mean.size()) + " and " +
                std::to_string(a.bbox_delta_std.size()) + " values, need 4 each");
  }
  if (a.class_number == 0 || a.class_number > 255) {
    values.Fail("class_number " + std::to_string(a.class_number) + " is not within 1 to 255");
  }
  if (boxes.shape.size() != 3 || boxes.shape[2] < 4 || !IsIntegerType(boxes.element_type)) {
    values.Fail("boxes " + boxes.name + " are no integer list of boxes [images, boxes, 4 or more]");
  }
  if (boxes.shape[0] != 1) {
    values.Fail("boxes " + boxes.name + " hold " + std::to_string(boxes.shape[0]) + " images; one is defined");
  }
  const std::size_t classes = a.class_number + 1;
  const std::size_t proposals = boxes.shape[1];
  const std::size_t width = boxes.shape[2];
  if (ElementCount(scores.shape) < proposals * classes || scores.shape.empty() || scores.shape.back() != classes) {
    values.Fail("scores " + scores.name + " hold no row of " + std::to_string(classes) + " logits per proposal");
  }
  if (ElementCount(deltas.shape) < proposals * 4 * classes || deltas.shape.empty() ||
      deltas.shape.back() != 4 * classes) {
    values.Fail("deltas " + deltas.name + " hold no row of " + std::to_string(4 * classes) + " values per proposal");
  }
  std::int64_t image_h = a.original_img_h, image_w = a.original_img_w;
  if (!a.image_size_fixed) {
    if (!values.HasInput(3)) values.Fail("the image size is not fixed, but the image information input is missing");
    const qxir::Tensor& info = values.Input(3);
    if (ElementCount(info.shape) < 2) values.Fail("image information " + info.name + " holds no height and width");
    image_h = GetInt(info, 0);
    image_w = GetInt(info, 1);
  } else if (image_h == 0 || image_w == 0) {
    values.Fail("the image size is fixed, but original_img_h or original_img_w is 0");
  }
  const auto bound_x = static_cast<float>(static_cast<std::int32_t>(image_w) - 1);
  const auto bound_y = static_cast<float>(static_cast<std::int32_t>(image_h) - 1);

  // The scan: it ends before a box whose four coordinates are all negative and at an inverted box.
  std::vector<Candidate> candidates;
  std::vector<float> e(classes);
  for (std::size_t k = 0; k < proposals; ++k) {
    std::int64_t corner[4];
    for (std::size_t i = 0; i < 4; ++i) corner[i] = GetInt(boxes, k * width + i);
    if (corner[0] < 0 && corner[1] < 0 && corner[2] < 0 && corner[3] < 0) break;
    float m = static_cast<float>(GetFloat(scores, k * classes));
    for (std::size_t j = 1; j < classes; ++j) m = std::max(m, static_cast<float>(GetFloat(scores, k * classes + j)));
    for (std::size_t j = 0; j < classes; ++j)
      e[j] = std::exp(static_cast<float>(GetFloat(scores, k * classes + j)) - m);
    float sum = e[1] + e[0];
    for (std::size_t j = 2; j < classes; ++j) sum += e[j];
    float best = e[1];
    std::uint32_t cls = 1;
    for (std::uint32_t j = 2; j < classes; ++j) {
      if (e[j] > best) best = e[j], cls = j;
    }
    const float score = best / sum;
    if (score < a.score_threshold) continue;
    const float l = static_cast<float>(corner[0]) / 4, t = static_cast<float>(corner[1]) / 4;
    const float r = static_cast<float>(corner[2]) / 4, b = static_cast<float>(corner[3]) / 4;
    if (r < l || b < t) break;
    const float w = r - l + 1, h = b - t + 1;
    const float cx = l + 0.5f * (w - 1), cy = t + 0.5f * (h - 1);
    float d[4];
    for (std::size_t i = 0; i < 4; ++i) d[i] = static_cast<float>(GetFloat(deltas, (k * classes + cls) * 4 + i));
    const float px = (d[0] * a.bbox_delta_std[0] + a.bbox_delta_mean[0]) * w + cx;
    const float py = (d[1] * a.bbox_delta_std[1] + a.bbox_delta_mean[1]) * h + cy;
    const float hw = (w * std::exp(d[2] * a.bbox_delta_std[2] + a.bbox_delta_mean[2]) - 1) * 0.5f;
    const float hh = (h * std::exp(d[3] * a.bbox_delta_std[3] + a.bbox_delta_mean[3]) - 1) * 0.5f;
    candidates.push_back(
        {Clip(px - hw, bound_x), Clip(py - hh, bound_y), Clip(px + hw, bound_x), Clip(py + hh, bound_y), score, cls});
  }
  // Higher scores first, equal scores in proposal order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score > y.score; });

  qxir::Tensor& list = values.Output(0);
  qxir::Tensor& floats = values.Output(1);
  if (list.element_type != qxir::Tensor::INT16 || floats.element_type != qxir::Tensor::F32) {
    values.Fail("outputs " + list.name + " and " + floats.name + " are not int16 and float32");
  }
  const std::size_t slots = a.nms_top_n;
  list.shape = {1, static_cast<std::uint32_t>(slots + 1), 5};
  list.data.assign((slots + 1) * 5 * 2, 0);
  floats.shape = {1, static_cast<std::uint32_t>(slots + 1), 6};
  floats.data.assign((slots + 1) * 6 * 4, 0);
  for (std::size_t i = 5; i < (slots + 1) * 5; ++i) SetInt(list, i, -1);
  for (std::size_t i = 6; i < (slots + 1) * 6; ++i) SetFloat(floats, i, -1.0);

  // Greedy suppression within each class: a later box whose overlap with a kept one is above the
  // threshold is dropped.
  std::vector<float> area(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    area[i] = (c.right - c.left + 1) * (c.bottom - c.top + 1);
  }
  std::vector<bool> dropped(candidates.size(), false);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size() && kept < slots; ++i) {
    if (dropped[i]) continue;
    const Candidate& c = candidates[i];
    const float box[4] = {c.left, c.top, c.right, c.bottom};
    ++kept;
    for (std::size_t v = 0; v < 4; ++v) {
      SetInt(list, kept * 5 + v, static_cast<std::int16_t>(static_cast<std::int32_t>(box[v] * 4)));
      SetFloat(floats, kept * 6 + v, box[v]);
    }
    const auto score_byte = static_cast<std::int64_t>(static_cast<std::int32_t>(c.score * 128) & 0xFF);
    SetInt(list, kept * 5 + 4, static_cast<std::int16_t>(score_byte | (std::int64_t{c.cls} << 8)));
    SetFloat(floats, kept * 6 + 4, c.score);
    SetFloat(floats, kept * 6 + 5, static_cast<float>(c.cls));
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      const Candidate& o = candidates[j];
      if (dropped[j] || o.cls != c.cls) continue;
      const float iw = std::max(0.0f, std::min(c.right, o.right) - std::max(c.left, o.left) + 1);
      const float ih = std::max(0.0f, std::min(c.bottom, o.bottom) - std::max(c.top, o.top) + 1);
      const float inter = iw * ih;
      if (inter / (area[i] + area[j] - inter) > a.nms_threshold) dropped[j] = true;
    }
  }
  SetInt(list, 0, static_cast<std::int64_t>(kept * 16));
  SetFloat(floats, 0, static_cast<float>(kept * 24));
}

}  // namespace qxdk::reference
