// Shape and data-movement layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 12, "Split": divides its one input into its outputs. The split axis and the part sizes
/// are carried by the tensor shapes; the record is the base part alone.
class SplitLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SplitLayer);
  using Layer::Layer;
};

/// Kind 13, "Concat": joins its inputs into its one output along the axis that the tensor shapes
/// show; the record is the base part alone.
class ConcatLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ConcatLayer);
  using Layer::Layer;
};

/// Kind 24, "Slice": keeps, in dimension i, the indices begin[i], begin[i] + step[i], ... below
/// end[i]. One entry per input dimension in the order of the input shape; nothing is checked here.
class SliceLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SliceLayer);
  using Layer::Layer;

  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> end;   ///< not included
  std::vector<std::uint32_t> step;  ///< stored before `end`
};

/// Kind 28, "Reshape": rearranges a feature map by one of the reshape modes.
class ReshapeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReshapeLayer);
  using Layer::Layer;

  /// 0 stack_neighbor, 1 reorder_upscale_consecutive, 2 reorder_upscale_unfold,
  /// 3 nhwc_reinterpret_cast, 4 window_partition, 5 window_reverse, 6 stack_neighbor_interleaved.
  /// Stored as it is; the conversion refuses values outside 0..6.
  std::int32_t mode = 0;
  /// Height factor in `first`, width factor in `second`; modes 3, 4 and 5 ignore it.
  std::pair<std::uint8_t, std::uint8_t> factor{0, 0};
  /// For mode 3 the output shape; may be empty.
  std::vector<std::uint32_t> output_shape;
};

/// Kind 29, "QuantiFlatten": [N, H, W, C] to [N, 1, 1, H*W*C]; the record is the base part alone.
class QuantiFlatten : public Layer {
  QXIR_LAYER_KIND_MEMBERS(QuantiFlatten);
  using Layer::Layer;
};

/// Kind 38, "NearestUpsample": nearest-neighbour upsampling by integer factors.
class NearestUpsample : public Layer {
  QXIR_LAYER_KIND_MEMBERS(NearestUpsample);
  using Layer::Layer;

  /// The value of `deprecated_factor` that marks it unset.
  static constexpr std::uint8_t kUnsetFactor = 255;

  /// Height factor in `first`, width factor in `second`.
  std::pair<std::uint32_t, std::uint32_t> factor{0, 0};
  /// The single factor of the oldest records; when set, the conversion takes it for both
  /// directions instead of `factor`.
  std::uint8_t deprecated_factor = kUnsetFactor;
};

/// Kind 39, "TnxQuantiShuffle": a channel permutation.
class ShuffleLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ShuffleLayer);
  using Layer::Layer;

  /// The new order of the channels: one input channel index per output channel.
  std::vector<std::int32_t> shuffle_index;
};

/// Kind 44, "PAD": enlarges each dimension of its input before and after.
class PadLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(PadLayer);
  using Layer::Layer;

  /// How the added elements are filled. Stored by number; other values load unchanged and are
  /// refused by the conversion.
  enum pad_mode_t : std::int32_t {
    CONSTANT = 0,  ///< with `constant_value`
    EDGE = 1,      ///< by repeating the border value
  };

  pad_mode_t mode = CONSTANT;
  std::int32_t constant_value = 0;
  /// One amount per input dimension, in the order of the input shape.
  std::vector<std::uint32_t> pad_before{0, 0, 0, 0};
  std::vector<std::uint32_t> pad_after{0, 0, 0, 0};
};

/// Kind 49, "CONVERT_BETWEEN_INT8_AND_UINT8": converts int8 data to uint8 or back; the record is the
/// base part alone.
class ConvertBetweenInt8AndUint8Layer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ConvertBetweenInt8AndUint8Layer);
  using Layer::Layer;
};

/// Kind 50, "DILATE": a dilation over a 2-D kernel window.
class DilateLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DilateLayer);
  using Layer::Layer;

  /// The window (height in `first`, width in `second`).
  SpatialPair kernel{0, 0};
  /// The element type of the data, "int8" or "uint8"; stored as it is, checked by the conversion.
  std::string element_type_;
};

}  // namespace qxdk::qxir
