// Region-of-interest layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// A rectangle of input pixels; `right` and `bottom` are exclusive, so the width is
/// `right` - `left` and the height `bottom` - `top`.
struct RoiRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

/// Kind 20, "RoiResize": resizes one fixed rectangle of its one input (N, H, W, C) into its one
/// output with the parameters of the hardware resizer. Pairs hold the vertical value in `first`
/// and the horizontal one in `second`. Nothing is range-checked here; the conversion refuses
/// modes it cannot build.
class RoiResizeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RoiResizeLayer);

  /// How samples outside the input are filled.
  enum pad_mode_t : std::int32_t {
    ZERO = 0,
    BOUNDARY = 1,  ///< the border is replicated
    CONSTANT = 2,  ///< with `pad_value_` and `pad_value_uv_`
  };
  /// Alignment of the sampling grid.
  enum align_mode_t : std::int32_t {
    ORIGIN = 0,
    CENTER = 1,
  };
  enum interpolation_mode_t : std::int32_t {
    BILINEAR = 0,
    NEAREST = 1,
  };

  /// The step half that, in both halves at once, marks a step that was not given.
  static constexpr std::int32_t kNoStep = std::numeric_limits<std::int32_t>::max();

  /// Every attribute at its default; the archive readers start from here.
  RoiResizeLayer() = default;
  /// The layer that front ends build: the defaults, except that samples outside the input
  /// replicate the border (`pad_mode_` BOUNDARY). Callers set `roi_` afterwards.
  RoiResizeLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                 std::vector<std::shared_ptr<Tensor>> output_tensors)
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)), pad_mode_(BOUNDARY) {}

  RoiRect roi_;
  pad_mode_t pad_mode_ = ZERO;
  align_mode_t align_mode_ = ORIGIN;
  interpolation_mode_t interpolation_mode_ = BILINEAR;
  /// Interpolation in two stages.
  bool is_interpolate_twice = true;
  /// Fractional bits of the fixed-point `start_offset_` and `step_`.
  std::pair<std::uint32_t, std::uint32_t> precision_bit_num_{8, 8};
  /// Fixed-point offset of the first sample from the region's top-left corner.
  SpatialPair start_offset_{0, 0};
  /// Fixed-point distance between samples; (kNoStep, kNoStep) when none was given.
  SpatialPair step_{kNoStep, kNoStep};
  /// Block size of the step calibration; -1 when none was given.
  std::int32_t calibrate_step_block_size_ = -1;
  std::int32_t pad_value_ = 0;     ///< padding value of the (luma) plane, an 8-bit value
  std::int32_t pad_value_uv_ = 0;  ///< padding value of the chroma plane
  bool is_input_uint8_ = false;
  bool is_output_uint8_ = false;
};

/// The attribute record of a ROIAlign layer.
struct RoiAlignAttr {
  enum pool_method_t : std::int32_t {
    AVG = 0,
    MAX = 1,  ///< any value other than AVG pools the maximum
  };
  enum padding_mode_t : std::int32_t {
    SHRINK = 0,
    ZERO = 1,
    NEAREST = 2,
    BORDER = 3,
  };

  /// Pooled size of each box (height in `first`, width in `second`).
  SpatialPair output_shape{0, 0};
  /// Strides of the feature maps, one entry per feature map; both lists have the same length.
  std::vector<std::uint16_t> feature_stride_h{1};
  std::vector<std::uint16_t> feature_stride_w{1};
  /// Reference scale of the image when boxes are distributed over a feature pyramid.
  std::int32_t base_image_scale = 224;
  /// Index of the middle feature map of that pyramid.
  std::int32_t middle_layer_id = 0;
  /// Score of boxes to be ignored.
  float ignore_score_value = -128.0f;
  std::int32_t num_pooling = -1;      ///< boxes pooled; -1 when not given
  std::int32_t max_num_pooling = -1;  ///< upper bound of the boxes pooled; -1 when not given
  pool_method_t pool_method = AVG;
  padding_mode_t padding_mode = SHRINK;
  std::int32_t area_index = -1;   ///< -1 when not given
  bool clip_box = false;          ///< boxes are clipped to the image
  bool box_augmentation = false;  ///< boxes are augmented with `box_augmentation_params`
  std::vector<float> box_augmentation_params{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  bool use_box_scale = false;  ///< boxes are scaled with `box_scale_params`
  std::vector<float> box_scale_params{0.0f, 0.0f, 0.0f, 0.0f};
  bool is_fpn_roiresize = false;  ///< the layer is the region resize of a feature pyramid
  bool legacy_roi = true;
  bool light_inter_linear = false;
  bool aligned = false;
  std::int8_t step_shift = 0;
  // Declared before `correct_roi`, but stored after it.
  std::int8_t roi_shift = 0;
  bool correct_roi = false;
};

/// Kind 19, "RoiAlign": pools a list of boxes out of one to five feature maps. Inputs 1..n are
/// the feature maps (N, H, W, C), input n + 1 the boxes [1, num_bbox, 6] (left, top, right,
/// bottom, score, class index); the output is [num_bbox, H, W, C].
class ROIAlignLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ROIAlignLayer);

  ROIAlignLayer() = default;
  ROIAlignLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                std::vector<std::shared_ptr<Tensor>> output_tensors, RoiAlignAttr attr = {})
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)), attr(std::move(attr)) {}

  RoiAlignAttr attr;
};

}  // namespace qxdk::qxir
