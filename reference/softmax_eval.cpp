// The evaluator of the softmax: over the channels of each position, the largest value is
// subtracted, the differences go through the exponent table, their sum (shifted right by
// middle_right_shift) through the reciprocal table, and each exponent is multiplied by the
// reciprocal and requantised by the layer's scale parameters. The two tables come with the model
// as the layer's second and third inputs.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/matrix_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/table_lookup.h"
#include "reference/values.h"

namespace qxdk::reference {

void EvaluateSoftmax(const qxir::Layer& layer, LayerValues& values) {
  const auto& softmax = static_cast<const qxir::SoftmaxLayer&>(layer);
  if (values.InputCount() == 1) {
    values.Fail(
        "has no exponent and reciprocal tables; the form that divides on the CPU in floating point is not "
        "evaluated");
  }
  if (values.InputCount() != 3 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 3 and 1");
  }
  if (!softmax.preserve_shape) values.Fail("preserve_shape is clear; the table form keeps the input's shape");
  if (softmax.max_value_only) values.Fail("max_value_only is set; the table form gives every probability");
  if (softmax.output_scale.empty()) values.Fail("output_scale is empty; the division needs the scale parameters");
  const Rounding rounding = RoundingOf(values, softmax.round_mode, softmax.enable_rounding);
  const qxir::Tensor& x = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  for (const qxir::Tensor* t : {&x, static_cast<const qxir::Tensor*>(&out)}) {
    if (t->element_type != qxir::Tensor::INT8 && t->element_type != qxir::Tensor::INT16) {
      values.Fail("tensor " + t->name + " has element type " + qxir::ElementTypeName(t->element_type) +
                  "; a softmax takes int8 or int16");
    }
  }
  if (out.shape != x.shape) values.Fail("output " + out.name + " does not keep the shape of input " + x.name);
  // The sum is shifted right by a 5-bit field of the unit (at most 24).
  const int middle = static_cast<std::uint8_t>(softmax.middle_right_shift);
  if (middle > 24) values.Fail("middle_right_shift " + std::to_string(middle) + " lies above 24");

  const std::shared_ptr<lut::LutAttrForTnx> exponent = ReadTableParameters(values, values.Input(1));
  const std::size_t channels = InnerExtent(x.shape);
  const std::size_t positions = ElementCount(x.shape) / (channels == 0 ? 1 : channels);
  // An int16 input is halved on its way into the 16-bit differences.
  const int difference_shift = x.element_type == qxir::Tensor::INT16 ? 1 : 0;
  qxir::Tensor exponents("exponents", x.shape, qxir::Tensor::INT16);
  exponents.data.assign(ElementCount(x.shape) * 2, 0);
  std::vector<std::uint32_t> sum_shape = x.shape;
  if (!sum_shape.empty()) sum_shape.back() = 1;
  qxir::Tensor sums("sums", sum_shape, qxir::Tensor::INT16);
  sums.data.assign(positions * 2, 0);
  for (std::size_t p = 0; p < positions; ++p) {
    std::int64_t largest = GetInt(x, p * channels);
    for (std::size_t c = 1; c < channels; ++c) largest = std::max(largest, GetInt(x, p * channels + c));
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t i = p * channels + c;
      const std::int64_t d =
          Saturate(ShiftRound(GetInt(x, i) - largest, difference_shift, rounding), qxir::Tensor::INT16);
      const std::int64_t e = LookUp(values, *exponent, d, c, qxir::Tensor::INT16, qxir::Tensor::INT16);
      SetInt(exponents, i, e);
      sum += e;
    }
    // The unit's reduction rounds down and keeps the low 16 bits of the shifted sum.
    SetInt(sums, p, ShiftRound(sum, middle, Rounding::kFloor));
  }
  DivideThroughTable(values, exponents, sums, values.Input(2),
                     {softmax.output_scale, softmax.accu_right_shift, softmax.output_right_shift, rounding}, out);
}

}  // namespace qxdk::reference
