// Detection post-process layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/detection_post_process_attr.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 17, "DetectionPostProcess": decodes anchors over n feature maps, filters by class
/// thresholds, sorts and suppresses on the post-process unit. Inputs: the n feature maps
/// (N, H, W, C), the anchor table [num_anchor, 4], the exponent table of 256 entries and the image
/// information [N, 1, 1, 2] (an empty slot when the image size is fixed). Output:
/// (num_batch, num_bbox, 6); a second output when `use_special_sort` is set without `stable_sort`.
class DetectionPostProcessLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DetectionPostProcessLayer);

  DetectionPostProcessLayer() = default;
  DetectionPostProcessLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                            std::vector<std::shared_ptr<Tensor>> output_tensors, DetectionPostProcessAttr attr = {})
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)), attr(std::move(attr)) {}

  DetectionPostProcessAttr attr;
};

/// The attribute record of an RCNNPostProcess layer.
struct RcnnPostProcessAttr {
  std::uint32_t original_img_h = 0;
  std::uint32_t original_img_w = 0;
  float nms_threshold = 0.0f;          ///< overlap threshold of the suppression
  std::uint32_t class_number = 0;      ///< classes without the background class
  std::uint32_t nms_top_n = 0;         ///< boxes kept per batch after the suppression
  float score_threshold = 0.0f;        ///< lowest score of a kept box
  std::vector<float> bbox_delta_mean;  ///< the four means of the box deltas
  std::vector<float> bbox_delta_std;   ///< the four standard deviations of the box deltas
  /// The image is the original size above; when false its size comes from the image-information input.
  bool image_size_fixed = true;
};

/// Kind 18, "RCNNPostProcess": refines the boxes of a two-stage detector with per-class deltas
/// and suppresses overlaps. Inputs: boxes [num_batch, num_bbox, 6], scores
/// [num_batch * num_bbox, 1, 1, class_number + 1], deltas [..., (class_number + 1) * 4] and the
/// image information [N, 1, 1, 2] (may be empty). Two outputs [num_batch, nms_top_n, 6].
class RcnnPostProcessLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RcnnPostProcessLayer);

  RcnnPostProcessLayer() = default;
  RcnnPostProcessLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                       std::vector<std::shared_ptr<Tensor>> output_tensors, RcnnPostProcessAttr attr = {})
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)), attr(std::move(attr)) {}

  RcnnPostProcessAttr attr;
};

/// Kind 23, "Filter": keeps the anchors of one 4-D feature map whose score passes a threshold.
class FilterLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(FilterLayer);
  using Layer::Layer;

  /// The decoding that follows the filter. Stored by number; the conversion refuses other values.
  enum post_process_mode_t : std::int32_t {
    DENSEBOX = 0,
    SSD = 1,
    YOLOV3 = 2,
    NONE = 3,
  };

  std::int32_t anchor_dim = 0;  ///< channels per anchor
  std::int32_t threshold = 0;   ///< score threshold
  std::uint32_t max_box_num = 0;
  std::uint32_t start_channel = 0;  ///< first channel taken into account
  std::uint32_t end_channel = 0;    ///< the channel at which the range ends
  post_process_mode_t post_process_mode = NONE;
};

/// The attribute record of a DetectionDecode layer. Nothing constrains units, ranges or lengths.
struct DetectionDecodeAttr {
  std::vector<float> regression_scale;  ///< scales of the box-regression values
  std::uint32_t background_class_id = 0;
  std::vector<std::int32_t> clip_size;  ///< size to which decoded boxes are clipped; may be negative
  float size_threshold = 0.0f;
  bool offset_is_absolute = false;  ///< the regression offsets are absolute rather than relative
};

/// Kind 73, "DetectionDecode": the parameters of a box decoding step. Only archives create it,
/// and it is written back as it was read.
class DetectionDecodeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DetectionDecodeLayer);
  using Layer::Layer;

  DetectionDecodeAttr attr;
};

/// Kind 75, "NMS": the parameters of a plain non-maximum suppression. Only archives create it,
/// and it is written back as it was read.
class NMSLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(NMSLayer);
  using Layer::Layer;

  float iou_threshold = 0.0f;  ///< intersection-over-union threshold
  /// The smallest positive normal float, not 0.
  float score_threshold = std::numeric_limits<float>::min();
  std::uint32_t pre_top_n = 0;   ///< best-scored candidates taken into the suppression
  std::uint32_t post_top_n = 0;  ///< results kept after it
};

}  // namespace qxdk::qxir
