// Lookups through the tables that come with a model as table-parameter tensors, and the
// scale-quantised division through a reciprocal table, shared by the division and softmax
// evaluators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/lut_attr.h"
#include "qxir/attr_types.h"
#include "qxir/tensor.h"
#include "reference/evaluator.h"
#include "reference/requant.h"

namespace qxdk::reference {

/// The table a table-parameter tensor describes: its int16 values, or its int8 bytes holding the
/// values as '#'-separated decimal text. Another element type, or text that is no list of
/// numbers, fails the layer.
std::shared_ptr<lut::LutAttrForTnx> ReadTableParameters(const LayerValues& values, const qxir::Tensor& table);

/// The entry of `table` for `x`, an element of type `in_type` in channel `channel`, as a value of
/// `out_type`. A table form that does not take these types fails the layer.
std::int64_t LookUp(const LayerValues& values, const lut::LutAttrForTnx& table, std::int64_t x, std::size_t channel,
                    qxir::Tensor::element_type_t in_type, qxir::Tensor::element_type_t out_type);

/// The requantisation of a scale-quantised product: shifted right by accu_right_shift (rounding
/// down) into 16 bits, times output_scale, shifted right by output_right_shift with `rounding`.
struct ScaledProduct {
  const qxir::ScaleVector& output_scale;
  const qxir::ShiftVector& accu_right_shift;
  const qxir::ShiftVector& output_right_shift;
  Rounding rounding;
};

/// Fills `out` with a / b: b's reciprocal looked up in `table` (in b's element type), times a,
/// requantised by `product`. a and `out` have one shape; b has it too, or one channel where they
/// have several (one divisor per position).
void DivideThroughTable(const LayerValues& values, const qxir::Tensor& a, const qxir::Tensor& b,
                        const qxir::Tensor& table, const ScaledProduct& product, qxir::Tensor& out);

}  // namespace qxdk::reference
