// The evaluator of the softmax. With its two tables as the layer's second and third inputs: over
// the channels of each position, the largest value is subtracted, the differences go through the
// exponent table, their sum (shifted right by middle_right_shift) through the reciprocal table, and
// each exponent is multiplied by the reciprocal and requantised by the layer's scale parameters.
// With one input, the first generation's form: each int8 or int32 value's distance below its row's
// maximum reads the 256-entry exponent table (the layer's exp_table, or the one derived from the
// input's shift), and each exponent is divided by the row's sum into a float32 probability; an
// input of another type is converted to its real values, whose softmax is computed in float32.
#include <algorithm>
#include <cmath>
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
namespace {

constexpr int kExpTableEntries = 256;

// The exponent table of a one-input softmax: entry 255 - d for a value d below its row's maximum.
// An empty exp_table is derived from the input's shift s: round(64 e^(i / 2^s)) for i = -255..0, in
// single precision, as the compile derives it.
std::vector<std::int32_t> FirstGenerationExpTable(const qxir::SoftmaxLayer& softmax, const qxir::Tensor& x,
                                                  const LayerValues& values) {
  if (!softmax.exp_table.empty()) {
    if (softmax.exp_table.size() != kExpTableEntries) {
      values.Fail("exp_table holds " + std::to_string(softmax.exp_table.size()) + " values, needs 256");
    }
    for (std::int32_t v : softmax.exp_table) {
      if (v < -128 || v > 255) values.Fail("exp_table holds " + std::to_string(v) + ", outside [-128, 255]");
    }
    const bool negative = std::any_of(softmax.exp_table.begin(), softmax.exp_table.end(), [](int v) { return v < 0; });
    const bool above = std::any_of(softmax.exp_table.begin(), softmax.exp_table.end(), [](int v) { return v > 127; });
    if (negative && above) values.Fail("exp_table holds both negative values and values above 127");
    return softmax.exp_table;
  }
  if (x.shift.empty()) values.Fail("input " + x.name + " has no shift to derive the exponent table from");
  if (std::any_of(x.shift.begin(), x.shift.end(), [&](std::int32_t s) { return s != x.shift[0]; })) {
    values.Fail("input " + x.name + " has differing channel shifts; the exponent table needs one");
  }
  const auto q = static_cast<float>(std::int32_t{1} << (static_cast<std::uint8_t>(x.shift[0]) % 32));
  std::vector<std::int32_t> table;
  for (std::int32_t i = -255; i <= 0; ++i) {
    table.push_back(static_cast<std::int32_t>(std::roundf(64.0f * std::exp(static_cast<float>(i) / q))));
  }
  return table;
}

// The real value of element i of a softmax input: a float as it is, an integer times its scale
// or divided by 2^shift, in single precision as the CPU converts it.
float RealValue(const LayerValues& values, const qxir::Tensor& x, std::size_t i) {
  if (!IsIntegerType(x.element_type)) return static_cast<float>(GetFloat(x, i));
  const auto v = static_cast<float>(GetInt(x, i));
  const std::size_t c = i % InnerExtent(x.shape);
  if (!x.scale.empty()) return v * x.scale[x.scale.size() == 1 ? 0 : c];
  return std::ldexp(v, -TensorShift(values, x, c));
}

// The softmax of the other input types, which the CPU computes on the real values in single
// precision: each row's largest value m, e = expf(x - m), the sum of the e in element order, and
// each e divided by it. No exponent table takes part.
void EvaluateFloatSoftmax(const qxir::SoftmaxLayer& softmax, LayerValues& values, const qxir::Tensor& x,
                          qxir::Tensor& out) {
  if (softmax.max_value_only) {
    values.Fail("max_value_only is set for input " + x.name + " of element type " +
                qxir::ElementTypeName(x.element_type) + "; a softmax of its real values gives every probability");
  }
  if (!x.scale.empty() && x.scale.size() != 1 && x.scale.size() != InnerExtent(x.shape)) {
    values.Fail("input " + x.name + " holds " + std::to_string(x.scale.size()) + " scales for " +
                std::to_string(InnerExtent(x.shape)) + " channels");
  }
  const std::size_t count = ElementCount(x.shape);
  if (ElementCount(out.shape) != count) {
    values.Fail("output " + out.name + " holds " + std::to_string(ElementCount(out.shape)) + " values for " +
                std::to_string(count));
  }
  const std::size_t length = softmax.preserve_shape ? InnerExtent(x.shape) : (x.shape.empty() ? 1 : count / x.shape[0]);
  const std::size_t rows = length == 0 ? 0 : count / length;
  std::vector<float> e(length);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t first = r * length;
    float largest = RealValue(values, x, first);
    for (std::size_t i = 1; i < length; ++i) largest = std::max(largest, RealValue(values, x, first + i));
    float sum = 0.0f;
    for (std::size_t i = 0; i < length; ++i) {
      e[i] = std::exp(RealValue(values, x, first + i) - largest);
      sum += e[i];
    }
    for (std::size_t i = 0; i < length; ++i) SetFloat(out, first + i, e[i] / sum);
  }
}

