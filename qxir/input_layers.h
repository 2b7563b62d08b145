// Input, pyramid and warping layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 1, "QuantiInput": a model input quantised on entry, one input and one output. The
/// quantisation is that of its tensors; the record is the base part alone.
class QuantiInputLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(QuantiInputLayer);
  using Layer::Layer;
};

/// Kind 16, "Warping": resamples its data input (input 1) at the positions of its mapping input
/// (input 2, the motion vectors: two channels, an even number in DFCONV mode) into one output.
class WarpingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(WarpingLayer);
  using Layer::Layer;

  enum warping_mode_t : std::int32_t {
    NORMAL = 0,
    DFCONV = 1,
    YUV = 2,
    UV = 3,
  };
  enum interpolation_mode_t : std::int32_t {
    BILINEAR = 0,
    NEAREST = 1,
  };
  enum pad_mode_t : std::int32_t {
    CONSTANT = 0,  ///< with `padding_value` and `padding_value_uv`
    BOUNDARY = 1,
  };

  /// The input elements are unsigned 8-bit: asked for by `is_input_uint8`, or by the older
  /// `is_uint8_mode`, which covers input and output together.
  bool IsInputUint8() const { return is_uint8_mode || is_input_uint8; }
  /// The output elements are unsigned 8-bit (`is_output_uint8` or `is_uint8_mode`).
  bool IsOutputUint8() const { return is_uint8_mode || is_output_uint8; }

  warping_mode_t mode = NORMAL;
  SpatialPair stride{0, 0};          ///< stride of the mapping (height in `first`)
  SpatialPair mapping_offset{0, 0};  ///< offset of the mapping
  SpatialPair kernel_shape{0, 0};
  std::int32_t padding_value = 0;    ///< value of samples outside the input while `pad_mode` is CONSTANT
  bool is_mapping_y_then_x = false;  ///< the mapping holds the vertical component first
  bool is_uint8_mode = false;        ///< input and output unsigned 8-bit (the older form of the next two)
  bool is_input_uint8 = false;
  bool is_output_uint8 = false;
  bool enable_rounding = true;
  std::int32_t padding_value_uv = 0;  ///< padding value of the chroma plane
  interpolation_mode_t interpolation_mode = BILINEAR;
  pad_mode_t pad_mode = CONSTANT;
};

/// Kind 42, "SQuantiInput": the scaled counterpart of QuantiInput; the record is the base part alone.
class SQuantiInputLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SQuantiInputLayer);
  using Layer::Layer;
};

/// Kind 43, "OpticalPyramid": builds an image pyramid from one grey image (4-D) and outputs chosen
/// levels as scaled images and as gradients, one output per listed level. Every field starts at
/// zero, false or empty; nothing is checked here.
class OpticalPyramidLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(OpticalPyramidLayer);
  using Layer::Layer;

  enum border_mode_t : std::int32_t {
    BORDER_REPLICATE = 0,
    BORDER_REFLECT = 1,
    BORDER_REFLECT_101 = 2,
    BORDER_WRAP = 3,
    BORDER_CONSTANT = 4,
  };
  enum InputMode : std::int32_t {
    NATIVE = 0,         ///< one channel
    FOLD_W_TO_C_4 = 1,  ///< the (even) image width folded into four channels
  };

  /// One entry per pyramid level, two flags each.
  std::vector<std::pair<bool, bool>> pyramid_config_;
  /// Levels whose scaled image is an output; level 0, the input image, is never listed.
  std::vector<std::int32_t> scalar_outputs_;
  /// Levels whose gradient is an output.
  std::vector<std::int32_t> grad_outputs_;
  std::int32_t pyramid_level_ = 0;  ///< levels below the input
  std::int32_t padding_pixel_ = 0;  ///< padding pixels around each output
  border_mode_t border_mode_ = BORDER_REPLICATE;
  std::string scalar_element_type_;    ///< "int8" or "uint8"
  std::string gradient_element_type_;  ///< "int8" or "int16"
  InputMode input_mode_ = NATIVE;
};

}  // namespace qxdk::qxir
