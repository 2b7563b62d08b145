// Elementwise and activation layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <limits>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 7, "Relu": rectifies its one input; no attributes.
class ReluLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReluLayer);
  using Layer::Layer;
};

/// Kind 9, "ElementwiseMul". Rounding of the result: `round_mode`, or `enable_rounding` while it is UNSET.
class ElementwiseMul : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMul);
  using Layer::Layer;

  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 10, "ElementwiseAdd". Rounding of the result: `round_mode`, or `enable_rounding` while it is UNSET.
class ElementwiseAdd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseAdd);
  using Layer::Layer;

  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 25, "ElementwiseSub". Rounding of the result: `round_mode`, or `enable_rounding` while it is UNSET.
class ElementwiseSub : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseSub);
  using Layer::Layer;

  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 26, "ElementwiseDiv". Rounding of the result: `round_mode`, or `enable_rounding` while it is UNSET.
class ElementwiseDiv : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseDiv);
  using Layer::Layer;

  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 27, "SElementwiseDiv": quantised division with the requantisation of its result.
class SElementwiseDiv : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseDiv);
  using Layer::Layer;

  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  bool enable_rounding = false;
  /// The division's table parameter was given as text; carried along, read by nobody.
  bool table_param_is_str = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 34, "ScaleRelu": leaky rectifier whose slope is an integer multiplier with a shift, one
/// entry for all channels or one per channel.
class ScaleRelu : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ScaleRelu);
  using Layer::Layer;

  ScaleVector scales;
  ShiftVector shifts;
};

/// Kind 37, "ReLUX": rectifier whose output is clipped at `x` (6 gives ReLU6).
class ReluX : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReluX);
  using Layer::Layer;

  std::uint32_t x = 127;
};

/// Kind 41, "SELEMENTWISE_ADD": quantised addition of an input and a sum-in operand, each with
/// its own scale and left shift, and the requantisation of the result.
class SElementwiseAdd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseAdd);
  using Layer::Layer;

  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  ScaleVector input_scale;
  ShiftVector input_left_shift;
  ScaleVector sumin_scale;
  ShiftVector sumin_left_shift;
  /// Rounds by default, unlike every other elementwise kind.
  bool enable_rounding = true;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 47, "SELEMENTWISE_MUL": quantised multiplication with the requantisation of its result.
class SElementwiseMul : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseMul);
  using Layer::Layer;

  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  bool enable_rounding = false;
  /// The next three are read from the oldest records only and never written again.
  ScaleVector sumin_scale;
  ShiftVector bias_left_shift;
  ShiftVector sumin_left_shift;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 51, "ELEMENTWISE_MIN"; no attributes.
class ElementwiseMin : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMin);
  using Layer::Layer;
};

/// Kind 52, "ELEMENTWISE_MAX"; no attributes.
class ElementwiseMax : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMax);
  using Layer::Layer;
};

/// Kind 55, "RESCALE": requantises its one input into its output.
class Rescale : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Rescale);
  using Layer::Layer;

  ScaleVector output_scale;
  ShiftVector output_right_shift;
  /// Rounds by default; records older than the flag load with it set.
  bool enable_rounding = true;
};

/// Kind 61, "ElmentwiseBitAnd"; no attributes.
class ElementwiseBitAnd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitAnd);
  using Layer::Layer;
};

/// Kind 62, "ElmentwiseBitOr"; no attributes.
class ElementwiseBitOr : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitOr);
  using Layer::Layer;
};

/// Kind 63, "ElmentwiseBitXor"; no attributes.
class ElementwiseBitXor : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitXor);
  using Layer::Layer;
};

/// Kind 64, "ElmentwiseEqual"; no attributes.
class ElementwiseEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseEqual);
  using Layer::Layer;
};

/// Kind 65, "ElmentwiseNotEqual"; no attributes.
class ElementwiseNotEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseNotEqual);
  using Layer::Layer;
};

/// Kind 66, "ElmentwiseGreater"; no attributes.
class ElementwiseGreater : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseGreater);
  using Layer::Layer;
};

/// Kind 67, "ElmentwiseLessOrEqual"; no attributes.
class ElementwiseLessOrEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLessOrEqual);
  using Layer::Layer;
};

/// Kind 68, "ElmentwiseGreaterOrEqual"; no attributes.
class ElementwiseGreaterOrEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseGreaterOrEqual);
  using Layer::Layer;
};

/// Kind 69, "ElmentwiseLess"; no attributes.
class ElementwiseLess : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLess);
  using Layer::Layer;
};

/// Kind 70, "ElmentwiseLogicalShift"; no attributes.
class ElementwiseLogicalShift : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLogicalShift);
  using Layer::Layer;
};

/// Kind 71, "ElmentwiseArithShift"; no attributes.
class ElementwiseArithShift : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseArithShift);
  using Layer::Layer;
};

/// Kind 86, "SELEMENTWISE_SUB": quantised subtraction of a sum-in operand from an input, each
/// with its own scale and left shift, and the requantisation of the result.
class SElementwiseSub : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseSub);
  using Layer::Layer;

  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  ScaleVector input_scale;
  ShiftVector input_left_shift;
  ScaleVector sumin_scale;
  ShiftVector sumin_left_shift;
  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 87, "SPRelu": parametric rectifier with its own scale and right shift for the positive
/// and the negative side, per channel.
class SPRelu : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SPRelu);
  using Layer::Layer;

  ScaleVector positive_scale;
  ShiftVector positive_right_shift;
  ShiftVector accu_right_shift;
  ScaleVector negative_scale;
  ShiftVector negative_right_shift;
};

/// Kind 88, "Clamp": clamps its input between `min_` and `max_`. Both bounds, the lower one
/// included, default to the largest int32 value; stored files rely on that default.
class ClampLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ClampLayer);
  using Layer::Layer;

  std::int32_t min_ = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_ = std::numeric_limits<std::int32_t>::max();
};

/// Kind 96, "ELEMENTWISE_ABS": absolute value of its input.
class ElementwiseAbs : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseAbs);
  using Layer::Layer;

  /// The result saturates to the range of the output type.
  bool saturated_output = true;
};

}  // namespace qxdk::qxir