void EvaluateFirstGenerationSoftmax(const qxir::SoftmaxLayer& softmax, LayerValues& values) {
  if (values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, needs 1");
  }
  const qxir::Tensor& x = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  if (out.element_type != qxir::Tensor::F32) {
    values.Fail("output " + out.name + " has element type " + qxir::ElementTypeName(out.element_type) +
                "; the probabilities are float32");
  }
  if (x.element_type != qxir::Tensor::INT8 && x.element_type != qxir::Tensor::INT32) {
    EvaluateFloatSoftmax(softmax, values, x, out);
    return;
  }
  const std::vector<std::int32_t> table = FirstGenerationExpTable(softmax, x, values);
  const std::size_t count = ElementCount(x.shape);
  // A row: the channels of one position, or the whole map of one batch.
  const std::size_t length = softmax.preserve_shape ? InnerExtent(x.shape) : (x.shape.empty() ? 1 : count / x.shape[0]);
  const std::size_t rows = length == 0 ? 0 : count / length;
  if (ElementCount(out.shape) != (softmax.max_value_only ? rows : count)) {
    values.Fail("output " + out.name + " holds " + std::to_string(ElementCount(out.shape)) + " values for " +
                std::to_string(softmax.max_value_only ? rows : count));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t first = r * length;
    std::int64_t largest = GetInt(x, first);
    for (std::size_t i = 1; i < length; ++i) largest = std::max(largest, GetInt(x, first + i));
    const auto exponent = [&](std::size_t i) {
      const std::int64_t d = std::min<std::int64_t>(largest - GetInt(x, first + i), kExpTableEntries - 1);
      return table[static_cast<std::size_t>(kExpTableEntries - 1 - d)];
    };
    // Integers throughout: the sum of at most 255 per element stays exact in float32 for the
    // extents the units take, so one division rounds once.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += exponent(i);
    const auto divide = [&](std::int64_t e) { return static_cast<float>(e) / static_cast<float>(sum); };
    if (softmax.max_value_only) {
      SetFloat(out, r, divide(table[kExpTableEntries - 1]));
      continue;
    }
    for (std::size_t i = 0; i < length; ++i) SetFloat(out, first + i, divide(exponent(i)));
  }
}

}  // namespace

void EvaluateSoftmax(const qxir::Layer& layer, LayerValues& values) {
  const auto& softmax = static_cast<const qxir::SoftmaxLayer&>(layer);
  if (values.InputCount() == 1) {
    EvaluateFirstGenerationSoftmax(softmax, values);
    return;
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
    // The unit's reduction rounds down, and the channel sum the compile writes for the softmax
    // saturates its shifted sum to int16: a sum past 32767 divides as 32767, not as its low bits.
    SetInt(sums, p, Saturate(ShiftRound(sum, middle, Rounding::kFloor), qxir::Tensor::INT16));
  }
  DivideThroughTable(values, exponents, sums, values.Input(2),
                     {softmax.output_scale, softmax.accu_right_shift, softmax.output_right_shift, rounding}, out);
}

}  // namespace qxdk::reference
