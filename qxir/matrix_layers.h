// Matrix, softmax and normalisation layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 8, "LayerNorm": layer normalisation with fixed-point parameters; two inputs, one output.
class LayerNormLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LayerNormLayer);
  using Layer::Layer;

  bool enable_rounding = false;     ///< decides the rounding while `round_mode` is UNSET
  bool table_param_is_str = false;  ///< carried with the layer; nothing reads it
  round_mode_t round_mode = round_mode_t::UNSET;
  std::vector<int32_t> gamma_;        ///< per-channel scale of the normalised value
  std::vector<int32_t> beta_;         ///< per-channel offset of the normalised value
  std::vector<int32_t> gamma_shift_;  ///< 32-bit shifts, unlike the 8-bit shift vectors
  std::vector<int32_t> beta_shift_;
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
};

/// Kind 15, "Softmax": fixed-point softmax driven by an exponential table; one or three outputs
/// (the requantisation fields apply only with three).
class SoftmaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SoftmaxLayer);
  using Layer::Layer;

  bool preserve_shape = false;      ///< the output keeps the shape of the input
  bool max_value_only = false;      ///< only the maximum value is produced
  bool table_param_is_str = false;  ///< the table was given as text; nothing reads it
  std::vector<int32_t> exp_table;   ///< lookup table of the exponential
  int8_t exp_shift = 0;             ///< shift of the exponential table's values
  int8_t middle_right_shift = 0;    ///< right shift of the intermediate sum
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  bool enable_rounding = false;
  round_mode_t round_mode = round_mode_t::UNSET;
};

/// Kind 35, "SLinear": quantised fully connected layer (feature, weight, then bias and sum-in);
/// converted into a 1 x 1 convolution with stride 1.
class SLinear : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SLinear);
  using Layer::Layer;

  bool enable_rounding = false;
  ShiftVector bias_left_shift_;
  ScaleVector output_scale_;
  ShiftVector accu_right_shift_;
  ShiftVector output_right_shift_;
  ShiftVector sumin_left_shift_;
  ScaleVector sumin_scale_;
};

/// Kind 36, "LinearPolynomial": a linear polynomial of the feature whose weight and bias are the
/// second and third inputs.
class LinearPolynomial : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LinearPolynomial);
  using Layer::Layer;

  uint32_t precision = 8;         ///< bits with which the polynomial is evaluated
  bool per_channel_mode = false;  ///< coefficients per channel instead of one set
};

/// Kind 59, "GEMM": general matrix multiplication of two or three inputs.
class GemmLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GemmLayer);
  using Layer::Layer;

  int32_t alpha_ = 0;  ///< factor of the product of the two matrices
  int32_t beta_ = 0;   ///< factor of the added third matrix
  bool is_transa_ = false;
  bool is_transb_ = false;
};

/// Kind 60, "SGemm": quantised general matrix multiplication.
class SGemmLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SGemmLayer);
  using Layer::Layer;

  int32_t alpha_ = 0;
  int32_t beta_ = 0;
  bool is_transa_ = false;
  bool is_transb_ = false;
  bool enable_rounding_ = false;  ///< declared here, stored last (it joined the record later)
  ScaleVector output_scale_;
  ShiftVector accu_right_shift_;
  ShiftVector output_right_shift_;
};

}  // namespace qxdk::qxir
