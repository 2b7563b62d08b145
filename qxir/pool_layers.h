// Pooling and reduction layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <limits>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

// Every kind here reads one input tensor and writes one output tensor.

/// Kind 3, "AveragePooling".
class AvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(AvgPoolingLayer);
  using Layer::Layer;
  AvgPoolingLayer() = default;

  SpatialPair kernel{0, 0};  ///< pooling window
  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};             ///< on each side: the pooled extent follows from input + 2 * padding - kernel
  std::uint32_t result_right_shift = 9;  ///< right shift of the pooled result
};

/// Kind 4, "MaxPooling".
class MaxPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(MaxPoolingLayer);
  using Layer::Layer;
  MaxPoolingLayer() = default;

  /// How padded positions are filled. Stored as its 32-bit value, which is taken unchecked.
  enum pad_mode_t : std::int32_t {
    CONSTANT = 0,
    BOUNDARY = 1,  ///< the border value is repeated
  };

  SpatialPair kernel{0, 0};
  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};
  std::uint32_t result_right_shift = 9;
  pad_mode_t pad_mode = CONSTANT;
  bool heatmap_mode = false;  ///< heat-map pooling
};

/// Kind 53, "SAveragePooling": average pooling with its own requantisation.
class SAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SAvgPoolingLayer);
  using Layer::Layer;
  SAvgPoolingLayer() = default;

  SpatialPair kernel{0, 0};
  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
};

/// Kind 5, "GlobalAveragePooling": the average over the whole height and width.
class GlobalAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GlobalAvgPoolingLayer);
  using Layer::Layer;
  GlobalAvgPoolingLayer() = default;

  std::uint32_t result_right_shift = 9;
  std::uint32_t sum_right_shift = 0;  ///< right shift of the sum
};

/// Kind 54, "SGlobalAveragePooling".
class SGlobalAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SGlobalAvgPoolingLayer);
  using Layer::Layer;
  SGlobalAvgPoolingLayer() = default;

  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  bool enable_rounding = false;
};

/// Kind 6, "GlobalMaxPooling": no attributes.
class GlobalMaxPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GlobalMaxPoolingLayer);
  using Layer::Layer;
};

/// Kind 14, "ChannelMax": per position, the largest value over each group of channels and its
/// channel index. The output carries `group_number` channels per kept quantity.
class ChannelMaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ChannelMaxLayer);
  using Layer::Layer;
  ChannelMaxLayer() = default;

  bool keep_score = true;  ///< the output holds the largest value of each group
  bool keep_index = true;  ///< the output holds the channel index of that value
  bool run_length_encoding = false;
  std::int32_t class_offset = 0;  ///< offset of the class numbering of the indices
  std::int32_t group_number = 1;
};

/// Kind 22, "ChannelSum": the sum over the channels; no attributes.
class ChannelSumLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ChannelSumLayer);
  using Layer::Layer;
};

/// Kind 81, "SSum": a requantised sum along one axis.
class SSumLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SSumLayer);
  using Layer::Layer;
  SSumLayer() = default;

  /// 0 N, 1 H, 2 W, 3 C; the conversion treats every value above 3 as 3, so the default sums
  /// over the channels.
  std::int32_t dim = std::numeric_limits<std::int32_t>::max();
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
};

/// Kind 57, "MEAN": the mean along one axis.
class MeanLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(MeanLayer);
  using Layer::Layer;
  MeanLayer() = default;

  /// 0 N, 1 H, 2 W, 3 C; the archive takes any value, the conversion refuses others.
  std::int32_t dim = 0;
};

/// Kind 58, "SMEAN": the mean along one axis, with its own requantisation.
class SMeanLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SMeanLayer);
  using Layer::Layer;
  SMeanLayer() = default;

  std::int32_t dim = 0;
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
};

/// Kind 78, "ReduceMax": the maximum along one axis.
class ReduceMaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReduceMaxLayer);
  using Layer::Layer;
  ReduceMaxLayer() = default;

  std::uint32_t reduce_axis = 0;  ///< 0-based in the order of the input's shape
  bool return_index = false;      ///< the output holds the position of the maximum, not its value
};

}  // namespace qxdk::qxir
